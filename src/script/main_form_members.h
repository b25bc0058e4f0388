// The main window's own members as a UI script reaches them on the form ("main.PopupChildCount",
// "main.OpenLinkInPopup(...)"): its public methods and its read-only popup count.
#pragma once

#include "platform/scripter/host.h"

namespace kestrune {

// Adds them to the script class of the main window's form class.
void AddMainFormMembers(scripter::HostClass& form_class);

}  // namespace kestrune
