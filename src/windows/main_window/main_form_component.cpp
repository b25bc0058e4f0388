/*
 * Builds the script form "Tfview" with a browser component "crm" and the tray icon, both created
 * through the default registry with the form as their owner argument, and finds the tray icon
 * again by its name.
 */
#include "windows/main_window/main_form_component.h"

namespace kestrune {

namespace {
constexpr const char* kTrayIconName = "spTrayIcon1";
}  // namespace

ui::Component::Ref CreateMainFormComponent(const ui::ComponentContext& context, ui::Window* window, std::string name) {
  auto form = ui::CreateFormComponent(context, window, "Tfview", std::move(name));
  ui::ComponentRegistry& registry = ui::ComponentRegistry::Default();
  auto crm = registry.Create("TChromium", form.get());
  crm->SetName("crm");
  auto tray = registry.Create("TNewTrayIcon", form.get());
  tray->SetName(kTrayIconName);
  // As the form describes it: disabled, icon hidden, minimizing to the tray on, tooltip shown.
  tray->SetEnabled(false);
  tray->show_hint = true;
  return form;
}

ui::Component* MainFormTrayIcon(const ui::Component& form) {
  for (const ui::Component::Ref& component : form.components())
    if (component && !component->freed() && component->name() == kTrayIconName) return component.get();
  return nullptr;
}

}  // namespace kestrune
