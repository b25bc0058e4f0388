// The main window as a form of components: the form component, the browser component "crm"
// and the popup menus that merged component streams make the page's and the tray's menus.
#include "platform/ui/components.h"
#include "windows/main_window/main_form_component.h"
#include "windows/main_window/main_window.h"
#include "windows/tray_icon.h"

namespace kestrune {
namespace {

// A popup menu component as the page's context menu: its items are its children; a menu that
// has been freed has no items and opens nothing.
class ComponentPopupMenu final : public FormPopupMenu {
 public:
  explicit ComponentPopupMenu(ui::Component& menu) : menu_(menu.weak_from_this()) {}
  int ItemCount() const override {
    auto menu = Live();
    return menu ? static_cast<int>(menu->children().size()) : 0;
  }
  int ItemTag(int index) const override {
    auto menu = Live();
    return menu ? static_cast<int>(menu->children()[static_cast<size_t>(index)]->tag) : 0;
  }
  void SetItemVisible(int index, bool visible) override {
    if (auto menu = Live()) menu->children()[static_cast<size_t>(index)]->SetVisible(visible);
  }
  void PopupAtPointer() override {
    auto menu = Live();
    if (menu && menu->peer()) menu->peer()->Popup();
  }

 private:
  std::shared_ptr<ui::Component> Live() const {
    auto menu = menu_.lock();
    return menu && !menu->freed() ? menu : nullptr;
  }
  std::weak_ptr<ui::Component> menu_;
};

}  // namespace

ui::Component& Tfview::FormComponent() {
  if (!form_component_) {
    ui::ComponentContext context;
    context.application = &application_;
    context.backend = ui::BackendForWindow(*form_);
    auto form = CreateMainFormComponent(context, form_.get(), window_name_.empty() ? "main" : window_name_);
    // Scripts may still hold the form when the window goes: it is freed with the window (its
    // components and native widgets first), and what scripts hold then reports it freed.
    form_component_ = std::shared_ptr<ui::Component>(form.get(), [form](ui::Component*) mutable {
      form->Free();
      form.reset();
    });
    form_component_->RecordWindowState(ui::WindowStateKind::kNormal);
    // The caption scripts read is the window's title.
    form_component_->SetCaption(form_->Title());
    CreateTrayComponent(*form_component_);
  }
  return *form_component_;
}

ui::Component* Tfview::PageContextMenu() const {
  auto menu = page_context_menu_.lock();
  return menu && !menu->freed() ? menu.get() : nullptr;
}

void Tfview::SetPageContextMenu(ui::Component* menu) {
  page_context_menu_ = menu ? menu->weak_from_this() : std::weak_ptr<ui::Component>();
  // The merged "ctxmenu" stream is what the page's right click opens.
  page_context_menu_adapter_ = menu ? std::make_unique<ComponentPopupMenu>(*menu) : nullptr;
  popup_menu_ = page_context_menu_adapter_.get();
}

ui::Component* Tfview::TrayIconMenu() const {
  auto menu = tray_icon_menu_.lock();
  return menu && !menu->freed() ? menu.get() : nullptr;
}

void Tfview::SetTrayIconMenu(ui::Component* menu) {
  tray_icon_menu_ = menu ? menu->weak_from_this() : std::weak_ptr<ui::Component>();
  if (ui::Component* tray = TrayComponent()) tray->SetPopupMenu(menu);
  if (tray_icon_) tray_icon_->SetPopupMenu(menu);
}

}  // namespace kestrune
