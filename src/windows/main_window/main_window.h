// The publication's main window `Tfview`: the form named "main" with its browser host, status
// pane, timers and fields, its creation, first display and browser creation. The main routine
// creates it through CreateMainWindow and runs the message loop until it has closed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/ui/components.h"
#include "platform/ui/ui.h"
#include "publication/pub_manager_services.h"
#include "publication/publication_scripts.h"
#include "windows/browser_options.h"
#include "windows/goto_page.h"
#include "windows/main_window/main_browser_client.h"
#include "windows/main_window/main_window_actions.h"
#include "windows/main_window/main_window_timers.h"
#include "windows/navigation_filter.h"
#include "windows/page_bridge.h"
#include "windows/pending_js_dialog.h"
#include "windows/url_launcher.h"

namespace kestrune {

namespace ui {
class Component;
}

class WindowHost;
class TNewTrayIcon;
class TChildForm;

// What the program's assembly gives the main window beside the layers. Each may be empty.
struct MainWindowHooks {
  // Hides the start-up progress display (after the first display).
  std::function<void()> hide_startup_progress;
  // Called once the window has closed (browsers closed, host area freed), before the message
  // loop is told to end.
  std::function<void()> closed;
  // Opens URLs for the targets "_zvexternal" and "_zvnewinstance"; without one those fail
  // (written to the debug log).
  UrlLauncher* launcher = nullptr;
  // The base URL of the publication's pages; empty: the host's InternalBaseUrl (or, before
  // the publication has set it, "http://" + the internal host + "/").
  std::string internal_base_url;
};

// The tray icon's state as far as the first display needs it; the tray icon itself comes later.
struct TrayIconState {
  bool minimized_on_start = false;  // start in the tray, the window hidden
  bool minimize_to_tray = true;
  bool enabled = false;
  bool icon_visible = false;
  int tag = 0;
  // The desktop shows the icon (a tray exists): only then may a close hide the window to it.
  bool shown = false;
};

// The popup windows as the closing order needs them: the window's own popups unless a test
// puts others in.
struct ChildFormsAccess {
  std::function<int()> count;       // popup windows open now
  std::function<void()> close_all;  // asks each to close; each reports its end
};

class Tfview final : public MainWindow, public ui::WindowEvents, public MainWindowFrames, private MainBrowserDelegate {
 public:
  // Creates the form hidden and runs FormCreate. When creation fails or a script refuses it,
  // NeedsToBeClosed() is true and the application has been told to terminate.
  Tfview(ui::Application& application, engine::EngineApplication& engine, WindowHost& host, MainWindowHooks hooks = {});
  ~Tfview() override;
  Tfview(const Tfview&) = delete;
  Tfview& operator=(const Tfview&) = delete;

  // MainWindow.
  bool NeedsToBeClosed() const override { return needs_to_be_closed_; }
  void SetNeedsToBeClosed(bool value) override { needs_to_be_closed_ = value; }
  void StartFilesTimer() override;
  bool FileCantBeDeleted() const override { return file_cant_be_deleted_; }

  // What the main routine does after creating the window.
  // The form itself (border, stay on top, caption).
  ui::Window& Form() { return *form_; }
  // Starts `ticbip`, the 20 ms timer of the first display; nothing when NeedsToBeClosed.
  void StartFirstDisplay();
  // True once the window has closed (OnClose has run its course).
  bool IsClosed() const { return closed_; }

  // Starts or stops the loading bar; nothing when NeedsToBeClosed or the application ends.
  void ShowLoaderBar(bool visible);
  // The timer of the form named `name` (case-insensitive), or null.
  ui::Timer* FindTimer(std::string_view name) { return timers_.Find(name); }
  // The browser engine the window's browsers run in (the HTML dialogs make theirs there too).
  engine::EngineApplication& Engine() { return engine_; }
  // The main browser, null until created and after it has closed.
  engine::Browser* crm() const { return crm_; }
  ui::StatusPane& stat() { return form_->Status(); }
  // Sets NeedsToBeClosed and closes the window.
  void Exit1Click();
  // The tray icon's click and double click, and a click on its balloon hint.
  void spTrayIcon1Click();
  void spTrayIcon1DblClick();
  void spTrayIcon1BalloonHintClick();
  // The tray icon component behind spTrayIcon1 (may stay null): its clicks reach the handlers
  // above, and whether it is really in a tray decides hiding to it.
  void AttachTrayIcon(TNewTrayIcon* icon);
  bool TrayShown() const;
  TNewTrayIcon* TrayIcon() const { return tray_icon_; }
  // The component spTrayIcon1 of the script form (null before the form exists): what scripts
  // and streams set on it reaches the tray icon and the closing order.
  ui::Component* TrayComponent() const;
  // The component changed: its state becomes the window's and the icon's.
  void TrayComponentChanged(ui::Component& component);
  void OnSplashClick();
  // The end of the desktop session: the query marks the window to close without asking the
  // script or hiding to the tray; the end itself closes it. A called-off end takes back the
  // query's mark (not one set otherwise).
  void QueryEndSession();
  void EndSession();
  void CancelEndSession();
  // Longest wait for the engine to report the main browser gone once it agreed to close.
  static constexpr int kBrowserCloseWaitMs = 5000;
  // How the closing order reaches the popup windows (tests put stand-ins in).
  void SetChildForms(ChildFormsAccess access) { child_forms_access_ = std::move(access); }

  // Runs a script URL ("dodudizu://[unit.]Routine[|arg]..."). sender: the browser whose link it
  // was, or null when the page bridge or the IPC server asks for the main window.
  void ExecuteScriptForm(engine::Browser* sender, const std::string& action,
                         const std::vector<std::string>& parameters);
  // The window that shows browser: the main window, a popup window, or null.
  ui::Window* GetParentWindow(const engine::Browser& browser);
  // The page bridge of every browser of the shell: popups and the HTML dialog hand it their
  // process messages too (main_window_page_bridge.cpp).
  PageBridge& Bridge() override;
  // MainWindow: the page bridge's and the IPC server's script command lines.
  bool ExecuteScriptUrl(const std::string& url) override;
  ui::Component* ScriptForm() override { return &FormComponent(); }

  // Popups (main_window_popups.cpp).
  // Opens url in a new popup window two thirds the main window's size.
  void OpenLinkInPopup(const std::string& url);
  // Popup windows that hold a browser and have not gone yet.
  int PopupChildCount() const;
  // Asks each open popup window to close; forced: without the pages' onbeforeunload.
  void CloseChildForms(bool force = false);
  // A popup window's browser is ready: the window is placed and shown from the loop.
  void PostShowChildForm(int serial);

  // MainWindowFrames (GoToPage into this window's browser).
  bool BrowserCreated() const override { return crm_ != nullptr; }
  void LoadUrlInFrame(const std::string& url, const std::string& frame_name) override;

  // ui::WindowEvents: the minimize hides the window to the tray when the tray takes it (the
  // other events are the form's own, below).
  void OnMinimize() override;

  // The main browser's engine client: what the engine reports of the main browser goes there,
  // and the popup windows and the HTML dialogs hand it what they share with it (navigation,
  // popups, downloads, page messages, keys, the browser's commands). Tests report through it as
  // the engine would.
  engine::BrowserClient& BrowserClient() { return browser_client_; }

  // Fields with a role, read (and some set) by the scripts and the component model.
  const std::string& WindowName() const { return window_name_; }
  void SetWindowName(std::string name) { window_name_ = std::move(name); }
  bool GlobalNoDragDrop() const { return browser_client_.RefusesDrops(); }
  void SetGlobalNoDragDrop(bool value) { browser_client_.SetRefusesDrops(value); }
  bool ImgNoDragDrop() const { return img_no_drag_drop_; }
  bool ListenToKeyEvents() const { return listen_to_key_events_; }
  void SetListenToKeyEvents(bool value) { listen_to_key_events_ = value; }
  bool NOPS() const { return nops_; }
  void SetNOPS(bool value) { nops_ = value; }
  bool DisableHackAlert() const { return disable_hack_alert_; }
  bool CurrentFullScreen() const { return current_full_screen_; }
  void SetCurrentFullScreen(bool value) { current_full_screen_ = value; }
  const std::string& DefViewerScriptName() const { return def_viewer_script_name_; }
  void SetDefViewerScriptName(std::string name) { def_viewer_script_name_ = std::move(name); }
  const std::string& DefPanelScriptName() const { return def_panel_script_name_; }
  void SetDefPanelScriptName(std::string name) { def_panel_script_name_ = std::move(name); }
  const std::string& DefStatus() const { return def_status_; }
  void SetDefStatus(std::string text) { def_status_ = std::move(text); }
  // The status bar's resting text: what the status pane shows while the browser reports none.
  const std::string& StatusRestingText() const { return status_resting_text_; }
  void SetStatusRestingText(std::string text) { status_resting_text_ = std::move(text); }
  double CurScaleFactor() const { return cur_scale_factor_; }
  // The browser that last took the focus or opened a context menu; null before and once it closed.
  engine::Browser* CurBrowser() const { return browser_client_.CurrentBrowser(); }
  // The link under the mouse when the last context menu opened.
  const std::string& fpopuplink() const { return popup_link_; }
  void SetFpopuplink(std::string link) { popup_link_ = std::move(link); }
  const std::string& CurUrl() const { return cur_url_; }
  void SetCurUrl(std::string url) { cur_url_ = std::move(url); }
  const std::string& CurSecurProfil() const { return cur_secur_profil_; }
  void SetCurSecurProfil(std::string profile) { cur_secur_profil_ = std::move(profile); }
  const std::vector<std::string>& FormParams() const { return form_params_; }
  void SetFormParams(std::vector<std::string> params) { form_params_ = std::move(params); }
  struct Point {
    int x = 0;
    int y = 0;
  };
  // Where the last context menu opened; the developer tools inspect there.
  Point PPPos() const { return context_menu_pos_; }
  // The close query found popups open and closes them first.
  bool FClosingChildren() const { return closing_children_; }
  // The browser options read from the runtime options when the form loads.
  const BrowserOptions& Options() const { return options_; }
  // The browser's default text encoding: the publication's DefaultCharset.
  const std::string& DefaultTextEncoding() const { return default_text_encoding_; }
  // General setting "bloppx": printing is blocked.
  bool BlockPrinting() const { return block_printing_; }
  void SetBlockPrinting(bool value) { block_printing_ = value; }
  // Whether the browser's own status bubble shows (runtime option "StatusBubble").
  bool BrowserStatusBubble() const { return browser_status_bubble_; }
  TrayIconState& spTrayIcon1() { return tray_icon_state_; }
  const TrayIconState& spTrayIcon1() const { return tray_icon_state_; }
  // The window as a script form (main_window_components.cpp): the form component named like the
  // window, owner of what scripts and component streams add; created on first use.
  ui::Component& FormComponent();
  // The popup menu merged from the stream "ctxmenu" (the page's context menu) and the one merged
  // from "trayicon" (the tray icon's menu); null when none is set or it was freed.
  ui::Component* PageContextMenu() const;
  void SetPageContextMenu(ui::Component* menu);
  void SetTrayIconMenu(ui::Component* menu);
  ui::Application& application() { return application_; }
  // The "Please Wait..." panel over the browser, shown until the first page has loaded.
  bool PleaseWaitVisible() const { return form_->Panels().CoverVisible(); }

  // ---- Actions, printing and PDF (main_window_actions.cpp, main_window_printing.cpp).
  // The action list; an action's visibility also switches the keys and commands that do the
  // same thing.
  MainWindowActions& Actions() { return actions_; }
  const MainWindowActions& Actions() const { return actions_; }
  // Runs an action as its menu item or tool button would (a hidden action runs too, except
  // where the action itself checks). ExecuteAction by name returns false for an unknown name.
  void ExecuteAction(ActionId id);
  bool ExecuteAction(std::string_view name);
  // Back and forward enabled as the current browser's history allows.
  void UpdateActions();
  // The browser the actions work on: CurBrowser, else the main browser (null before it exists).
  engine::Browser* CurrentBrowser() const { return CurBrowser() ? CurBrowser() : crm_; }
  // Whether the browser's own command runs (the filter the popups and HTML dialogs use too).
  bool BrowserCommandAllowed(int command) const;
  // What the status pane shows for the browser's status text (the status bar's Tag filter).
  std::string FilterStatusText(const std::string& text) const;
  // Shows or hides the developer tools under the browser (the script library's command 12).
  void ShowDevTools();
  // Gives the main browser its settings again, as it was created with them (command 13).
  void UpdatePreferences();
  // Opens the find dialog (the engine's find command and ActionFind).
  void ShowFindDialog();
  void FindDialog1Find(const ui::FindRequest& request);
  void FindDialog1Close();
  // Asks for a file and writes the current page there as PDF (ActionPrintToPDF).
  void ActionPrintToPDFExecute();
  // Prints browser's page: through the print dialog, or in kiosk mode on the default printer
  // without one.
  void PrintPage(engine::Browser& browser);
  // The status bar's Tag: the link filter of the status pane (status_link_filter.h).
  int StatusLinkFilter() const { return status_link_filter_; }
  void SetStatusLinkFilter(int tag) { status_link_filter_ = tag; }
  // The form's popup menu, given by the component model; without one no context menu opens.
  FormPopupMenu* PopupMenu() const { return popup_menu_; }
  void SetPopupMenu(FormPopupMenu* menu) { popup_menu_ = menu; }
  ui::FindDialog* FindDialog1() const { return find_dialog_.get(); }

 private:
  static constexpr std::string_view kPleaseWaitCaption = "Please Wait...";

  // ui::WindowEvents.
  bool OnCloseQuery() override;
  void OnClose() override;
  void OnShow() override;
  // Back from the task bar: the publication's restore (an open HTML dialog comes back too).
  void OnRestore() override;
  void OnMessage(const ui::Message& message) override;
  ui::Component* TrayIconMenu() const;

  // MainBrowserDelegate: what the main browser's client leaves to the window
  // (main_window_display.cpp, main_window_close.cpp, main_window_popups.cpp,
  // main_window_page_bridge.cpp, main_window_browser_events.cpp, main_window_dialogs.cpp,
  // main_window_downloads.cpp).
  void BrowserCreated(engine::Browser& browser) override;
  engine::CloseAction BrowserClosing(engine::Browser& browser) override;
  void BrowserClosed(engine::Browser& browser) override;
  NavigationFilter& Navigation() override;
  void ShowNavigation(engine::Browser& browser, const engine::NavigationInfo& navigation) override;
  engine::PopupPlacement OpenPopupWindow() override;
  void ShowLoadStart(engine::Browser& browser, bool main_frame) override;
  void ShowLoadEnd(engine::Browser& browser, const std::string& url) override;
  void ShowLoadError() override;
  void ShowTitle(engine::Browser& browser, const std::string& title) override;
  void ShowStatus(const std::string& text) override;
  void ShowFullScreen(bool entering) override;
  void ShowDownloadProgress(const engine::DownloadItem& item) override;
  bool ShowContextMenu(engine::Browser& browser, const engine::ContextMenuInfo& info) override;
  bool ShowJsDialog(const engine::JsDialogRequest& request,
                    std::shared_ptr<engine::JsDialogCallback> callback) override;
  bool AskCredentials(const engine::AuthRequest& request, std::shared_ptr<engine::AuthCallback> callback) override;
  bool AskPermission(const engine::PermissionRequest& request,
                     std::shared_ptr<engine::PermissionCallback> callback) override;
  bool StartDownload(const engine::DownloadItem& item, std::shared_ptr<engine::DownloadCallback> callback) override;
  bool HandleKey(engine::Browser& browser, const engine::KeyEvent& event) override;
  bool HandleBrowserCommand(int command) override;

  // A new popup window for the engine's popup request (popups of popups too): the placement
  // of its browser, or an empty one (cancelled).
  engine::PopupPlacement CreateClientHandler();
  // Shows the pending JavaScript dialog (message 0x8101).
  void ShowPendingJSDialog();
  // Switches the window into or out of full screen (bounds saved on entering, restored on
  // leaving).
  void ApplyFullScreen(bool entering);
  // The styled form's scale change.
  void OnChangeScale(double factor);
  void ticdpiTimer();
  void ticinitfocusTimer();
  void ShowDisabledFeature();
  void QueueScriptEvent(ScriptUnit unit, std::string name, std::vector<std::string> arguments);
  void OpenHomePage();
  MainWindowFindEvents find_events_{*this};
  std::unique_ptr<ui::FindDialog> find_dialog_;
  // The window's bounds and border before full screen; set while in full screen.
  bool full_screen_saved_ = false;
  ui::Rect full_screen_bounds_;
  ui::BorderStyle full_screen_border_ = ui::BorderStyle::kSizeable;
  // ---- end of the browser's reports, actions, printing and PDF.

  void FormCreate();
  void CreationSteps();
  void FormShow(bool from_tray);
  void RestoreFromTray();
  // Wires spTrayIcon1 of the script form to the window (main_window_tray.cpp).
  void CreateTrayComponent(ui::Component& form);
  // The window's tray state (changed by the first display or a minimize) shown on the component.
  void ReflectTrayState();
  void OnTimerTick(std::string_view name);
  void ticbipTimer();
  void ticstartTimer();
  void ticuserTimer();
  void ticprevTimer();
  bool CreateMainBrowser();
  void HandleBrowserCreated();
  void OpenCommandLinePage();
  // GoToPage with this window's services; without a launcher the outside targets fail (logged).
  void OpenPage(const std::string& url, const std::string& target);
  void ResetStatusPane();
  std::string InternalBaseUrl() const;
  void SaveDownload(const engine::DownloadItem& item, const std::shared_ptr<engine::DownloadCallback>& callback);
  // Closes the main browser and frees the host area (the view with it).
  void ReleaseBrowser();
  bool HandleCloseMessage(const ui::Message& message);
  void BrowserCloseTimedOut();
  std::string PageDialogCaption(const std::string& caption, const std::string& origin_url) const;
  uint32_t PermissionAnswer(const engine::PermissionRequest& request);
  void ShowException(const std::string& message);
  void Terminate();
  PublicationScripts* Scripts() const;
  // Popup windows (main_window_popups.cpp).
  bool HandlePopupMessage(const ui::Message& message);
  void ShowPreparedChildForm(int serial);
  void ChildFormDestroyed(int serial);
  TChildForm* FindChildForm(int serial) const;
  TChildForm& NewChildForm();

  ui::Application& application_;
  engine::EngineApplication& engine_;
  WindowHost& host_;
  MainWindowHooks hooks_;
  // Before the form: the engine may report until the view has gone with it.
  MainBrowserClient browser_client_{*this, host_};
  std::unique_ptr<ui::Window> form_;
  MainWindowTimers timers_;
  engine::Browser* crm_ = nullptr;
  int crm_id_ = 0;
  bool needs_to_be_closed_ = false;
  bool file_cant_be_deleted_ = false;
  bool browser_events_connected_ = false;
  bool form_show_connected_ = false;
  bool closed_ = false;
  std::unique_ptr<PageBridge> page_bridge_;
  // The script agreed to this close; the engine agreed to close the main browser; the window
  // itself is releasing its browser (no close sequence then).
  bool close_agreed_ = false;
  bool marked_by_session_query_ = false;
  bool browser_closing_ = false;
  bool releasing_browser_ = false;
  std::unique_ptr<ui::Timer> close_wait_;
  TNewTrayIcon* tray_icon_ = nullptr;
  ChildFormsAccess child_forms_access_;
  std::string window_name_;
  bool img_no_drag_drop_ = false;
  bool listen_to_key_events_ = true;
  bool nops_ = false;
  bool disable_hack_alert_ = false;
  bool current_full_screen_ = false;
  bool full_screen_status_bar_visible_ = true;
  std::string def_viewer_script_name_;
  std::string def_panel_script_name_;
  std::string def_status_;
  std::string status_resting_text_;
  double cur_scale_factor_ = 0;
  std::string popup_link_;
  std::string cur_url_;
  std::string cur_secur_profil_;
  std::vector<std::string> form_params_;
  Point context_menu_pos_;
  bool can_close_ = false;
  bool closing_main_form_ = false;
  bool closing_children_ = false;
  // Guards the popup windows' hand-over where the engine could call from another thread.
  std::mutex child_forms_mutex_;
  // The page's JavaScript dialog waiting to be shown.
  PendingJsDialog js_dialog_;
  BrowserOptions options_;
  std::string default_text_encoding_;
  bool block_printing_ = false;
  bool browser_status_bubble_ = false;
  TrayIconState tray_icon_state_;
  MainWindowActions actions_;
  int status_link_filter_ = 0;
  FormPopupMenu* popup_menu_ = nullptr;
  // Tells posted work whether the window still exists.
  ui::Lifetime lifetime_;
  // Declared last: the components go before the window they sit on.
  std::shared_ptr<ui::Component> form_component_;
  std::weak_ptr<ui::Component> page_context_menu_;
  std::unique_ptr<FormPopupMenu> page_context_menu_adapter_;
  std::weak_ptr<ui::Component> tray_icon_menu_;
  std::weak_ptr<ui::Component> tray_component_;
  // Set while the window's own state is copied onto the component (no copy back).
  bool reflecting_tray_state_ = false;
  // What the tray icon was last given from the component: only changes reach it.
  ui::Component::TrayIconProps applied_tray_;
  std::unique_ptr<NavigationFilter> navigation_;
  std::vector<std::unique_ptr<TChildForm>> child_forms_;
  int next_child_serial_ = 0;
};

// The main window as the main routine takes it.
std::unique_ptr<Tfview> CreateMainWindow(ui::Application& application, engine::EngineApplication& engine,
                                         WindowHost& host, MainWindowHooks hooks = {});

}  // namespace kestrune
