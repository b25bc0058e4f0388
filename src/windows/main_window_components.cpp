// The main window as a form of components: the form component, the browser component "crm"
// and the popup menus that merged component streams make the page's and the tray's menus.
#include "platform/ui/components.h"
#include "windows/main_window.h"

namespace kestrune {

ui::Component& Tfview::FormComponent() {
  if (!form_component_) {
    ui::ComponentContext context;
    context.application = &application_;
    context.backend = ui::BackendForWindow(*form_);
    auto form = ui::CreateFormComponent(context, form_.get(), "Tfview", WindowName.empty() ? "main" : WindowName);
    // Scripts may still hold the form when the window goes: it is freed with the window (its
    // components and native widgets first), and what scripts hold then reports it freed.
    form_component_ = std::shared_ptr<ui::Component>(form.get(), [form](ui::Component*) mutable {
      form->Free();
      form.reset();
    });
    form_component_->RecordWindowState(ui::WindowStateKind::kNormal);
    // The caption scripts read is the window's title.
    form_component_->SetCaption(form_->Title());
    auto crm = ui::ComponentRegistry::Default().Create("TChromium", form_component_.get());
    crm->SetName("crm");
  }
  return *form_component_;
}

ui::Component* Tfview::PageContextMenu() const {
  auto menu = page_context_menu_.lock();
  return menu && !menu->freed() ? menu.get() : nullptr;
}

void Tfview::SetPageContextMenu(ui::Component* menu) {
  page_context_menu_ = menu ? menu->weak_from_this() : std::weak_ptr<ui::Component>();
}

ui::Component* Tfview::TrayIconMenu() const {
  auto menu = tray_icon_menu_.lock();
  return menu && !menu->freed() ? menu.get() : nullptr;
}

void Tfview::SetTrayIconMenu(ui::Component* menu) {
  tray_icon_menu_ = menu ? menu->weak_from_this() : std::weak_ptr<ui::Component>();
}

}  // namespace kestrune
