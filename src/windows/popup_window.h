// A popup window `TChildForm`: a page opened by window.open, a link with a target, or the main
// window's OpenLinkInPopup, in a window of its own with its own browser. Its navigation filter,
// downloads and page messages are the main window's; it sizes and places itself from the page's
// request, has its own shortcut menu (Back, Forward, Reload), follows the main window's command
// filter and developer tools, and closes in the browser's order (the browser first, then the
// window). Its window work checks that it runs on the main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/engine/engine.h"
#include "platform/ui/ui.h"

namespace kestrune {

class Tfview;
class WindowHost;

class TChildForm final : public ui::WindowEvents, public engine::BrowserClient {
 public:
  // The form is made hidden; with the publication variable "kvrpopupstaytop" = "1" it is kept
  // above the main window and has no taskbar button of its own.
  TChildForm(ui::Application& application, engine::EngineApplication& engine, Tfview& main, WindowHost& host,
             int serial);
  ~TChildForm() override;
  TChildForm(const TChildForm&) = delete;
  TChildForm& operator=(const TChildForm&) = delete;

  static constexpr int kDesignClientWidth = 854;
  static constexpr int kDesignClientHeight = 474;
  static constexpr int kMinimumSize = 100;

  int Serial() const { return serial_; }
  ui::Window& Form() { return *form_; }
  // The popup's browser; null before it exists and once it has closed.
  engine::Browser* Browser() const { return browser_; }
  bool HasBrowser(int identifier) const { return browser_ && browser_id_ == identifier; }

  // The engine asks for a popup: this form's host area and itself as the browser's client.
  // A form takes one popup only; a second request gets an empty placement (cancelled).
  engine::PopupPlacement CreateClientHandler();
  // Creates a browser of its own that loads url once it exists (OpenLinkInPopup).
  bool OpenUrl(const std::string& url, const engine::BrowserSettings& settings);
  // Size and place from the page's request, bounded to the work area of the monitor the popup
  // lands on; a requested size is at least 100 pixels.
  void ApplyPopupFeatures();
  // Asks the form to close. A forced close (the publication closes) skips the page's
  // onbeforeunload; any other close lets the page confirm.
  void RequestClose(bool force);

  // Fields other code reads.
  bool FCanClose = false;
  bool FClosing = false;
  bool FClientInitialized = false;
  engine::PopupFeatures FPopupFeatures;
  std::string URLtoOpen;

  // ui::WindowEvents.
  bool OnCloseQuery() override;
  void OnClose() override;
  void OnShow() override;
  void OnMessage(const ui::Message& message) override;

  // engine::BrowserClient.
  void OnAfterCreated(engine::Browser& browser) override;
  engine::CloseAction OnClose(engine::Browser& browser) override;
  void OnBeforeClose(engine::Browser& browser) override;
  bool OnBeforeBrowse(engine::Browser& browser, const engine::NavigationInfo& navigation) override;
  engine::PopupPlacement OnBeforePopup(engine::Browser& browser, const engine::PopupRequest& request) override;
  bool OnBeforeDownload(engine::Browser& browser, const engine::DownloadItem& item,
                        std::shared_ptr<engine::DownloadCallback> callback) override;
  void OnTitleChange(engine::Browser& browser, const std::string& title) override;
  bool OnBeforeContextMenu(engine::Browser& browser, const engine::ContextMenuInfo& info) override;
  bool OnCertificateError(engine::Browser& browser, const std::string& url, const std::string& error) override;
  bool OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message) override;
  // The main window's command filter decides; find has no dialog here (the main window's
  // searches the main browser).
  bool OnBrowserCommand(engine::Browser& browser, int command) override;

  // How long after the window shows its developer tools open, when they follow the main window's.
  static constexpr int kDevToolsDelayMs = 2000;

 private:
  std::string Caption(const char* key, const char* fallback) const;
  // With the runtime option "DevToolsInPopup", while the main window shows its developer tools
  // and the publication allows them, every popup opens its own a moment after it shows.
  bool DevToolsFollowTheMainWindow() const;
  void OpenDevTools();

  ui::Application& application_;
  engine::EngineApplication& engine_;
  Tfview& main_;
  WindowHost& host_;
  int serial_;
  std::unique_ptr<ui::Window> form_;
  std::shared_ptr<ui::MessagePort> main_port_;
  std::unique_ptr<ui::Timer> devtools_timer_;
  engine::Browser* browser_ = nullptr;
  int browser_id_ = 0;
  bool force_close_ = false;
  bool destroyed_reported_ = false;
};

}  // namespace kestrune
