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
    form_component_ = ui::CreateFormComponent(context, form_.get(), "Tfview", WindowName.empty() ? "main" : WindowName);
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
