// Classes of the WebKitGTK back end shared by its source files; only they get WebKit's headers.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>

#include "platform/engine/engine.h"
#include "platform/engine/internal_host_endpoint.h"
#include "platform/engine/pdf_stamp.h"
#include "platform/engine/web_extension/page_origin.h"
#include "platform/glib/glib_ptr.h"
#include "platform/ui/ui.h"

namespace kestrune::engine {

class WebKitEngine;

class WebKitBrowser final : public Browser {
 public:
  // related: the opener of a popup (the new view shares its web process), else null.
  WebKitBrowser(WebKitEngine& engine, int id, GtkWidget* container, BrowserClient& client, WebKitWebView* related,
                BrowserSettings settings);
  ~WebKitBrowser() override;

  WebKitWebView* view() const { return view_.get(); }
  WebKitEngine& engine() const { return engine_; }
  const BrowserSettings& settings() const { return settings_; }

  int Identifier() const override { return id_; }
  BrowserClient& Client() override { return client_; }
  bool IsPopup() const override { return popup_; }
  PopupFeatures Features() const override { return features_; }
  void LoadUrl(const std::string& url) override;
  std::string Url() const override;
  std::string Title() const override;
  bool IsLoading() const override;
  bool CanGoBack() const override;
  bool CanGoForward() const override;
  void GoBack() override;
  void GoForward() override;
  void Reload() override;
  void StopLoad() override;
  void ApplySettings(const BrowserSettings& settings) override;
  void SetZoomLevel(double level) override;
  double ZoomLevel() const override;
  void Find(const std::string& text, const FindOptions& options) override;
  void StopFinding(bool clear_selection) override;
  void Copy() override;
  void Cut() override;
  void Paste() override;
  void SelectAll() override;
  void Print() override;
  void PrintWithoutDialog(int copies) override;
  void PrintToPdf(const std::string& path, const PdfSettings& settings, std::function<void(bool ok)> done) override;
  void SaveSnapshot(const std::string& path, std::function<void(bool ok)> done) override;
  void ExecuteJavaScript(const std::string& code, const std::string& script_url, int start_line) override;
  void EvaluateJavaScript(const std::string& code, std::function<void(JsResult)> done) override;
  void GetPageSource(std::function<void(std::optional<std::string> bytes)> done) override;
  void SendProcessMessage(const ProcessMessage& message) override;
  void SetFocus() override;
  void ShowDevTools() override;
  void CloseDevTools() override;
  void ShowDevToolsIn(ui::HostArea& area) override;
  bool DevToolsShown() const override;
  void Close(bool force) override;

  // The engine's shortcuts, the page's print request, focus and drags (webkit_browser_commands.cpp).
  void ConnectCommands();
  // Whether the keyboard focus is in something editable (the engine would paste there).
  bool FocusInEditableField() const;
  // A key press that the client's key filter let through: one of the engine's own shortcuts
  // runs as a command unless the client stops it. true: the key is used up.
  bool RunShortcut(guint keyval, guint state);

  // Called by the engine for a download this view started.
  void WatchDownload(WebKitDownload* download);
  // A watched download has finished (or failed): its signals no longer reach this browser.
  void ForgetDownload(WebKitDownload* download);
  // The view's close signal, or a forced close.
  void RunCloseSequence();
  // Where a navigation starts from and whether the shell asked for it (webkit_navigation.cpp).
  void FillNavigationSource(NavigationInfo& info);
  // What the extension says of the page's frames (webkit_navigation.cpp): window.open with one
  // of the shell's window names in a frame of the shell's pages (reaches the client's
  // OnBeforePopup with that name and opens no window), such a frame's click on a shell link, a
  // frame of another origin. true: the message was one of these.
  bool ReceiveFrameMessage(const ProcessMessage& message);
  // Whether a frame of the shell's pages clicked a link to url moments ago (used up once).
  bool TakeShellFrameClick(const std::string& url);
  // The page's document changed: what was known of its frames is forgotten.
  void ForgetFrames();
  // The windows opened from one another share a group (the first one's id): a page in any of
  // them may navigate the others.
  int Group() const { return group_; }
  // This window shows a page of another origin, a frame of another origin has run script in its
  // page, or a frame of another origin opened it.
  bool ShowsOtherOrigin() const;
  // A link or form asked for a window of this name at url; the window's "create" signal, which
  // names no window, takes the name back by the address. Several may wait at once: a page that
  // asks for a few windows in one go has all its decisions made before the first one is made.
  void NotePopupName(const std::string& url, const std::string& name);
  std::string TakePopupName(const std::string& url);

 private:
  void Connect();
  static void OnDestroy(GtkWidget*, gpointer data);
  // Makes room in page_setup for the header and footer and prepares their stamp.
  std::unique_ptr<StampedPdfExport> StartStampedExport(const std::string& path, const PdfSettings& settings,
                                                       GtkPageSetup* page_setup) const;

  WebKitEngine& engine_;
  int id_;
  BrowserClient& client_;
  BrowserSettings settings_;
  platform::GObjectPtr<WebKitWebView> view_;
  bool popup_ = false;
  bool alive_ = true;
  // Downloads still running (a reference each): a download outliving its browser is cut off
  // from it and cancelled when the browser goes, so none of its signals reaches a freed browser.
  std::vector<platform::GObjectPtr<WebKitDownload>> downloads_;
  bool load_failed_ = false;
  PopupFeatures features_;
  struct PendingPopup {
    std::string url;
    std::string name;
  };
  std::vector<PendingPopup> pending_popups_;
  std::string last_find_;
  std::string opener_url_;
  bool shell_load_pending_ = false;
  struct ShellFrameClick {
    std::string url;
    gint64 at = 0;  // monotonic microseconds
  };
  std::vector<ShellFrameClick> shell_frame_clicks_;
  bool foreign_frames_ = false;
  int group_ = 0;
  // Opened by a frame of another origin, or by a window that was: for good.
  bool foreign_window_ = false;
  // Where the developer tools go when shown in a panel of the window; null: their own window.
  GtkWidget* devtools_container_ = nullptr;
  friend struct BrowserSignals;
  friend struct CommandSignals;
  friend class WebKitEngine;
};

class WebKitEngine final : public EngineApplication {
 public:
  explicit WebKitEngine(ui::Application& application);
  ~WebKitEngine() override;

  void Start(const EngineSettings& settings) override;
  EngineStatus Status() const override { return status_; }
  const EngineSettings& Settings() const override { return settings_; }
  void RegisterScheme(const std::string& scheme, std::shared_ptr<ResourceHandler> handler) override;
  void ServeInternalHost(const std::string& host, std::shared_ptr<ResourceHandler> handler) override;
  Browser* CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url) override;
  Browser* CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url,
                         const BrowserSettings& settings) override;
  Browser* FindBrowser(int identifier) override;
  void Shutdown() override;

  ui::Application& ui() { return ui_; }
  WebKitWebContext* context() const { return context_.get(); }
  WebKitWebsitePolicies* policies() const { return policies_.get(); }
  WebKitBrowser* BrowserOfView(WebKitWebView* view);
  // Popups: a browser the engine makes for a view's "create" signal.
  WebKitBrowser* CreatePopup(WebKitBrowser& opener, ui::HostArea& host, BrowserClient& client);
  // The endpoint's proxy credentials, when the request is the endpoint's own challenge.
  bool AnswerProxyChallenge(WebKitAuthenticationRequest* request);
  // Called on the main thread when a browser's view is gone for good.
  void Forget(int identifier);
  // Posts work that runs only while this engine still exists.
  void PostIfAlive(std::function<void(WebKitEngine&)> work);
  // The origins whose frames get the page bridge: the registered schemes and the internal host
  // (webkit_page_messages.cpp).
  ShellOrigins PageOrigins() const;
  // Whether a window of the group shows another origin (WebKitBrowser::ShowsOtherOrigin).
  bool GroupShowsOtherOrigin(int group) const;
  // Hands them to every web process as it starts.
  void OfferPageOrigins();

 private:
  struct SchemeEntry {
    std::string scheme;
    std::shared_ptr<ResourceHandler> handler;
    WebKitEngine* engine;
  };
  void InstallScheme(SchemeEntry& entry);
  void InstallProxy();

  ui::Application& ui_;
  EngineSettings settings_;
  EngineStatus status_ = EngineStatus::kNotStarted;
  platform::GObjectPtr<WebKitWebsiteDataManager> data_manager_;
  platform::GObjectPtr<WebKitWebContext> context_;
  platform::GObjectPtr<WebKitWebsitePolicies> policies_;
  std::vector<std::unique_ptr<SchemeEntry>> schemes_;
  std::string internal_host_;
  std::shared_ptr<ResourceHandler> internal_handler_;
  std::unique_ptr<InternalHostEndpoint> endpoint_;
  std::map<int, std::unique_ptr<WebKitBrowser>> browsers_;
  int next_id_ = 1;
  ui::Lifetime lifetime_;
};

// The window name a "create" signal's action asks for (window.open's second argument).
std::string PopupFrameName(WebKitNavigationAction* action);

// A new view's settings: the engine's, then the browser's own (webkit_settings.cpp).
WebKitSettings* NewViewSettings(const EngineSettings& engine, const BrowserSettings& browser);
void ApplyViewBackground(WebKitWebView* view, const BrowserSettings& browser);

// Page messages (webkit_page_messages.cpp): from a view to its client, refused unless sent by
// a frame of the shell's own origins; and from the shell to the page.
gboolean ReceivePageMessage(WebKitBrowser& browser, WebKitUserMessage* message);
void SendPageMessage(WebKitWebView* view, const ProcessMessage& message);

// The private scheme's request callback (webkit_scheme.cpp).
void HandleSchemeRequest(WebKitURISchemeRequest* request, WebKitEngine& engine,
                         std::shared_ptr<ResourceHandler> handler);

}  // namespace kestrune::engine
