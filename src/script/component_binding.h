// The component layer as scripts see it: a script class for every component class (published
// properties, events, the methods scripts call), the main window as a script form, and the
// tool-pager library "scToolPager". `TscButton.Create(main)` makes a real component (a GTK
// button on the main window when the form has a GTK window).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/scripter/engine.h"
#include "platform/ui/components.h"

namespace kestrune {

// A script's reference to a component; once the component is freed, using it raises an error.
class ComponentObject : public scripter::FormObject {
 public:
  ComponentObject(const scripter::HostClass* cls, const ui::Component::Ref& component);
  // The component, or an EScriptError when it has been freed.
  ui::Component& Get() const;
  ui::Component::Ref Lock() const { return component_.lock(); }
  // A form: its name and owned components (so that AddForm works on forms).
  std::u16string FormName() const override;
  std::vector<std::pair<std::u16string, scripter::ObjectRef>> Components() const override;

 private:
  std::weak_ptr<ui::Component> component_;
  ui::Component::Ref strong_;
};

// The script object of a component (the same object each time while it lives); nil for none.
scripter::ObjectRef WrapComponent(ui::Component* component);
scripter::Variant ComponentVariant(ui::Component* component);
// The component a script value refers to, or null.
ui::Component* ComponentOf(const scripter::Variant& value);
// The main window's form as the engines add it.
std::shared_ptr<scripter::FormObject> FormScriptObject(ui::Component& form);

// The script class of a component class (and its ancestors), for the registry's classes.
const scripter::HostClass* ScriptClassFor(const ui::ComponentClass& cls);
// Defines every component class in the engine.
void DefineComponentClasses(scripter::Engine& engine);
// The "scToolPager" library: the tool pager's collection classes, its methods and the
// constants of its border styles.
void InstallToolPagerLibrary(scripter::Engine& engine);

// Binds an event to the routine of that name in the engine (as a stream's "OnClick = GoClick"
// does). The routine is looked up when the event fires, so a stream may be merged before the
// engine's script is compiled; a name the script lacks is reported like a failing handler.
void BindEventToRoutine(ui::Component& component, const std::string& event, const std::string& routine,
                        std::weak_ptr<scripter::Engine> engine);

// Where errors of event handlers go (the application's exception display); by default the
// script debug log.
void SetComponentEventErrorHandler(std::function<void(const std::string&)> handler);
// Reads picture files for image lists and images (disk first, then the package).
void SetComponentFileReader(std::function<std::string(const std::string& path)> reader);

}  // namespace kestrune
