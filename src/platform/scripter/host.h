// The host object model: functions, classes (methods, properties, indexed and default
// properties, events), constants and objects that host code makes known to scripts, and the
// registry of script libraries loaded into engines by name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/scripter/value.h"

namespace kestrune::scripter {

class Engine;

// What a host routine gets besides its arguments: the engine that called it, so that it can
// call script routines back (events) or halt the engine.
struct CallContext {
  Engine& engine;
};

using Args = std::vector<Variant>;
constexpr int kAnyCount = -1;

struct HostFunction {
  std::string name;
  int min_args = 0;
  int max_args = 0;  // kAnyCount: no upper limit
  // Bit i set: argument i is a var parameter; the value the routine leaves in args[i] is
  // written back to the caller's variable.
  uint32_t var_params = 0;
  // Set when the body runs no script code, changes no variable but its var arguments, and sets
  // those only once nothing can fail any more: a caller may then lend it the text a variable
  // holds instead of a copy, unless the body takes its value arguments' contents.
  bool only_reads = false;
  bool takes_args = false;
  std::function<Variant(CallContext&, Args&)> body;
};

// A method gets the object it was called on; a class method called on a class name gets a
// ClassRefObject for that class (so a constructor inherited by a subclass knows what to make).
struct HostMethod {
  std::string name;
  int min_args = 0;
  int max_args = 0;
  uint32_t var_params = 0;
  bool is_class_method = false;
  std::function<Variant(CallContext&, const ObjectRef& self, Args&)> body;
};

enum class PropertyKind : uint8_t {
  kValue,
  kEvent,  // holds a routine reference; assigning a routine name stores the routine itself
};

struct HostProperty {
  std::string name;
  PropertyKind kind = PropertyKind::kValue;
  int index_count = 0;      // indexed property: obj.Items[i]
  bool is_default = false;  // obj[i] reaches it; its getter may run no script code
  std::function<Variant(CallContext&, const ObjectRef& self, Args& indexes)> getter;
  std::function<void(CallContext&, const ObjectRef& self, Args& indexes, const Variant& value)> setter;
};

// A class known to scripts. Classes must outlive the objects that point at them; the built-in
// and library classes live for the whole process.
class HostClass {
 public:
  HostClass(std::string name, const HostClass* parent) : name_(std::move(name)), parent_(parent) {}
  const std::string& name() const { return name_; }
  const HostClass* parent() const { return parent_; }
  bool InheritsFrom(const HostClass* other) const;

  void AddMethod(HostMethod method);
  void AddProperty(HostProperty property);
  const HostMethod* FindMethod(const std::u16string& folded_name) const;
  const HostProperty* FindProperty(const std::u16string& folded_name) const;
  const HostProperty* DefaultProperty() const;

 private:
  std::string name_;
  const HostClass* parent_;
  std::unordered_map<std::u16string, HostMethod> methods_;
  std::unordered_map<std::u16string, HostProperty> properties_;
  const HostProperty* default_property_ = nullptr;
};

// A class named in a script (TStringList in TStringList.Create).
class ClassRefObject : public Object {
 public:
  explicit ClassRefObject(const HostClass* target);
  const HostClass* target() const { return target_; }

 private:
  const HostClass* target_;
};

// The class of every ClassRefObject (members are looked up in the target instead).
const HostClass& ClassRefClass();

// Script exceptions: Exception and its descendants carry their message.
class ExceptionObject : public Object {
 public:
  ExceptionObject(const HostClass* cls, std::u16string message) : Object(cls), message(std::move(message)) {}
  std::u16string message;
};

// A form added to an engine: it becomes known by its name, each component by the component's.
class FormObject : public Object {
 public:
  using Object::Object;
  virtual std::u16string FormName() const = 0;
  virtual std::vector<std::pair<std::u16string, ObjectRef>> Components() const = 0;
};

// The classes every engine knows.
const HostClass& TObjectClass();
const HostClass& ExceptionClass();
// Exception classes the engine raises itself (EConvertError, EDivByZero, ...), by name;
// null for a name it does not know.
const HostClass* BuiltinExceptionClass(std::string_view name);
std::vector<const HostClass*> BuiltinClasses();
// A new exception object; the class name is looked up among the built-in exception classes.
ObjectRef MakeException(const HostClass* cls, std::u16string message);

// Registers the functions of a library into an engine. Runs once per engine and library.
using LibraryInstaller = std::function<void(Engine&)>;

class LibraryRegistry {
 public:
  // The process's registry, holding the engine's own libraries ("SysUtils", "Math",
  // "Classes", "Forms", "ActnList"); the shell adds its own at start.
  static LibraryRegistry& Default();

  void Register(std::string name, LibraryInstaller installer);
  // Null when no library of that name (compared case-insensitively) is registered.
  LibraryInstaller Find(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::u16string, LibraryInstaller> libraries_;
};

// Installers of the engine's own libraries.
void InstallSysUtils(Engine& engine);
void InstallMath(Engine& engine);
void InstallClasses(Engine& engine);
// Functions every engine has without a library (Length, Copy, Inc, High, Halt, ...).
void InstallSystem(Engine& engine);

}  // namespace kestrune::scripter
