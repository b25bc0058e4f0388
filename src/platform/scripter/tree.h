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

// The run-time type of every value an expression yields, where the compiler knows it: such
// an expression also evaluates without a Variant, through the matching Eval of its type.
enum class Known : uint8_t { kAny, kBoolean, kInt32, kInt64, kDouble };

// The type a variable of the declared type always holds, for the types that have one.
Known KnownOf(const TypeInfo* type);

struct Expr {
  Pos pos;
  Known known = Known::kAny;
  virtual ~Expr() = default;
  virtual Variant Eval(Machine& m) const = 0;
  // Unboxed evaluation; each only for an expression whose `known` type matches.
  virtual bool EvalBool(Machine& m) const { return Eval(m).AsBoolean(); }
  virtual int32_t EvalInt(Machine& m) const { return Eval(m).AsInt32(); }
  virtual int64_t EvalInt64(Machine& m) const { return Eval(m).AsInt64(); }
  virtual double EvalDouble(Machine& m) const { return Eval(m).AsDouble(); }
  // Storage this expression names (a variable, an array element), or null.
  virtual Variant* Address(Machine& m) const { return nullptr; }
  // The value where it is stored (variables, constants, array elements read in place), to be
  // read before anything else runs; null otherwise (Eval then gives it).
  virtual const Variant* Peek(Machine& m) const { return nullptr; }
  // The declared type of that storage (null: a Variant).
  virtual const TypeInfo* StorageType(Machine& m) const { return nullptr; }
  virtual bool IsAssignable() const { return false; }
  virtual void Assign(Machine& m, Variant value) const;
  // True when assigning a routine name to this target stores the routine (event properties).
  virtual bool WantsRoutine(Machine& m) const { return false; }
  // True when evaluating it runs no script code and changes no variable (it may raise).
  virtual bool OnlyReads() const { return false; }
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
  // What each slot after the parameters holds when a call starts (arrays are made afresh).
  std::vector<Variant> slot_defaults;
  // Parameters (by index) whose caller's variable the routine may pass on to a var parameter
  // of another type: a caller's typed variable given there may come back with any value.
  std::vector<bool> passes_on;
  // Set when Result may be given to a var parameter of another type: calls yield any value.
  bool result_untyped = false;
  StmtPtr body;  // null until defined (forward, interface, external)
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
  // Runs a routine; `slots` (one per slot of the routine) starts with one value per
  // parameter, `refs` holds the addresses of the var/out parameters (null for the others).
  Variant Invoke(const Routine& routine, Variant* slots, Variant** refs);
  // The two halves of a call of a routine with a body: the depth, stack and halt checks, then
  // the body on a frame whose parameters are set.
  void EnterCall();
  void RunBody(const Routine& routine, Variant* slots, Variant** refs);
  // Frames of script calls, kept from call to call: a call takes `count` slots above the
  // frames in use and gives them back, emptied, when it ends.
  class FrameSlots {
   public:
    FrameSlots(Machine& m, size_t count)
        : m_(m), count_(count), saved_block_(m.frame_block_), saved_used_(m.frame_used_) {
      if (m.frame_blocks_.empty() || m.frame_used_ + count > m.frame_block_sizes_[m.frame_block_])
        m.NextFrameBlock(count);
      slots_ = m.frame_blocks_[m.frame_block_].get() + m.frame_used_;
      m.frame_used_ += count;
    }
    ~FrameSlots() {
      // Texts, objects and arrays go now, as they would with the frame.
      for (size_t i = 0; i < count_; ++i)
        if (slots_[i].type() >= VarType::kString) slots_[i] = Variant();
      m_.frame_block_ = saved_block_;
      m_.frame_used_ = saved_used_;
    }
    FrameSlots(const FrameSlots&) = delete;
    FrameSlots& operator=(const FrameSlots&) = delete;
    Variant* data() const { return slots_; }

   private:
    Machine& m_;
    Variant* slots_;
    size_t count_;
    size_t saved_block_, saved_used_;
  };
  // Argument lists of host calls, kept from call to call like the frames.
  class ArgsLease {
   public:
    explicit ArgsLease(Machine& m) : m_(m) {
      if (m.args_used_ == m.args_pool_.size()) m.args_pool_.push_back(std::make_unique<Args>());
      args_ = m.args_pool_[m.args_used_++].get();
    }
    ~ArgsLease() {
      args_->clear();
      --m_.args_used_;
    }
    ArgsLease(const ArgsLease&) = delete;
    ArgsLease& operator=(const ArgsLease&) = delete;
    Args& args() const { return *args_; }

   private:
    Machine& m_;
    Args* args_;
  };
  // Exception class by name: built-in, then the engine's classes; Exception otherwise.
  const HostClass* ExceptionClassNamed(const std::string& name) const;

 private:
  std::atomic<bool>& halt_requested_;
  static constexpr size_t kFrameBlock = 4096;
  void NextFrameBlock(size_t count);
  std::vector<std::unique_ptr<Variant[]>> frame_blocks_;
  std::vector<size_t> frame_block_sizes_;
  size_t frame_block_ = 0;  // the block frames are taken from
  size_t frame_used_ = 0;   // slots in use in it
  std::vector<std::unique_ptr<Args>> args_pool_;
  size_t args_used_ = 0;
};

// Runs a statement, giving any error it raises the statement's unit, line and column.
Flow Run(const Stmt& stmt, Machine& m);

constexpr int kMaxCallDepth = 1000;
// The stack that nested calls may take below the outermost one; threads here have 8 MB.
constexpr uintptr_t kMaxScriptStackBytes = uintptr_t{3} << 20;

}  // namespace kestrune::scripter
