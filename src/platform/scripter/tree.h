// The compiled form of a unit: a tree of expressions and statements whose names were resolved
// while compiling (locals to frame slots, globals to unit storage, routines and host
// functions to pointers), and the machine state that walks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/scripter/errors.h"
#include "platform/scripter/host.h"
#include "platform/scripter/value.h"

namespace kestrune::scripter {

struct Routine;
struct Unit;
class Machine;

struct Pos {
  int line = 0;
  int column = 0;
};

enum class Flow : uint8_t { kNormal, kBreak, kContinue, kExit };

struct Expr {
  Pos pos;
  virtual ~Expr() = default;
  virtual Variant Eval(Machine& m) const = 0;
  // Storage this expression names (a variable, an array element), or null.
  virtual Variant* Address(Machine& m) const { return nullptr; }
  // The declared type of that storage (null: a Variant).
  virtual const TypeInfo* StorageType(Machine& m) const { return nullptr; }
  virtual bool IsAssignable() const { return false; }
  virtual void Assign(Machine& m, Variant value) const;
  // True when assigning a routine name to this target stores the routine (event properties).
  virtual bool WantsRoutine(Machine& m) const { return false; }
};
using ExprPtr = std::unique_ptr<Expr>;

struct Stmt {
  Pos pos;
  virtual ~Stmt() = default;
  virtual Flow Exec(Machine& m) const = 0;
};
using StmtPtr = std::unique_ptr<Stmt>;

enum class ParamMode : uint8_t { kValue, kConst, kVar, kOut };

struct Param {
  std::u16string name;
  ParamMode mode = ParamMode::kValue;
  TypeRef type;  // null: untyped (a Variant)
  bool has_default = false;
  Variant default_value;
  bool by_reference() const { return mode == ParamMode::kVar || mode == ParamMode::kOut; }
};

struct Routine {
  std::u16string name;
  std::string display_name;
  Unit* unit = nullptr;
  Pos pos;
  std::vector<Param> params;
  bool is_function = false;
  TypeRef result_type;
  int result_slot = -1;
  std::vector<TypeRef> slot_types;  // every frame slot: parameters, Result, locals, temps
  StmtPtr body;                     // null until defined (forward, interface, external)
  bool is_external = false;
  std::string external_library;
  std::string external_name;
  size_t min_args() const;
};

struct Symbol {
  enum class Kind : uint8_t { kGlobal, kConstant, kRoutine, kType };
  Kind kind = Kind::kConstant;
  size_t index = 0;  // global storage index
  Variant value;     // constant
  Routine* routine = nullptr;
  TypeRef type;
};

struct Unit {
  std::u16string name;
  std::string display_name;
  std::vector<Variant> globals;
  std::vector<TypeRef> global_types;
  std::vector<Variant> global_initial;  // value given in the declaration, or the type default
  std::unordered_map<std::u16string, Symbol> symbols;
  std::vector<std::unique_ptr<Routine>> routines;
  std::unique_ptr<Routine> main_block;  // its body is null for a unit without a main block
  std::vector<Unit*> uses;
  // Expires with the unit: routine references held by host objects check it before a call.
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
  void ResetGlobals() { globals = global_initial; }
};

// A script exception in flight: the exception object and where it was raised.
struct ScriptException {
  ObjectRef exception;
  std::string unit;
  int line = 0;
  int column = 0;
};

struct Frame {
  Variant* slots = nullptr;
  Variant** refs = nullptr;
  const Routine* routine = nullptr;
};

// Walks the tree for one engine; nested calls into the same engine share it.
class Machine {
 public:
  Machine(Engine& engine, std::atomic<bool>& halt_requested)
      : engine(engine), ctx{engine}, halt_requested_(halt_requested) {}
  Engine& engine;
  CallContext ctx;
  Frame* frame = nullptr;
  int depth = 0;
  uintptr_t stack_base = 0;  // where the outermost call's frame lies (the stack grows down)
  std::vector<ObjectRef> with_stack;
  std::vector<ObjectRef> handling;  // exceptions whose handlers are running (for "raise;")

  void CheckHalt() const {
    if (halt_requested_.load(std::memory_order_relaxed)) throw HaltSignal{};
  }
  // Runs a routine; `slots` starts with one value per parameter (it grows to the routine's
  // frame), `refs` holds the addresses of the var/out parameters (null for the others).
  Variant Invoke(const Routine& routine, std::vector<Variant>& slots, Variant** refs);
  // Exception class by name: built-in, then the engine's classes; Exception otherwise.
  const HostClass* ExceptionClassNamed(const std::string& name) const;

 private:
  std::atomic<bool>& halt_requested_;
};

// Runs a statement, giving any error it raises the statement's unit, line and column.
Flow Run(const Stmt& stmt, Machine& m);

constexpr int kMaxCallDepth = 1000;
// The stack that nested calls may take below the outermost one; threads here have 8 MB.
constexpr uintptr_t kMaxScriptStackBytes = uintptr_t{3} << 20;

}  // namespace kestrune::scripter
