/*
 * Drives one tray icon from the desktop tray's callbacks. SetIconVisible registers the item once
 * through the backend, binding each tray event to lifetime_ so calls made after destruction are
 * dropped. Activations are told apart by click_timer_: a second one inside kDoubleClickMs is a
 * double click, otherwise ClickTimeElapsed reports the click or defers it to the left button's
 * release. The tray pulls the popup menu tree through MenuEntries, whose click callbacks hold
 * items only weakly.
 */
#include "windows/tray_icon.h"

#include <algorithm>

#include "windows/tray_xembed.h"

namespace kestrune {

// Reorders each 4-byte pixel from RGBA to ARGB: bytes 10,20,30,255 become 255,10,20,30. A trailing
// group of fewer than four bytes is not copied and stays zero from the resize.
os::TrayImage TrayImageFromPicture(const ui::Image& picture) {
  os::TrayImage image{picture.width, picture.height, {}};
  image.argb.resize(picture.rgba.size());
  for (size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    image.argb[i] = picture.rgba[i + 3];
    image.argb[i + 1] = picture.rgba[i];
    image.argb[i + 2] = picture.rgba[i + 1];
    image.argb[i + 3] = picture.rgba[i + 2];
  }
  return image;
}

// The inverse shuffle: ARGB 255,10,20,30 gives RGBA 10,20,30,255, so whole pixels survive a round
// trip unchanged.
ui::Image PictureFromTrayImage(const os::TrayImage& image) {
  ui::Image picture{image.width, image.height, {}};
  picture.rgba.resize(image.argb.size());
  for (size_t i = 0; i + 3 < image.argb.size(); i += 4) {
    picture.rgba[i] = image.argb[i + 1];
    picture.rgba[i + 1] = image.argb[i + 2];
    picture.rgba[i + 2] = image.argb[i + 3];
    picture.rgba[i + 3] = image.argb[i];
  }
  return picture;
}

namespace {

// The first `count` characters of UTF-8 text.
std::string FirstCharacters(const std::string& text, size_t count) {
  // Counts UTF-8 lead bytes (any byte not of the form 10xxxxxx) and cuts before the lead byte of
  // character count+1, so no character is split. For "héllo" with count 2 it stops at byte 3 and
  // returns "hé"; text of count or fewer characters comes back whole.
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == count) return text.substr(0, i);
  }
  return text;
}

// "&File" → "_File", "&&" → "&", "_" → "__".
std::string TrayLabel(const std::string& caption) {
  // Worked example: "A&&B_C&D" becomes "A&B__C_D", and a lone trailing '&' becomes '_'.
  std::string label;
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '_') {
      label += "__";
    } else if (caption[i] == '&' && i + 1 < caption.size() && caption[i + 1] == '&') {
      label += '&';
      ++i;
    } else if (caption[i] == '&') {
      label += '_';
    } else {
      label += caption[i];
    }
  }
  return label;
}

void AddMenuEntries(const ui::Component& parent, int depth, int32_t& next_id, std::vector<os::TrayMenuEntry>& out) {
  // Ids are given in pre-order over the whole tree: a parent takes its id before its children, so
  // a first item with two children gets 1 and they get 2 and 3. Items below the eighth level are
  // left out.
  constexpr int kMaxDepth = 8;
  for (ui::Component* child : parent.children()) {
    if (!child || child->freed() || child->widget_kind() != ui::WidgetKind::kMenuItem) continue;
    os::TrayMenuEntry entry;
    entry.id = next_id++;
    entry.separator = child->caption() == "-";
    if (!entry.separator) entry.label = TrayLabel(child->caption());
    entry.enabled = child->enabled();
    entry.visible = child->visible();
    // The click holds only a weak reference, so clicking an item freed after the entries were
    // built does nothing.
    std::weak_ptr<ui::Component> item = child->weak_from_this();
    entry.clicked = [item] {
      if (auto live = item.lock(); live && !live->freed()) live->Click();
    };
    if (depth < kMaxDepth) AddMenuEntries(*child, depth + 1, next_id, entry.children);
    out.push_back(std::move(entry));
  }
}

}  // namespace

TrayBackend SessionTrayBackend(const std::string& application_name, std::optional<std::string> bus_address) {
  TrayBackend backend;
  // Both lambdas capture the name and bus address by value, so the backend does not depend on the
  // caller's strings. The XEmbed fallback is tried only when no status-notifier item could be
  // registered.
  backend.register_item = [application_name, bus_address](os::TrayItemEvents events) {
    std::unique_ptr<os::StatusNotifierItem> item =
        os::RegisterStatusNotifierItem(application_name, events, bus_address);
    if (!item) item = CreateXEmbedTrayItem(std::move(events));
    return item;
  };
  backend.connect_balloons = [application_name, bus_address](std::function<void()> clicked) {
    return os::ConnectBalloonNotifier(application_name, std::move(clicked), bus_address);
  };
  return backend;
}

TNewTrayIcon::TNewTrayIcon(ui::Application& application, TrayBackend backend)
    : application_(application), backend_(std::move(backend)) {
  // A first click counts once the double-click time has passed without a second.
  click_timer_ = application_.CreateTimer(kDoubleClickMs, [this] { ClickTimeElapsed(); });
  animate_timer_ = application_.CreateTimer(1000, [this] { CycleTick(); });
}

TNewTrayIcon::~TNewTrayIcon() {
  // Ending the lifetime first cuts every bound tray callback, so nothing arriving during teardown
  // reaches this object.
  lifetime_.End();
  click_timer_->Stop();
  animate_timer_->Stop();
  if (balloons_) balloons_->Hide();
}

void TNewTrayIcon::Activated() {
  application_.main_thread().Require();
  if (!enabled_) return;
  // Any activation restores a window hidden to the tray, before click handling.
  if (hidden_window_) ShowMainForm(*hidden_window_);
  // A running timer means this is the second activation within kDoubleClickMs. The pending single
  // click is dropped, including one waiting for the button's release.
  if (click_timer_->IsRunning()) {
    click_timer_->Stop();
    click_on_release_ = false;
    if (OnDblClick) OnDblClick();
    // With the menu on the left button, the first activation already opened it, so the default
    // item is not run as well.
    if (!popup_by_left_button_) ClickDefaultMenuItem();
    return;
  }
  // On a first activation, ClickTimeElapsed reports the click if no second activation arrives
  // before the timer runs out.
  click_timer_->Start();
  if (popup_by_left_button_) PopupMenuAtPointer();
}

void TNewTrayIcon::ClickTimeElapsed() {
  click_timer_->Stop();
  if (!enabled_) return;
  // A press held past the double-click time is a click once it is let go.
  if (left_held_) {
    click_on_release_ = true;
    return;
  }
  if (OnClick) OnClick();
}

namespace {

// Maps a button to its modifier bit; an unlisted value adds no bit.
uint32_t ButtonBit(os::TrayButton button) {
  switch (button) {
    case os::TrayButton::kLeft:
      return os::kTrayLeftButton;
    case os::TrayButton::kRight:
      return os::kTrayRightButton;
    case os::TrayButton::kMiddle:
      return os::kTrayMiddleButton;
  }
  return 0;
}

}  // namespace

void TNewTrayIcon::ButtonPressed(os::TrayPointerEvent event) {
  application_.main_thread().Require();
  if (!enabled_) return;
  if (event.button == os::TrayButton::kLeft) left_held_ = true;
  event.modifiers |= ButtonBit(event.button);
  if (OnMouseDown) OnMouseDown(event);
}

void TNewTrayIcon::ButtonReleased(os::TrayPointerEvent event) {
  application_.main_thread().Require();
  // Cleared before the enabled check, so a press made before disabling does not leave the button
  // marked as held.
  if (event.button == os::TrayButton::kLeft) left_held_ = false;
  if (!enabled_) return;
  if (event.button == os::TrayButton::kLeft && click_on_release_) {
    click_on_release_ = false;
    if (OnClick) OnClick();
  }
  event.modifiers |= ButtonBit(event.button);
  if (OnMouseUp) OnMouseUp(event);
}

void TNewTrayIcon::PointerMoved(const os::TrayPointerEvent& event) {
  application_.main_thread().Require();
  if (enabled_ && OnMouseMove) OnMouseMove(event);
}

void TNewTrayIcon::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (!enabled) {
    // Disabling drops a pending click so it cannot fire later.
    click_timer_->Stop();
    click_on_release_ = false;
  }
  // The tray shows the menu itself: a disabled icon gives it none.
  if (item_) item_->MenuChanged();
  UpdateItemIsMenu();
}

void TNewTrayIcon::SetPopupByLeftButton(bool popup) {
  popup_by_left_button_ = popup;
  UpdateItemIsMenu();
}

void TNewTrayIcon::UpdateItemIsMenu() {
  // The item stands for its menu only while the icon is enabled, left-button popup is on and an
  // auto-popup menu exists.
  if (item_) item_->SetItemIsMenu(enabled_ && popup_by_left_button_ && AutoPopupMenu() != nullptr);
}

bool TNewTrayIcon::SetIconVisible(bool visible) {
  icon_visible_ = visible;
  if (!visible) {
    if (item_) item_->SetVisible(false);
    return true;
  }
  // Registration runs once, on the first show. If it fails, item_ stays null and the next call
  // tries again.
  if (!item_ && backend_.register_item) {
    os::TrayItemEvents events;
    // The bus delivers the calls from the loop; they reach this icon only while it lives.
    events.activate = lifetime_.Bind([this](int, int) { Activated(); });
    events.context_menu = lifetime_.Bind([this](int x, int y) { ContextMenuRequested(x, y); });
    events.button_press = lifetime_.Bind([this](const os::TrayPointerEvent& e) { ButtonPressed(e); });
    events.button_release = lifetime_.Bind([this](const os::TrayPointerEvent& e) { ButtonReleased(e); });
    events.motion = lifetime_.Bind([this](const os::TrayPointerEvent& e) { PointerMoved(e); });
    // This callback must return a value, so it checks the watch itself and gives an empty menu
    // once the icon is gone.
    events.menu = [this, alive = lifetime_.watch()] {
      return alive.Alive() ? MenuEntries() : std::vector<os::TrayMenuEntry>();
    };
    item_ = backend_.register_item(std::move(events));
    if (!item_) return false;
    // A new item is given the icon, tooltip and menu mode that were set while nothing was
    // registered.
    item_->SetIcon(icon_);
    UpdateTooltip();
    UpdateItemIsMenu();
  }
  if (!item_) return false;
  item_->SetVisible(true);
  return true;
}

void TNewTrayIcon::UpdateTooltip() {
  if (!item_) return;
  // The tooltip keeps to 127 characters, as the tray's record does.
  const std::string text = show_hint_ ? FirstCharacters(hint_, 127) : std::string();
  item_->SetTitle(text);
  item_->SetTooltip(text);
}

void TNewTrayIcon::SetHint(const std::string& hint) {
  hint_ = hint;
  UpdateTooltip();
}

void TNewTrayIcon::SetShowHint(bool show) {
  show_hint_ = show;
  UpdateTooltip();
}

void TNewTrayIcon::SetIcon(const os::TrayImage& icon) {
  icon_ = icon;
  if (item_) item_->SetIcon(icon_);
}

void TNewTrayIcon::SetIconList(std::vector<os::TrayImage> icons) {
  icon_list_ = std::move(icons);
  SetIconIndex(0);
}

void TNewTrayIcon::SetIconIndex(int index) {
  if (icon_list_.empty()) {
    icon_index_ = 0;
    return;
  }
  // Out-of-range indices are clamped: with three icons, 5 selects 2 and -1 selects 0.
  icon_index_ = std::clamp(index, 0, static_cast<int>(icon_list_.size()) - 1);
  SetIcon(icon_list_[static_cast<size_t>(icon_index_)]);
}

void TNewTrayIcon::SetCycleIcons(bool cycle) {
  cycle_icons_ = cycle;
  if (cycle) SetIconIndex(0);
  // The timer starts only with an interval above zero; SetAnimateTimerInterval never sets less
  // than 1.
  if (cycle && animate_timer_->Interval() > 0) {
    animate_timer_->Start();
  } else {
    animate_timer_->Stop();
  }
}

void TNewTrayIcon::SetAnimateTimerInterval(int milliseconds) { animate_timer_->SetInterval(std::max(1, milliseconds)); }

void TNewTrayIcon::CycleTick() {
  if (icon_list_.empty()) return;
  const int count = static_cast<int>(icon_list_.size());
  // Shows the current icon, then advances with wrap. With three icons at index 2 it shows icon 2
  // and reports 0. OnCycle runs before icon_index_ moves.
  SetIcon(icon_list_[static_cast<size_t>(icon_index_)]);
  const int next = icon_index_ + 1 >= count ? 0 : icon_index_ + 1;
  if (OnCycle) OnCycle(next);
  icon_index_ = next;
}

void TNewTrayIcon::ContextMenuRequested(int x, int y) {
  application_.main_thread().Require();
  if (!enabled_) return;
  if (OnContextMenu) OnContextMenu(x, y);
  PopupMenuAtPointer();
}

void TNewTrayIcon::PopupMenuAtPointer() const {
  ui::Component* menu = AutoPopupMenu();
  // Without a native peer the menu cannot pop up, and nothing happens.
  if (menu && menu->peer()) menu->peer()->Popup();
}

ui::Component* TNewTrayIcon::AutoPopupMenu() const {
  ui::Component* menu = PopupMenu();
  return menu && menu->auto_popup ? menu : nullptr;
}

void TNewTrayIcon::ClickDefaultMenuItem() const {
  ui::Component* menu = AutoPopupMenu();
  if (!menu) return;
  // Of several default items the first one counts.
  for (ui::Component* item : menu->children()) {
    if (!item || item->freed() || item->widget_kind() != ui::WidgetKind::kMenuItem || !item->default_item) continue;
    // The loop ends at the first default item even when it is disabled or hidden, so no later
    // default item runs instead.
    if (item->enabled() && item->visible()) item->Click();
    return;
  }
}

void TNewTrayIcon::SetPopupMenu(ui::Component* menu) {
  // The menu is held weakly, so a menu freed elsewhere reads as none. The tray is then told to
  // fetch the entries again.
  popup_menu_ = menu ? menu->weak_from_this() : std::weak_ptr<ui::Component>();
  if (item_) item_->MenuChanged();
  UpdateItemIsMenu();
}

ui::Component* TNewTrayIcon::PopupMenu() const {
  auto menu = popup_menu_.lock();
  return menu && !menu->freed() ? menu.get() : nullptr;
}

std::vector<os::TrayMenuEntry> TNewTrayIcon::MenuEntries() const {
  std::vector<os::TrayMenuEntry> entries;
  // Ids restart at 1 on every call, so an unchanged tree gives the same ids each time the tray
  // asks.
  int32_t next_id = 1;
  if (ui::Component* menu = enabled_ ? AutoPopupMenu() : nullptr) AddMenuEntries(*menu, 1, next_id, entries);
  return entries;
}

bool TNewTrayIcon::ShowBalloonHint(const std::string& title, const std::string& text, os::BalloonIcon icon) {
  // The balloon service is connected on the first balloon and kept. Its click callback checks
  // enabled_ when the click arrives.
  if (!balloons_ && backend_.connect_balloons) {
    balloons_ = backend_.connect_balloons(lifetime_.Bind([this] {
      if (enabled_ && OnBalloonHintClick) OnBalloonHintClick();
    }));
  }
  if (!balloons_) return false;
  // The tray's record holds 63 characters of title and 255 of text.
  return balloons_->Show(FirstCharacters(title, 63), FirstCharacters(text, 255), icon);
}

bool TNewTrayIcon::HideBalloonHint() {
  if (!balloons_) return false;
  balloons_->Hide();
  return true;
}

bool TNewTrayIcon::HideMainForm(ui::Window& window) {
  if (!Shown()) return false;  // hidden without a tray, it could never come back
  window.Hide();
  // Remembering the window lets the next activation restore it.
  hidden_window_ = &window;
  if (OnMinimizeTray) OnMinimizeTray();
  return true;
}

bool TNewTrayIcon::MinimizeMainForm(ui::Window& window) {
  if (!enabled_ || !MinimizeToTray) return false;
  // The icon is made visible first so that HideMainForm's Shown() check can pass. If registration
  // fails, the window stays as it was.
  SetIconVisible(true);
  return HideMainForm(window);
}

void TNewTrayIcon::ShowMainForm(ui::Window& window) {
  // Only the window this icon hid is forgotten; any window passed in is still shown and raised.
  if (hidden_window_ == &window) hidden_window_ = nullptr;
  window.Show();
  window.BringToFront();
  if (OnRestoreFromTray) OnRestoreFromTray();
}

}  // namespace kestrune
