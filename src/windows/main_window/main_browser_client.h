// The engine's client of the main browser: what the browser reports goes to the main window's
// own methods of the same name. The window owns it, so the window itself is no browser client
// and the engine sees only the callbacks it defines. The engine reports on the main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/engine/engine.h"

namespace kestrune {

class Tfview;

class MainBrowserClient final : public engine::BrowserClient {
 public:
  explicit MainBrowserClient(Tfview& window) : window_(window) {}

  void OnAfterCreated(engine::Browser& browser) override;
  engine::CloseAction OnClose(engine::Browser& browser) override;
  void OnBeforeClose(engine::Browser& browser) override;
  bool OnBeforeBrowse(engine::Browser& browser, const engine::NavigationInfo& navigation) override;
  engine::PopupPlacement OnBeforePopup(engine::Browser& browser, const engine::PopupRequest& request) override;
  void OnLoadStart(engine::Browser& browser, bool main_frame, uint32_t transition) override;
  void OnLoadEnd(engine::Browser& browser, bool main_frame, int http_status, const std::string& url) override;
  void OnLoadError(engine::Browser& browser, bool main_frame, const engine::LoadError& error) override;
  void OnTitleChange(engine::Browser& browser, const std::string& title) override;
  void OnStatusMessage(engine::Browser& browser, const std::string& text) override;
  void OnFullscreenModeChange(engine::Browser& browser, bool entering) override;
  bool OnPreKeyEvent(engine::Browser& browser, const engine::KeyEvent& event) override;
  bool OnBeforeContextMenu(engine::Browser& browser, const engine::ContextMenuInfo& info) override;
  engine::JsDialogHandling OnJsDialog(engine::Browser& browser, const engine::JsDialogRequest& request,
                                      std::shared_ptr<engine::JsDialogCallback> callback) override;
  bool OnAuthCredentials(engine::Browser& browser, const engine::AuthRequest& request,
                         std::shared_ptr<engine::AuthCallback> callback) override;
  bool OnBeforeDownload(engine::Browser& browser, const engine::DownloadItem& item,
                        std::shared_ptr<engine::DownloadCallback> callback) override;
  void OnDownloadUpdated(engine::Browser& browser, const engine::DownloadItem& item) override;
  bool OnPermissionRequest(engine::Browser& browser, const engine::PermissionRequest& request,
                           std::shared_ptr<engine::PermissionCallback> callback) override;
  bool OnCertificateError(engine::Browser& browser, const std::string& url, const std::string& error) override;
  bool OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message) override;
  bool OnBrowserCommand(engine::Browser& browser, int command) override;
  void OnGotFocus(engine::Browser& browser) override;
  bool OnDragEnter(engine::Browser& browser, const engine::DragInfo& drag) override;

 private:
  Tfview& window_;
};

}  // namespace kestrune
