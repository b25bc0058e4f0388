// What a navigation's policy decision does not say on its own: the page it starts from and
// whether the shell asked for it, and the window name of a popup.
#include "platform/engine/webkit_internal.h"

namespace kestrune::engine {

void WebKitBrowser::FillNavigationSource(NavigationInfo& info) {
  // The first navigation after LoadUrl is the shell's own; WebKit reports it as "other".
  if (shell_load_pending_) {
    shell_load_pending_ = false;
    info.from_shell = info.transition == kTransitionTyped && !info.user_gesture;
  }
  std::string current = Url();
  if (current.empty() || current == "about:blank") current = opener_url_;
  info.source_url = current;
}

std::string PopupFrameName(WebKitNavigationAction* action) {
  const char* name = action ? webkit_navigation_action_get_frame_name(action) : nullptr;
  return name ? name : "";
}

}  // namespace kestrune::engine
