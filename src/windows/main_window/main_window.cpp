// The main window's form: loading its options, FormCreate with its exception rule, showing,
// the window messages (closing: main_window_close.cpp).
#include "windows/main_window/main_window.h"

#include <exception>

#include "publication/runtime_options.h"
#include "publication/settings_reader.h"
#include "windows/popup_window.h"
#include "windows/window_host.h"

namespace kestrune {

namespace {

// Built once, on first use, and shared: it stands in whenever the host holds no runtime options,
// so the readers below always get a document.
const xml::Document& EmptyRuntimeOptions() {
  static const xml::Document empty = NewRuntimeOptions();
  return empty;
}

// The form is created with these before the constructor's body and FormCreate run.
ui::WindowOptions FormOptions() {
  ui::WindowOptions options;
  options.client_width = 764;
  options.client_height = 579;
  options.with_status_pane = true;
  return options;
}

}  // namespace

Tfview::Tfview(ui::Application& application, engine::EngineApplication& engine, WindowHost& host, MainWindowHooks hooks)
    : application_(application),
      engine_(engine),
      host_(host),
      hooks_(std::move(hooks)),
      form_(application.CreateWindow(*this, FormOptions())),
      timers_(application, [this](std::string_view name) { OnTimerTick(name); }) {
  // Browser options are read once here; FormCreate reads its own switches again from the same
  // source.
  const xml::Document* runtime_options = host_.RuntimeOptions();
  options_ = ReadBrowserOptions(runtime_options ? *runtime_options : EmptyRuntimeOptions());
  // By default the closing order sees this window's own popups; SetChildForms may replace both
  // functions.
  child_forms_access_.count = [this] { return PopupChildCount(); };
  // Only the publication's close closes the popups: they go without asking their pages.
  child_forms_access_.close_all = [this] { CloseChildForms(true); };
  form_->SetTitle(host_.ApplicationTitle());  // the task bar names the publication, not the page
  // "zvnodragdrop" may be set by a page's request on another thread; the window reads its
  // switch on the main thread only.
  host_.Variables().SetNoDragDropHandler([&main = application_.main_thread(), work = lifetime_.Bind([this](bool off) {
    browser_client_.SetRefusesDrops(off);
  })](bool off) mutable {
    if (main.IsCurrent()) {
      work(off);
    } else {
      main.Post([work, off]() mutable { work(off); });
    }
  });
  // Runs last, once the form, the timers and the drop handler exist.
  FormCreate();
}

Tfview::~Tfview() {
  // The handler is cleared and the lifetime ended first, so no later change of the switch reaches
  // a window being destroyed.
  host_.Variables().SetNoDragDropHandler({});
  lifetime_.End();
  // Scripts may hold the tray component past the window: it no longer reaches the window.
  if (auto tray = tray_component_.lock()) tray->SetPeer(nullptr);
  // Timers stop before the popups and the main browser are released.
  timers_.StopAll();
  child_forms_.clear();
  ReleaseBrowser();
  // Clears the host's main form only while it still points at this window.
  if (host_.MainForm() == this) host_.SetMainForm(nullptr);
}

std::unique_ptr<Tfview> CreateMainWindow(ui::Application& application, engine::EngineApplication& engine,
                                         WindowHost& host, MainWindowHooks hooks) {
  return std::make_unique<Tfview>(application, engine, host, std::move(hooks));
}

PublicationScripts* Tfview::Scripts() const { return host_.Scripts(); }

void Tfview::FormCreate() {
  browser_client_.ForgetCurrentBrowser();
  current_full_screen_ = false;
  popup_link_.clear();
  form_->Panels().ShowCover(std::string(kPleaseWaitCaption));
  closing_children_ = false;
  closing_main_form_ = false;
  can_close_ = false;
  const xml::Document* stored = host_.RuntimeOptions();
  const xml::Document& options = stored ? *stored : EmptyRuntimeOptions();
  // A missing option reads as false, so the find action stays visible and drops are allowed.
  actions_[ActionId::kFind].visible = !ReadRuntimeOptionBool(options, "DisableFindDialog", false);
  browser_client_.SetRefusesDrops(ReadRuntimeOptionBool(options, "DisableDragDrop", false));
  browser_status_bubble_ = ReadRuntimeOptionBool(options, "StatusBubble", false);
  // Any std::exception from the steps is shown at most once (not when a close was already asked
  // for), then the window is marked to close and the application quits.
  try {
    CreationSteps();
  } catch (const std::exception& error) {
    if (!needs_to_be_closed_) ShowException(error.what());
    needs_to_be_closed_ = true;
    Terminate();
  }
}

void Tfview::CreationSteps() {
  form_params_.clear();
  def_panel_script_name_.clear();
  def_viewer_script_name_.clear();
  cur_secur_profil_.clear();
  cur_url_.clear();
  file_cant_be_deleted_ = false;
  needs_to_be_closed_ = false;
  // Only the first window to get here becomes the host's main form.
  if (!host_.MainForm()) host_.SetMainForm(this);
  if (window_name_.empty()) window_name_ = "main";

  PublicationScripts* scripts = Scripts();
  if (scripts) scripts->CallProc(ScriptUnit::kMain, "InitWindow", {window_name_}, false);
  // The status text is captured before the close check, even when InitWindow marked the window to
  // close.
  def_status_ = form_->Status().Text();
  if (needs_to_be_closed_) return;

  js_dialog_.Clear();
  application_.ProcessPendingWork();
  if (scripts) {
    scripts->CallProcInUnit("local.zvx", "LocalizeBrowserWindow", {window_name_});
    // A true result refuses the window: it is marked to close and the application quits.
    if (scripts->CallBoolFunc(ScriptUnit::kMain, "OnPostCreateWindow", {window_name_}, false, false)) {
      needs_to_be_closed_ = true;
      Terminate();
      return;
    }
  }
  // Catches a close asked for from inside the scripts called above.
  if (needs_to_be_closed_) return;

  if (scripts) scripts->ReleaseScripters(false);
  nops_ = host_.Settings().no_print_screen;
  disable_hack_alert_ = host_.Settings().no_hack_alert;
  block_printing_ = host_.Settings().block_printing;
  default_text_encoding_ = host_.DefaultCharset();
  // Connected last, so a window refused above never reacts to browser events or to OnShow.
  browser_events_connected_ = true;
  form_show_connected_ = true;
}

void Tfview::ShowException(const std::string& message) {
  // The host's handler comes first; the error box with the application title appears only when it
  // declines.
  if (!host_.ShowException(message)) {
    application_.ShowMessageBox({message, host_.ApplicationTitle(), ui::MessageKind::kError, ui::MessageButtons::kOk});
  }
}

void Tfview::Terminate() { application_.Quit(); }

void Tfview::ShowLoaderBar(bool visible) {
  if (needs_to_be_closed_ || application_.IsTerminating()) return;
  form_->Status().SetActivity(visible);
}

void Tfview::Exit1Click() {
  needs_to_be_closed_ = true;
  form_->Close();
}

void Tfview::OnSplashClick() { timers_.Get("ticsplash").Stop(); }

void Tfview::OnShow() {
  if (form_show_connected_) FormShow(false);
}

void Tfview::FormShow(bool from_tray) {
  if (needs_to_be_closed_) return;
  // A show coming back from the tray does not bring the form to the front.
  if (!from_tray) form_->BringToFront();
}

void Tfview::OnMessage(const ui::Message& message) {
  if (message.id == ui::kMsgBrowserCreated) HandleBrowserCreated();
  // Every message reaches both the close and the popup handler, whatever the first branch did;
  // their results are ignored.
  HandleCloseMessage(message);
  HandlePopupMessage(message);
}

}  // namespace kestrune
