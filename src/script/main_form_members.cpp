#include "script/main_form_members.h"

#include <string>
#include <vector>

#include "platform/scripter/errors.h"
#include "script/component_binding.h"
#include "script/zv_support.h"
#include "windows/main_window/main_window.h"

namespace kestrune {
namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::ObjectRef;
using scripter::Variant;

// The window behind the form a script calls on; a form of another window (one a script made
// with the same class) has none of these members.
Tfview& WindowOf(const ObjectRef& self, const char* member) {
  Tfview* window = ZvMainWindow();
  ui::Component* form = ComponentOf(Variant(self));
  if (!window || !form || form != &window->FormComponent())
    throw scripter::ScriptRaise("EScriptError", std::string(member) + " needs the main window");
  return *window;
}

// The main browser as scripts know it: the form's browser component "crm".
bool IsMainBrowserComponent(Tfview& window, const Variant& value) {
  ui::Component* component = ComponentOf(value);
  return component && component->owner() == &window.FormComponent() && component->Is("TChromium");
}

scripter::HostMethod Method(std::string name, int min_args, int max_args,
                            std::function<Variant(CallContext&, const ObjectRef&, Args&)> body) {
  scripter::HostMethod m;
  m.name = std::move(name);
  m.min_args = min_args;
  m.max_args = max_args;
  m.body = std::move(body);
  return m;
}

}  // namespace

void AddMainFormMembers(scripter::HostClass& form_class) {
  scripter::HostProperty popups;
  popups.name = "PopupChildCount";
  popups.getter = [](CallContext&, const ObjectRef& self, Args&) {
    return Variant(static_cast<int32_t>(WindowOf(self, "PopupChildCount").PopupChildCount()));
  };
  form_class.AddProperty(popups);

  form_class.AddMethod(Method("OpenLinkInPopup", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
    WindowOf(self, "OpenLinkInPopup").OpenLinkInPopup(args[0].ToUtf8());
    return Variant();
  }));
  form_class.AddMethod(Method("CloseChildForms", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
    WindowOf(self, "CloseChildForms").CloseChildForms();
    return Variant();
  }));
  form_class.AddMethod(Method("ShowLoaderBar", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
    WindowOf(self, "ShowLoaderBar").ShowLoaderBar(args[0].ToBoolean());
    return Variant();
  }));
  form_class.AddMethod(Method("ShowDevTools", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
    WindowOf(self, "ShowDevTools").ShowDevTools();
    return Variant();
  }));
  // ExecuteScriptForm(Sender, Action[, Parameters]): Sender is the form or its browser
  // component; the parameters are an array of texts.
  form_class.AddMethod(Method("ExecuteScriptForm", 2, 3, [](CallContext&, const ObjectRef& self, Args& args) {
    Tfview& window = WindowOf(self, "ExecuteScriptForm");
    std::vector<std::string> parameters;
    if (args.size() > 2 && args[2].IsArray()) {
      for (const Variant& item : args[2].AsArray()->items) parameters.push_back(item.ToUtf8());
    } else if (args.size() > 2) {
      parameters.push_back(args[2].ToUtf8());
    }
    engine::Browser* sender = IsMainBrowserComponent(window, args[0]) ? window.crm() : nullptr;
    window.ExecuteScriptForm(sender, args[1].ToUtf8(), parameters);
    return Variant();
  }));
  // IsMain(Browser[, Frame]) and GetParentWindow(Browser): a script's browser is the form's
  // browser component, which is the main browser.
  form_class.AddMethod(Method("IsMain", 1, 2, [](CallContext&, const ObjectRef& self, Args& args) {
    return Variant(IsMainBrowserComponent(WindowOf(self, "IsMain"), args[0]));
  }));
  form_class.AddMethod(Method("GetParentWindow", 1, 1, [](CallContext&, const ObjectRef& self, Args& args) {
    Tfview& window = WindowOf(self, "GetParentWindow");
    return IsMainBrowserComponent(window, args[0]) ? ComponentVariant(&window.FormComponent())
                                                   : ComponentVariant(nullptr);
  }));
}

}  // namespace kestrune
