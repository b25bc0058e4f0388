// The popup window: its creation, placement, browser events, shortcut menu and closing order.
#include "windows/popup_window.h"

#include <algorithm>

#include "publication/runtime_options.h"
#include "windows/main_window/main_window.h"
#include "windows/url_remover.h"
#include "windows/window_host.h"

namespace kestrune {

namespace {

ui::WindowOptions PopupOptions(Tfview& main, WindowHost& host) {
  ui::WindowOptions options;
  options.client_width = TChildForm::kDesignClientWidth;
  options.client_height = TChildForm::kDesignClientHeight;
  options.with_status_pane = false;
  // Only exactly "1" keeps the popup owned by the main window.
  if (host.Variables().GetPubVariable("kvrpopupstaytop", "0") == "1") options.owner = &main.Form();
  return options;
}

// The start of a range [low, high - size] that value is kept in; a range too small for the
// window keeps it at its low edge.
int Bounded(int value, int low, int high, int size) { return std::max(low, std::min(value, high - size)); }

}  // namespace

TChildForm::TChildForm(ui::Application& application, engine::EngineApplication& engine, Tfview& main, WindowHost& host,
                       int serial)
    : application_(application),
      engine_(engine),
      main_(main),
      host_(host),
      serial_(serial),
      form_(application.CreateWindow(*this, PopupOptions(main, host))),
      main_port_(main.Form().Port()) {}

TChildForm::~TChildForm() {
  destroyed_reported_ = true;
  if (browser_) {
    engine::Browser* browser = browser_;
    browser_ = nullptr;
    browser->Close(true);
  }
  if (form_) form_->FreeBrowserHost();
}

engine::PopupPlacement TChildForm::CreateClientHandler() {
  application_.main_thread().Require();
  ui::HostArea* host = form_->BrowserHost();
  if (!host || FClientInitialized) return {};
  FClientInitialized = true;
  return engine::PopupPlacement{host, this};
}

bool TChildForm::OpenUrl(const std::string& url, const engine::BrowserSettings& settings) {
  application_.main_thread().Require();
  ui::HostArea* host = form_->BrowserHost();
  if (!host || FClientInitialized) return false;
  URLtoOpen = url;
  browser_ = engine_.CreateBrowser(*host, *this, "", settings);
  if (!browser_) return false;
  browser_id_ = browser_->Identifier();
  FClientInitialized = true;
  return true;
}

void TChildForm::ApplyPopupFeatures() {
  application_.main_thread().Require();
  const engine::PopupFeatures& features = FPopupFeatures;
  ui::Rect bounds = form_->Bounds();
  if (features.width_set) bounds.width = std::max(kMinimumSize, features.width);
  if (features.height_set) bounds.height = std::max(kMinimumSize, features.height);
  const ui::Rect main = main_.Form().Bounds();
  // Without a requested place the popup is centred on the main window.
  int x = features.x_set ? features.x : main.x + (main.width - bounds.width) / 2;
  int y = features.y_set ? features.y : main.y + (main.height - bounds.height) / 2;
  if (features.x_set || features.y_set) {
    // The work area of the monitor the popup lands on, which may lie left of or above the
    // primary one.
    const ui::Rect area = form_->WorkAreaAt(x, y);
    if (area.width > 0 && area.height > 0) {
      if (features.x_set) x = Bounded(x, area.x, area.x + area.width, bounds.width);
      if (features.y_set) y = Bounded(y, area.y, area.y + area.height, bounds.height);
    }
  }
  bounds.x = x;
  bounds.y = y;
  form_->SetBounds(bounds);
}

void TChildForm::RequestClose(bool force) {
  if (force) force_close_ = true;
  form_->PostMessage(ui::kMsgClose);
}

bool TChildForm::OnCloseQuery() {
  if (FCanClose || !browser_) return true;
  if (force_close_) {
    if (!FClosing) {
      FClosing = true;
      form_->Hide();
      browser_->Close(true);
    }
  } else {
    // The page may ask the user first (onbeforeunload); when it agrees, the engine's close
    // event follows and closing goes on from there.
    browser_->Close(false);
  }
  return false;
}

void TChildForm::OnClose() {
  if (destroyed_reported_) return;
  destroyed_reported_ = true;
  if (FClientInitialized) main_port_->Post(ui::kMsgChildFormDestroyed, serial_);
}

void TChildForm::OnShow() {
  if (!DevToolsFollowTheMainWindow()) return;
  if (!devtools_timer_) devtools_timer_ = application_.CreateTimer(kDevToolsDelayMs, [this] { OpenDevTools(); });
  devtools_timer_->Start();
}

bool TChildForm::DevToolsFollowTheMainWindow() const {
  const xml::Document* options = host_.RuntimeOptions();
  return options && ReadRuntimeOptionBool(*options, "DevToolsInPopup", false) &&
         main_.Form().Panels().DevToolsVisible() && main_.BrowserCommandAllowed(engine::kCommandDevTools);
}

void TChildForm::OpenDevTools() {
  devtools_timer_->Stop();
  // The window may have begun to close meanwhile.
  if (browser_ && !FClosing) browser_->ShowDevTools();
}

void TChildForm::OnMessage(const ui::Message& message) {
  switch (message.id) {
    case ui::kMsgBrowserCreated:
      if (browser_ && !URLtoOpen.empty()) {
        const std::string url = URLtoOpen;
        URLtoOpen.clear();
        browser_->LoadUrl(url);
      }
      break;
    case ui::kMsgFreeWindowParent:
      form_->FreeBrowserHost();
      break;
    case ui::kMsgClose:
      form_->Close();
      break;
    default:
      break;
  }
}

void TChildForm::OnAfterCreated(engine::Browser& browser) {
  if (browser_ && browser_id_ != browser.Identifier()) return;
  browser_ = &browser;
  browser_id_ = browser.Identifier();
  if (browser.IsPopup()) {
    FPopupFeatures = browser.Features();
    main_.PostShowChildForm(serial_);
  }
  form_->PostMessage(ui::kMsgBrowserCreated, browser_id_);
}

engine::CloseAction TChildForm::OnClose(engine::Browser&) {
  // The page closed itself, or closing was asked for: the window hides, its host area goes
  // from the loop and takes the browser with it.
  FClosing = true;
  form_->Hide();
  form_->PostMessage(ui::kMsgFreeWindowParent);
  return engine::CloseAction::kDelay;
}

void TChildForm::OnBeforeClose(engine::Browser& browser) {
  // A page may close its popup before the engine reported it ready (browser_ still unset).
  if (browser_ && browser.Identifier() != browser_id_) return;
  browser_ = nullptr;
  FCanClose = true;
  if (!destroyed_reported_) form_->PostMessage(ui::kMsgClose);
}

bool TChildForm::OnBeforeBrowse(engine::Browser& browser, const engine::NavigationInfo& navigation) {
  return main_.BrowserClient().OnBeforeBrowse(browser, navigation);
}

engine::PopupPlacement TChildForm::OnBeforePopup(engine::Browser& browser, const engine::PopupRequest& request) {
  return main_.BrowserClient().OnBeforePopup(browser, request);
}

bool TChildForm::OnBeforeDownload(engine::Browser& browser, const engine::DownloadItem& item,
                                  std::shared_ptr<engine::DownloadCallback> callback) {
  return main_.BrowserClient().OnBeforeDownload(browser, item, std::move(callback));
}

void TChildForm::OnTitleChange(engine::Browser&, const std::string& title) {
  form_->SetTitle(TUrlRemover::RemoveUrls(title));
}

std::string TChildForm::Caption(const char* key, const char* fallback) const {
  std::string caption = host_.LocalizeCaption(std::string("%") + key + "%");
  // A publication without the string gets the key back.
  if (caption.empty() || caption == key) return fallback;
  return caption;
}

bool TChildForm::OnBeforeContextMenu(engine::Browser& browser, const engine::ContextMenuInfo&) {
  // The engine's own menu never shows.
  if (host_.Variables().GetPubVariable("kvrnopopupctxmenu", "0") == "1") return true;
  const int id = browser.Identifier();
  const auto on_browser = [this, id](void (*act)(engine::Browser&)) {
    return [this, id, act] {
      if (browser_ && browser_id_ == id) act(*browser_);
    };
  };
  form_->ShowContextMenu({
      {Caption("SBack", "Back"), browser.CanGoBack(), on_browser([](engine::Browser& b) { b.GoBack(); })},
      {Caption("SForward", "Forward"), browser.CanGoForward(), on_browser([](engine::Browser& b) { b.GoForward(); })},
      {"-", true, {}},
      {Caption("SReload", "Reload"), true, on_browser([](engine::Browser& b) { b.Reload(); })},
  });
  return true;
}

bool TChildForm::OnBrowserCommand(engine::Browser& browser, int command) {
  if (command == engine::kCommandFind) return !main_.BrowserCommandAllowed(command);
  return main_.BrowserClient().OnBrowserCommand(browser, command);
}

bool TChildForm::OnCertificateError(engine::Browser&, const std::string&, const std::string&) { return false; }

bool TChildForm::OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message) {
  // The page bridge's requests from a popup are answered by the main window's handler.
  return main_.BrowserClient().OnProcessMessage(browser, message);
}

}  // namespace kestrune
