// The expression and statement nodes the compiler builds; their evaluation is in nodes.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/scripter/tree.h"

namespace kestrune::scripter {

// A script routine held as a value (an event handler, @Routine).
// It remembers the engine that compiled the routine; once that unit is gone (recompiled,
// cleared, engine freed) the reference calls nothing.
class RoutineRefObject : public Object {
 public:
  RoutineRefObject(const Routine* routine, Engine* engine);
  // The routine while its unit still exists, else null.
  const Routine* routine() const { return alive_.expired() ? nullptr : routine_; }
  Engine* engine() const { return alive_.expired() ? nullptr : engine_; }

 private:
  const Routine* routine_;
  Engine* engine_;
  std::weak_ptr<const bool> alive_;
};
const HostClass& RoutineRefClass();

struct ConstExpr : Expr {
  explicit ConstExpr(Variant v);
  Variant value;
  Variant Eval(Machine&) const override { return value; }
  const Variant* Peek(Machine&) const override { return &value; }
  bool OnlyReads() const override { return true; }
  bool EvalBool(Machine&) const override { return value.As<bool>(); }
  int32_t EvalInt(Machine&) const override { return value.As<int32_t>(); }
  int64_t EvalInt64(Machine&) const override { return value.As<int64_t>(); }
  double EvalDouble(Machine&) const override { return value.As<double>(); }
};

// A frame slot. Its `known` type is the declared one unless the variable may be handed to a
// var parameter of another type (which may store anything in it).
struct LocalExpr : Expr {
  LocalExpr(int slot, TypeRef type) : slot(slot), type(std::move(type)) {}
  int slot;
  TypeRef type;
  Variant Eval(Machine& m) const override;
  bool EvalBool(Machine& m) const override;
  int32_t EvalInt(Machine& m) const override;
  int64_t EvalInt64(Machine& m) const override;
  double EvalDouble(Machine& m) const override;
  Variant* Address(Machine& m) const override;
  const Variant* Peek(Machine& m) const override;
  const TypeInfo* StorageType(Machine&) const override { return type.get(); }
  bool IsAssignable() const override { return true; }
  void Assign(Machine& m, Variant value) const override;
  bool OnlyReads() const override { return true; }
};

// A var or out parameter: the slot holds the caller's variable's address.
struct RefExpr : Expr {
  RefExpr(int param, TypeRef type) : param(param), type(std::move(type)) {}
  int param;
  TypeRef type;
  Variant Eval(Machine& m) const override;
  Variant* Address(Machine& m) const override;
  const Variant* Peek(Machine& m) const override { return Address(m); }
  const TypeInfo* StorageType(Machine&) const override { return type.get(); }
  bool IsAssignable() const override { return true; }
  void Assign(Machine& m, Variant value) const override;
  bool OnlyReads() const override { return true; }
};

struct GlobalExpr : Expr {
  GlobalExpr(Unit* unit, size_t index) : unit(unit), index(index) {}
  Unit* unit;
  size_t index;
  Variant Eval(Machine& m) const override;
  Variant* Address(Machine& m) const override;
  const Variant* Peek(Machine& m) const override { return Address(m); }
  const TypeInfo* StorageType(Machine&) const override;
  bool IsAssignable() const override { return true; }
  void Assign(Machine& m, Variant value) const override;
  bool OnlyReads() const override { return true; }
};

struct UnaryExpr : Expr {
  UnaryExpr(UnaryOp op, ExprPtr operand) : op(op), operand(std::move(operand)) {}
  UnaryOp op;
  ExprPtr operand;
  Variant Eval(Machine& m) const override;
  bool OnlyReads() const override { return operand->OnlyReads(); }
};

struct BinaryExpr : Expr {
  // A comparison always yields a Boolean.
  BinaryExpr(BinaryOp op, ExprPtr l, ExprPtr r)
      : op(op), left(std::move(l)), right(std::move(r)), peek_left(right->OnlyReads()) {
    if (op >= BinaryOp::kEq) known = Known::kBoolean;
    if (auto* inner = dynamic_cast<BinaryExpr*>(left.get()); inner && op == BinaryOp::kAdd && inner->op == op)
      inner->feeds_sum = true;
  }
  BinaryOp op;
  ExprPtr left, right;
  // The left operand may be read where it is stored: the right one cannot change it.
  bool peek_left;
  // The left operand of another +: a text made here gets room for what that one appends.
  bool feeds_sum = false;
  Variant Eval(Machine& m) const override;
  bool EvalBool(Machine& m) const override;  // comparisons only
  bool OnlyReads() const override { return left->OnlyReads() && right->OnlyReads(); }

 private:
  Variant WithLeft(Machine& m, const Variant& a, Variant* own_left) const;
  bool CompareWith(Machine& m, const Variant& a) const;
  // `own_left`: the left operand when it is this node's own temporary (it may be taken).
  Variant Apply(const Variant& a, const Variant& b, Variant* own_left) const;
};

struct SetElement {
  ExprPtr low;
  ExprPtr high;  // null for a single value
};
// [a, b, c..d]: a set or array literal; evaluates to an array of its members.
struct SetExpr : Expr {
  std::vector<SetElement> elements;
  Variant Eval(Machine& m) const override;
  bool Contains(Machine& m, const Variant& value) const;
};

struct InExpr : Expr {
  InExpr(ExprPtr l, ExprPtr r) : left(std::move(l)), right(std::move(r)) {
    literal = dynamic_cast<const SetExpr*>(right.get());
  }
  ExprPtr left, right;
  const SetExpr* literal;
  Variant Eval(Machine& m) const override;
};

struct IsExpr : Expr {
  IsExpr(ExprPtr l, const HostClass* cls, bool cast) : left(std::move(l)), cls(cls), cast(cast) {}
  ExprPtr left;
  const HostClass* cls;
  bool cast;  // "as": the object itself, or EInvalidCast
  Variant Eval(Machine& m) const override;
};

// A call of a script routine. Its frame comes from the machine's frames; a value argument
// of the parameter's own known type goes into its slot without a conversion.
struct CallExpr : Expr {
  CallExpr(const Routine* routine, std::vector<ExprPtr> args);
  const Routine* routine;
  std::vector<ExprPtr> args;
  std::vector<Known> direct;  // per argument: its known type when it needs no conversion
  bool by_reference = false;  // some parameter is var or out
  Variant Eval(Machine& m) const override;
  bool EvalBool(Machine& m) const override;
  int32_t EvalInt(Machine& m) const override;
  int64_t EvalInt64(Machine& m) const override;
  double EvalDouble(Machine& m) const override;

 private:
  // A call whose result is read from the callee's frame, without a Variant on the way.
  template <typename T>
  T Typed(Machine& m) const;
  // Stores the value argument `i` (or the parameter's default) into its slot.
  void PassValue(Machine& m, size_t i, Variant& slot) const;
};

struct HostCallExpr : Expr {
  HostCallExpr(std::shared_ptr<const HostFunction> fn, std::vector<ExprPtr> args);
  std::shared_ptr<const HostFunction> function;
  std::vector<ExprPtr> args;
  // Bit i: argument i is a variable whose text may be lent to the call (moved into the
  // arguments once all are evaluated, and back when the call ends) instead of copied.
  uint32_t lendable = 0;
  Variant Eval(Machine& m) const override;
  bool OnlyReads() const override;
};

struct RoutineRefExpr : Expr {
  explicit RoutineRefExpr(const Routine* routine) : routine(routine) {}
  const Routine* routine;
  Variant Eval(Machine& m) const override;
};

// The part after a dot: a method call, a property (indexed or not) or a field of an object.
struct MemberAccess {
  std::u16string folded;
  std::string display;
  std::vector<ExprPtr> args;
  bool has_args = false;
  std::vector<ExprPtr> indexes;
  bool HasMember(const ObjectRef& object) const;
  Variant Get(Machine& m, const Variant& target) const;
  void Set(Machine& m, const Variant& target, Variant value) const;
  bool IsEvent(const Variant& target) const;
  // The class this member was last looked up in and what it is there (classes do not change
  // once scripts run, so the next object of that class needs no lookup).
  mutable const HostClass* cached_class = nullptr;
  mutable const HostMethod* cached_method = nullptr;
  mutable const HostProperty* cached_property = nullptr;
};

struct MemberExpr : Expr {
  ExprPtr object;
  MemberAccess access;
  // The target is read where it is stored when it has storage: Get and Set take the object
  // out of it before anything else runs.
  Variant Eval(Machine& m) const override {
    if (const Variant* stored = object->Address(m)) return access.Get(m, *stored);
    return access.Get(m, object->Eval(m));
  }
  bool IsAssignable() const override { return true; }
  void Assign(Machine& m, Variant value) const override {
    if (const Variant* stored = object->Address(m)) return access.Set(m, *stored, std::move(value));
    access.Set(m, object->Eval(m), std::move(value));
  }
  bool WantsRoutine(Machine& m) const override { return access.IsEvent(object->Eval(m)); }
};

struct IndexExpr : Expr {
  ExprPtr base;
  std::vector<ExprPtr> indexes;
  // Set by the compiler when the indexes are plain and the base is a variable or such an
  // index: then reading walks the arrays in place instead of copying each level.
  bool in_place = false;
  const IndexExpr* inner = nullptr;  // the base, when it is an index read in place
  int local_slot = -1;               // the base's slot, when it is a local
  // Per index: a constant's value, or the slot of an Integer local, read without a call.
  struct QuickIndex {
    enum class Kind : uint8_t { kNone, kConstant, kLocal } kind = Kind::kNone;
    int32_t value = 0;  // the constant, or the slot
  };
  std::vector<QuickIndex> quick;
  void Prepare();  // fills `quick` once the indexes are set
  // The element read in place, or null when a level is no array (the general path decides).
  const Variant* PeekInPlace(Machine& m) const;
  const Variant* Peek(Machine& m) const override { return in_place ? PeekInPlace(m) : nullptr; }
  Variant Eval(Machine& m) const override;
  Variant* Address(Machine& m) const override;
  bool IsAssignable() const override { return true; }
  void Assign(Machine& m, Variant value) const override;
  // Default properties' getters run no script code.
  bool OnlyReads() const override;
};

// A name inside "with": a member of the innermost with-object that has it, else what the
// name means outside (fallback; null when it means nothing there).
struct WithNameExpr : Expr {
  MemberAccess access;
  int depth = 0;
  ExprPtr fallback;
  Variant Eval(Machine& m) const override;
  bool IsAssignable() const override { return true; }
  void Assign(Machine& m, Variant value) const override;
  bool WantsRoutine(Machine& m) const override;
  const ObjectRef* Owner(Machine& m) const;
};

// A name looked up when it runs, among the engine's host objects (form components can be
// added after a unit was compiled).
struct LateNameExpr : Expr {
  std::u16string folded;
  std::string display;
  Variant Eval(Machine& m) const override;
};

// Statements.
struct CompoundStmt : Stmt {
  std::vector<StmtPtr> body;
  Flow Exec(Machine& m) const override;
};

struct EmptyStmt : Stmt {
  Flow Exec(Machine&) const override { return Flow::kNormal; }
};

struct AssignStmt : Stmt {
  ExprPtr target;
  ExprPtr value;
  const Routine* routine_value = nullptr;   // the value is a bare routine name
  const LocalExpr* local_target = nullptr;  // set when the target is a local: the fast path
  Flow Exec(Machine& m) const override;
};

// a[i] := e on a local a: an element of an array of numbers or Booleans takes e in place.
struct ElementStoreStmt : Stmt {
  std::unique_ptr<IndexExpr> target;
  ExprPtr value;
  bool peek_value = false;  // e may be read where it is stored: evaluating i cannot change it
  Flow Exec(Machine& m) const override;
};

// i := i op e on an Integer or Int64 local, op one of + - *, e of any type: an integer e is
// combined with the local's value without a Variant.
struct LocalUpdateStmt : Stmt {
  int slot = 0;
  BinaryOp op = BinaryOp::kAdd;
  ExprPtr value;  // e
  TypeRef type;
  Flow Exec(Machine& m) const override;
};
// The statement for `target := value` when it has that form, else null (the value is kept).
StmtPtr MakeLocalUpdate(const LocalExpr& target, ExprPtr& value);

// s := s + a + b ... on a text variable: appends in place instead of copying the text.
struct AppendStmt : Stmt {
  ExprPtr target;
  std::vector<ExprPtr> parts;  // a, b, ...
  Flow Exec(Machine& m) const override;
};

struct ExprStmt : Stmt {
  ExprPtr expr;
  Flow Exec(Machine& m) const override {
    expr->Eval(m);
    return Flow::kNormal;
  }
};

struct IfStmt : Stmt {
  ExprPtr condition;
  StmtPtr then_branch, else_branch;
  Flow Exec(Machine& m) const override;
};

struct CaseBranch {
  std::vector<std::pair<Variant, Variant>> labels;  // low, high (equal for a single label)
  StmtPtr body;
};
struct CaseStmt : Stmt {
  ExprPtr selector;
  std::vector<CaseBranch> branches;
  StmtPtr else_branch;
  Flow Exec(Machine& m) const override;
};

struct ForStmt : Stmt {
  ExprPtr variable;
  const LocalExpr* counter = nullptr;  // set when the variable is an Integer local
  ExprPtr from, to;
  bool down = false;
  StmtPtr body;
  Flow Exec(Machine& m) const override;
};

struct WhileStmt : Stmt {
  ExprPtr condition;
  StmtPtr body;
  Flow Exec(Machine& m) const override;
};

struct RepeatStmt : Stmt {
  std::vector<StmtPtr> body;
  ExprPtr condition;
  Flow Exec(Machine& m) const override;
};

struct JumpStmt : Stmt {
  explicit JumpStmt(Flow flow) : flow(flow) {}
  Flow flow;
  Flow Exec(Machine&) const override { return flow; }
};

struct ExitStmt : Stmt {
  ExprPtr value;  // Exit(value)
  int result_slot = -1;
  TypeRef result_type;
  Flow Exec(Machine& m) const override;
};

struct ExceptHandler {
  const HostClass* cls = nullptr;  // null: every exception
  int slot = -1;                   // the "E" of "on E: Exception do"
  StmtPtr body;
};
struct TryExceptStmt : Stmt {
  StmtPtr body;
  std::vector<ExceptHandler> handlers;
  StmtPtr else_branch;  // the statements of a bare except, or the else of the handlers
  Flow Exec(Machine& m) const override;
};

struct TryFinallyStmt : Stmt {
  StmtPtr body;
  StmtPtr finally_branch;
  Flow Exec(Machine& m) const override;
};

struct RaiseStmt : Stmt {
  ExprPtr exception;  // null: raise the exception being handled again
  Flow Exec(Machine& m) const override;
};

struct WithStmt : Stmt {
  std::vector<ExprPtr> objects;
  StmtPtr body;
  Flow Exec(Machine& m) const override;
};

// Indexes a value: arrays by element, text by UTF-16 unit (from 1), objects by their default
// property.
Variant IndexValue(Machine& m, Variant base, const std::vector<Variant>& indexes);

}  // namespace kestrune::scripter
