// Opening a URL in a named place: the desktop's program for it, a new instance of the
// publication, or a frame of the main window's browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "windows/url_launcher.h"

namespace kestrune {

// The main window's browser as GoToPage uses it.
class MainWindowFrames {
 public:
  virtual ~MainWindowFrames() = default;
  virtual bool BrowserCreated() const = 0;
  virtual bool HasFrame(const std::string& name) const = 0;
  // An empty frame name is the main frame.
  virtual void LoadUrlInFrame(const std::string& url, const std::string& frame_name) = 0;
};

struct GoToPageServices {
  UrlLauncher& launcher;
  MainWindowFrames* main_window = nullptr;  // null until the main window exists
  std::string internal_base_url;            // "http://<internal host>/" or the https form
  std::string publication_file;             // the executable a new instance runs
  std::function<void()> process_pending_messages;
  std::function<void(const std::string&)> debug_log;
};

inline constexpr std::string_view kTargetExternal = "_zvexternal";
inline constexpr std::string_view kTargetNewInstance = "_zvnewinstance";

// Failures to start a program are written to the debug log, not reported.
void GoToPage(const std::string& url, const std::string& target, GoToPageServices& services);

// The URL a frame target loads: page paths prefixed with the internal base URL, "\" made "/".
std::string FrameTargetUrl(const std::string& url, const std::string& internal_base_url);

}  // namespace kestrune
