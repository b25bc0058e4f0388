/*
 * Implements the HTML dialogs and the stack that tracks them. Open reads the package page, hands
 * the dialog to a process-wide owning list, pushes it on the stack, raises the script events and
 * starts a short timer whose tick runs ShowModal from the loop. ShowModal shows the window,
 * creates the browser (retrying on a timer), runs the loop until a modal result or termination,
 * then closes the browser, waits for the engine to report it gone, closes the window, pops the
 * stack and posts the freeing. The stack's mutex lets the page snapshot be read from any thread,
 * and the browser callbacks compare against browser_ so events of other browsers are ignored.
 */
#include "windows/html_dialog.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/text.h"
#include "publication/publication_scripts.h"
#include "windows/meta_tags.h"
#include "windows/window_host.h"

namespace kestrune {

namespace {

// The starting client size; META WindowWidth and WindowHeight in SetContents can change it once
// the page is read.
ui::WindowOptions DialogFormOptions() {
  ui::WindowOptions options;
  options.client_width = 363;
  options.client_height = 220;
  options.with_status_pane = false;
  return options;
}

// For example, name "login" gives "tzvint/dir/login.htm".
std::string DialogPagePath(const std::string& name) { return "tzvint/dir/" + name + ".htm"; }

// Every dialog from Open until it has closed, opened and freed on the main thread. Never destroyed: a dialog still
// open when the program ends goes with the process, not from a static destructor that would run
// after its application and engine have gone.
std::vector<std::unique_ptr<Tfhtm>>& OpenDialogs() {
  static auto* const dialogs = new std::vector<std::unique_ptr<Tfhtm>>();
  return *dialogs;
}

// Frees a dialog that has closed; out of the list before its destructor runs.
void FreeDialog(Tfhtm* dialog) {
  auto& dialogs = OpenDialogs();
  // Matched by raw pointer; a dialog no longer in the list leaves nothing to do.
  auto it = std::find_if(dialogs.begin(), dialogs.end(), [dialog](const auto& owned) { return owned.get() == dialog; });
  if (it == dialogs.end()) return;
  // Moved out first so that the erase leaves the list without it; the destructor runs only when
  // gone leaves scope at the end of the function.
  std::unique_ptr<Tfhtm> gone = std::move(*it);
  dialogs.erase(it);
}

}  // namespace

// The back entry is the innermost dialog; the pointer is used after the lock is released.
Tfhtm* HtmlDialogStack::Current() const {
  std::lock_guard lock(mutex_);
  return entries_.empty() ? nullptr : entries_.back().dialog;
}

size_t HtmlDialogStack::Depth() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void HtmlDialogStack::CloseCurrent() const {
  // Current releases the lock before SetModalResult runs, and SetModalResult keeps an earlier
  // result, so a cancel already given is not turned into OK.
  if (Tfhtm* dialog = Current()) dialog->SetModalResult(Tfhtm::ModalResult::kOk);
}

std::optional<std::string> HtmlDialogStack::DialogPageSnapshot() const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  // A copy taken under the lock, so a later SetPage on the main thread cannot change the text
  // another thread is serving.
  return entries_.back().page;
}

void HtmlDialogStack::Push(Tfhtm* dialog, std::string page) {
  std::lock_guard lock(mutex_);
  entries_.push_back({dialog, std::move(page)});
}

// A dialog that is not on the stack is left out without error.
void HtmlDialogStack::SetPage(Tfhtm* dialog, std::string page) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.dialog == dialog) {
      entry.page = std::move(page);
      return;  // a dialog is on the stack once
    }
  }
}

void HtmlDialogStack::Remove(Tfhtm* dialog) {
  std::lock_guard lock(mutex_);
  // Called both from ShowModal and from the destructor; the second call finds nothing to remove.
  std::erase_if(entries_, [dialog](const Entry& entry) { return entry.dialog == dialog; });
}

HtmlDialogStack& HtmlDialogs() {
  static HtmlDialogStack stack;
  return stack;
}

std::string DialogPageText(std::string_view bytes) {
  std::string text;
  // FF FE marks UTF-16 little-endian: bytes FF FE 41 00 give "A". A trailing odd byte is dropped
  // by the i + 1 < size bound.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    text = "\xEF\xBB\xBF" + Utf16ToUtf8(wide);
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
             static_cast<unsigned char>(bytes[1]) == 0xFF) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      wide.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                           static_cast<unsigned char>(bytes[i + 1])));
    }
    text = "\xEF\xBB\xBF" + Utf16ToUtf8(wide);
  } else {
    // Any other input, a UTF-8 mark included, is kept byte for byte.
    text = std::string(bytes);
  }
  std::string lines;
  // Room for about one added LF per 32 bytes.
  lines.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR LF pair counts as one line end; a lone CR or lone LF each become CR LF, so "a\rb\nc"
    // gives "a\r\nb\r\nc\r\n".
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines += "\r\n";
    } else if (text[i] == '\n') {
      lines += "\r\n";
    } else {
      lines.push_back(text[i]);
    }
  }
  // A final line end is added; an empty text stays empty.
  if (!lines.empty() && !lines.ends_with("\r\n")) lines += "\r\n";
  return lines;
}

Tfhtm::Tfhtm(const HtmlDialogEnvironment& environment)
    : environment_(environment), form_(environment.application->CreateWindow(*this, DialogFormOptions())) {
  // Both timers are created stopped; Open starts tic_.
  tic_ = environment_.application->CreateTimer(kShowDelayMs, [this] { ShowModal(); });
  ticstart_ = environment_.application->CreateTimer(kBrowserRetryMs, [this] {
    ticstart_->Stop();
    // The retry timer stops itself first and restarts only while creation fails and the engine is
    // not yet initialized; once the engine is initialized a failure ends the retries.
    if (!CreateBrowser() && !environment_.engine->IsInitialized()) ticstart_->Start();
  });
}

Tfhtm::~Tfhtm() {
  // Off the stack first so its page is no longer served; the timers are stopped because their
  // callbacks capture this.
  HtmlDialogs().Remove(this);
  tic_->Stop();
  ticstart_->Stop();
  // Set before the browser is closed so OnCloseQuery lets the window go and a late browser-created
  // message does not display the page again.
  closing_ = true;
  if (browser_) browser_->Close(true);
  if (form_->BrowserHost()) form_->FreeBrowserHost();
}

Tfhtm* Tfhtm::Open(const HtmlDialogEnvironment& environment, const std::string& name, bool no_system_menu) {
  WindowHost& host = *environment.host;
  // Open must run on the main thread, as the window, timers and owning list are used only there.
  environment.application->main_thread().Require();
  // Not make_unique: the constructor is the class's own.
  std::unique_ptr<Tfhtm> owned(new Tfhtm(environment));
  Tfhtm* dialog = owned.get();
  std::optional<std::string> page = dialog->ReadPage(name);
  // Checked before registration: a missing or empty page frees the dialog through owned and raises
  // no event.
  if (!page || page->empty()) return nullptr;
  OpenDialogs().push_back(std::move(owned));
  // Pushed with an empty page before the events, so OnInitialization's script already finds this
  // dialog current; the page follows once converted.
  HtmlDialogs().Push(dialog, {});
  try {
    dialog->DlgName = name;
    // Set before the first event, since it names the script unit the events run in.
    dialog->Moteur = name + ".zvx";
    dialog->CallDialogProcedure("OnInitialization", {""});
    dialog->contents_ = DialogPageText(*page);
    HtmlDialogs().SetPage(dialog, dialog->contents_);
    dialog->SetContents();
  } catch (const std::exception& error) {
    // A failing event or page is logged and the dialog still opens; OnShowDialog is still raised.
    host.WriteDebugLog("dialog " + name + ": " + error.what());
  }
  try {
    dialog->CallDialogProcedure("OnShowDialog", {""});
  } catch (const std::exception& error) {
    host.WriteDebugLog("dialog " + name + ": " + error.what());
  }
  // After the page's settings: the flag takes effect with the next page.
  dialog->MustOK = no_system_menu;
  // ShowModal then runs from the loop 30 ms later, after Open has returned to its caller.
  dialog->tic_->Start();
  return dialog;
}

void Tfhtm::SetContents() {
  const std::vector<std::string> pairs = ExtractMetaTags(contents_);
  if (pairs.empty()) return;
  // -1 marks an absent tag; when only one size is given, the other keeps the current bounds'
  // value.
  const int height = MetaInteger(pairs, "WindowHeight", -1);
  const int width = MetaInteger(pairs, "WindowWidth", -1);
  if (height != -1 || width != -1) {
    ui::Rect bounds = form_->Bounds();
    // A size below 1 becomes 1, so WindowWidth=0 gives width 1.
    form_->SetClientSize(width != -1 ? std::max(1, width) : bounds.width,
                         height != -1 ? std::max(1, height) : bounds.height);
  }
  if (MetaInteger(pairs, "HideCaptionButton", 0) == 1) MustOK = true;
  if (MetaInteger(pairs, "controlctxmenu", 0) == 1) EnableCtx = true;
  // Also hides the buttons when MustOK came from Open or an earlier page.
  if (MustOK) form_->SetCaptionButtons(false);
}

std::optional<std::string> Tfhtm::ReadPage(const std::string& name) const {
  const std::string path = DialogPagePath(name);
  try {
    // A read_entry given in the environment takes the place of the host's package read.
    if (environment_.read_entry) return environment_.read_entry(path);
    return environment_.host->ExtractPackageEntryToMemory(path);
  } catch (const std::exception& error) {
    environment_.host->WriteDebugLog("dialog page " + name + ": " + error.what());
    // A read that throws is logged and treated as a missing page, so callers keep the page they
    // have.
    return std::nullopt;
  }
}

void Tfhtm::ReplaceContents(const std::string& name) {
  std::optional<std::string> page = ReadPage(name);
  // A missing or empty page keeps the current one; Moteur is left as it was.
  if (!page || page->empty()) return;
  contents_ = DialogPageText(*page);
  HtmlDialogs().SetPage(this, contents_);
  SetContents();
  DlgName = name;
  // Without a browser yet, the browser-created message displays the new page later.
  if (browser_) DisplayContents();
}

void Tfhtm::CallDialogProcedure(const std::string& name, const std::vector<std::string>& arguments) const {
  // Without the host's scripts the event is not raised.
  if (PublicationScripts* scripts = environment_.host->Scripts()) scripts->CallProcInUnit(Moteur, name, arguments);
}

void Tfhtm::DisplayContents() {
  try {
    // The event runs first so the script can prepare before the page is loaded; the load fetches
    // page_url, which the scheme handler answers with the stack's current page.
    CallDialogProcedure("OnDisplayContents", {DlgName});
  } catch (const std::exception& error) {
    environment_.host->WriteDebugLog("OnDisplayContents: " + std::string(error.what()));
  }
  if (browser_) browser_->LoadUrl(environment_.page_url);
}

bool Tfhtm::CreateBrowser() {
  // True when a browser exists already; false while the window has no browser host, which leaves
  // the retry to ticstart_.
  if (browser_ || !form_->BrowserHost()) return browser_ != nullptr;
  browser_ = environment_.engine->CreateBrowser(*form_->BrowserHost(), *this, "");
  return browser_ != nullptr;
}

void Tfhtm::ShowModal() {
  environment_.application->main_thread().Require();
  // Stopped first so the show runs once per dialog.
  tic_->Stop();
  ui::Application& application = *environment_.application;
  form_->SetModalFor(environment_.owner);
  form_->Show();
  showing_ = true;
  // A failed creation starts the retry timer; the browser appears later through OnAfterCreated.
  if (!CreateBrowser()) ticstart_->Start();
  // The year-long bound in effect waits for a result or the application's end.
  application.RunUntil([&] { return modal_result_ != ModalResult::kNone || application.IsTerminating(); },
                       std::chrono::hours(24 * 365));
  // The browser goes first; the window is destroyed only once the engine reports it gone.
  closing_ = true;
  // Stopped so no browser is created during the teardown.
  ticstart_->Stop();
  if (browser_) {
    browser_->Close(true);
    // OnBeforeClose clears browser_ and ends this wait; after 5 s the teardown goes on with the
    // browser still set.
    application.RunUntil([&] { return browser_ == nullptr; }, std::chrono::milliseconds(kBrowserCloseWaitMs));
    if (browser_) environment_.host->WriteDebugLog("dialog " + DlgName + ": its browser did not close in time");
  }
  if (form_->BrowserHost()) form_->FreeBrowserHost();
  form_->Close();
  showing_ = false;
  // Popped before the scripters are released; an outer dialog is current again.
  HtmlDialogs().Remove(this);
  if (PublicationScripts* scripts = environment_.host->Scripts()) scripts->ReleaseScripters(false);
  // Freed from the loop, outside this timer's tick.
  application.Post([this] { FreeDialog(this); });
}

bool ActivateCurrentHtmlDialog() {
  Tfhtm* dialog = HtmlDialogs().Current();
  // showing_ is false before ShowModal and after the teardown, so a dialog waiting to show or
  // closing is not brought forward.
  if (!dialog || !dialog->IsShowing()) return false;
  dialog->Activate();
  return true;
}

void Tfhtm::Activate() {
  environment_.application->main_thread().Require();
  form_->Show();
  form_->BringToFront();
}

void Tfhtm::SetModalResult(ModalResult result) {
  environment_.application->main_thread().Require();
  // Only the first result counts; later calls change nothing.
  if (modal_result_ == ModalResult::kNone) modal_result_ = result;
}

bool Tfhtm::OnCloseQuery() {
  // During the teardown the window may close; before it, the close is refused and recorded as a
  // cancel.
  if (closing_) return true;
  // The window's own close button: a cancel; the loop then closes the browser and the window.
  SetModalResult(ModalResult::kCancel);
  return false;
}

void Tfhtm::OnMessage(const ui::Message& message) {
  if (message.id == ui::kMsgBrowserCreated) {
    // Posted by OnAfterCreated, so the page is displayed from a window message rather than from
    // inside the engine's callback.
    if (!closing_) DisplayContents();
  } else if (message.id == ui::kMsgFreeWindowParent) {
    if (form_->BrowserHost()) form_->FreeBrowserHost();
  }
}

void Tfhtm::OnAfterCreated(engine::Browser& browser) {
  if (&browser == browser_) form_->PostMessage(ui::kMsgBrowserCreated);
}

engine::CloseAction Tfhtm::OnClose(engine::Browser& browser) {
  // Closes of any other browser are let through unchanged.
  if (&browser != browser_) return engine::CloseAction::kClose;
  // A page that closes its own window ends the dialog with OK.
  SetModalResult(ModalResult::kOk);
  form_->PostMessage(ui::kMsgFreeWindowParent);
  // The delay keeps the window until the engine has finished; the posted message frees the browser
  // host from the loop.
  return engine::CloseAction::kDelay;
}

void Tfhtm::OnBeforeClose(engine::Browser& browser) {
  // Clearing browser_ is what ends ShowModal's wait for the browser to close.
  if (&browser == browser_) browser_ = nullptr;
}

void Tfhtm::OnTitleChange(engine::Browser& browser, const std::string& title) {
  if (&browser == browser_) form_->SetTitle(title);
}

bool Tfhtm::OnBeforeBrowse(engine::Browser& browser, const engine::NavigationInfo& navigation) {
  // Without a shared client each of these three answers false.
  return environment_.shared_client ? environment_.shared_client->OnBeforeBrowse(browser, navigation) : false;
}

bool Tfhtm::OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message) {
  return environment_.shared_client ? environment_.shared_client->OnProcessMessage(browser, message) : false;
}

bool Tfhtm::OnPreKeyEvent(engine::Browser& browser, const engine::KeyEvent& event) {
  return environment_.shared_client ? environment_.shared_client->OnPreKeyEvent(browser, event) : false;
}

}  // namespace kestrune
