// The library's window methods: message boxes, properties of the main window's components, the
// status pane, placement, the tray, merging component streams, page fields, zoom, the saved
// window placement and the security profiles.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "platform/scripter/errors.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/image.h"
#include "script/interface_helpers.h"
#include "script/publication_scripts_engines.h"
#include "script/script_calls.h"
#include "script/window_methods.h"
#include "script/zv_library.h"
#include "script/zv_support.h"
#include "windows/main_window/main_window.h"
#include "windows/tray_icon.h"

namespace kestrune {
namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

Tfview* Window() { return TheZvHost().main_window; }
ui::Component* Form() { return Window() ? &Window()->FormComponent() : nullptr; }

ui::Application* App() {
  if (TheZvHost().application) return TheZvHost().application;
  return Window() ? &Window()->application() : nullptr;
}

std::string Text(const Args& args, size_t i) { return i < args.size() ? args[i].ToUtf8() : std::string(); }

// The browser the window methods work on: the one that last had focus, else the main one.
engine::Browser* Browser() {
  Tfview* w = Window();
  if (!w) return nullptr;
  return w->CurBrowser() ? w->CurBrowser() : w->crm();
}

int MessageBoxResult(ui::MessageResult result) {
  switch (result) {
    case ui::MessageResult::kOk:
      return 1;  // IDOK
    case ui::MessageResult::kCancel:
      return 2;  // IDCANCEL
    case ui::MessageResult::kYes:
      return 6;  // IDYES
    case ui::MessageResult::kNo:
      return 7;  // IDNO
  }
  return 2;
}

ui::MessageBoxRequest MessageBoxFromFlags(const std::string& text, const std::string& title, int flags) {
  ui::MessageBoxRequest request{text, title, ui::MessageKind::kInformation, ui::MessageButtons::kOk};
  switch (flags & 0x0F) {
    case 1:  // MB_OKCANCEL
    case 5:  // MB_RETRYCANCEL
      request.buttons = ui::MessageButtons::kOkCancel;
      break;
    case 3:  // MB_YESNOCANCEL
    case 4:  // MB_YESNO
      request.buttons = ui::MessageButtons::kYesNo;
      break;
    default:
      break;
  }
  switch (flags & 0xF0) {
    case 0x10:
      request.kind = ui::MessageKind::kError;
      break;
    case 0x20:
      request.kind = ui::MessageKind::kQuestion;
      break;
    case 0x30:
      request.kind = ui::MessageKind::kWarning;
      break;
    default:
      break;
  }
  return request;
}

// A property value written for the script text the older form of SetUIProp built: a quoted
// literal ('Arial') loses its quotes, since the value is now assigned directly.
std::string UnquotePascal(const std::string& value) {
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return value;
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    out += value[i];
    if (value[i] == '\'' && value[i + 1] == '\'') ++i;
  }
  return out;
}

constexpr auto kPageAnswerTimeout = std::chrono::milliseconds(2000);

void SetUIProp(const std::string& id, const std::string& name, const std::string& value) {
  Tfview* w = Window();
  if (!w) return;
  if (ui::SameName(id, "PopupMenu") && ui::SameName(name, "ENABLED")) {
    if (ui::Component* menu = w->PageContextMenu()) menu->tag = TextToBool(value) ? 1 : 0;
  }
  ui::Component* component = FindUIComponent(&w->FormComponent(), id);
  if (!component) return;
  const bool path = name.find('.') != std::string::npos || name.find('[') != std::string::npos ||
                    component->component_class().name() == "TChromium";
  SetComponentProp(component, name, path ? UnquotePascal(value) : value);
}

// The bytes of a file on the disk, else of the package entry of that path; nothing when neither
// exists.
std::optional<std::string> ReadDiskFileOrEntry(const std::string& path) {
  std::error_code error;
  if (!path.empty() && std::filesystem::is_regular_file(path, error)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in) return bytes.str();
  }
  if (ScriptPublication* publication = TheZvHost().publication) return publication->ExtractPackageEntry(path);
  return std::nullopt;
}

void TrayChangeIcon(const std::string& path) {
  Tfview* w = Window();
  TNewTrayIcon* tray = w ? w->TrayIcon() : nullptr;
  if (!tray) return;
  const std::optional<std::string> bytes = ReadDiskFileOrEntry(path);
  if (!bytes || bytes->empty()) return;
  std::string problem;
  const std::optional<ui::Image> image = ui::DecodeIconImage(*bytes, &problem);
  if (!image) throw scripter::ScriptRaise("Exception", "TrayChangeIcon: " + path + " is not an icon: " + problem);
  tray->SetIcon(TrayImageFromPicture(*image));
}

// Whether folder is root or lies below it, links resolved. An empty root, or one that is no
// folder, holds everything: the chooser then starts where it likes.
bool IsInsideFolder(const std::string& folder, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (root.empty() || !fs::is_directory(root, error)) return true;
  const fs::path base = fs::weakly_canonical(root, error);
  if (error) return true;
  const fs::path chosen = fs::weakly_canonical(folder, error);
  if (error) return false;
  const fs::path relative = chosen.lexically_relative(base);
  return !relative.empty() && *relative.begin() != "..";
}

// A folder chooser with a button to create folders, opened at root; the folder, or the empty
// text when cancelled. The chooser can be taken anywhere, so a folder outside the root is
// refused and the question asked again.
std::string SelectDirectory(const std::string& caption, const std::string& root) {
  ui::Application* app = App();
  if (!app) return {};
  Tfview* w = Window();
  ui::Window* owner = w ? &w->Form() : nullptr;
  for (;;) {
    std::unique_ptr<ui::FileDialog> dialog = app->CreateFileDialog(ui::FileDialogKind::kFolder);
    dialog->Options().title = caption;
    dialog->Options().folder = root;
    const std::optional<std::string> chosen = dialog->Execute(owner);
    if (!chosen) return {};
    if (IsInsideFolder(*chosen, root)) return *chosen;
    app->ShowMessageBox(
        {"Choose a folder inside " + root + ".", caption, ui::MessageKind::kWarning, ui::MessageButtons::kOk, owner});
  }
}

os::BalloonIcon BalloonIconOf(int32_t icon_type) {
  switch (icon_type) {
    case 1:
      return os::BalloonIcon::kInfo;
    case 2:
      return os::BalloonIcon::kWarning;
    case 3:
      return os::BalloonIcon::kError;
    default:
      return os::BalloonIcon::kNone;
  }
}

}  // namespace

void InstallZvInterfaceMethods(scripter::Engine& engine) {
  engine.AddFunction("MessageBox", 3, 3, [](CallContext&, Args& a) -> Variant {
    // A box asked for during the start would sit under the splash.
    if (ScriptPublication* publication = TheZvHost().publication) publication->ShowSplash(false);
    ui::Application* app = App();
    if (!app) return Variant(int32_t{2});
    return Variant(static_cast<int32_t>(
        MessageBoxResult(app->ShowMessageBox(MessageBoxFromFlags(Text(a, 0), Text(a, 1), a[2].ToInt32())))));
  });
  engine.AddFunction("SetUIProp", 3, 3, [](CallContext&, Args& a) {
    SetUIProp(Text(a, 0), Text(a, 1), Text(a, 2));
    return Variant();
  });
  engine.AddFunction("GetUIProp", 2, 2, [](CallContext&, Args& a) -> Variant {
    ui::Component* form = Form();
    if (!form) return Variant();
    const std::string id = Text(a, 0);
    ui::Component* component = FindUIComponent(form, id);
    if (!component) {
      if (ui::Application* app = App())
        app->ShowMessageBox({"The requested component " + id + " was not found.", "Script Error",
                             ui::MessageKind::kWarning, ui::MessageButtons::kOk});
      return Variant();
    }
    return Variant::FromUtf8(GetComponentProp(component, Text(a, 1)));
  });
  engine.AddFunction("SetFormControlValue", 3, 3, [](CallContext&, Args& a) {
    engine::Browser* browser = Browser();
    if (!browser) return Variant();
    browser->EvaluateJavaScript("(function(){var e=document.getElementById(" + ZvJavaScriptString(Text(a, 0)) +
                                    ");if(e){e.value=" + ZvJavaScriptString(Text(a, 2)) + ";}return '';})()",
                                [](engine::JsResult) {});
    return Variant();
  });
  engine.AddFunction("GetFormControlValue", 3, 3, [](CallContext&, Args& a) -> Variant {
    engine::Browser* browser = Browser();
    ui::Application* app = App();
    if (!browser || !app) return Variant();
    // The page answers later, on the main thread: wait for it, bounded, serving the loop.
    auto answer = std::make_shared<std::optional<std::string>>();
    browser->EvaluateJavaScript("(function(){var e=document.getElementById(" + ZvJavaScriptString(Text(a, 0)) +
                                    ");return e&&e.value!==undefined&&e.value!==null?String(e.value):'';})()",
                                [answer](engine::JsResult result) { *answer = result.ok ? result.value : ""; });
    app->RunUntil([&] { return answer->has_value(); }, kPageAnswerTimeout);
    return Variant::FromUtf8(answer->has_value() ? **answer : Text(a, 2));
  });
  engine.AddFunction("ChangeStatusBar", 2, 2, [](CallContext&, Args& a) {
    if (Tfview* w = Window()) w->stat().SetText(a[1].ToBoolean() ? w->DefStatus() : Text(a, 0));
    return Variant();
  });
  engine.AddFunction("ApplyWindowPosition", 1, 1, [](CallContext&, Args& a) {
    if (Tfview* w = Window()) ApplyWindowPosition(w->Form(), w->FormComponent(), a[0].ToInt32());
    return Variant();
  });
  engine.AddFunction("TrayShowMainForm", 0, 0, [](CallContext&, Args&) {
    if (Tfview* w = Window()) {
      if (TNewTrayIcon* icon = w->TrayIcon())
        icon->ShowMainForm(w->Form());
      else
        w->Form().Show();
      w->Form().BringToFront();
    }
    return Variant();
  });
  // Without a tray the window stays: nothing could bring a hidden one back.
  engine.AddFunction("TrayHideMainForm", 0, 0, [](CallContext&, Args&) {
    if (Tfview* w = Window())
      if (TNewTrayIcon* icon = w->TrayIcon()) icon->HideMainForm(w->Form());
    return Variant();
  });
  engine.AddFunction("TrayChangeIcon", 1, 1, [](CallContext&, Args& a) {
    TrayChangeIcon(Text(a, 0));
    return Variant();
  });
  engine.AddFunction("SelectDirectory", 2, 2,
                     [](CallContext&, Args& a) { return Variant::FromUtf8(SelectDirectory(Text(a, 0), Text(a, 1))); });
  engine.AddFunction("ShowWinNotification", 2, 2, [](CallContext&, Args& a) {
    if (ScriptPublication* publication = TheZvHost().publication) publication->ShowNotification(Text(a, 0), Text(a, 1));
    return Variant();
  });
  engine.AddFunction("LoadUIItem", 3, 3, [](CallContext&, Args& a) {
    Tfview* w = Window();
    ScriptPublication* publication = TheZvHost().publication;
    if (!w || !publication) return Variant();
    LoadUIItem(*w, *publication, TheZvHost().scripts, Text(a, 1), Text(a, 2));
    return Variant();
  });
  engine.AddFunction("ShowFindDialog", 1, 1, [](CallContext&, Args& a) {
    if (engine::Browser* browser = Browser()) {
      engine::FindOptions options;
      browser->Find(Text(a, 0), options);
    }
    return Variant();
  });
  engine.AddFunction("SetOpticalZoom", 1, 1, [](CallContext&, Args& a) {
    // The level of the scripts: 0 is the default size, each step 20 % more or less.
    if (engine::Browser* browser = Browser()) browser->SetZoomLevel(std::pow(1.2, a[0].ToDouble()));
    return Variant();
  });
  engine.AddFunction("GetOpticalZoom", 0, 0, [](CallContext&, Args&) {
    engine::Browser* browser = Browser();
    if (!browser || !(browser->ZoomLevel() > 0)) return Variant(0.0);
    return Variant(std::log(browser->ZoomLevel()) / std::log(1.2));
  });
  engine.AddFunction("SetDefaultPageScript", 1, 1, [](CallContext&, Args& a) {
    if (Tfview* w = Window()) w->SetDefViewerScriptName(Text(a, 0));
    return Variant();
  });
  // The balloons are the tray icon's, so that a click on one raises its event and the last one
  // can be taken back.
  engine.AddFunction("ShowBalloonHint", 3, 3, [](CallContext&, Args& a) {
    TNewTrayIcon* tray = Window() ? Window()->TrayIcon() : nullptr;
    return Variant(tray != nullptr && tray->ShowBalloonHint(Text(a, 0), Text(a, 1), BalloonIconOf(a[2].ToInt32())));
  });
  engine.AddFunction("HideBalloonHint", 0, 0, [](CallContext&, Args&) {
    TNewTrayIcon* tray = Window() ? Window()->TrayIcon() : nullptr;
    return Variant(tray != nullptr && tray->HideBalloonHint());
  });
  for (auto [name, count] : {std::pair<const char*, int>{"CallFormControlMethod", 3},
                             {"ShowHTMLBlockID", 2},
                             {"FindTextInPage", 3},
                             {"StartFullSearch", 2},
                             {"StopMediaPlayer", 0},
                             {"PlayMediaFile", 2}})
    engine.AddFunction(name, count, count, [](CallContext&, Args&) { return Variant(); });
  engine.AddFunction("GetFormContents", 0, 0, [](CallContext&, Args&) { return Variant(std::u16string()); });
  engine.AddFunction("SaveWindowState", 0, 0, [](CallContext&, Args&) {
    Tfview* w = Window();
    if (ScriptPublication* publication = TheZvHost().publication; w && publication)
      SaveWindowState(w->Form(), w->FormComponent(), publication->Variables());
    return Variant();
  });
  engine.AddFunction("RestoreWindowState", 0, 0, [](CallContext&, Args&) {
    Tfview* w = Window();
    if (ScriptPublication* publication = TheZvHost().publication; w && publication)
      RestoreWindowState(w->Form(), w->FormComponent(), publication->Variables());
    return Variant();
  });
  engine.AddFunction("RunSecurityProfile", 3, 3, [](CallContext&, Args& a) -> Variant {
    Tfview* w = Window();
    EnginePublicationScripts* scripts = TheZvHost().scripts;
    if (!w || !scripts) return Variant(false);
    return Variant(RunSecurityProfile(*scripts, *w, Text(a, 0), a[1].ToBoolean(), a[2].ToInt32()));
  });
}

}  // namespace kestrune
