/*
 * Registers the script function ShowMessage, which takes exactly one argument and shows it in an
 * OK-only information box, owned by the main window's form when there is one.
 */
#include "script/dialogs_library.h"

#include "platform/scripter/debug_log.h"
#include "platform/ui/ui.h"
#include "script/zv_library.h"
#include "windows/main_window/main_window.h"

namespace kestrune {

void InstallDialogsLibrary(scripter::Engine& engine) {
  engine.AddFunction("ShowMessage", 1, 1, [](scripter::CallContext&, scripter::Args& args) {
    ui::Application* application = TheZvHost().application;
    // Without an application, the text goes to the debug log and the call still returns an empty
    // value.
    if (!application) {
      scripter::DebugLog("ShowMessage without a display: " + args[0].ToUtf8());
      return scripter::Variant();
    }
    ui::MessageBoxRequest box;
    box.text = args[0].ToUtf8();
    box.kind = ui::MessageKind::kInformation;
    box.buttons = ui::MessageButtons::kOk;
    if (Tfview* window = TheZvHost().main_window) box.owner = &window->Form();
    application->ShowMessageBox(box);
    return scripter::Variant();
  });
}

}  // namespace kestrune
