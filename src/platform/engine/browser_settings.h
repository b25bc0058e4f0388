// What one browser is created with: the page features it may use, its default text encoding
// and background colour. A value left unset keeps the engine's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::engine {

struct BrowserSettings {
  std::optional<bool> javascript;
  std::optional<bool> javascript_close_windows;  // window.close() on windows no script opened
  std::optional<bool> javascript_open_windows;   // window.open() without a user gesture
  std::optional<bool> javascript_access_clipboard;
  std::optional<bool> javascript_dom_paste;
  std::optional<bool> image_loading;
  std::optional<bool> image_shrink_standalone_to_fit;
  std::optional<bool> text_area_resize;
  std::optional<bool> tab_to_links;
  std::optional<bool> local_storage;
  std::optional<bool> databases;
  std::optional<bool> webgl;
  std::string default_text_encoding;         // empty: the engine's own
  std::optional<uint32_t> background_color;  // ARGB
  bool do_not_track = false;

  bool operator==(const BrowserSettings&) const = default;
};

}  // namespace kestrune::engine
