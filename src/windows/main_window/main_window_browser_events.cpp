// What the main window shows and decides of its browser's reports: the loading display
// (progress pane, loading bar, "Please Wait..." panel), titles, the status pane and its link
// filter, full screen, the key filter, the context menu, the filter of the browser's own
// commands, scaling and the two timers these start (`ticdpi`, `ticinitfocus`).
#include <exception>

#include "base/internal_host.h"
#include "publication/runtime_options.h"
#include "windows/browser_command_filter.h"
#include "windows/key_filter.h"
#include "windows/main_window/main_window.h"
#include "windows/status_link_filter.h"
#include "windows/window_host.h"

namespace kestrune {

namespace {

constexpr std::string_view kEnterFullScreenScript =
    "if (document.documentElement.requestFullscreen) {document.documentElement.requestFullscreen();} else if "
    "(document.documentElement.mozRequestFullScreen) {document.documentElement.mozRequestFullScreen();} else if "
    "(document.documentElement.webkitRequestFullscreen) {document.documentElement.webkitRequestFullscreen();} else "
    "if (document.documentElement.msRequestFullscreen) {document.documentElement.msRequestFullscreen();}";
constexpr std::string_view kLeaveFullScreenScript =
    "if (document.exitFullscreen) {\r\n  document.exitFullscreen();\r\n} else if (document.webkitExitFullscreen) "
    "{\r\n  document.webkitExitFullscreen();\r\n}";

// The size a window gets back when it never had one of its own (full screen entered before the
// window was placed).
constexpr int kDefaultClientWidth = 764;
constexpr int kDefaultClientHeight = 579;

}  // namespace

void Tfview::QueueScriptEvent(ScriptUnit unit, std::string name, std::vector<std::string> arguments) {
  application_.main_thread().PostFor(lifetime_, [this, unit, name = std::move(name), arguments = std::move(arguments)] {
    PublicationScripts* scripts = Scripts();
    if (!scripts) return;
    try {
      scripts->CallProc(unit, name, arguments, false);
    } catch (const std::exception& error) {
      host_.WriteDebugLog("Script event " + name + " failed: " + error.what());
    }
  });
}

void Tfview::ShowLoadStart(engine::Browser& browser, bool main_frame) {
  if (&browser == crm_ && main_frame) form_->Status().SetProgress(0);
}

void Tfview::ShowLoadEnd(engine::Browser& browser, const std::string& url) {
  if (&browser == crm_) cur_url_ = url;  // the page GetCurrentHTMLPagePath tells
  ShowLoaderBar(false);
  // In full screen the status bar is hidden on purpose: what to restore stays what it was.
  if (!current_full_screen_) full_screen_status_bar_visible_ = form_->Status().IsVisible();
  if (form_->Panels().CoverVisible() && url != "about:blank") {
    form_->Panels().HideCover();
    timers_.Get("ticinitfocus").Start();
    host_.FirstPageShown();
  }
  form_->Status().SetText("");
  form_->Status().SetProgress(0);
  UpdateActions();
  QueueScriptEvent(ScriptUnit::kUser, "OnNavigateComplete", {url});
  if (img_no_drag_drop_) browser.ExecuteJavaScript(std::string(kDisableImageDraggingScript), "about:blank", 0);
}

void Tfview::ShowLoadError() {
  form_->Status().SetProgress(0);
  ShowLoaderBar(false);
}

void Tfview::ShowTitle(engine::Browser& browser, const std::string& title) {
  if (&browser == crm_) {
    host_.Variables().SetPubVariable("CurPageTitle", title, false);
    QueueScriptEvent(ScriptUnit::kMain, "OnWinTitleChange", {title});
    return;
  }
  if (ui::Window* host = GetParentWindow(browser); host && host != form_.get()) host->SetTitle(title);
}

std::string Tfview::FilterStatusText(const std::string& text) const {
  const std::string host(kInternalHost);
  return kestrune::FilterStatusText(text, status_resting_text_, status_link_filter_, "http://" + host + "/",
                                    "https://" + host + "/");
}

void Tfview::ShowStatus(const std::string& text) { form_->Status().SetText(FilterStatusText(text)); }

void Tfview::ApplyFullScreen(bool entering) {
  if (entering) {
    if (!full_screen_saved_) {
      full_screen_bounds_ = form_->Bounds();
      full_screen_border_ = form_->Border();
      full_screen_saved_ = true;
    }
    form_->SetBorder(ui::BorderStyle::kNone);
    form_->SetBounds(form_->MonitorRect());
    form_->SetFullScreen(true);
    return;
  }
  if (!full_screen_saved_) return;  // not in full screen: nothing to restore
  full_screen_saved_ = false;
  form_->SetFullScreen(false);
  form_->SetBorder(full_screen_border_);
  ui::Rect bounds = full_screen_bounds_;
  if (bounds.width < 1 || bounds.height < 1) {
    const ui::Rect monitor = form_->MonitorRect();
    bounds = {monitor.x + (monitor.width - kDefaultClientWidth) / 2,
              monitor.y + (monitor.height - kDefaultClientHeight) / 2, kDefaultClientWidth, kDefaultClientHeight};
  }
  form_->SetBounds(bounds);
}

void Tfview::ShowFullScreen(bool entering) {
  // No pause for the window to settle: serving the loop inside the engine's signal would let
  // the engine's own full-screen steps run half-way through.
  ApplyFullScreen(entering);
  form_->Status().SetVisible(entering ? false : full_screen_status_bar_visible_);
  if (PublicationScripts* scripts = Scripts()) {
    try {
      scripts->CallProc(ScriptUnit::kUser, "OnFullScreenModeChange", {entering ? "True" : "False"}, false);
    } catch (const std::exception& error) {
      host_.WriteDebugLog(std::string("Script event OnFullScreenModeChange failed: ") + error.what());
    }
  }
  current_full_screen_ = entering;
}

bool Tfview::HandleKey(engine::Browser& browser, const engine::KeyEvent& event) {
  // The guard cannot stop another program's screenshot; it takes the picture off the clipboard.
  if (nops_ && event.key_code == kKeyPrintScreen) application_.ClearClipboard();
  if (!listen_to_key_events_) return false;
  KeyFilterState state;
  state.full_screen = current_full_screen_;
  state.zoom_in_visible = actions_.Visible(ActionId::kZoomIn);
  state.zoom_out_visible = actions_.Visible(ActionId::kZoomOut);
  state.reset_zoom_visible = actions_.Visible(ActionId::kResetZoom);
  state.copy_visible = actions_.Visible(ActionId::kCopy);
  state.paste_visible = actions_.Visible(ActionId::kPaste);
  const KeyFilterDecision decision = FilterKey(event, state);
  switch (decision.action) {
    case KeyFilterAction::kNone:
      break;
    case KeyFilterAction::kEnterFullScreen:
      browser.ExecuteJavaScript(std::string(kEnterFullScreenScript), "about:blank", 0);
      break;
    case KeyFilterAction::kLeaveFullScreen:
      browser.ExecuteJavaScript(std::string(kLeaveFullScreenScript), "about:blank", 0);
      break;
    case KeyFilterAction::kZoomIn:
      ExecuteAction(ActionId::kZoomIn);
      break;
    case KeyFilterAction::kZoomOut:
      ExecuteAction(ActionId::kZoomOut);
      break;
    case KeyFilterAction::kResetZoom:
      ExecuteAction(ActionId::kResetZoom);
      break;
  }
  return decision.handled;
}

bool Tfview::ShowContextMenu(engine::Browser&, const engine::ContextMenuInfo& info) {
  popup_link_.clear();
  if (!popup_menu_) return true;  // no menu at all, not even the engine's
  context_menu_pos_ = {info.x, info.y};
  popup_link_ = info.link_url;
  application_.main_thread().PostFor(lifetime_, [this] {
    if (!popup_menu_) return;
    for (int i = 0; i < popup_menu_->ItemCount(); ++i) {
      popup_menu_->SetItemVisible(i, popup_menu_->ItemTag(i) != 2 || !popup_link_.empty());
    }
    popup_menu_->PopupAtPointer();
  });
  return true;
}

bool Tfview::BrowserCommandAllowed(int command) const {
  BrowserCommandState state;
  state.history_commands_off = host_.Variables().GetPubVariable("kvrnochromecmdover", "") == "1";
  state.printing_blocked = block_printing_;
  state.print_visible = actions_.Visible(ActionId::kPrint);
  state.copy_visible = actions_.Visible(ActionId::kCopy);
  state.paste_visible = actions_.Visible(ActionId::kPaste);
  state.find_visible = actions_.Visible(ActionId::kFind);
  state.zoom_in_visible = actions_.Visible(ActionId::kZoomIn);
  const xml::Document* options = host_.RuntimeOptions();
  state.developer_tools = options && ReadRuntimeOptionBool(*options, "DeveloperTools", false);
  return BrowserCommandRuns(command, state);
}

bool Tfview::HandleBrowserCommand(int command) {
  if (!BrowserCommandAllowed(command)) {
    if (command == engine::kCommandPrint && block_printing_) ShowDisabledFeature();
    return true;
  }
  // WebKit has no find bar of its own: the window's find dialog answers its find command.
  if (command == engine::kCommandFind) ShowFindDialog();
  return false;
}

void Tfview::OnChangeScale(double factor) {
  cur_scale_factor_ = factor;
  if (needs_to_be_closed_ || !crm_) return;
  application_.ProcessPendingWork();
  timers_.Get("ticdpi").Start();
}

void Tfview::ticdpiTimer() {
  timers_.Get("ticdpi").Stop();
  const ui::Rect bounds = form_->Bounds();
  form_->SetBounds({bounds.x, bounds.y, bounds.width + 1, bounds.height});
  application_.ProcessPendingWork();
  form_->SetBounds(bounds);
}

void Tfview::ticinitfocusTimer() {
  timers_.Get("ticinitfocus").Stop();
  if (!host_.Variables().GetPubVariable("kvrnoinitfocus", "").empty() || tray_icon_state_.minimized_on_start) return;
  // The focus is given, not clicked for: a synthetic press without a release would start a
  // selection or a drag in the page.
  form_->Panels().FocusBrowserHost();
  if (crm_) crm_->SetFocus();
}

}  // namespace kestrune
