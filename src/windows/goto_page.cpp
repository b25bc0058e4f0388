#include "windows/goto_page.h"

#include <algorithm>
#include <exception>

#include "base/text.h"
#include "scheme/url_helpers.h"

namespace kestrune {

namespace {

// A script URL, a URL of the private scheme and one with a protocol are taken as they are;
// anything else is a page of the publication.
bool IsPublicationPagePath(const std::string& url) {
  return url.find("dodudizu:") == std::string::npos && GetUrlProtocol(url).empty() &&
         url.find("tzv:") == std::string::npos;
}

}  // namespace

std::string FrameTargetUrl(const std::string& url, const std::string& internal_base_url) {
  std::string result = IsPublicationPagePath(url) ? internal_base_url + url : url;
  std::ranges::replace(result, '\\', '/');
  return result;
}

void GoToPage(const std::string& url, const std::string& target, GoToPageServices& services) {
  const auto log = [&services](const std::string& line) {
    if (services.debug_log) services.debug_log(line);
  };
  try {
    if (EqualsIgnoreAsciiCase(target, kTargetExternal)) {
      services.launcher.OpenWithDefaultProgram(url);
      return;
    }
    if (EqualsIgnoreAsciiCase(target, kTargetNewInstance)) {
      services.launcher.StartProgram(services.publication_file, {"page", url});
      return;
    }
  } catch (const std::exception& error) {
    log(std::string("GoToPage could not start a program: ") + error.what());
    return;
  }
  const std::string frame_url = FrameTargetUrl(url, services.internal_base_url);
  if (IsPublicationPagePath(url) && services.process_pending_messages) {
    services.process_pending_messages();
  }
  MainWindowFrames* window = services.main_window;
  if (!window || !window->BrowserCreated()) return;
  const std::string frame = !target.empty() && window->HasFrame(target) ? target : std::string();
  window->LoadUrlInFrame(frame_url, frame);
}

}  // namespace kestrune
