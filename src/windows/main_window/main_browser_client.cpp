#include "windows/main_window/main_browser_client.h"

#include <utility>

#include "windows/main_window/main_window.h"

namespace kestrune {

void MainBrowserClient::OnAfterCreated(engine::Browser& browser) { window_.OnAfterCreated(browser); }

engine::CloseAction MainBrowserClient::OnClose(engine::Browser& browser) { return window_.OnClose(browser); }

void MainBrowserClient::OnBeforeClose(engine::Browser& browser) { window_.OnBeforeClose(browser); }

bool MainBrowserClient::OnBeforeBrowse(engine::Browser& browser, const engine::NavigationInfo& navigation) {
  return window_.OnBeforeBrowse(browser, navigation);
}

engine::PopupPlacement MainBrowserClient::OnBeforePopup(engine::Browser& browser, const engine::PopupRequest& request) {
  return window_.OnBeforePopup(browser, request);
}

void MainBrowserClient::OnLoadStart(engine::Browser& browser, bool main_frame, uint32_t transition) {
  window_.OnLoadStart(browser, main_frame, transition);
}

void MainBrowserClient::OnLoadEnd(engine::Browser& browser, bool main_frame, int http_status, const std::string& url) {
  window_.OnLoadEnd(browser, main_frame, http_status, url);
}

void MainBrowserClient::OnLoadError(engine::Browser& browser, bool main_frame, const engine::LoadError& error) {
  window_.OnLoadError(browser, main_frame, error);
}

void MainBrowserClient::OnTitleChange(engine::Browser& browser, const std::string& title) {
  window_.OnTitleChange(browser, title);
}

void MainBrowserClient::OnStatusMessage(engine::Browser& browser, const std::string& text) {
  window_.OnStatusMessage(browser, text);
}

void MainBrowserClient::OnFullscreenModeChange(engine::Browser& browser, bool entering) {
  window_.OnFullscreenModeChange(browser, entering);
}

bool MainBrowserClient::OnPreKeyEvent(engine::Browser& browser, const engine::KeyEvent& event) {
  return window_.OnPreKeyEvent(browser, event);
}

bool MainBrowserClient::OnBeforeContextMenu(engine::Browser& browser, const engine::ContextMenuInfo& info) {
  return window_.OnBeforeContextMenu(browser, info);
}

engine::JsDialogHandling MainBrowserClient::OnJsDialog(engine::Browser& browser, const engine::JsDialogRequest& request,
                                                       std::shared_ptr<engine::JsDialogCallback> callback) {
  return window_.OnJsDialog(browser, request, std::move(callback));
}

bool MainBrowserClient::OnAuthCredentials(engine::Browser& browser, const engine::AuthRequest& request,
                                          std::shared_ptr<engine::AuthCallback> callback) {
  return window_.OnAuthCredentials(browser, request, std::move(callback));
}

bool MainBrowserClient::OnBeforeDownload(engine::Browser& browser, const engine::DownloadItem& item,
                                         std::shared_ptr<engine::DownloadCallback> callback) {
  return window_.OnBeforeDownload(browser, item, std::move(callback));
}

void MainBrowserClient::OnDownloadUpdated(engine::Browser& browser, const engine::DownloadItem& item) {
  window_.OnDownloadUpdated(browser, item);
}

bool MainBrowserClient::OnPermissionRequest(engine::Browser& browser, const engine::PermissionRequest& request,
                                            std::shared_ptr<engine::PermissionCallback> callback) {
  return window_.OnPermissionRequest(browser, request, std::move(callback));
}

bool MainBrowserClient::OnCertificateError(engine::Browser& browser, const std::string& url, const std::string& error) {
  return window_.OnCertificateError(browser, url, error);
}

bool MainBrowserClient::OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message) {
  return window_.OnProcessMessage(browser, message);
}

bool MainBrowserClient::OnBrowserCommand(engine::Browser& browser, int command) {
  return window_.OnBrowserCommand(browser, command);
}

void MainBrowserClient::OnGotFocus(engine::Browser& browser) { window_.OnGotFocus(browser); }

bool MainBrowserClient::OnDragEnter(engine::Browser& browser, const engine::DragInfo& drag) {
  return window_.OnDragEnter(browser, drag);
}

}  // namespace kestrune
