// What a navigation's policy decision does not say on its own: the page it starts from, whether
// the shell asked for it, whether a frame of the shell's pages clicked it, whether the page holds
// a frame of another origin, and the window name of a popup.
#include "platform/engine/webkit_internal.h"

#include <algorithm>
#include <variant>

#include "platform/engine/page_bridge_messages.h"

namespace kestrune::engine {

namespace {

// A click's note is good for the navigation it starts, which follows at once; an older one (its
// navigation was cancelled by the page) is not kept for a later address that happens to match.
constexpr gint64 kShellFrameClickLifetime = 2 * G_USEC_PER_SEC;
constexpr size_t kMaxShellFrameClicks = 8;
// Decisions whose window never came (another handler refused it) are not kept without end.
constexpr size_t kMaxPendingPopups = 16;

const std::string* TextAt(const ProcessMessage& message, size_t index) {
  if (index >= message.arguments.size()) return nullptr;
  return std::get_if<std::string>(&message.arguments[index]);
}

}  // namespace

bool WebKitBrowser::ReceiveFrameMessage(const ProcessMessage& message) {
  if (message.name == kForeignFrameMessage) {
    if (!foreign_frames_) g_debug("The page shows a frame of another origin: its shell links need a click");
    foreign_frames_ = true;
    return true;
  }
  const bool window_target = message.name == kWindowTargetMessage;
  if (!window_target && message.name != kLinkClickMessage) return false;
  const std::string* url = TextAt(message, 0);
  const std::string* name = TextAt(message, 1);
  if (!url || !name || !alive_) return true;
  if (!window_target) {
    const gint64 now = g_get_monotonic_time();
    std::erase_if(shell_frame_clicks_,
                  [now](const ShellFrameClick& click) { return now - click.at > kShellFrameClickLifetime; });
    if (shell_frame_clicks_.size() >= kMaxShellFrameClicks) shell_frame_clicks_.erase(shell_frame_clicks_.begin());
    shell_frame_clicks_.push_back({*url, now});
    return true;
  }
  // A click the frame's wiring answered with this message is not followed: its note has no
  // navigation to serve, and is not left for another frame's navigation to the same address.
  TakeShellFrameClick(*url);
  PopupRequest request;
  request.target_url = *url;
  request.target_frame_name = *name;
  request.source_url = message.frame_url;
  request.shell_frame = true;
  request.foreign_frames = engine_.GroupShowsOtherOrigin(group_);
  request.foreign_window = foreign_window_;
  if (request.target_frame_name.empty()) return true;
  // The client acts on the name; no window is made here.
  client_.OnBeforePopup(*this, request);
  return true;
}

bool WebKitBrowser::TakeShellFrameClick(const std::string& url) {
  const gint64 now = g_get_monotonic_time();
  for (auto it = shell_frame_clicks_.begin(); it != shell_frame_clicks_.end(); ++it) {
    if (it->url != url || now - it->at > kShellFrameClickLifetime) continue;
    shell_frame_clicks_.erase(it);
    return true;
  }
  return false;
}

void WebKitBrowser::NotePopupName(const std::string& url, const std::string& name) {
  if (pending_popups_.size() >= kMaxPendingPopups) pending_popups_.erase(pending_popups_.begin());
  pending_popups_.push_back({url, name});
}

std::string WebKitBrowser::TakePopupName(const std::string& url) {
  // The oldest first: two links to one address with different names are made in their order.
  auto it = std::find_if(pending_popups_.begin(), pending_popups_.end(),
                         [&url](const PendingPopup& popup) { return popup.url == url; });
  if (it == pending_popups_.end()) return {};
  std::string name = std::move(it->name);
  pending_popups_.erase(it);
  return name;
}

void WebKitBrowser::ForgetFrames() {
  foreign_frames_ = false;
  shell_frame_clicks_.clear();
}

void WebKitBrowser::FillNavigationSource(NavigationInfo& info) {
  // The first navigation after LoadUrl is the shell's own; WebKit reports it as "other".
  if (shell_load_pending_) {
    shell_load_pending_ = false;
    info.from_shell = info.transition == kTransitionTyped && !info.user_gesture;
  }
  std::string current = Url();
  if (current.empty() || current == "about:blank") current = opener_url_;
  info.source_url = current;
  info.shell_frame_click = TakeShellFrameClick(info.url);
  info.foreign_frames = engine_.GroupShowsOtherOrigin(group_);
  info.foreign_window = foreign_window_;
  if (info.is_redirect && IsShellLinkScheme(info.url) && !TakeOwnRedirect(info.url)) {
    // The server that answered is not the shell: its redirect comes from a page of its origin,
    // whichever page asked for the address it redirected.
    g_debug("A redirect from another origin to %s", info.url.c_str());
    info.source_url.clear();
    info.from_shell = false;
    info.shell_frame_click = false;
    info.foreign_frames = true;
  }
}

bool WebKitBrowser::ShowsOtherOrigin() const {
  if (foreign_window_ || foreign_frames_) return true;
  std::string page = Url();
  // A blank window shows its opener's document.
  if (page.empty() || page == "about:blank") page = opener_url_;
  return !page.empty() && page != "about:blank" && !IsShellOrigin(page, engine_.PageOrigins());
}

std::string PopupFrameName(WebKitNavigationAction* action) {
  const char* name = action ? webkit_navigation_action_get_frame_name(action) : nullptr;
  return name ? name : "";
}

}  // namespace kestrune::engine
