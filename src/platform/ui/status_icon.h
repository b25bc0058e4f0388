// An icon in the display's older system tray (the XEmbed tray), for desktops whose session bus
// has no status-notifier watcher. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/image.h"

namespace kestrune::ui {

// A button pressed or released on the icon, or the pointer moved over it.
struct StatusIconPointer {
  int button = 0;  // 1 left, 2 middle, 3 right; 0 for a move
  bool shift = false;
  bool alt = false;
  bool control = false;
  bool left_held = false;
  bool middle_held = false;
  bool right_held = false;
  int x = 0;  // on the screen
  int y = 0;
};

struct StatusIconEvents {
  std::function<void()> activate;                // a left click
  std::function<void(int x, int y)> popup_menu;  // a right click (or the menu key) at the pointer
  // Every press and release of a button, before the click it may make; moves of the pointer
  // over the icon once a tray has taken it in.
  std::function<void(const StatusIconPointer&)> button_press;
  std::function<void(const StatusIconPointer&)> button_release;
  std::function<void(const StatusIconPointer&)> motion;
};

class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void SetImage(const Image& image) = 0;
  virtual void SetVisible(bool visible) = 0;
  // Whether a tray manager has taken the icon in; without one the icon shows nowhere.
  virtual bool Embedded() const = 0;
};

// Null when the toolkit has no display.
std::unique_ptr<StatusIcon> CreateXEmbedStatusIcon(StatusIconEvents events);

}  // namespace kestrune::ui
