// Reading the main browser's options from the runtime options document.
#include "windows/browser_options.h"

#include <charconv>
#include <string>

#include "base/text.h"
#include "publication/runtime_options.h"

namespace kestrune {

namespace {

// A missing option reads as 0, kDefault; values outside 0 to 2, such as 3 or -1, also fall back to
// kDefault.
OptionState ReadState(const xml::Document& options, std::string_view key) {
  const int32_t value = ReadRuntimeOptionInteger(options, key, 0);
  return value >= 0 && value <= 2 ? static_cast<OptionState>(value) : OptionState::kDefault;
}

// An ARGB colour stored as an unsigned or a signed 32-bit number.
uint32_t ReadColour(const xml::Document& options, std::string_view key, uint32_t default_value) {
  const std::string text = Trim(ReadRuntimeOptionText(options, key, ""));
  if (text.empty()) return default_value;
  const char* end = text.data() + text.size();
  // A leading '-' is parsed as signed and its bits kept, so "-1" gives 0xFFFFFFFF; otherwise the
  // text is parsed as unsigned.
  if (text[0] == '-') {
    int32_t value = 0;
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    // Trailing text or a value out of range, such as "4294967296", leaves the default, because the
    // whole text must parse.
    return error == std::errc() && ptr == end ? static_cast<uint32_t>(value) : default_value;
  }
  uint32_t value = 0;
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && ptr == end ? value : default_value;
}

// kDefault maps to nullopt, so the engine keeps its own value for that setting; a value outside
// the enum does too.
std::optional<bool> EngineState(OptionState state) {
  switch (state) {
    case OptionState::kEnabled:
      return true;
    case OptionState::kDisabled:
      return false;
    case OptionState::kDefault:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Each state key is read on its own; an absent key leaves kDefault.
BrowserOptions ReadBrowserOptions(const xml::Document& runtime_options) {
  BrowserOptions result;
  result.Javascript = ReadState(runtime_options, "Javascript");
  result.JavascriptCloseWindows = ReadState(runtime_options, "JavascriptCloseWindows");
  result.JavascriptAccessClipboard = ReadState(runtime_options, "JavascriptAccessClipboard");
  result.JavascriptDomPaste = ReadState(runtime_options, "JavascriptDomPaste");
  result.ImageLoading = ReadState(runtime_options, "ImageLoading");
  result.ImageShrinkStandaloneToFit = ReadState(runtime_options, "ImageShrinkStandaloneToFit");
  result.TextAreaResize = ReadState(runtime_options, "TextAreaResize");
  result.TabToLinks = ReadState(runtime_options, "TabToLinks");
  result.LocalStorage = ReadState(runtime_options, "LocalStorage");
  result.Databases = ReadState(runtime_options, "Databases");
  result.Webgl = ReadState(runtime_options, "Webgl");
  result.ChromeStatusBubble = ReadState(runtime_options, "ChromeStatusBubble");
  result.ChromeZoomBubble = ReadState(runtime_options, "ChromeZoomBubble");
  // The struct's 0 is passed as the fallback, so an unreadable colour leaves the engine's own.
  result.BackgroundColor = ReadColour(runtime_options, "BackgroundColor", result.BackgroundColor);
  const int32_t rate = ReadRuntimeOptionInteger(runtime_options, "WindowlessFrameRate", result.WindowlessFrameRate);
  // Zero or a negative rate keeps 30.
  if (rate > 0) result.WindowlessFrameRate = rate;
  // The fallbacks here match the struct's own defaults, so a missing flag changes nothing.
  result.DoNotTrack = ReadRuntimeOptionBool(runtime_options, "DoNotTrack", false);
  result.SendReferrer = ReadRuntimeOptionBool(runtime_options, "SendReferrer", true);
  result.AllowOutdatedPlugins = ReadRuntimeOptionBool(runtime_options, "AllowOutdatedPlugins", false);
  return result;
}

engine::BrowserSettings EngineBrowserSettings(const BrowserOptions& options, const std::string& default_text_encoding) {
  engine::BrowserSettings settings;
  // Only enabled or disabled states reach the engine; the bubbles, frame rate, referrer and
  // plug-in flags are not passed.
  settings.javascript = EngineState(options.Javascript);
  settings.javascript_close_windows = EngineState(options.JavascriptCloseWindows);
  settings.javascript_access_clipboard = EngineState(options.JavascriptAccessClipboard);
  settings.javascript_dom_paste = EngineState(options.JavascriptDomPaste);
  settings.image_loading = EngineState(options.ImageLoading);
  settings.image_shrink_standalone_to_fit = EngineState(options.ImageShrinkStandaloneToFit);
  settings.text_area_resize = EngineState(options.TextAreaResize);
  settings.tab_to_links = EngineState(options.TabToLinks);
  settings.local_storage = EngineState(options.LocalStorage);
  settings.databases = EngineState(options.Databases);
  settings.webgl = EngineState(options.Webgl);
  settings.default_text_encoding = default_text_encoding;
  // Only the alpha byte decides: 0x00FFFFFF has alpha 0 and is not set, while 0xFF000000 (opaque
  // black) is.
  if ((options.BackgroundColor >> 24) != 0) settings.background_color = options.BackgroundColor;
  settings.do_not_track = options.DoNotTrack;
  return settings;
}

}  // namespace kestrune
