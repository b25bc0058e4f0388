// The tray icon on the desktop's status-notifier protocol (an item on the session bus that a
// StatusNotifierWatcher shows), and balloons as desktop notifications whose click is reported.
// Events come on the thread whose main context was current at creation (the main thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/desktop/tray_menu.h"

namespace kestrune::os {

// An icon image: width × height pixels, ARGB32, each pixel 4 bytes in network order (A R G B).
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

enum class TrayButton : uint8_t { kLeft = 0, kRight = 1, kMiddle = 2 };

// The keys and buttons held with a pointer event, as bits.
enum TrayModifier : uint32_t {
  kTrayShift = 1,
  kTrayAlt = 2,
  kTrayControl = 4,
  kTrayLeftButton = 8,
  kTrayRightButton = 16,
  kTrayMiddleButton = 32,
};

// A button pressed or released on the icon, or the pointer moved over it; x and y on the screen.
struct TrayPointerEvent {
  TrayButton button = TrayButton::kLeft;  // the button pressed or released; none for a move
  uint32_t modifiers = 0;                 // TrayModifier bits
  int x = 0;
  int y = 0;
};

struct TrayItemEvents {
  std::function<void(int x, int y)> activate;  // a primary click
  std::function<void(int x, int y)> secondary_activate;
  std::function<void(int x, int y)> context_menu;
  // The pointer's own events, only from a tray that tells them: the status-notifier protocol
  // has none (its host sends the clicks above), the older system tray gives presses,
  // releases and moves.
  std::function<void(const TrayPointerEvent&)> button_press;
  std::function<void(const TrayPointerEvent&)> button_release;
  std::function<void(const TrayPointerEvent&)> motion;
  // The icon's menu, exported for the tray to show (none: the item has no menu).
  TrayMenuSource menu;
};

class StatusNotifierItem {
 public:
  virtual ~StatusNotifierItem() = default;
  // The bus name the item was registered under.
  virtual std::string BusName() const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void SetIcon(const TrayImage& image) = 0;
  // Shown (status "Active") or hidden ("Passive").
  virtual void SetVisible(bool visible) = 0;
  // The menu's entries may have changed: the tray reads them again.
  virtual void MenuChanged() {}
  // The icon stands for its menu: the tray opens the menu on a primary click too, in place of
  // activating the item.
  virtual void SetItemIsMenu(bool) {}
  // Whether a tray shows the item now (a tray may take it later, or never).
  virtual bool InTray() const { return true; }
};

// Registers an item with the session bus's StatusNotifierWatcher (bus_address in place of the
// session's when given); null when there is no bus or no watcher: the desktop shows no such tray.
std::unique_ptr<StatusNotifierItem> RegisterStatusNotifierItem(
    const std::string& id, TrayItemEvents events, const std::optional<std::string>& bus_address = std::nullopt);

enum class BalloonIcon { kNone = 0, kInfo = 1, kWarning = 2, kError = 3 };

// Balloons: notifications with a default action; clicked() runs when the user clicks one.
class BalloonNotifier {
 public:
  virtual ~BalloonNotifier() = default;
  // Replaces the balloon shown before (one balloon at a time). false: the service refused it.
  virtual bool Show(const std::string& title, const std::string& text, BalloonIcon icon) = 0;
  virtual void Hide() = 0;
};

std::unique_ptr<BalloonNotifier> ConnectBalloonNotifier(const std::string& application_name,
                                                        std::function<void()> clicked,
                                                        const std::optional<std::string>& bus_address = std::nullopt);

}  // namespace kestrune::os
