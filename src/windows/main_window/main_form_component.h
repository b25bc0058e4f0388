// The main window's form as scripts see it: the form component "Tfview" with the browser
// component "crm" and the tray icon "spTrayIcon1". Built here once, for the real window and for
// tools that compile and run scripts against the same names without a window.
#pragma once

#include <string>

#include "platform/ui/components.h"

namespace kestrune {

// The form named `name` on `window` (none: a form with no window and no native peers).
ui::Component::Ref CreateMainFormComponent(const ui::ComponentContext& context, ui::Window* window, std::string name);

// The form's tray icon spTrayIcon1 (null when it was freed).
ui::Component* MainFormTrayIcon(const ui::Component& form);

}  // namespace kestrune
