/*
 * Runs the engine. Host names live in one map keyed by folded name, and scripts live in a list
 * whose front entry is the main script. Compiling resolves "uses" through UnitForUses, which may
 * compile another script on demand. Every run, whether Execute, CallRoutine or the calls built on
 * it, goes through Enter, which counts nested calls, turns unhandled script exceptions into
 * ScriptError and lets a halt unwind to the outermost call. AddScript, compiling, loading and
 * Clear throw while a call is running.
 */
#include "platform/scripter/engine.h"

#include "base/scope_guard.h"
#include "base/text.h"
#include "platform/scripter/compiled_unit.h"
#include "platform/scripter/compiler.h"
#include "platform/scripter/debug_log.h"
#include "platform/scripter/external_call.h"
#include "platform/scripter/names.h"
#include "platform/scripter/nodes.h"

namespace kestrune::scripter {
namespace {

// Strips a ".zvx" ending in any letter case, so "Main.ZVX" gives "Main"; an empty result becomes
// "script". The label names the unit in errors, and "uses" matches against it.
std::string LabelOf(const Script& script) {
  std::string name = script.unit_name();
  if (EndsWithIgnoreAsciiCase(name, ".zvx")) name.resize(name.size() - 4);
  return name.empty() ? "script" : name;
}

[[noreturn]] void ThrowRunning() { throw Error("The script engine is running; its scripts cannot change now"); }

}  // namespace

void Script::SetSource(std::u16string source) {
  source_ = std::move(source);
  unit_.reset();
}

void Script::SetSourceUtf8(std::string_view source) { SetSource(Utf8ToUtf16(source)); }

Engine::Engine(LibraryRegistry& registry)
    : registry_(registry), machine_(std::make_unique<Machine>(*this, halt_requested_)) {
  // The engine starts with one script, so main_script() can take the front of the list; Clear
  // keeps this.
  scripts_.push_back(std::make_unique<Script>());
  for (const HostClass* c : BuiltinClasses()) DefineClass(*c);
  InstallSystem(*this);
}

Engine::~Engine() = default;

bool Engine::LoadLibrary(std::string_view name) {
  const std::u16string key = FoldName(name);
  if (loaded_libraries_.contains(key)) return true;
  LibraryInstaller installer = registry_.Find(name);
  if (!installer) {
    DebugLog("script library not registered, skipped: " + std::string(name));
    return false;
  }
  // Marked loaded before its installer runs, so an installer that asks for the same library again
  // returns at the check above instead of recursing.
  loaded_libraries_.insert(key);
  installer(*this);
  return true;
}

// A later entry under the same folded name replaces the earlier one, whatever its kind.
void Engine::AddEntry(std::string_view name, HostEntry entry) { entries_[FoldName(name)] = std::move(entry); }

void Engine::AddFunction(HostFunction function) {
  HostEntry e;
  e.kind = HostEntry::Kind::kFunction;
  const std::string name = function.name;
  e.function = std::make_shared<const HostFunction>(std::move(function));
  AddEntry(name, std::move(e));
}

void Engine::AddFunction(std::string name, int min_args, int max_args, std::function<Variant(CallContext&, Args&)> body,
                         uint32_t var_params, bool only_reads) {
  HostFunction f;
  f.name = std::move(name);
  f.min_args = min_args;
  f.max_args = max_args;
  f.var_params = var_params;
  f.only_reads = only_reads;
  f.body = std::move(body);
  AddFunction(std::move(f));
}

void Engine::AddConstant(std::string_view name, Variant value) {
  HostEntry e;
  e.kind = HostEntry::Kind::kConstant;
  e.value = std::move(value);
  AddEntry(name, std::move(e));
}

void Engine::AddEnumeration(std::string_view type_name, const std::vector<std::string>& names) {
  // Each name gets its position as an int32 constant, so {"Low", "High"} gives Low = 0 and High =
  // 1; the type name only aliases a fresh integer type.
  for (size_t i = 0; i < names.size(); ++i) AddConstant(names[i], Variant(static_cast<int32_t>(i)));
  auto type = std::make_shared<TypeInfo>();
  type->kind = TypeKind::kInteger;
  AddTypeAlias(type_name, type);
}

void Engine::AddTypeAlias(std::string_view name, TypeRef type) {
  HostEntry e;
  e.kind = HostEntry::Kind::kType;
  e.type = std::move(type);
  AddEntry(name, std::move(e));
}

void Engine::DefineClass(std::shared_ptr<const HostClass> host_class) {
  // Holding the shared pointer here keeps the class alive, since the entry made below stores only
  // a raw pointer to it.
  owned_classes_.push_back(host_class);
  DefineClass(*host_class);
}

void Engine::DefineClass(const HostClass& process_lifetime_class) {
  HostEntry e;
  e.kind = HostEntry::Kind::kClass;
  e.host_class = &process_lifetime_class;
  e.value = Variant(ObjectRef(std::make_shared<ClassRefObject>(&process_lifetime_class)));
  AddEntry(process_lifetime_class.name(), std::move(e));
}

void Engine::AddObject(std::string_view name, ObjectRef object) {
  HostEntry e;
  e.kind = HostEntry::Kind::kObject;
  e.value = Variant(std::move(object));
  AddEntry(name, std::move(e));
}

void Engine::AddForm(const std::shared_ptr<FormObject>& form) {
  if (!form) return;
  forms_.push_back(form);
  AddObject(Utf16ToUtf8(form->FormName()), form);
  for (auto& [name, component] : form->Components())
    if (!name.empty() && component) AddObject(Utf16ToUtf8(name), component);
}

const HostEntry* Engine::FindHostEntry(const std::u16string& folded_name) const {
  auto it = entries_.find(folded_name);
  if (it != entries_.end()) return &it->second;
  // Components a form gained after it was added.
  for (const auto& form : forms_) {
    for (auto& [name, component] : form->Components()) {
      if (component && FoldName(name) == folded_name) {
        HostEntry e;
        e.kind = HostEntry::Kind::kObject;
        e.value = Variant(component);
        auto& self = const_cast<Engine&>(*this);
        return &(self.entries_[folded_name] = std::move(e));
      }
    }
  }
  return nullptr;
}

const HostClass* Engine::FindClass(const std::string& name) const {
  const HostEntry* e = FindHostEntry(FoldName(std::string_view(name)));
  return e && e->kind == HostEntry::Kind::kClass ? e->host_class : nullptr;
}

Script& Engine::AddScript() {
  if (running()) ThrowRunning();
  scripts_.push_back(std::make_unique<Script>());
  return *scripts_.back();
}

void Engine::Compile() { CompileScript(main_script()); }

void Engine::CompileScript(Script& script) {
  if (running()) ThrowRunning();
  // compiling_ stays set for the whole compile, so a "uses" chain that leads back to this script
  // through UnitForUses fails here instead of recursing; ScopeExit clears the flag even when
  // compiling throws.
  if (script.compiling_) throw CompileError("Circular unit reference", LabelOf(script), 1, 1);
  script.compiling_ = true;
  ScopeExit done([&script] { script.compiling_ = false; });
  // The old unit is dropped first, so a failed compile leaves the script uncompiled rather than
  // holding stale code.
  script.unit_.reset();
  script.unit_ = CompileUnit(script.source_, LabelOf(script), *this);
}

void Engine::LoadCodeFromStream(Script& target, std::string_view bytes) {
  if (running()) ThrowRunning();
  // Emptied first, so that a container ReadCompiledUnit rejects also leaves the script empty.
  target.SetSource({});
  CompiledUnit unit = ReadCompiledUnit(bytes);
  target.SetSource(Utf8ToUtf16(unit.source));
  if (target.unit_name().empty()) target.set_unit_name(unit.unit_name);
  OnFailure forget([&target] { target.SetSource({}); });
  CompileScript(target);
}

// A compiled script matches by the name its unit declares; any script matches by its label and is
// compiled here on demand when it has source, and a failing compile throws out of this call.
Unit* Engine::UnitForUses(const std::u16string& folded_name) {
  for (auto& script : scripts_) {
    if (script->unit_ && script->unit_->name == folded_name) return script->unit_.get();
    if (FoldName(std::string_view(LabelOf(*script))) != folded_name) continue;
    if (!script->unit_ && !script->source_.empty()) CompileScript(*script);
    if (script->unit_) return script->unit_.get();
  }
  return nullptr;
}

template <typename Body>
Variant Engine::Enter(Body&& body) {
  // The Leave guard decrements the depth on every exit, exceptions included, and clears a pending
  // halt only when the outermost call leaves.
  ++running_depth_;
  struct Leave {
    Engine& engine;
    ~Leave() {
      if (--engine.running_depth_ == 0) engine.halt_requested_.store(false);
    }
  } leave{*this};
  try {
    return body();
  } catch (const ScriptException& e) {
    // Reported with the ExceptionObject's message when it is one (else "Script exception") and its
    // host class name (else "Exception"), at the recorded position.
    const HostClass* cls = e.exception ? e.exception->host_class() : nullptr;
    auto* exception = dynamic_cast<const ExceptionObject*>(e.exception.get());
    throw ScriptError(exception ? Utf16ToUtf8(exception->message) : "Script exception", cls ? cls->name() : "Exception",
                      e.unit, e.line, e.column);
  } catch (const ScriptError&) {
    throw;
  } catch (const ScriptRaise& e) {
    throw ScriptError(e.what(), e.class_name(), LabelOf(main_script()), 0, 0);
  } catch (const HaltSignal&) {
    // A halt keeps unwinding through nested calls; only the outermost one stops it and returns an
    // empty Variant.
    if (running_depth_ > 1) throw;
    return Variant();
  }
}

Variant Engine::Execute() {
  if (!main_script().compiled()) Compile();
  return Enter([&]() -> Variant {
    Unit* unit = main_script().unit();
    if (!unit->main_block || !unit->main_block->body) return Variant();
    std::vector<Variant> slots(unit->main_block->slot_types.size());
    return machine_->Invoke(*unit->main_block, slots.data(), nullptr);
  });
}

namespace {
const Routine* RoutineOfUnit(const Unit* unit, std::u16string_view name) {
  if (!unit) return nullptr;
  auto it = unit->symbols.find(FoldName(name));
  if (it == unit->symbols.end() || it->second.kind != Symbol::Kind::kRoutine) return nullptr;
  return it->second.routine;
}
}  // namespace

const Routine* Engine::RoutineByName(std::u16string_view name) const {
  return RoutineOfUnit(main_script_const().unit(), name);
}

const Routine* Engine::RoutineInScript(const Script& script, std::string_view utf8_name) {
  return RoutineOfUnit(script.unit(), Utf8ToUtf16(utf8_name));
}

const Routine* Engine::RoutineByName(std::string_view utf8_name) const {
  return RoutineByName(std::u16string_view(Utf8ToUtf16(utf8_name)));
}

Variant Engine::ExecuteSubroutine(std::u16string_view name, std::span<const Variant> args) {
  const Routine* routine = RoutineByName(name);
  if (!routine)
    throw ScriptError("Routine not found: " + Utf16ToUtf8(name), "EScriptError", LabelOf(main_script()), 0, 0);
  return CallRoutine(*routine, args);
}

Variant Engine::ExecuteSubroutine(std::u16string_view name, const Variant& argument_array) {
  if (argument_array.IsArray()) {
    // Copied to a local vector so the span points at storage that lives through the call.
    const std::vector<Variant> items = argument_array.AsArray()->items;
    return ExecuteSubroutine(name, std::span<const Variant>(items));
  }
  // Unassigned or null means no arguments; any other non-array value is the single argument, so
  // passing 5 calls the routine with one argument, 5.
  if (argument_array.IsUnassigned() || argument_array.IsNull())
    return ExecuteSubroutine(name, std::span<const Variant>());
  return ExecuteSubroutine(name, std::span<const Variant>(&argument_array, 1));
}

Variant Engine::CallRoutine(const Routine& routine, std::span<const Variant> args) {
  return Enter([&]() -> Variant {
    const size_t n = routine.params.size();
    // Parameters take the first n slots, and slots is at least n long even when slot_types lists
    // fewer entries.
    std::vector<Variant> slots(std::max(n, routine.slot_types.size()));
    std::vector<Variant> by_reference(n);
    std::vector<Variant*> refs(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
      const Param& p = routine.params[i];
      // Missing arguments take the parameter's default, else the type's empty value.
      Variant value = i < args.size() ? args[i]
                      : p.has_default ? p.default_value
                      : p.type        ? DefaultValue(*p.type)
                                      : Variant();
      if (p.type) value = ConvertTo(*p.type, std::move(value));
      // A var parameter gets its own storage in by_reference, and the machine reaches it through
      // refs; value parameters leave null in refs. by_reference is not resized afterwards, so the
      // pointers hold, and nothing is written back to args.
      if (p.by_reference()) {
        by_reference[i] = std::move(value);
        refs[i] = &by_reference[i];
      } else {
        slots[i] = std::move(value);
      }
    }
    return machine_->Invoke(routine, slots.data(), refs.data());
  });
}

Variant Engine::CallHandler(const Variant& handler, std::span<const Variant> args) {
  // Unassigned, null or non-object values do nothing; an object that is not a routine reference
  // raises EScriptError.
  if (handler.IsUnassigned() || handler.IsNull()) return Variant();
  ObjectRef o = handler.ToObject();
  if (!o) return Variant();
  auto* ref = dynamic_cast<const RoutineRefObject*>(o.get());
  if (!ref) throw ScriptRaise("EScriptError", "An event handler must be a routine");
  const Routine* routine = ref->routine();
  if (!routine) {
    DebugLog("event handler skipped: the unit of its routine is no longer loaded");
    return Variant();
  }
  // The routine runs in the engine that compiled it.
  return ref->engine()->CallRoutine(*routine, args);
}

Variant Engine::CallExternal(const Routine& routine, std::vector<Variant>& args) const {
  // Off until SetAllowExternalCalls(true); while off, the call raises EExternalError naming the
  // routine.
  if (!allow_external_calls_)
    throw ScriptRaise("EExternalError", "Calls of external libraries are switched off: " + routine.display_name);
  return CallExternalFunction(routine, args);
}

void Engine::Halt() {
  // An idle engine ignores Halt, so no stale flag stops the next run; Enter clears the flag when
  // the outermost call returns.
  if (running()) halt_requested_.store(true);
}

void Engine::Clear() {
  if (running()) ThrowRunning();
  // Only scripts go; a fresh empty main script replaces them, while host entries, forms and loaded
  // libraries stay.
  scripts_.clear();
  scripts_.push_back(std::make_unique<Script>());
}

}  // namespace kestrune::scripter
