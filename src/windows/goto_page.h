// Opening a URL in a named place: the desktop's program for it, a new instance of the
// publication, or a frame of the main window's browser (found by the page's own script).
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
  // Loads url into the frame of the page shown whose name is frame_name (names compare
  // exactly). An empty name, a name no frame has and a frame of another origin than its page's
  // load into the main frame, the last two with a line in the debug log.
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

// Loading into a named frame is done by the page itself, which alone can reach its frames: a
// script for the main frame finds the frame (among the frames of the page's own origin, at any
// depth) and sets its location. Its answer tells what it did.
enum class FrameLoad { kLoaded, kNoSuchFrame, kOtherOrigin, kFailed };
std::string FrameLoadScript(const std::string& url, const std::string& frame_name);
// ok and value of the script's result.
FrameLoad FrameLoadOutcome(bool ok, const std::string& value);
// The debug log's line for a frame load that went to the main frame instead.
std::string FrameLoadFallbackLine(FrameLoad outcome, const std::string& url, const std::string& frame_name);

}  // namespace kestrune
