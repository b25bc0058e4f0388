// The engine's client of the main browser. It decides what needs no window (the shell's
// navigation filter and popup targets, the page bridge's messages, certificate errors, the
// publication's switch for JavaScript dialogs, titles without their URLs, drops, which browser
// is current) and leaves what the window shows to its delegate, the main window. The HTML
// dialogs and the popup windows hand it the reports they share with the main browser. The
// engine reports on the main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/engine/engine.h"

namespace kestrune {

class NavigationFilter;
class PageBridge;
class WindowHost;

// What the main browser's client leaves to the window.
class MainBrowserDelegate {
 public:
  virtual ~MainBrowserDelegate() = default;

  // The browser's life: the window holds the main browser and closes with it.
  virtual void BrowserCreated(engine::Browser& browser) = 0;
  virtual engine::CloseAction BrowserClosing(engine::Browser& browser) = 0;
  virtual void BrowserClosed(engine::Browser& browser) = 0;

  // The filter every browser of the shell navigates through and the bridge that answers the
  // pages' messages.
  virtual NavigationFilter& Navigation() = 0;
  virtual PageBridge& Bridge() = 0;
  // A navigation the filter let through: the loading bar, or the popup window that shows it.
  virtual void ShowNavigation(engine::Browser& browser, const engine::NavigationInfo& navigation) = 0;
  // An ordinary popup: the placement of its browser in a new popup window, or none (refused).
  virtual engine::PopupPlacement OpenPopupWindow() = 0;

  // What the window shows of its pages.
  virtual void ShowLoadStart(engine::Browser& browser, bool main_frame) = 0;
  virtual void ShowLoadEnd(engine::Browser& browser, const std::string& url) = 0;
  virtual void ShowLoadError() = 0;
  // The page's title, its URLs removed.
  virtual void ShowTitle(engine::Browser& browser, const std::string& title) = 0;
  virtual void ShowStatus(const std::string& text) = 0;
  virtual void ShowFullScreen(bool entering) = 0;
  virtual void ShowDownloadProgress(const engine::DownloadItem& item) = 0;
  virtual bool ShowContextMenu(engine::Browser& browser, const engine::ContextMenuInfo& info) = 0;

  // What a page asks of the user, answered later from the loop; false: the window takes none
  // now (the engine answers as it would without a client).
  virtual bool ShowJsDialog(const engine::JsDialogRequest& request,
                            std::shared_ptr<engine::JsDialogCallback> callback) = 0;
  virtual bool AskCredentials(const engine::AuthRequest& request, std::shared_ptr<engine::AuthCallback> callback) = 0;
  virtual bool AskPermission(const engine::PermissionRequest& request,
                             std::shared_ptr<engine::PermissionCallback> callback) = 0;
  // A download: cancelled with a box when the publication's filter refuses its type, else saved
  // where the user says.
  virtual bool StartDownload(const engine::DownloadItem& item, std::shared_ptr<engine::DownloadCallback> callback) = 0;

  // The window's keys and its filter of the browser's own commands: true when handled (a
  // command then does not run).
  virtual bool HandleKey(engine::Browser& browser, const engine::KeyEvent& event) = 0;
  virtual bool HandleBrowserCommand(int command) = 0;
};

class MainBrowserClient final : public engine::BrowserClient {
 public:
  MainBrowserClient(MainBrowserDelegate& window, WindowHost& host) : window_(window), host_(host) {}

  // The browser that last took the focus or opened a context menu; null before and once it
  // closed or the window forgot it.
  engine::Browser* CurrentBrowser() const { return current_browser_; }
  void ForgetCurrentBrowser() { current_browser_ = nullptr; }
  // Drags of files, links and the usual copy-link-move are refused (runtime option
  // "DisableDragDrop" and the scripts' switch).
  bool RefusesDrops() const { return refuses_drops_; }
  void SetRefusesDrops(bool value) { refuses_drops_ = value; }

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
  MainBrowserDelegate& window_;
  WindowHost& host_;
  engine::Browser* current_browser_ = nullptr;
  bool refuses_drops_ = false;
};

}  // namespace kestrune
