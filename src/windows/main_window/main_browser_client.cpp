/*
 * Forwards the main window browser's engine events to the window and host: navigation, pop-ups,
 * loading, titles, keys, JavaScript dialogs, downloads, permissions and page messages each go to
 * the matching window method. current_browser_ holds the last browser that got focus or asked for
 * a context menu and is cleared when that browser closes. Certificate errors are logged and
 * answered false, and OnDragEnter answers true only while refuses_drops_ is set.
 */
#include "windows/main_window/main_browser_client.h"

#include <utility>

#include "windows/navigation_filter.h"
#include "windows/page_bridge.h"
#include "windows/url_remover.h"
#include "windows/window_host.h"

namespace kestrune {

void MainBrowserClient::OnAfterCreated(engine::Browser& browser) { window_.BrowserCreated(browser); }

engine::CloseAction MainBrowserClient::OnClose(engine::Browser& browser) { return window_.BrowserClosing(browser); }

void MainBrowserClient::OnBeforeClose(engine::Browser& browser) {
  // Cleared first so the pointer never outlives the browser it names.
  if (current_browser_ == &browser) current_browser_ = nullptr;
  window_.BrowserClosed(browser);
}

bool MainBrowserClient::OnBeforeBrowse(engine::Browser& browser, const engine::NavigationInfo& navigation) {
  // The navigation filter goes first; when it answers true the window is not told, otherwise the
  // navigation is shown and answered false.
  if (window_.Navigation().BeforeBrowse(navigation)) return true;
  window_.ShowNavigation(browser, navigation);
  return false;
}

engine::PopupPlacement MainBrowserClient::OnBeforePopup(engine::Browser&, const engine::PopupRequest& request) {
  // A target the filter handles gets the default, empty placement; any other pop-up opens a
  // window.
  if (window_.Navigation().HandlePopupTarget(request)) return {};
  return window_.OpenPopupWindow();
}

void MainBrowserClient::OnLoadStart(engine::Browser& browser, bool main_frame, uint32_t) {
  window_.ShowLoadStart(browser, main_frame);
}

void MainBrowserClient::OnLoadEnd(engine::Browser& browser, bool, int, const std::string& url) {
  window_.ShowLoadEnd(browser, url);
}

void MainBrowserClient::OnLoadError(engine::Browser&, bool, const engine::LoadError&) { window_.ShowLoadError(); }

void MainBrowserClient::OnTitleChange(engine::Browser& browser, const std::string& title) {
  // URLs are removed from the title before it is shown.
  window_.ShowTitle(browser, TUrlRemover::RemoveUrls(title));
}

void MainBrowserClient::OnStatusMessage(engine::Browser&, const std::string& text) { window_.ShowStatus(text); }

void MainBrowserClient::OnFullscreenModeChange(engine::Browser&, bool entering) { window_.ShowFullScreen(entering); }

bool MainBrowserClient::OnPreKeyEvent(engine::Browser& browser, const engine::KeyEvent& event) {
  return window_.HandleKey(browser, event);
}

bool MainBrowserClient::OnBeforeContextMenu(engine::Browser& browser, const engine::ContextMenuInfo& info) {
  current_browser_ = &browser;
  return window_.ShowContextMenu(browser, info);
}

engine::JsDialogHandling MainBrowserClient::OnJsDialog(engine::Browser&, const engine::JsDialogRequest& request,
                                                       std::shared_ptr<engine::JsDialogCallback> callback) {
  // The publication variable "zvsuppressjsdlg" set to "1" suppresses every JavaScript dialog
  // without asking the window; a window that declines also suppresses it.
  if (host_.Variables().GetPubVariable("zvsuppressjsdlg", "0") == "1") return engine::JsDialogHandling::kSuppress;
  return window_.ShowJsDialog(request, std::move(callback)) ? engine::JsDialogHandling::kHandled
                                                            : engine::JsDialogHandling::kSuppress;
}

bool MainBrowserClient::OnAuthCredentials(engine::Browser&, const engine::AuthRequest& request,
                                          std::shared_ptr<engine::AuthCallback> callback) {
  return window_.AskCredentials(request, std::move(callback));
}

bool MainBrowserClient::OnBeforeDownload(engine::Browser&, const engine::DownloadItem& item,
                                         std::shared_ptr<engine::DownloadCallback> callback) {
  return window_.StartDownload(item, std::move(callback));
}

void MainBrowserClient::OnDownloadUpdated(engine::Browser&, const engine::DownloadItem& item) {
  window_.ShowDownloadProgress(item);
}

bool MainBrowserClient::OnPermissionRequest(engine::Browser&, const engine::PermissionRequest& request,
                                            std::shared_ptr<engine::PermissionCallback> callback) {
  return window_.AskPermission(request, std::move(callback));
}

bool MainBrowserClient::OnCertificateError(engine::Browser&, const std::string& url, const std::string& error) {
  // Every certificate error is answered false after the log line.
  host_.WriteDebugLog("certificate error refused: " + url + " (" + error + ")");
  return false;
}

bool MainBrowserClient::OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message) {
  return window_.Bridge().OnProcessMessage(browser, message);
}

bool MainBrowserClient::OnBrowserCommand(engine::Browser&, int command) {
  return window_.HandleBrowserCommand(command);
}

void MainBrowserClient::OnGotFocus(engine::Browser& browser) { current_browser_ = &browser; }

bool MainBrowserClient::OnDragEnter(engine::Browser&, const engine::DragInfo& drag) {
  constexpr uint32_t kCopyLinkMove =
      engine::kDragOperationCopy | engine::kDragOperationLink | engine::kDragOperationMove;
  // Operations must equal all three of copy, link and move exactly; copy and move alone match only
  // for a file or a link.
  return refuses_drops_ && (drag.operations == kCopyLinkMove || drag.is_file || drag.is_link);
}

}  // namespace kestrune
