/*
 * Builds the class hierarchy that scripts see and the member lookup over it. Each HostClass keeps
 * its own methods and properties keyed by folded name. Lookups walk the parent chain, so a
 * subclass sees inherited members and the nearest definition wins. TObject, Exception and the
 * exception family are built on first use, parents before children, and class methods receive a
 * ClassRefObject that ClassOfSelf unwraps to the class named in the call. LibraryRegistry maps
 * folded library names to installers under a mutex, and Default registers the engine's own
 * libraries once.
 */
#include "platform/scripter/host.h"

#include "base/text.h"
#include "platform/scripter/errors.h"
#include "platform/scripter/names.h"

namespace kestrune::scripter {
namespace {

// Declared ahead because the method bodies below call it before its definition further down.
const HostClass* ClassOfSelf(const ObjectRef& self);

HostMethod ClassNameMethod() {
  HostMethod m;
  m.name = "ClassName";
  m.is_class_method = true;
  // Called on an instance it gives the object's class name, on a class name the target's name, and
  // with no self empty text.
  m.body = [](CallContext&, const ObjectRef& self, Args&) {
    const HostClass* cls = ClassOfSelf(self);
    return Variant::FromUtf8(cls ? cls->name() : "");
  };
  return m;
}

HostClass* MakeTObject() {
  // The class is a function-local static, so its address stays fixed; TObjectClass caches the
  // returned pointer, so the methods are added once.
  static HostClass cls("TObject", nullptr);
  HostMethod create;
  create.name = "Create";
  create.is_class_method = true;
  create.body = [](CallContext&, const ObjectRef& self, Args&) {
    // An inherited Create called as TFoo.Create gets TFoo from ClassOfSelf, so the new object
    // belongs to the subclass, not to TObject.
    return Variant(std::make_shared<Object>(ClassOfSelf(self)));
  };
  cls.AddMethod(create);
  HostMethod free;
  free.name = "Free";
  // Objects live while a script or the host holds them; Free only lets go of nothing.
  free.body = [](CallContext&, const ObjectRef&, Args&) { return Variant(); };
  cls.AddMethod(free);
  cls.AddMethod(ClassNameMethod());
  return &cls;
}

HostClass* MakeException() {
  // Naming TObjectClass here makes sure TObject is built before Exception points at it as its
  // parent.
  static HostClass cls("Exception", &TObjectClass());
  HostMethod create;
  create.name = "Create";
  create.is_class_method = true;
  create.min_args = 0;
  create.max_args = 1;
  create.body = [](CallContext&, const ObjectRef& self, Args& args) {
    return Variant(MakeException(ClassOfSelf(self), args.empty() ? u"" : args[0].ToString()));
  };
  cls.AddMethod(create);
  HostProperty message;
  message.name = "Message";
  message.getter = [](CallContext&, const ObjectRef& self, Args&) {
    // An object that is not an ExceptionObject reads as empty text and ignores writes.
    auto* e = dynamic_cast<ExceptionObject*>(self.get());
    return e ? Variant(e->message) : Variant(std::u16string());
  };
  message.setter = [](CallContext&, const ObjectRef& self, Args&, const Variant& value) {
    if (auto* e = dynamic_cast<ExceptionObject*>(self.get())) e->message = value.ToString();
  };
  cls.AddProperty(message);
  return &cls;
}

// unique_ptr keeps each class at a fixed address as the vector grows, since child classes and
// by_name hold raw pointers to them.
struct ExceptionFamily {
  std::vector<std::unique_ptr<HostClass>> classes;
  std::unordered_map<std::string, const HostClass*> by_name;

  ExceptionFamily() {
    const HostClass* base = &ExceptionClass();
    // Keys are ASCII-lowercased, so "EZeroDivide" and "ezerodivide" find the same class; a
    // repeated name would replace the map entry.
    auto add = [&](const char* name, const HostClass* parent) {
      classes.push_back(std::make_unique<HostClass>(name, parent));
      by_name[AsciiLower(name)] = classes.back().get();
      return classes.back().get();
    };
    // Exception is findable by name too, though ExceptionClass owns it, not this vector.
    by_name["exception"] = base;
    // Each parent is added before its children, so every parent pointer passed to add is already
    // valid.
    const HostClass* math = add("EMathError", base);
    add("EZeroDivide", math);
    add("EInvalidOp", math);
    add("EOverflow", math);
    const HostClass* integer = add("EIntError", base);
    add("EDivByZero", integer);
    add("ERangeError", integer);
    add("EIntOverflow", integer);
    add("EConvertError", base);
    const HostClass* variant = add("EVariantError", base);
    add("EVariantTypeCastError", variant);
    add("EVariantOverflowError", variant);
    add("EAccessViolation", base);
    add("EInvalidCast", base);
    add("EStackOverflow", base);
    add("EScriptError", base);
    add("ECompileError", base);
    add("EExternalError", base);
    add("EStringListError", base);
    add("EListError", base);
    add("EAbort", base);
  }
};

const ExceptionFamily& Family() {
  static const ExceptionFamily family;
  return family;
}

const HostClass* ClassOfSelf(const ObjectRef& self) {
  if (!self) return nullptr;
  // A class reference stands for its target, so TFoo.Create acts on TFoo rather than on
  // TClassReference.
  if (auto* ref = dynamic_cast<const ClassRefObject*>(self.get())) return ref->target();
  return self->host_class();
}

}  // namespace

bool HostClass::InheritsFrom(const HostClass* other) const {
  // A class counts as inheriting from itself; the walk stops at the root's null parent.
  for (const HostClass* c = this; c; c = c->parent_)
    if (c == other) return true;
  return false;
}

void HostClass::AddMethod(HostMethod method) {
  std::u16string key = FoldName(std::string_view(method.name));
  // A later member with the same folded name replaces the earlier one on this class; names
  // differing only in case collide.
  methods_[key] = std::move(method);
}

void HostClass::AddProperty(HostProperty property) {
  std::u16string key = FoldName(std::string_view(property.name));
  const bool is_default = property.is_default;
  // unordered_map keeps element addresses across rehashing, so default_property_ can point into
  // the map for as long as the class lives.
  auto& slot = properties_[key];
  slot = std::move(property);
  if (is_default) default_property_ = &slot;
}

const HostMethod* HostClass::FindMethod(const std::u16string& folded_name) const {
  // Nearest class first: a method redefined in a subclass hides the parent's.
  for (const HostClass* c = this; c; c = c->parent_) {
    auto it = c->methods_.find(folded_name);
    if (it != c->methods_.end()) return &it->second;
  }
  return nullptr;
}

const HostProperty* HostClass::FindProperty(const std::u16string& folded_name) const {
  for (const HostClass* c = this; c; c = c->parent_) {
    auto it = c->properties_.find(folded_name);
    if (it != c->properties_.end()) return &it->second;
  }
  return nullptr;
}

const HostProperty* HostClass::DefaultProperty() const {
  // A subclass's default property hides its parent's.
  for (const HostClass* c = this; c; c = c->parent_)
    if (c->default_property_) return c->default_property_;
  return nullptr;
}

ClassRefObject::ClassRefObject(const HostClass* target) : Object(&ClassRefClass()), target_(target) {}

const HostClass& ClassRefClass() {
  static const HostClass cls("TClassReference", nullptr);
  return cls;
}

const HostClass& TObjectClass() {
  // The cached pointer means MakeTObject runs only once, however often this is called.
  static const HostClass* cls = MakeTObject();
  return *cls;
}

const HostClass& ExceptionClass() {
  static const HostClass* cls = MakeException();
  return *cls;
}

const HostClass* BuiltinExceptionClass(std::string_view name) {
  auto it = Family().by_name.find(AsciiLower(name));
  return it == Family().by_name.end() ? nullptr : it->second;
}

std::vector<const HostClass*> BuiltinClasses() {
  // TObject and Exception come first, then the family in the order it was added, each parent
  // before its children.
  std::vector<const HostClass*> out{&TObjectClass(), &ExceptionClass()};
  for (const auto& c : Family().classes) out.push_back(c.get());
  return out;
}

ObjectRef MakeException(const HostClass* cls, std::u16string message) {
  // A null class falls back to Exception.
  return std::make_shared<ExceptionObject>(cls ? cls : &ExceptionClass(), std::move(message));
}

LibraryRegistry& LibraryRegistry::Default() {
  static LibraryRegistry registry;
  // The lambda runs once under static initialization rules, so the built-in libraries are
  // registered before the first caller gets the registry.
  static const bool installed = [] {
    LibraryRegistry* r = &registry;
    r->Register("SysUtils", InstallSysUtils);
    r->Register("Math", InstallMath);
    r->Register("Classes", InstallClasses);
    // The form and action-list libraries add nothing of their own yet: the classes scripts
    // reach through them come from the shell (forms, the main window's components).
    r->Register("Forms", [](Engine&) {});
    r->Register("ActnList", [](Engine&) {});
    return true;
  }();
  (void)installed;
  return registry;
}

void LibraryRegistry::Register(std::string name, LibraryInstaller installer) {
  std::lock_guard lock(mutex_);
  // Folding makes "sysutils" and "SysUtils" one entry; registering a name again replaces its
  // installer.
  libraries_[FoldName(std::string_view(name))] = std::move(installer);
}

LibraryInstaller LibraryRegistry::Find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = libraries_.find(FoldName(name));
  // The installer is returned by value, so the caller can run it after the lock is released.
  return it == libraries_.end() ? nullptr : it->second;
}

}  // namespace kestrune::scripter
