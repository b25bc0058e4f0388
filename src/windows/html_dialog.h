// The publication's HTML dialogs `Tfhtm`: a page of the package ("tzvint/dir/<name>.htm") shown
// in a modal window with a browser of its own, its events run in the compiled script
// "<name>.zvx", its window settings read from the page's META tags. The page is served from
// memory under "/zvintsys/dlg.htm" by the scheme handler, which reads it from the stack of open
// dialogs under the stack's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/ui/ui.h"
#include "scheme/scheme_context.h"

namespace kestrune {

class WindowHost;
class Tfhtm;

// The open dialogs, innermost last. The innermost one is current: scripts and the page bridge
// act on it and its page is the one served. Closing an inner dialog makes the outer current
// again. The entries are guarded, so the snapshot serves any thread; ending the current dialog
// (CloseCurrent) checks that it runs on the main thread.
class HtmlDialogStack final : public HtmlDialogPageSource {
 public:
  Tfhtm* Current() const;
  // Ends the current dialog's modal loop with OK; nothing without a dialog.
  void CloseCurrent() const;
  std::optional<std::string> DialogPageSnapshot() const override;
  size_t Depth() const;

  void Push(Tfhtm* dialog, std::string page);
  void SetPage(Tfhtm* dialog, std::string page);
  void Remove(Tfhtm* dialog);

 private:
  struct Entry {
    Tfhtm* dialog;
    std::string page;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The one stack of the process (the scheme handler's dialog page source).
HtmlDialogStack& HtmlDialogs();

struct HtmlDialogEnvironment {
  ui::Application* application = nullptr;
  engine::EngineApplication* engine = nullptr;
  WindowHost* host = nullptr;
  // The main window: the dialog's browser shares its navigation filter, page messages and keys.
  engine::BrowserClient* shared_client = nullptr;
  // The window the dialog is centred on and modal for (may be null).
  ui::Window* owner = nullptr;
  // Where the dialog's page is loaded from ("tzv://<internal host>/zvintsys/dlg.htm").
  std::string page_url;
  // Reads a package entry; empty: the host's ExtractPackageEntryToMemory.
  std::function<std::optional<std::string>(const std::string& path)> read_entry;
};

// Brings the current dialog's window back (shown and in front), as when the application is
// restored from the task bar; false without a dialog on screen. Checks the main thread.
bool ActivateCurrentHtmlDialog();

// The dialog page text as it is served: a UTF-16 page turned into UTF-8 (with its mark), every
// line ended by CR LF.
std::string DialogPageText(std::string_view bytes);

class Tfhtm final : public ui::WindowEvents, public engine::BrowserClient {
 public:
  enum class ModalResult { kNone, kOk, kCancel };
  static constexpr int kShowDelayMs = 30;
  static constexpr int kBrowserRetryMs = 300;
  static constexpr int kBrowserCloseWaitMs = 5000;

  // Opens dialog `name`: reads its page, raises "OnInitialization" and "OnShowDialog" and
  // returns; the dialog shows itself 30 ms later from the loop and is freed from the loop once
  // it has closed (the dialogs' owner keeps it until then: the caller never frees it).
  // Null (nothing shown, no event) when the page is missing or empty.
  static Tfhtm* Open(const HtmlDialogEnvironment& environment, const std::string& name, bool no_system_menu);

  // Replaces the page by dialog page `name` (events keep running in the first page's script).
  void ReplaceContents(const std::string& name);
  void SetModalResult(ModalResult result);

  std::string DlgName;
  bool MustOK = false;
  bool EnableCtx = false;
  // The compiled script the dialog's events run in.
  std::string Moteur;
  ui::Window& Form() { return *form_; }
  engine::Browser* hinfo() const { return browser_; }
  bool IsShowing() const { return showing_; }
  // Shows the dialog's window and brings it forward.
  void Activate();

  // ui::WindowEvents.
  bool OnCloseQuery() override;
  void OnMessage(const ui::Message& message) override;

  // engine::BrowserClient. Its OnClose(Browser&) stands beside the window's own close event.
  void OnAfterCreated(engine::Browser& browser) override;
  using ui::WindowEvents::OnClose;  // the window's own close keeps its default
  engine::CloseAction OnClose(engine::Browser& browser) override;
  void OnBeforeClose(engine::Browser& browser) override;
  void OnTitleChange(engine::Browser& browser, const std::string& title) override;
  bool OnBeforeContextMenu(engine::Browser& browser, const engine::ContextMenuInfo& info) override { return true; }
  bool OnBeforeBrowse(engine::Browser& browser, const engine::NavigationInfo& navigation) override;
  bool OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message) override;
  bool OnPreKeyEvent(engine::Browser& browser, const engine::KeyEvent& event) override;

  ~Tfhtm() override;

 private:
  explicit Tfhtm(const HtmlDialogEnvironment& environment);
  // Applies the page's META settings; never clears MustOK or EnableCtx.
  void SetContents();
  void DisplayContents();
  void CallDialogProcedure(const std::string& name, const std::vector<std::string>& arguments) const;
  void ShowModal();
  bool CreateBrowser();
  std::optional<std::string> ReadPage(const std::string& name) const;

  HtmlDialogEnvironment environment_;
  std::unique_ptr<ui::Window> form_;
  std::unique_ptr<ui::Timer> tic_;
  std::unique_ptr<ui::Timer> ticstart_;
  std::string contents_;
  engine::Browser* browser_ = nullptr;
  ModalResult modal_result_ = ModalResult::kNone;
  bool showing_ = false;
  bool closing_ = false;
};

}  // namespace kestrune
