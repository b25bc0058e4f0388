// What the window methods of the script library do beyond a line or two: the saved window
// placement, the position rule, security profiles, and merging a component stream of the package.
#pragma once

#include <string>

#include "platform/ui/components.h"
#include "publication/pub_variables.h"

namespace kestrune {

class EnginePublicationScripts;
class ScriptPublication;
class Tfview;

// Stores whether the window is maximized and its normal rectangle (also when maximized).
void SaveWindowState(ui::Window& window, ui::Component& form, PubVariables& variables);
// Puts the window back at the stored rectangle (centred on the primary monitor the first time,
// at (0, 0) when the stored corner is on no monitor) and sets "ZVMaxWinState".
void RestoreWindowState(ui::Window& window, ui::Component& form, PubVariables& variables);
// 1 centred on the screen, 2 on the desktop, else as designed; nothing while maximized or
// minimized.
void ApplyWindowPosition(ui::Window& window, ui::Component& form, int mode);
// Runs "RestoreAllUserRights" and "OnProfilRights" + name in "main.zvx" unless the profile is
// already current; the result of the second (true when it is missing).
bool RunSecurityProfile(EnginePublicationScripts& scripts, Tfview& window, const std::string& name, bool force_reload,
                        int action);
// Merges "tzvint\ui\" + ui_data + ".bin" into the main window; a missing entry changes nothing,
// a damaged one merges nothing and is written to the debug log.
void LoadUIItem(Tfview& window, ScriptPublication& publication, EnginePublicationScripts* scripts,
                const std::string& prefix, const std::string& ui_data);

}  // namespace kestrune
