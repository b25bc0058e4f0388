// Helpers the script library's window methods share: captions written as keys, finding a
// component of the main window by name, reading and writing a property from text, the message
// pump, quoting a path, and merging a component stream into the main window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/components.h"

namespace kestrune {

class MainWindowActions;
class ScriptPublication;
class Tfview;

namespace ui {
class Application;
}

// A caption "%Key%" becomes the publication's string for the key ("%" and "&" removed); any
// other caption stays as it is.
std::string LocalizeCaption(std::string_view caption, const std::function<std::string(std::string_view)>& lookup);
std::string LocalizeCaption(const ScriptPublication& publication, std::string_view caption);
// The item's caption, then its sub-items', recursively.
void LocalizeMenuItem(ui::Component& item, const std::function<std::string(std::string_view)>& lookup);

// Every action's caption through LocalizeCaption, in list order.
void LocalizeActionList(MainWindowActions& actions, const std::function<std::string(std::string_view)>& lookup);

// "main" (any case) and "MAIN" give the form; else the first component the form owns with that
// name (case-insensitive). Null when none.
ui::Component* FindUIComponent(ui::Component* form, std::string_view id);

// Sets a property (a name or a path such as "Font.Size") from text; unknown properties and texts
// that do not convert change nothing. The browser component takes its custom header here, the
// form its window state.
void SetComponentProp(ui::Component* component, std::string_view name, std::string_view text);
std::string GetComponentProp(const ui::Component* component, std::string_view name);

std::string BoolToText(bool value);
bool TextToBool(std::string_view text);
std::string QuoteIfBlanks(std::string_view path);

// Builds a regular expression from a mask ("#" a digit, "_" an ASCII letter, "*" one word
// character; "[\^$.|?+()" stand for themselves) and searches the text for a non-empty match.
// An expression that does not compile gives false.
bool MatchMaskPattern(std::string_view text, std::string_view mask);

// The buttons of a set of TMsgDlgBtn members (bit n for member n; bits without a member are
// ignored), in the members' order, each answering its modal result: IDOK to IDNO for OK, Cancel,
// Abort, Retry, Ignore, Yes and No, 8 for Close, 12 to 14 for All, No to All and Yes to All.
// Help answers nothing, so it leaves the box open: there is no help to show. A set without any
// member gives OK alone.
std::vector<ui::MessageChoice> MessageDlgChoices(uint32_t button_set);
// The answer of a box closed without a button: Cancel's, else No's, else OK's, else 2.
int MessageDlgCloseResult(uint32_t button_set);

// The main window's dialogs: without a main window (null) the message dialog answers 2 (Cancel)
// and the file dialogs the empty text. Filters are written "Name|*.a;*.b|Name|*.c".
int ShowMessageDlg(ui::Application* application, bool has_main_window, const std::string& message,
                   const std::string& title, ui::MessageKind kind, uint32_t button_set);
std::string RunFileDialog(ui::Application* application, ui::Window* main_window, ui::FileDialogKind kind,
                          const std::string& title, const std::string& file_name, const std::string& default_extension,
                          const std::string& folder, const std::string& filter);

// Runs the window messages and posted work that are waiting. A request to end the program that
// arrives meanwhile stays in force (the loop ends as soon as control returns to it).
void PumpMessages(ui::Application& application);

// Merging a component stream into a form.
struct DfmMergeHooks {
  // A popup menu read from the stream "ctxmenu" / "trayicon".
  std::function<void(ui::Component&)> set_context_menu;
  std::function<void(ui::Component&)> set_tray_menu;
  std::function<std::string(std::string_view)> localize;
  // An event written as "OnClick = RoutineName": binds the component's event to the routine.
  std::function<void(ui::Component&, const std::string& event, const std::string& routine)> bind_event;
  // The main window's scale factor; 0 (no report yet) counts as 1.
  double scale_factor = 1.0;
  // Called after a merge that added components (the form is added to the UI engine again).
  std::function<void()> merged;
};

class TDFMLoader {
 public:
  std::string SPrefixName;
  std::string ComponentName;
  // Merges the stream's components into the form. A damaged stream, an unknown class or a name
  // already taken merges nothing: false, and *problem says why.
  bool LoadDFMFromStream(ui::Component& form, std::string_view bytes, const DfmMergeHooks& hooks,
                         std::string* problem = nullptr);
  // Scales a control (tool pager pages excepted) to the window's density and localizes its texts.
  static void SetComponentSpecialProp(ui::Component& component, const DfmMergeHooks& hooks);
};

// The pixels per inch a scale factor stands for (0 as 1).
int PixelsPerInchFor(double scale_factor);

}  // namespace kestrune
