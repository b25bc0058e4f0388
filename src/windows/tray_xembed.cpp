#include "windows/tray_xembed.h"

#include "platform/ui/status_icon.h"
#include "windows/tray_icon.h"

namespace kestrune {
namespace {

class XEmbedTrayItem final : public os::StatusNotifierItem {
 public:
  explicit XEmbedTrayItem(std::unique_ptr<ui::StatusIcon> icon) : icon_(std::move(icon)) {}
  std::string BusName() const override { return {}; }
  void SetTitle(const std::string&) override {}
  void SetTooltip(const std::string& text) override { icon_->SetTooltip(text); }
  void SetIcon(const os::TrayImage& image) override { icon_->SetImage(PictureFromTrayImage(image)); }
  void SetVisible(bool visible) override { icon_->SetVisible(visible); }
  bool InTray() const override { return icon_->Embedded(); }

 private:
  std::unique_ptr<ui::StatusIcon> icon_;
};

}  // namespace

std::unique_ptr<os::StatusNotifierItem> CreateXEmbedTrayItem(os::TrayItemEvents events) {
  ui::StatusIconEvents icon_events;
  icon_events.activate = [activate = events.activate] {
    if (activate) activate(0, 0);
  };
  icon_events.popup_menu = [context_menu = events.context_menu](int x, int y) {
    if (context_menu) context_menu(x, y);
  };
  std::unique_ptr<ui::StatusIcon> icon = ui::CreateXEmbedStatusIcon(std::move(icon_events));
  if (!icon) return nullptr;
  return std::make_unique<XEmbedTrayItem>(std::move(icon));
}

}  // namespace kestrune
