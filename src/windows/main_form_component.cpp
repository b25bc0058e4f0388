/*
 * Creates the main form component with a child browser component named "crm" and returns the form.
 */
#include "windows/main_form_component.h"

namespace kestrune {

ui::Component::Ref CreateMainFormComponent(const ui::ComponentContext& context, ui::Window* window, std::string name) {
  auto form = ui::CreateFormComponent(context, window, "Tfview", std::move(name));
  auto crm = ui::ComponentRegistry::Default().Create("TChromium", form.get());
  crm->SetName("crm");
  return form;
}

}  // namespace kestrune
