// The library's dialog methods: the publication's HTML dialogs, the input box, the message
// dialog and the main window's open and save dialogs.
#include <string>

#include "base/internal_host.h"
#include "platform/scripter/errors.h"
#include "script/interface_helpers.h"
#include "script/script_publication.h"
#include "script/zv_library.h"
#include "windows/html_dialog.h"
#include "windows/input_box.h"
#include "windows/main_window/main_window.h"

namespace kestrune {

namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

HtmlDialogEnvironment DialogEnvironment() {
  ZvHost& host = TheZvHost();
  if (!host.window_host || !host.application || !host.main_window) {
    throw scripter::ScriptRaise("Exception", "DisplayCustomDialog: there is no main window");
  }
  HtmlDialogEnvironment environment;
  environment.application = host.application;
  environment.engine = &host.main_window->Engine();
  environment.host = host.window_host;
  environment.shared_client = &host.main_window->BrowserClient();
  environment.owner = &host.main_window->Form();
  environment.page_url = "tzv://" + std::string(kInternalHost) + "/zvintsys/dlg.htm";
  return environment;
}

ui::MessageKind MessageKindOf(int32_t dialog_type) {
  switch (dialog_type) {
    case 0:  // mtWarning
      return ui::MessageKind::kWarning;
    case 1:  // mtError
      return ui::MessageKind::kError;
    case 3:  // mtConfirmation
      return ui::MessageKind::kQuestion;
    default:  // mtInformation, mtCustom
      return ui::MessageKind::kInformation;
  }
}

// The buttons as a set, bit n for the member n of TMsgDlgBtn: a script array of members (each
// element's low 8 bits; numbers above 15 are ignored) or a number that already is such a set,
// as the library's constants mbYesNo, mbOKCancel and the others are.
uint32_t MessageButtonSet(const Variant& buttons) {
  if (buttons.IsInteger()) return static_cast<uint32_t>(buttons.ToInt64()) & 0xFFFFu;
  if (!buttons.IsArray()) throw scripter::ScriptRaise("Exception", "MessageDlg: Buttons must be a set of buttons");
  uint32_t set = 0;
  for (const Variant& element : buttons.AsArray()->items) {
    const int64_t member = element.ToInt64() & 0xFF;
    if (member < 16) set |= 1u << member;
  }
  return set;
}

ui::Application* DialogApplication() {
  ZvHost& host = TheZvHost();
  if (host.application) return host.application;
  return host.main_window ? &host.main_window->application() : nullptr;
}

Variant FileDialog(ui::FileDialogKind kind, Args& args) {
  Tfview* window = TheZvHost().main_window;
  if (!window) return Variant::FromUtf8("");
  // Title, file name, default extension, filter, initial folder.
  return Variant::FromUtf8(RunFileDialog(DialogApplication(), &window->Form(), kind, args[0].ToUtf8(), args[1].ToUtf8(),
                                         args[2].ToUtf8(), args[4].ToUtf8(), args[3].ToUtf8()));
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
    if (!host.publication || !host.window_host || !host.application) {
      throw scripter::ScriptRaise("Exception", "InputBox: no user interface");
    }
    ScriptPublication* publication = host.publication;
    // A question asked during the start would sit under the splash.
    Tfinput input(*host.application, *host.window_host, [publication] { publication->ShowSplash(false); });
    return Variant::FromUtf8(input.Ask(args[0].ToUtf8(), args[1].ToUtf8(), args[2].ToUtf8(),
                                       host.main_window ? &host.main_window->Form() : nullptr));
  });
  engine.AddFunction("MessageDlg", 4, 4, [](CallContext&, Args& args) -> Variant {
    const uint32_t set = MessageButtonSet(args[3]);
    Tfview* window = TheZvHost().main_window;
    return Variant(static_cast<uint32_t>(ShowMessageDlg(DialogApplication(), window != nullptr, args[0].ToUtf8(),
                                                        args[1].ToUtf8(), MessageKindOf(args[2].ToInt32()), set)));
  });
  engine.AddFunction("OpenFileDialog", 5, 5,
                     [](CallContext&, Args& args) { return FileDialog(ui::FileDialogKind::kOpen, args); });
  engine.AddFunction("SaveFileDialog", 5, 5,
                     [](CallContext&, Args& args) { return FileDialog(ui::FileDialogKind::kSave, args); });
}

}  // namespace kestrune
