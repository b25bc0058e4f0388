// The tray icon `TNewTrayIcon`: the publication's icon in the desktop's tray (a status-notifier
// item), its tooltip, clicks told apart from double clicks by the double-click time, balloons
// as desktop notifications whose click is reported, the icon list and its animation, its popup
// menu (exported to the tray, or opened on a right click in the older tray; on the left button
// too when asked), the pointer's presses, releases and moves where the tray tells them, and
// hiding the main window to the tray. Without a tray the icon is not shown, and the window is
// never hidden to it. A disabled icon shows, but no click, press, menu or balloon click of it
// does anything.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/desktop/status_notifier.h"
#include "platform/ui/components.h"
#include "platform/ui/image.h"
#include "platform/ui/ui.h"

namespace kestrune {

// The tray's pixels (ARGB bytes, as the tray protocol carries them) from a picture's RGBA, and back.
os::TrayImage TrayImageFromPicture(const ui::Image& picture);
ui::Image PictureFromTrayImage(const os::TrayImage& image);

struct TrayBackend {
  // Registers the item (a status-notifier item, else an icon of the older system tray); null
  // when the desktop has neither.
  std::function<std::unique_ptr<os::StatusNotifierItem>(os::TrayItemEvents)> register_item;
  // The balloon service; null when there is none.
  std::function<std::unique_ptr<os::BalloonNotifier>(std::function<void()> clicked)> connect_balloons;
};

// The backend on the session bus (bus_address in place of the session's when given), and the
// older system tray of the display when no StatusNotifierWatcher is on the bus.
TrayBackend SessionTrayBackend(const std::string& application_name, std::optional<std::string> bus_address = {});

class TNewTrayIcon {
 public:
  static constexpr int kDoubleClickMs = 400;

  TNewTrayIcon(ui::Application& application, TrayBackend backend);
  ~TNewTrayIcon();

  // Acting on the icon's events; minimizing goes to the tray only when set. While disabled the
  // tray is given no menu entries.
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }
  // The menu opens on the left button too (the item then stands for its menu in the tray).
  void SetPopupByLeftButton(bool popup);
  bool PopupByLeftButton() const { return popup_by_left_button_; }
  bool MinimizeToTray = true;
  bool MinimizedOnStart = false;

  // Adds the icon to the tray or removes it. Adding registers with the desktop's tray; false
  // when there is none.
  bool SetIconVisible(bool visible);
  bool IconVisible() const { return icon_visible_; }
  // The icon is really in a tray now.
  bool Shown() const { return icon_visible_ && item_ != nullptr && item_->InTray(); }

  void SetHint(const std::string& hint);
  void SetShowHint(bool show);
  void SetIcon(const os::TrayImage& icon);
  void SetIconList(std::vector<os::TrayImage> icons);
  void SetIconIndex(int index);
  int IconIndex() const { return icon_index_; }
  void SetCycleIcons(bool cycle);
  void SetAnimateTimerInterval(int milliseconds);

  // The popup menu (a TPopupMenu component, or none): its items are the tray's menu.
  void SetPopupMenu(ui::Component* menu);
  ui::Component* PopupMenu() const;
  // The menu's entries as the tray is given them: ids in tree order from 1, captions with '&'
  // mnemonics as '_', "-" captions as separators; none while the icon is disabled.
  std::vector<os::TrayMenuEntry> MenuEntries() const;

  bool ShowBalloonHint(const std::string& title, const std::string& text, os::BalloonIcon icon);
  bool HideBalloonHint();

  // Hides window to the tray (only when the icon is shown) and raises OnMinimizeTray; false
  // when there is no tray, and the window stays as it was.
  bool HideMainForm(ui::Window& window);
  void ShowMainForm(ui::Window& window);
  // Minimizing window: hidden to the tray when Enabled and MinimizeToTray are set (the icon is
  // made visible first); false when it is not, and the window stays minimized.
  bool MinimizeMainForm(ui::Window& window);
  // The window this icon hid, until it is shown again.
  bool HoldsHiddenWindow() const { return hidden_window_ != nullptr; }
  // The window is going: the icon no longer brings it back.
  void ForgetWindow() { hidden_window_ = nullptr; }

  std::function<void()> OnClick;
  std::function<void()> OnDblClick;
  std::function<void()> OnBalloonHintClick;
  std::function<void()> OnMinimizeTray;
  std::function<void()> OnRestoreFromTray;
  std::function<void(int next_index)> OnCycle;
  std::function<void(int x, int y)> OnContextMenu;
  // A button pressed or released (its own bit added to the modifiers), the pointer moved.
  std::function<void(const os::TrayPointerEvent&)> OnMouseDown;
  std::function<void(const os::TrayPointerEvent&)> OnMouseUp;
  std::function<void(const os::TrayPointerEvent&)> OnMouseMove;

  // The item's events as the tray delivers them from the loop. A click on the icon of a
  // window hidden to the tray brings the window back.
  void Activated();
  void ContextMenuRequested(int x, int y);
  void ButtonPressed(os::TrayPointerEvent event);
  void ButtonReleased(os::TrayPointerEvent event);
  void PointerMoved(const os::TrayPointerEvent& event);

 private:
  void UpdateTooltip();
  void CycleTick();
  void ClickTimeElapsed();
  // The popup menu while it may show itself (AutoPopup), or none.
  ui::Component* AutoPopupMenu() const;
  // A double click runs the menu's Default item.
  void ClickDefaultMenuItem() const;
  void PopupMenuAtPointer() const;
  void UpdateItemIsMenu();

  ui::Application& application_;
  TrayBackend backend_;
  std::unique_ptr<os::StatusNotifierItem> item_;
  std::unique_ptr<os::BalloonNotifier> balloons_;
  std::unique_ptr<ui::Timer> click_timer_;
  std::unique_ptr<ui::Timer> animate_timer_;
  std::weak_ptr<ui::Component> popup_menu_;
  ui::Window* hidden_window_ = nullptr;
  bool enabled_ = true;
  bool popup_by_left_button_ = false;
  // Where the tray tells releases: the left button is held now, and a click waits for its release.
  bool left_held_ = false;
  bool click_on_release_ = false;
  bool icon_visible_ = false;
  std::string hint_;
  bool show_hint_ = true;
  os::TrayImage icon_;
  std::vector<os::TrayImage> icon_list_;
  int icon_index_ = 0;
  bool cycle_icons_ = false;
  ui::Lifetime lifetime_;
};

}  // namespace kestrune
