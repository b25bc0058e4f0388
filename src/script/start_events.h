// The publication's own script events at start: the start events that decide whether the
// publication goes on, and the building of the main window's user-interface scripts.
#pragma once

#include <functional>
#include <optional>

#include "platform/ui/image.h"
#include "publication/publication_scripts.h"

namespace kestrune {

class ScriptPublication;
class Tfview;

// InitOfPublication in the main engine (forced, one empty text, default true); when it gave
// true, OnPubLoaded in the user engine (not forced, default false). True: the start goes on.
// Script errors pass as Error.
bool RunStartEvents(PublicationScripts& scripts);
// The same for the publication's engines; without engines the start goes on.
bool RunStartEvents(ScriptPublication& publication);

// The main window's share of building the interface scripts; each may be empty while the
// window lacks it.
struct UserInterfaceWindowSteps {
  // Gives the main window's tray icon the application's icon (first).
  std::function<void()> set_tray_icon;
  // Localizes the captions of the main window's action list (last).
  std::function<void()> localize_action_list;
};

// The steps for the shell's main window: its tray icon gets the program's icon (when there is
// one), its action captions written "%Key%" become the publication's strings.
UserInterfaceWindowSteps MainWindowInterfaceSteps(Tfview& window, ScriptPublication& publication,
                                                  std::optional<ui::Image> program_icon);

// Builds and runs the main window's interface scripts: LoadUIMainForm in the engine of
// "mainformui.zvx"; the UI engine gets "tzvint\pc\global.zvx" as the added unit "Global" and
// "tzvint\pc\mainformui.zvsc" as its source, the main window, and is compiled; then
// AssociateUIMainForm runs in it. Fails with "Compiled script not found: global" or "Script not
// found: mainformui" when the package lacks one, and with the compile error (all as Error).
// Scripts other than the real engines get only the two calls.
void LoadUserInterface(PublicationScripts& scripts, const UserInterfaceWindowSteps& window = {});
// The same for the publication's engines; without engines only the window's steps run.
void LoadUserInterface(ScriptPublication& publication, const UserInterfaceWindowSteps& window = {});

}  // namespace kestrune
