// One script engine: its scripts (the main one and added ones), the host names known to
// them, compiling, running the main block or a routine by name, and the running, paused
// and halted states. Not safe for two threads at once: callers serialise their use.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/scripter/errors.h"
#include "platform/scripter/host.h"
#include "platform/scripter/tree.h"
#include "platform/scripter/value.h"

namespace kestrune::scripter {

struct HostEntry {
  enum class Kind : uint8_t { kFunction, kConstant, kClass, kObject, kType };
  Kind kind = Kind::kConstant;
  std::shared_ptr<const HostFunction> function;
  Variant value;  // constant, object, or the class reference
  const HostClass* host_class = nullptr;
  TypeRef type;
};

class Engine;

class Script {
 public:
  const std::u16string& source() const { return source_; }
  // New source text; the script must be compiled again.
  void SetSource(std::u16string source);
  void SetSourceUtf8(std::string_view source);
  bool compiled() const { return unit_ != nullptr; }
  // The name the script was loaded under (empty in a fresh engine).
  const std::string& unit_name() const { return unit_name_; }
  void set_unit_name(std::string name) { unit_name_ = std::move(name); }
  Unit* unit() const { return unit_.get(); }

 private:
  friend class Engine;
  std::u16string source_;
  std::string unit_name_;
  std::unique_ptr<Unit> unit_;
  bool compiling_ = false;
};

class Engine {
 public:
  explicit Engine(LibraryRegistry& registry = LibraryRegistry::Default());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The switch that lets scripts call functions of external libraries.
  void SetAllowExternalCalls(bool allow) { allow_external_calls_ = allow; }
  bool allow_external_calls() const { return allow_external_calls_; }

  // Loads a registered library by name (once); an unregistered name is written to the debug
  // log and skipped (false).
  bool LoadLibrary(std::string_view name);

  // The host object model.
  void AddFunction(HostFunction function);
  void AddFunction(std::string name, int min_args, int max_args, std::function<Variant(CallContext&, Args&)> body,
                   uint32_t var_params = 0, bool only_reads = false);
  void AddConstant(std::string_view name, Variant value);
  // An enumeration type: its names become constants 0, 1, 2... and its name an integer type.
  void AddEnumeration(std::string_view type_name, const std::vector<std::string>& names);
  void AddTypeAlias(std::string_view name, TypeRef type);
  void DefineClass(std::shared_ptr<const HostClass> host_class);
  void DefineClass(const HostClass& process_lifetime_class);
  void AddObject(std::string_view name, ObjectRef object);
  // The form becomes known by its name and each of its components by the component's name.
  void AddForm(const std::shared_ptr<FormObject>& form);
  const HostEntry* FindHostEntry(const std::u16string& folded_name) const;
  const HostClass* FindClass(const std::string& name) const;
  bool has_forms() const { return !forms_.empty(); }

  // Scripts.
  Script& main_script() { return *scripts_.front(); }
  Script& AddScript();
  size_t script_count() const { return scripts_.size(); }
  Script& script(size_t index) { return *scripts_.at(index); }
  // Compiles the main script (and scripts it names in "uses"); throws CompileError.
  void Compile();
  void CompileScript(Script& script);
  bool compiled() const { return main_script_const().compiled(); }
  // Loads a compiled unit (container bytes) into a script and compiles it; on failure the
  // script is left empty and the error is thrown.
  void LoadCodeFromStream(Script& target, std::string_view bytes);
  // The unit of the script whose unit name or declared name matches (used by "uses").
  Unit* UnitForUses(const std::u16string& folded_name);

  // Running. Errors not handled by the script arrive as ScriptError.
  Variant Execute();
  const Routine* RoutineByName(std::u16string_view name) const;
  const Routine* RoutineByName(std::string_view utf8_name) const;
  // The same in any script of the engine (null when it is not compiled or has no such routine).
  static const Routine* RoutineInScript(const Script& script, std::string_view utf8_name);
  Variant ExecuteSubroutine(std::u16string_view name, std::span<const Variant> args);
  // The elements of a Variant array are the arguments.
  Variant ExecuteSubroutine(std::u16string_view name, const Variant& argument_array);
  Variant CallRoutine(const Routine& routine, std::span<const Variant> args);
  // Runs an event handler value (a routine reference); unassigned/nil does nothing.
  Variant CallHandler(const Variant& handler, std::span<const Variant> args);
  Variant CallExternal(const Routine& routine, std::vector<Variant>& args) const;

  // Calls nest: the engine runs while at least one call is inside it.
  bool running() const { return running_depth_ > 0; }
  int running_depth() const { return running_depth_; }
  // Paused: stopped inside a routine by a debugger; nothing here pauses by itself.
  bool paused() const { return paused_; }
  void SetPaused(bool paused) { paused_ = paused; }
  // Stops a running engine at its next statement: its calls unwind (no handler and no finally
  // block runs any more) and the outermost call returns. No effect on an idle engine.
  void Halt();
  // Removes every script and its compiled code; host names stay.
  void Clear();

 private:
  const Script& main_script_const() const { return *scripts_.front(); }
  template <typename Body>
  Variant Enter(Body&& body);
  void AddEntry(std::string_view name, HostEntry entry);

  LibraryRegistry& registry_;
  bool allow_external_calls_ = false;
  bool paused_ = false;
  int running_depth_ = 0;
  std::atomic<bool> halt_requested_{false};
  std::unordered_set<std::u16string> loaded_libraries_;
  std::unordered_map<std::u16string, HostEntry> entries_;
  std::vector<std::shared_ptr<const HostClass>> owned_classes_;
  std::vector<std::shared_ptr<FormObject>> forms_;
  std::vector<std::unique_ptr<Script>> scripts_;
  std::unique_ptr<Machine> machine_;
};

}  // namespace kestrune::scripter
