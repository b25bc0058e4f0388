// The main window's first display (`ticbip`), the creation of its browser with the `ticstart`
// retry, the browser-created message, the page the command line names and GoToPage's loads into
// a frame.
#include <exception>

#include "base/error.h"
#include "base/internal_host.h"
#include "publication/command_line.h"
#include "publication/runtime_options.h"
#include "publication/settings_reader.h"
#include "windows/main_window/main_window.h"
#include "windows/tray_icon.h"
#include "windows/window_host.h"

namespace kestrune {

namespace {

// Without a launcher, the external and new-instance targets fail (GoToPage logs it).
class NoLauncher final : public UrlLauncher {
 public:
  // The target only goes into the thrown Error's message; nothing is opened.
  void OpenWithDefaultProgram(const std::string& target) override {
    throw Error("No program launcher is available to open " + target + ".");
  }
  // The argument list is ignored; only the program's name reaches the message.
  void StartProgram(const std::string& program, const std::vector<std::string>&) override {
    throw Error("No program launcher is available to start " + program + ".");
  }
};

}  // namespace

// The first display is not done here but on the next tick of ticbip (20 ms), so it runs from the
// loop once the current work has returned. Nothing starts once the window must close or the
// application is terminating.
void Tfview::StartFirstDisplay() {
  if (needs_to_be_closed_ || application_.IsTerminating()) return;
  timers_.Get("ticbip").Start();
}

void Tfview::ticbipTimer() {
  // Stopped first so the display runs once per start; a second tick would show the window and
  // create the browser again.
  timers_.Get("ticbip").Stop();
  // Pending work runs before the display and may close the window, which is why closure is checked
  // again only after it.
  application_.ProcessPendingWork();
  if (needs_to_be_closed_ || closed_) return;
  // Three cases: a window minimized on start shows its icon and goes to the tray; a nonzero tag
  // restores from the tray with the icon enabled; otherwise the window just shows.
  if (tray_icon_state_.minimized_on_start) {
    tray_icon_state_.icon_visible = true;
    if (tray_icon_) tray_icon_->SetIconVisible(true);
    if (TrayShown()) {
      FormShow(true);
    } else {
      // Hidden to a tray that does not exist, the window could never come back.
      host_.WriteDebugLog("no tray on this desktop: the window starts visible");
      form_->Show();
    }
  } else if (tray_icon_state_.tag != 0) {
    // Enabled before restoring so that the call to ReflectTrayState after this passes the enabled
    // state on to the component and the icon.
    tray_icon_state_.enabled = true;
    RestoreFromTray();
  } else {
    form_->Show();
  }
  // Copies the state changed above into the script's tray component and the icon; without a
  // component it does nothing.
  ReflectTrayState();
  if (PublicationScripts* scripts = Scripts()) {
    // The main unit's handler runs before the user unit's.
    scripts->CallProc(ScriptUnit::kMain, "OnStartMainWindow", {}, false);
    scripts->CallProc(ScriptUnit::kUser, "OnStartMainWindow", {}, false);
  }
  application_.ProcessPendingWork();
  // A failed creation, for example before the form has a host area, is retried by ticstart every
  // 300 ms.
  if (!CreateMainBrowser()) timers_.Get("ticstart").Start();
  if (hooks_.hide_startup_progress) hooks_.hide_startup_progress();
}

void Tfview::ticstartTimer() {
  timers_.Get("ticstart").Stop();
  if (needs_to_be_closed_ || closed_) return;
  // Retries go on only while creation fails and the engine is not yet initialized; a failure once
  // the engine reports itself initialized ends the retries.
  if (!CreateMainBrowser() && !engine_.IsInitialized()) timers_.Get("ticstart").Start();
}

bool Tfview::CreateMainBrowser() {
  // An existing browser counts as success, so a late retry tick does nothing.
  if (crm_) return true;
  ui::HostArea* host = form_->BrowserHost();
  if (!host) return false;
  crm_ = engine_.CreateBrowser(*host, browser_client_, "", EngineBrowserSettings(options_, default_text_encoding_));
  // The identifier is kept so later events can match a browser by its identifier against crm_id_.
  if (crm_) crm_id_ = crm_->Identifier();
  return crm_ != nullptr;
}

void Tfview::UpdatePreferences() {
  if (crm_) crm_->ApplySettings(EngineBrowserSettings(options_, default_text_encoding_));
}

void Tfview::BrowserCreated(engine::Browser& browser) {
  // A popup opened with this client is placed by the popup window's own code.
  if (browser.IsPopup() || &browser != crm_) return;
  // Only the browser's identifier is posted; the scripts and settings run when the message comes
  // back from the loop.
  form_->PostMessage(ui::kMsgBrowserCreated, browser.Identifier());
}

void Tfview::HandleBrowserCreated() {
  // The message can arrive after the window closed, or when there is no browser.
  if (!crm_ || closed_) return;
  if (PublicationScripts* scripts = Scripts()) {
    scripts->CallProc(ScriptUnit::kMain, "OnDisplayingWindow", {window_name_}, false);
    scripts->CallProc(ScriptUnit::kUser, "OnDisplayWindow", {window_name_}, false);
  }
  ResetStatusPane();
  const xml::Document* stored = host_.RuntimeOptions();
  // Without runtime options, image drag and drop stays allowed.
  img_no_drag_drop_ = stored ? ReadRuntimeOptionBool(*stored, "DisableImgDragDrop", false) : false;
  actions_[ActionId::kPrint].enabled = !host_.Settings().block_printing;
  listen_to_key_events_ = host_.Settings().listen_to_key_events;
  // The command-line page opens last, after the scripts and settings above.
  OpenCommandLinePage();
}

void Tfview::ResetStatusPane() { form_->Status().SetText(status_resting_text_); }

void Tfview::OpenCommandLinePage() {
  // The command line must read "apiid", anything, "page", url, target; for example apiid 7 page
  // a.htm "" opens a.htm with an empty target. The second parameter is never checked.
  if (GetCommandLineParam(1) != "apiid" || GetCommandLineParam(3) != "page") return;
  const std::string url = GetCommandLineParam(4);
  const std::string target = GetCommandLineParam(5);
  OpenPage(url, target);
}

void Tfview::OpenPage(const std::string& url, const std::string& target) {
  // services holds a reference to this stack object, so it must not outlive this call.
  NoLauncher no_launcher;
  GoToPageServices services{
      .launcher = hooks_.launcher ? *hooks_.launcher : static_cast<UrlLauncher&>(no_launcher),
      .main_window = this,
      .internal_base_url = InternalBaseUrl(),
      .publication_file = host_.PublicationFile(),
      .process_pending_messages = [this] { application_.ProcessPendingWork(); },
      .debug_log = [this](const std::string& line) { host_.WriteDebugLog(line); },
  };
  // Errors that the launcher throws reach GoToPage through services.launcher.
  GoToPage(url, target, services);
}

std::string Tfview::InternalBaseUrl() const {
  // The hook's URL comes first, then the host's, then one built from kInternalHost.
  if (!hooks_.internal_base_url.empty()) return hooks_.internal_base_url;
  if (!host_.InternalBaseUrl().empty()) return host_.InternalBaseUrl();
  return "http://" + std::string(kInternalHost) + "/";
}

void Tfview::LoadUrlInFrame(const std::string& url, const std::string& frame_name) {
  if (!crm_) return;
  // Before the first page there are no frames to ask for.
  const std::string shown = crm_->Url();
  // With no frame name, or no page shown yet, the whole browser loads the URL.
  if (frame_name.empty() || shown.empty() || shown == "about:blank") {
    crm_->LoadUrl(url);
    return;
  }
  // The identifier lets the answer tell whether crm_ is still the browser that was asked.
  const int browser_id = crm_->Identifier();
  crm_->EvaluateJavaScript(FrameLoadScript(url, frame_name),
                           lifetime_.Bind([this, browser_id, url, frame_name](engine::JsResult answer) {
                             const FrameLoad outcome = FrameLoadOutcome(answer.ok, answer.value);
                             // Any other outcome is logged, and the whole browser loads the URL
                             // instead, but only if it is the same browser.
                             if (outcome == FrameLoad::kLoaded) return;
                             host_.WriteDebugLog(FrameLoadFallbackLine(outcome, url, frame_name));
                             if (crm_ && crm_->Identifier() == browser_id) crm_->LoadUrl(url);
                           }));
}

}  // namespace kestrune
