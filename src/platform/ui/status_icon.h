// An icon in the display's older system tray (the XEmbed tray), for desktops whose session bus
// has no status-notifier watcher. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/image.h"

namespace kestrune::ui {

struct StatusIconEvents {
  std::function<void()> activate;                // a left click
  std::function<void(int x, int y)> popup_menu;  // a right click (or the menu key) at the pointer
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
