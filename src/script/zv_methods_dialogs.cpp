// The library's dialog methods: the publication's HTML dialogs and the input box.
#include <string>

#include "platform/scripter/errors.h"
#include "publication/pub_manager.h"
#include "scheme/internal_host.h"
#include "script/zv_library.h"
#include "windows/html_dialog.h"
#include "windows/input_box.h"
#include "windows/main_window.h"

namespace kestrune {

namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

HtmlDialogEnvironment DialogEnvironment() {
  ZvHost& host = TheZvHost();
  if (!host.manager || !host.application || !host.main_window) {
    throw scripter::ScriptRaise("Exception", "DisplayCustomDialog: there is no main window");
  }
  HtmlDialogEnvironment environment;
  environment.application = host.application;
  environment.engine = &host.main_window->Engine();
  environment.manager = host.manager;
  environment.shared_client = host.main_window;
  environment.owner = &host.main_window->Form();
  environment.page_url = "tzv://" + std::string(kInternalHost) + "/zvintsys/dlg.htm";
  return environment;
}

}  // namespace

void InstallZvDialogMethods(scripter::Engine& engine) {
  engine.AddFunction("DisplayCustomDialog", 2, 2, [](CallContext&, Args& args) -> Variant {
    const std::string name = args[0].ToUtf8();
    const bool no_system_menu = args[1].ToBoolean();
    Tfhtm::Open(DialogEnvironment(), name, no_system_menu);
    return {};
  });
  engine.AddFunction("CloseCurrentDialog", 0, 0, [](CallContext&, Args&) -> Variant {
    HtmlDialogs().CloseCurrent();
    return {};
  });
  engine.AddFunction("CDialogCContent", 1, 1, [](CallContext&, Args& args) -> Variant {
    if (Tfhtm* dialog = HtmlDialogs().Current()) dialog->ReplaceContents(args[0].ToUtf8());
    return {};
  });
  engine.AddFunction("InputBox", 3, 3, [](CallContext&, Args& args) -> Variant {
    ZvHost& host = TheZvHost();
    if (!host.manager || !host.application) throw scripter::ScriptRaise("Exception", "InputBox: no user interface");
    Tfinput input(*host.application, *host.manager);
    return Variant::FromUtf8(input.Ask(args[0].ToUtf8(), args[1].ToUtf8(), args[2].ToUtf8(),
                                       host.main_window ? &host.main_window->Form() : nullptr));
  });
}

}  // namespace kestrune
