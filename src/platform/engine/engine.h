// The browser-engine layer the shell's windows are written against: the engine application
// (settings, status, request handlers), browsers placed in a UI host area, and the one client
// interface through which a browser reports everything. Back ends: WebKitGTK (webkit_engine.h)
// and a recording fake for tests (fake_engine.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/engine/browser_events.h"
#include "platform/engine/browser_settings.h"
#include "platform/engine/engine_settings.h"
#include "platform/engine/resource_request.h"

namespace kestrune::ui {
class HostArea;
}

namespace kestrune::engine {

class Browser;

// Everything a browser reports, on the main thread. One class implements it per window; the
// defaults are what the engine does on its own.
class BrowserClient {
 public:
  virtual ~BrowserClient() = default;

  // Life-span. OnAfterCreated comes after the creation call has returned. OnClose is asked when
  // the browser is to close (Browser::Close or the page's window.close()): kDelay keeps it until
  // its host area is freed, kCancel keeps it open. OnBeforeClose is the last event; the Browser
  // is freed after it returns.
  virtual void OnAfterCreated(Browser& browser) {}
  virtual CloseAction OnClose(Browser& browser) { return CloseAction::kClose; }
  virtual void OnBeforeClose(Browser& browser) {}

  // Navigation: true cancels. A popup gets a placement, or none to cancel it.
  virtual bool OnBeforeBrowse(Browser& browser, const NavigationInfo& navigation) { return false; }
  virtual PopupPlacement OnBeforePopup(Browser& browser, const PopupRequest& request) { return {}; }

  // Loading.
  virtual void OnLoadStart(Browser& browser, bool main_frame, uint32_t transition) {}
  virtual void OnLoadEnd(Browser& browser, bool main_frame, int http_status, const std::string& url) {}
  virtual void OnLoadError(Browser& browser, bool main_frame, const LoadError& error) {}

  // Display.
  virtual void OnTitleChange(Browser& browser, const std::string& title) {}
  virtual void OnAddressChange(Browser& browser, const std::string& url) {}
  virtual void OnStatusMessage(Browser& browser, const std::string& text) {}
  virtual void OnFullscreenModeChange(Browser& browser, bool entering) {}

  // Input. true: handled, the page does not see the key / no engine context menu is shown.
  virtual bool OnPreKeyEvent(Browser& browser, const KeyEvent& event) { return false; }
  virtual bool OnBeforeContextMenu(Browser& browser, const ContextMenuInfo& info) { return false; }

  // Dialogs and requests that need an answer.
  virtual JsDialogHandling OnJsDialog(Browser& browser, const JsDialogRequest& request,
                                      std::shared_ptr<JsDialogCallback> callback) {
    return JsDialogHandling::kDefault;
  }
  // false: the request is cancelled.
  virtual bool OnAuthCredentials(Browser& browser, const AuthRequest& request, std::shared_ptr<AuthCallback> callback) {
    return false;
  }
  // false: the download is cancelled.
  virtual bool OnBeforeDownload(Browser& browser, const DownloadItem& item,
                                std::shared_ptr<DownloadCallback> callback) {
    return false;
  }
  virtual void OnDownloadUpdated(Browser& browser, const DownloadItem& item) {}
  // false: denied (camera, microphone and every other permission are denied unless granted).
  virtual bool OnPermissionRequest(Browser& browser, const PermissionRequest& request,
                                   std::shared_ptr<PermissionCallback> callback) {
    return false;
  }
  // true would proceed despite the error; the default refuses the page.
  virtual bool OnCertificateError(Browser& browser, const std::string& url, const std::string& error) { return false; }

  // A message from the page. true: handled.
  virtual bool OnProcessMessage(Browser& browser, const ProcessMessage& message) { return false; }

  // A command the engine would run on its own (browser_events.h). true stops it.
  virtual bool OnBrowserCommand(Browser& browser, int command) { return false; }
  // The browser's view took the keyboard focus.
  virtual void OnGotFocus(Browser& browser) {}
  // A drag entered the browser's view. true refuses it.
  virtual bool OnDragEnter(Browser& browser, const DragInfo& drag) { return false; }
};

struct PdfSettings {
  bool landscape = false;
  // Header and footer on each page: HTML templates whose elements of the classes "date", "title",
  // "url", "pageNumber" and "totalPages" show those values (page_marks.h); empty: the default.
  bool header_footer = false;
  std::string header_template;
  std::string footer_template;
};

struct FindOptions {
  bool forward = true;
  bool match_case = false;
  bool find_next = false;
};

struct JsResult {
  bool ok = false;
  std::string value;  // the result as text, or the error message
};

class Browser {
 public:
  virtual ~Browser() = default;
  virtual int Identifier() const = 0;
  virtual BrowserClient& Client() = 0;
  virtual bool IsPopup() const = 0;
  // The features a popup was opened with (all unset for other browsers).
  virtual PopupFeatures Features() const = 0;

  virtual void LoadUrl(const std::string& url) = 0;
  virtual std::string Url() const = 0;
  virtual std::string Title() const = 0;
  virtual bool IsLoading() const = 0;
  virtual bool CanGoBack() const = 0;
  virtual bool CanGoForward() const = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Reload() = 0;
  virtual void StopLoad() = 0;

  // Replaces the settings the browser was created with; the pages shown go on under the new ones.
  virtual void ApplySettings(const BrowserSettings& settings) = 0;
  virtual void SetZoomLevel(double level) = 0;  // 1.0 = 100 %
  virtual double ZoomLevel() const = 0;

  virtual void Find(const std::string& text, const FindOptions& options) = 0;
  virtual void StopFinding(bool clear_selection) = 0;

  // Editing commands on the focused frame.
  virtual void Copy() = 0;
  virtual void Cut() = 0;
  virtual void Paste() = 0;
  virtual void SelectAll() = 0;

  // The engine's print dialog.
  virtual void Print() = 0;
  // Prints copies times on the default printer, with no dialog (kiosk printing).
  virtual void PrintWithoutDialog(int copies) = 0;
  // Writes the page as PDF into path without a dialog; done(ok) on the main thread.
  virtual void PrintToPdf(const std::string& path, const PdfSettings& settings, std::function<void(bool ok)> done) = 0;
  // Writes what the browser shows as a PNG file; done(ok) on the main thread.
  virtual void SaveSnapshot(const std::string& path, std::function<void(bool ok)> done) = 0;

  // Runs script in the main frame and forgets the result.
  virtual void ExecuteJavaScript(const std::string& code, const std::string& script_url, int start_line) = 0;
  // Runs script in the main frame; done on the main thread with the result as text.
  virtual void EvaluateJavaScript(const std::string& code, std::function<void(JsResult)> done) = 0;
  // Sends a message to the page (its web-process half).
  virtual void SendProcessMessage(const ProcessMessage& message) = 0;
  // The bytes of the main frame's document as it was loaded, never fetched again (a PHP page
  // would run once more); done on the main thread, with nothing when the engine holds none.
  virtual void GetPageSource(std::function<void(std::optional<std::string> bytes)> done) = 0;

  virtual void SetFocus() = 0;
  virtual void ShowDevTools() = 0;
  virtual void CloseDevTools() = 0;
  // The developer tools placed in area (a panel of the window) rather than in a window of
  // their own; CloseDevTools closes them.
  virtual void ShowDevToolsIn(ui::HostArea& area) { ShowDevTools(); }
  // The developer tools are open on this browser's page. They may open only a moment after the
  // call that shows them, and only with developer extras on.
  virtual bool DevToolsShown() const { return false; }
  // Starts the close sequence: OnClose, then OnBeforeClose. force skips the page's unload
  // handlers.
  virtual void Close(bool force) = 0;
};

enum class EngineStatus { kNotStarted, kInitializing, kInitialized, kFailed, kShutDown };

class EngineApplication {
 public:
  virtual ~EngineApplication() = default;

  // Applies the settings and starts the engine. Throws Error with the engine's message when
  // it cannot start.
  virtual void Start(const EngineSettings& settings) = 0;
  virtual EngineStatus Status() const = 0;
  bool IsInitialized() const { return Status() == EngineStatus::kInitialized; }
  virtual const EngineSettings& Settings() const = 0;

  // Request handlers; set before the first browser. The private scheme is answered for any
  // host; the internal host (its name given by the caller) for every http request to it.
  virtual void RegisterScheme(const std::string& scheme, std::shared_ptr<ResourceHandler> handler) = 0;
  virtual void ServeInternalHost(const std::string& host, std::shared_ptr<ResourceHandler> handler) = 0;

  // Creates a browser in host. Returns null when the engine is not ready yet (the caller
  // retries); the browser belongs to the engine until its OnBeforeClose has returned.
  virtual Browser* CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url) = 0;
  // The same with the browser's own settings. An engine that takes none creates the browser
  // with its defaults. A popup gets the settings of the browser that opened it.
  virtual Browser* CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url,
                                 const BrowserSettings& settings) {
    return CreateBrowser(host, client, url);
  }
  virtual Browser* FindBrowser(int identifier) = 0;

  // Closes every browser at once and stops the engine's helpers (the internal-host endpoint).
  virtual void Shutdown() = 0;
};

}  // namespace kestrune::engine
