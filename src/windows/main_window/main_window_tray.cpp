// The main window's side of the tray icon: the click events, its menu, minimizing to the tray
// and bringing the window back.
#include <functional>

#include "windows/main_window/main_form_component.h"
#include "windows/main_window/main_window.h"
#include "windows/tray_icon.h"
#include "windows/window_host.h"

namespace kestrune {

namespace {

void RaiseInMainThenUser(PublicationScripts* scripts, const std::string& event) {
  // No scripts, no events: neither unit is called.
  if (!scripts) return;
  scripts->CallProc(ScriptUnit::kMain, event, {}, false);
  scripts->CallProc(ScriptUnit::kUser, event, {}, false);
}

}  // namespace

void Tfview::spTrayIcon1Click() { RaiseInMainThenUser(Scripts(), "OnTrayIconClick"); }

void Tfview::spTrayIcon1DblClick() {
  RaiseInMainThenUser(Scripts(), "OnTrayIconDblClick");
  // After both events, the main unit's RestoreWindowFromTray runs before the window restores
  // itself.
  if (PublicationScripts* scripts = Scripts()) scripts->CallProc(ScriptUnit::kMain, "RestoreWindowFromTray", {}, false);
  RestoreFromTray();
}

void Tfview::spTrayIcon1BalloonHintClick() { RaiseInMainThenUser(Scripts(), "OnTrayBalloonHintClick"); }

namespace {

// The tray component's stand-in for a native peer: every change reaches the window.
class TrayComponentPeer final : public ui::ComponentPeer {
 public:
  explicit TrayComponentPeer(Tfview& window) : window_(window) {}
  void Changed(ui::Component& component, ui::Aspect) override { window_.TrayComponentChanged(component); }

 private:
  Tfview& window_;
};

// Raises the component's event; without the component (the window has no script form yet) the
// window's own handler runs, which is what the component's event is wired to by default.
void FireTrayEvent(ui::Component* component, const char* event, const std::function<void()>& fallback,
                   std::vector<ui::EventArgument> arguments = {}) {
  // The component's event comes first; the fallback runs only without a component, and a null
  // fallback means nothing happens.
  if (component) {
    component->Fire(event, std::move(arguments));
  } else if (fallback) {
    fallback();
  }
}

// A mouse event's arguments after its sender: the button, the shift state, the position.
std::vector<ui::EventArgument> MouseArguments(const os::TrayPointerEvent& event, bool with_button) {
  std::vector<ui::EventArgument> arguments;
  // Only the down and up events carry the button; a move event has three arguments: shift state,
  // x, y.
  if (with_button) arguments.push_back({static_cast<int64_t>(event.button), false});
  // The modifier bits are the shift state's members in order (Shift, Alt, Ctrl, Left, Right, Middle).
  arguments.push_back({static_cast<int64_t>(event.modifiers), true});
  arguments.push_back({event.x, false});
  arguments.push_back({event.y, false});
  return arguments;
}

}  // namespace

void Tfview::CreateTrayComponent(ui::Component& form) {
  // The form brings the component as it describes it; the window wires its events.
  ui::Component* tray = MainFormTrayIcon(form);
  // Without a tray component on the form, nothing is wired and tray_component_ stays empty.
  if (!tray) return;
  tray->SetEvent("OnClick", [this] { spTrayIcon1Click(); });
  tray->SetEvent("OnDblClick", [this] { spTrayIcon1DblClick(); });
  tray->SetEvent("OnBalloonHintClick", [this] { spTrayIcon1BalloonHintClick(); });
  if (ui::Component* menu = TrayIconMenu()) tray->SetPopupMenu(menu);
  // A weak reference, so a destroyed component reads as absent through TrayComponent.
  tray_component_ = tray->weak_from_this();
  ReflectTrayState();
  // applied_tray_ records what the component held when it was wired, so later changes apply only
  // the animation, cycle and icon index that differ from it.
  applied_tray_ = tray->tray;
  // The peer is set last; until then the component's changes do not reach the window.
  tray->SetPeer(std::make_unique<TrayComponentPeer>(*this));
}

ui::Component* Tfview::TrayComponent() const {
  auto tray = tray_component_.lock();
  // Null both when the component has expired and when it was freed but still exists.
  return tray && !tray->freed() ? tray.get() : nullptr;
}

void Tfview::ReflectTrayState() {
  ui::Component* tray = TrayComponent();
  if (!tray) return;
  // The flag makes TrayComponentChanged ignore the peer's change calls caused by these writes,
  // which would otherwise read a half-written component back into the state.
  reflecting_tray_state_ = true;
  tray->tray.icon_visible = tray_icon_state_.icon_visible;
  tray->tray.minimize_to_tray = tray_icon_state_.minimize_to_tray;
  tray->tray.minimized_on_start = tray_icon_state_.minimized_on_start;
  tray->tag = tray_icon_state_.tag;
  tray->SetEnabled(tray_icon_state_.enabled);
  reflecting_tray_state_ = false;
  // Only visibility is recorded as applied; the other props keep their last applied values.
  applied_tray_.icon_visible = tray_icon_state_.icon_visible;
  // The window may enable the icon itself (restoring from the tray at the first display).
  if (tray_icon_) tray_icon_->SetEnabled(tray_icon_state_.enabled);
}

void Tfview::TrayComponentChanged(ui::Component& component) {
  // Changes made while reflecting, or after the window closed, are ignored.
  if (reflecting_tray_state_ || closed_) return;
  const ui::Component::TrayIconProps& wanted = component.tray;
  // The state is taken before the icon check, so a later AttachTrayIcon still finds it.
  tray_icon_state_.enabled = component.enabled();
  tray_icon_state_.minimize_to_tray = wanted.minimize_to_tray;
  tray_icon_state_.minimized_on_start = wanted.minimized_on_start;
  tray_icon_state_.icon_visible = wanted.icon_visible;
  tray_icon_state_.tag = static_cast<int>(component.tag);
  if (!tray_icon_) return;
  TNewTrayIcon& icon = *tray_icon_;
  icon.SetEnabled(component.enabled());
  icon.SetPopupByLeftButton(wanted.popup_by_left_button);
  icon.MinimizeToTray = wanted.minimize_to_tray;
  icon.MinimizedOnStart = wanted.minimized_on_start;
  icon.SetHint(component.hint());
  icon.SetShowHint(component.show_hint);
  // The menu, animation, cycle, index and visibility are set only when they differ; the other
  // props are set on every change.
  if (component.popup_menu() != icon.PopupMenu()) icon.SetPopupMenu(component.popup_menu());
  if (wanted.animate_interval != applied_tray_.animate_interval) icon.SetAnimateTimerInterval(wanted.animate_interval);
  if (wanted.cycle_icons != applied_tray_.cycle_icons) icon.SetCycleIcons(wanted.cycle_icons);
  if (wanted.icon_index != applied_tray_.icon_index) icon.SetIconIndex(wanted.icon_index);
  // A refused visibility means there is no tray; it is logged, and applied_tray_ still takes the
  // wanted values.
  if (wanted.icon_visible != icon.IconVisible() && !icon.SetIconVisible(wanted.icon_visible))
    host_.WriteDebugLog("no tray on this desktop: the tray icon is not shown");
  applied_tray_ = wanted;
}

void Tfview::AttachTrayIcon(TNewTrayIcon* icon) {
  // A replaced icon is told to forget this window before the new one takes over.
  if (tray_icon_ && tray_icon_ != icon) tray_icon_->ForgetWindow();
  tray_icon_ = icon;
  if (!icon) return;
  icon->SetPopupMenu(TrayIconMenu());
  icon->SetEnabled(tray_icon_state_.enabled);
  if (ui::Component* tray = TrayComponent()) icon->SetPopupByLeftButton(tray->tray.popup_by_left_button);
  // Click, double-click and balloon events fall back to the window's handlers; the other events do
  // nothing without a component.
  icon->OnClick = [this] { FireTrayEvent(TrayComponent(), "OnClick", [this] { spTrayIcon1Click(); }); };
  icon->OnDblClick = [this] { FireTrayEvent(TrayComponent(), "OnDblClick", [this] { spTrayIcon1DblClick(); }); };
  icon->OnBalloonHintClick = [this] {
    FireTrayEvent(TrayComponent(), "OnBalloonHintClick", [this] { spTrayIcon1BalloonHintClick(); });
  };
  icon->OnMinimizeTray = [this] { FireTrayEvent(TrayComponent(), "OnMinimizeTray", nullptr); };
  icon->OnRestoreFromTray = [this] { FireTrayEvent(TrayComponent(), "OnRestoreFromTray", nullptr); };
  // The next index is the cycle event's only argument.
  icon->OnCycle = [this](int next) { FireTrayEvent(TrayComponent(), "OnCycle", nullptr, {{next, false}}); };
  icon->OnMouseDown = [this](const os::TrayPointerEvent& event) {
    FireTrayEvent(TrayComponent(), "OnMouseDown", nullptr, MouseArguments(event, true));
  };
  icon->OnMouseUp = [this](const os::TrayPointerEvent& event) {
    FireTrayEvent(TrayComponent(), "OnMouseUp", nullptr, MouseArguments(event, true));
  };
  icon->OnMouseMove = [this](const os::TrayPointerEvent& event) {
    FireTrayEvent(TrayComponent(), "OnMouseMove", nullptr, MouseArguments(event, false));
  };
  // The icon is only ever shown here, never hidden.
  if (tray_icon_state_.icon_visible) icon->SetIconVisible(true);
}

void Tfview::OnMinimize() {
  // Minimizing to the tray needs an attached, enabled icon and minimize_to_tray set; otherwise the
  // window minimizes normally.
  if (closed_ || !tray_icon_ || !tray_icon_state_.enabled || !tray_icon_state_.minimize_to_tray) return;
  if (tray_icon_->MinimizeMainForm(*form_)) {
    // On success the icon counts as visible, and the component is told through ReflectTrayState.
    tray_icon_state_.icon_visible = true;
    ReflectTrayState();
  } else {
    host_.WriteDebugLog("no tray on this desktop: the minimized window stays on the task bar");
  }
}

void Tfview::OnRestore() {
  if (!closed_) host_.ApplicationRestore();
}

// Without an icon, the stored shown flag answers.
bool Tfview::TrayShown() const { return tray_icon_ ? tray_icon_->Shown() : tray_icon_state_.shown; }

void Tfview::RestoreFromTray() {
  if (closed_) return;
  // Restoring only shows and raises the form; the icon's visibility is left as it is.
  form_->Show();
  form_->BringToFront();
}

}  // namespace kestrune
