/*
 * Adapts an XEmbed status icon to the status-notifier item interface. CreateXEmbedTrayItem turns
 * the caller's tray events into icon events, and TrayPointer converts the icon's pointer data into
 * the os event form on the way back. The resulting item passes tooltip, image and visibility
 * straight to the icon it owns. It reports itself as in the tray only once the icon is embedded,
 * and it has no bus name and ignores titles.
 */
#include "windows/tray_xembed.h"

#include "platform/ui/status_icon.h"
#include "windows/tray_icon.h"

namespace kestrune {
namespace {

class XEmbedTrayItem final : public os::StatusNotifierItem {
 public:
  explicit XEmbedTrayItem(std::unique_ptr<ui::StatusIcon> icon) : icon_(std::move(icon)) {}
  // The icon is reached through the display rather than a session bus, so there is no name to
  // give.
  std::string BusName() const override { return {}; }
  void SetTitle(const std::string&) override {}
  // The remaining setters forward to the owned icon unchanged; SetIcon first converts the tray
  // image into the icon's picture form.
  void SetTooltip(const std::string& text) override { icon_->SetTooltip(text); }
  void SetIcon(const os::TrayImage& image) override { icon_->SetImage(PictureFromTrayImage(image)); }
  void SetVisible(bool visible) override { icon_->SetVisible(visible); }
  bool InTray() const override { return icon_->Embedded(); }

 private:
  std::unique_ptr<ui::StatusIcon> icon_;
};

os::TrayPointerEvent TrayPointer(const ui::StatusIconPointer& pointer) {
  os::TrayPointerEvent event;
  // Button 3 maps to right and 2 to middle; 1 and any other number fall back to left, although
  // ButtonHandler passes on only buttons 1 to 3.
  event.button = pointer.button == 3   ? os::TrayButton::kRight
                 : pointer.button == 2 ? os::TrayButton::kMiddle
                                       : os::TrayButton::kLeft;
  // Each held key or button sets its own flag bit and the rest stay zero, so a pointer with only
  // shift held gives exactly kTrayShift.
  event.modifiers = (pointer.shift ? os::kTrayShift : 0u) | (pointer.alt ? os::kTrayAlt : 0u) |
                    (pointer.control ? os::kTrayControl : 0u) | (pointer.left_held ? os::kTrayLeftButton : 0u) |
                    (pointer.right_held ? os::kTrayRightButton : 0u) |
                    (pointer.middle_held ? os::kTrayMiddleButton : 0u);
  event.x = pointer.x;
  event.y = pointer.y;
  return event;
}

// A button beyond the three the icon knows (a wheel's, a side button) is no press of the icon.
std::function<void(const ui::StatusIconPointer&)> ButtonHandler(
    std::function<void(const os::TrayPointerEvent&)> handler) {
  // A missing caller handler leaves the icon's handler null instead of wrapping it in a lambda
  // that does nothing.
  if (!handler) return nullptr;
  return [handler = std::move(handler)](const ui::StatusIconPointer& pointer) {
    if (pointer.button >= 1 && pointer.button <= 3) handler(TrayPointer(pointer));
  };
}

}  // namespace

std::unique_ptr<os::StatusNotifierItem> CreateXEmbedTrayItem(os::TrayItemEvents events) {
  ui::StatusIconEvents icon_events;
  // The icon's activation carries no position, so the caller's activate always receives 0, 0; a
  // missing handler is checked at call time and then nothing happens.
  icon_events.activate = [activate = events.activate] {
    if (activate) activate(0, 0);
  };
  icon_events.popup_menu = [context_menu = events.context_menu](int x, int y) {
    if (context_menu) context_menu(x, y);
  };
  icon_events.button_press = ButtonHandler(std::move(events.button_press));
  icon_events.button_release = ButtonHandler(std::move(events.button_release));
  if (events.motion) {
    icon_events.motion = [motion = std::move(events.motion)](const ui::StatusIconPointer& pointer) {
      motion(TrayPointer(pointer));
    };
  }
  std::unique_ptr<ui::StatusIcon> icon = ui::CreateXEmbedStatusIcon(std::move(icon_events));
  // When no icon can be made, the caller gets a null item and no partial wrapper.
  if (!icon) return nullptr;
  return std::make_unique<XEmbedTrayItem>(std::move(icon));
}

}  // namespace kestrune
