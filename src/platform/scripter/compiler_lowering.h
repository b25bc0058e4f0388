// The code side of the compiler: the unit being built, its names and scopes, and the nodes each
// construct the parser reads becomes (constants folded, typed nodes where the types are known,
// typed slots given up when a var parameter may store another type). The parser
// (compiler_parser.h) reads the grammar and calls these in the order it reads the source;
// nothing outside the compiler uses this header.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/scripter/engine.h"
#include "platform/scripter/lexer.h"
#include "platform/scripter/tree.h"

namespace kestrune::scripter {

TypeRef MakeType(TypeKind kind);
// The type names the language knows without any library; null for other names.
TypeRef BuiltinType(const std::u16string& folded);

struct LocalSymbol {
  enum class Kind : uint8_t { kSlot, kRef, kConstant };
  Kind kind = Kind::kSlot;
  int index = 0;
  TypeRef type;
  Variant value;
};

// The names of one routine being compiled.
struct Scope {
  Routine* routine = nullptr;
  std::unordered_map<std::u16string, LocalSymbol> locals;
  int with_depth = 0;
  int loop_depth = 0;
  // Slots of typed variables given to var parameters of another type: they may hold anything.
  std::unordered_set<int> untyped_slots;
};

// What follows a member name or a name inside "with": call arguments, then indexes.
struct AccessSyntax {
  bool has_args = false;
  std::vector<ExprPtr> args;
  std::vector<ExprPtr> indexes;
};

struct SetElementSyntax {
  ExprPtr low;
  ExprPtr high;  // null for a single value
};

struct CaseArmSyntax {
  std::vector<std::pair<Variant, Variant>> labels;  // low, high (equal for a single label)
  StmtPtr body;
};

// "on E: EClass do body"; slot is -1 without a variable.
struct HandlerSyntax {
  const HostClass* cls = nullptr;
  int slot = -1;
  StmtPtr body;
};

// A handler's variable while its body is read: the local it hides comes back afterwards.
struct HandlerVariable {
  int slot = -1;
  std::optional<LocalSymbol> shadowed;
};

class Lowering {
 public:
  Lowering(Engine& engine, const std::string& label);

  [[noreturn]] void Fail(const std::string& message, const Token& at) const;
  // The finished unit, its globals at their initial values.
  std::unique_ptr<Unit> TakeUnit();

  // --- declarations ---------------------------------------------------------------------
  void NameUnit(const std::u16string& full_name);
  void UseUnit(const Token& name, const std::u16string& full_name);
  // The main block's routine; the scope returned is the one its body is read in.
  std::unique_ptr<Scope> MakeMainBlock(const Token& at);
  // scope null: the unit's names.
  void DeclareConstant(Scope* scope, const Token& name, Variant value);
  void DeclareType(const Token& name, TypeRef type);
  void DeclareVariables(Scope* scope, const std::vector<const Token*>& names, const TypeRef& type,
                        const Variant& initial);
  TypeRef ArrayType(const std::vector<std::pair<int64_t, int64_t>>& ranges, TypeRef element);
  TypeRef FindTypeName(const std::u16string& folded) const;
  // The routine declared earlier (forward, in the interface) under this name, or null when the
  // name is new; fails when the name is taken otherwise.
  Routine* RoutineToDefine(const Token& name, const std::u16string& folded);
  struct RoutineHeading {
    const Token* keyword = nullptr;
    std::u16string folded;
    std::u16string display;
    bool is_function = false;
    bool has_params = false;
    std::vector<Param> params;
    TypeRef result_type;  // null when not given
  };
  Routine* DeclareRoutine(Routine* earlier, RoutineHeading heading);
  void MakeExternal(Routine& routine, std::string library, std::string entry);
  // The routine's body follows: its scope holds the parameters and Result.
  std::unique_ptr<Scope> DefineRoutine(Routine& routine);

  // Reading a constant: the names of `scope` (null: the unit's), none of a with-object's.
  class ConstantContext {
   public:
    ConstantContext(Lowering& lowering, Scope* scope);
    ~ConstantContext();
    ConstantContext(const ConstantContext&) = delete;
    ConstantContext& operator=(const ConstantContext&) = delete;

   private:
    Lowering& lowering_;
    Scope empty_;
    Scope* saved_;
    int saved_with_;
  };
  Variant ConstantValue(const Token& at, const ExprPtr& expr) const;

  // --- bodies -----------------------------------------------------------------------------
  // Which variables may hold values of another type than their own is known only once every
  // body was read (a call may come before the routine it calls): when a pass finds new ones,
  // the bodies are read again with them.
  void StartBodiesPass() { found_untyped_ = false; }
  bool FoundUntyped() const { return found_untyped_; }
  void DropBody(Routine& routine, size_t slot_count);
  // The statements a body starts with (locals given an initial value).
  std::vector<StmtPtr> EnterBody(Scope& scope, const Token& at);
  void FinishBody(const Token& at, std::vector<StmtPtr> statements);

  // The scope of the body being read.
  Scope* CurrentScope() const { return scope_; }
  bool IsLocalName(const std::u16string& folded) const { return scope_->locals.contains(folded); }
  int WithDepth() const { return scope_->with_depth; }
  void EnterWith(int objects) { scope_->with_depth += objects; }
  void LeaveWith(int objects) { scope_->with_depth -= objects; }
  bool InLoop() const { return scope_->loop_depth > 0; }
  void EnterLoop() { ++scope_->loop_depth; }
  void LeaveLoop() { --scope_->loop_depth; }
  bool InFunction() const { return routine_->is_function; }
  // An assignment to the function's own name sets its result.
  bool IsResultName(const std::u16string& folded) const {
    return routine_->is_function && folded == routine_->name && !IsLocalName(folded);
  }
  HandlerVariable BindHandlerVariable(const Token& name, const HostClass* cls);
  void UnbindHandlerVariable(const Token& name, HandlerVariable variable);

  // --- statements -------------------------------------------------------------------------
  StmtPtr Compound(const Token& at, std::vector<StmtPtr> body);
  StmtPtr Empty(const Token& at);
  // routine_value: the value is a bare routine name (assigning it stores the routine).
  StmtPtr Assign(const Token& at, ExprPtr target, ExprPtr value, const Routine* routine_value);
  StmtPtr ExpressionStatement(const Token& at, ExprPtr expr) const;
  StmtPtr If(const Token& at, ExprPtr condition, StmtPtr then_branch, StmtPtr else_branch);
  StmtPtr Case(const Token& at, ExprPtr selector, std::vector<CaseArmSyntax> arms, StmtPtr else_branch);
  void CheckForVariable(const Token& at, const Expr& variable) const;
  StmtPtr For(const Token& at, ExprPtr variable, ExprPtr from, bool down, ExprPtr to, StmtPtr body);
  StmtPtr While(const Token& at, ExprPtr condition, StmtPtr body);
  StmtPtr Repeat(const Token& at, std::vector<StmtPtr> body, ExprPtr condition);
  StmtPtr Jump(const Token& at, Flow flow);
  StmtPtr Exit(const Token& at, ExprPtr value);
  StmtPtr Raise(const Token& at, ExprPtr exception);
  StmtPtr TryFinally(const Token& at, StmtPtr body, StmtPtr finally_branch);
  StmtPtr TryExcept(const Token& at, StmtPtr body, std::vector<HandlerSyntax> handlers, StmtPtr else_branch);
  StmtPtr With(const Token& at, std::vector<ExprPtr> objects, StmtPtr body);

  // --- expressions ------------------------------------------------------------------------
  const LocalSymbol* FindLocal(const std::u16string& folded) const;
  const Symbol* FindUnitSymbol(const std::u16string& folded) const;
  // A used unit of this name (UnitName.Symbol), or null.
  Unit* FindUsedUnit(const std::u16string& folded) const;
  const Symbol& MemberOfUnit(const Unit& used, const Token& member) const;
  const Routine* FindRoutine(const std::u16string& folded) const;
  const HostEntry* FindHostEntry(const std::u16string& folded) const;
  // The host name of a class, or null.
  const HostEntry* FindClassEntry(const std::u16string& folded) const;
  // Names left for run time: form components can be added after a unit was compiled.
  bool AllowsLateNames() const;

  ExprPtr Constant(const Token& at, Variant value);
  ExprPtr IntegerLiteral(const Token& at);
  ExprPtr LocalName(const Token& at, const LocalSymbol& local);
  ExprPtr Global(const Token& at, const Symbol& global);
  ExprPtr ResultVariable(const Token& at);
  ExprPtr LateName(const Token& at);
  ExprPtr RoutineRef(const Token& at, const Routine* routine);
  ExprPtr RoutineCall(const Token& at, const Routine& routine, bool has_parens, const Token& args_at,
                      std::vector<ExprPtr> args);
  ExprPtr HostCall(const Token& at, const HostEntry& entry, const Token& args_at, std::vector<ExprPtr> args) const;
  // A cast converts like an assignment to a variable of the type.
  ExprPtr TypeCast(const Token& at, const TypeRef& type, std::vector<ExprPtr> args) const;
  ExprPtr ClassCast(const Token& at, const HostClass* cls, std::vector<ExprPtr> args) const;
  ExprPtr Binary(const Token& at, BinaryOp op, ExprPtr left, ExprPtr right) const;
  ExprPtr Unary(const Token& at, UnaryOp op, ExprPtr operand) const;
  ExprPtr In(const Token& at, ExprPtr left, ExprPtr right);
  ExprPtr Is(const Token& at, ExprPtr left, const HostClass* cls, bool cast);
  ExprPtr Set(const Token& at, std::vector<SetElementSyntax> elements);
  ExprPtr Member(const Token& name, ExprPtr object, AccessSyntax access);
  ExprPtr Index(const Token& at, ExprPtr base, std::vector<ExprPtr> indexes);
  // A name inside "with": a member of a with-object, else what `fallback` says (null: nothing).
  ExprPtr WithName(const Token& at, int depth, AccessSyntax access, ExprPtr fallback);
  // The fallback's index: read by copying, not in place.
  ExprPtr FallbackIndex(const Token& at, ExprPtr base, std::vector<ExprPtr> indexes);

 private:
  void DeclareUnitSymbol(const Token& name, Symbol symbol);
  int AddSlot(Scope& scope, TypeRef type);
  static void SetupSlots(Routine& routine);
  Unit* OwnerOf(const Symbol& symbol) const;
  ExprPtr Local(const Token& at, int slot, const TypeRef& type);
  void NoteVarArgument(const Routine& callee, size_t param, const Expr& arg);
  StmtPtr TryAppend(const Token& at, ExprPtr& target, ExprPtr& value);

  struct LocalInitialiser {
    Routine* routine;
    int slot;
    Variant value;
  };

  Engine& engine_;
  std::unique_ptr<Unit> unit_;
  std::unordered_set<const Routine*> defined_;
  std::vector<LocalInitialiser> local_initialisers_;
  Scope* scope_ = nullptr;
  Routine* routine_ = nullptr;
  bool found_untyped_ = false;  // this pass over the bodies found new untyped variables
};

}  // namespace kestrune::scripter
