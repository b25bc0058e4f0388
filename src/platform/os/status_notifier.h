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

#include "platform/os/tray_menu.h"

namespace kestrune::os {

// An icon image: width × height pixels, ARGB32, each pixel 4 bytes in network order (A R G B).
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

struct TrayItemEvents {
  std::function<void(int x, int y)> activate;  // a primary click
  std::function<void(int x, int y)> secondary_activate;
  std::function<void(int x, int y)> context_menu;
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
