/*
 * Builds the tree of one unit from pieces handed over by the parser. Declarations add constants,
 * types, globals and routines to the unit's table, and the statement and expression builders
 * return nodes that carry the position of a token. EnterBody sets the scope_ and routine_ that the
 * body builders and lookups read, and FinishBody closes that body. Initial values of locals are
 * collected by DeclareVariables and replayed as assignments by EnterBody. Routine and type names
 * resolve against this unit, then the used units in order, then the engine's host entries. Errors
 * leave through Fail as CompileError, and TakeUnit hands the unit over last.
 */
#include "platform/scripter/compiler_lowering.h"

#include "base/text.h"
#include "platform/scripter/engine.h"
#include "platform/scripter/names.h"
#include "platform/scripter/nodes.h"
#include "platform/scripter/typed_nodes.h"

namespace kestrune::scripter {
namespace {

// Builds a node of T from the forwarded arguments and stamps it with the token's line and column,
// so every node made here reports the position of the token it was built at.
template <typename T, typename... A>
std::unique_ptr<T> Make(const Token& at, A&&... args) {
  auto node = std::make_unique<T>(std::forward<A>(args)...);
  node->pos = Pos{at.line, at.column};
  return node;
}

// True only for an expression that is already a ConstExpr; Binary folds only when both operands
// pass this test.
bool Foldable(const ExprPtr& e) { return dynamic_cast<const ConstExpr*>(e.get()); }

// Reading an array element in place: plain indexes into a variable or into such an element.
bool InPlace(const IndexExpr& ix) {
  // A single index that is not plain rules the whole element out.
  for (const auto& index : ix.indexes)
    if (!IsPlain(*index)) return false;
  const Expr& base = *ix.base;
  // A nested element inherits the inner element's answer, so a[i][j] is in place only when a[i]
  // is, and the chain is judged down to its root.
  if (const auto* inner = dynamic_cast<const IndexExpr*>(&base)) return inner->in_place;
  // The root must be a local slot, a var parameter or a unit global; any other base, such as a
  // member or a call, is never in place.
  return dynamic_cast<const LocalExpr*>(&base) || dynamic_cast<const RefExpr*>(&base) ||
         dynamic_cast<const GlobalExpr*>(&base);
}

// Looks in one unit's own table only; a null result means the name is not there.
const Symbol* FindIn(const Unit& unit, const std::u16string& folded) {
  auto it = unit.symbols.find(folded);
  return it == unit.symbols.end() ? nullptr : &it->second;
}

// Null when the name is missing or bound to another kind, so in FindTypeName a routine named like
// a type in this unit does not stop the search in the used units.
const Symbol* FindOfKind(const Unit& unit, const std::u16string& folded, Symbol::Kind kind) {
  const Symbol* s = FindIn(unit, folded);
  return s && s->kind == kind ? s : nullptr;
}

// Takes the access by value and moves its arguments and indexes into the node, so the caller's
// syntax is consumed.
void MoveAccess(MemberAccess& into, AccessSyntax access) {
  into.has_args = access.has_args;
  into.args = std::move(access.args);
  into.indexes = std::move(access.indexes);
}

}  // namespace

// Each call gives a new TypeInfo with only its kind set, so two calls never share an object.
TypeRef MakeType(TypeKind kind) {
  auto t = std::make_shared<TypeInfo>();
  t->kind = kind;
  return t;
}

// The table is built once on the first call, and its keys are folded (lower-case) names. Each loop
// below binds all of its names to one shared TypeRef: "byte", "word" and "integer" all yield the
// same integer type, and "char" yields the string type, so width and sign are not kept apart. An
// unknown name gives null.
TypeRef BuiltinType(const std::u16string& folded) {
  static const std::unordered_map<std::u16string, TypeRef> table = [] {
    std::unordered_map<std::u16string, TypeRef> t;
    auto integer = MakeType(TypeKind::kInteger), int64 = MakeType(TypeKind::kInt64),
         cardinal = MakeType(TypeKind::kCardinal), real = MakeType(TypeKind::kDouble),
         text = MakeType(TypeKind::kString), boolean = MakeType(TypeKind::kBoolean),
         variant = MakeType(TypeKind::kVariant), object = MakeType(TypeKind::kObject);
    for (auto n : {u"integer", u"longint", u"smallint", u"shortint", u"byte", u"word", u"nativeint"}) t[n] = integer;
    for (auto n : {u"int64", u"uint64"}) t[n] = int64;
    for (auto n : {u"cardinal", u"longword", u"dword", u"nativeuint"}) t[n] = cardinal;
    // Date, time and currency names all lower to the double type.
    for (auto n : {u"double", u"single", u"extended", u"real", u"currency", u"tdatetime", u"tdate", u"ttime"})
      t[n] = real;
    for (auto n :
         {u"string", u"widestring", u"unicodestring", u"ansistring", u"char", u"widechar", u"ansichar", u"shortstring"})
      t[n] = text;
    for (auto n : {u"boolean", u"bytebool", u"wordbool", u"longbool"}) t[n] = boolean;
    for (auto n : {u"variant", u"olevariant"}) t[n] = variant;
    for (auto n : {u"tobject", u"pointer"}) t[n] = object;
    return t;
  }();
  auto it = table.find(folded);
  return it == table.end() ? nullptr : it->second;
}

// The unit is named after the label until NameUnit renames it.
Lowering::Lowering(Engine& engine, const std::string& label) : engine_(engine), unit_(std::make_unique<Unit>()) {
  unit_->display_name = label;
  unit_->name = FoldName(label);
}

// Always throws, so a caller never continues past it.
void Lowering::Fail(const std::string& message, const Token& at) const {
  throw CompileError(message, unit_->display_name, at.line, at.column);
}

// ResetGlobals runs before the unit is handed over. unit_ is null afterwards, so this must be the
// last call on the lowering.
std::unique_ptr<Unit> Lowering::TakeUnit() {
  unit_->ResetGlobals();
  return std::move(unit_);
}

// --- declarations ---------------------------------------------------------------------------

void Lowering::NameUnit(const std::u16string& full_name) {
  // The display name is kept in UTF-8 for messages, and the folded name is the one FindUsedUnit
  // compares.
  unit_->display_name = Utf16ToUtf8(full_name);
  unit_->name = FoldName(full_name);
}

void Lowering::UseUnit(const Token& name, const std::u16string& full_name) {
  // A unit the engine knows is appended to uses and searched in that order. Otherwise the name is
  // tried as a library, and a loaded library adds nothing to uses. The call fails only when both
  // attempts fail.
  if (Unit* used = engine_.UnitForUses(FoldName(full_name))) {
    unit_->uses.push_back(used);
  } else if (!engine_.LoadLibrary(Utf16ToUtf8(full_name))) {
    Fail("Unit not found: '" + Utf16ToUtf8(full_name) + "'", name);
  }
}

// The main block is a routine owned by the unit, with an empty name. The returned scope points at
// it and starts with no locals.
std::unique_ptr<Scope> Lowering::MakeMainBlock(const Token& at) {
  auto main = std::make_unique<Routine>();
  main->name = u"";
  main->display_name = "main block";
  main->unit = unit_.get();
  main->pos = Pos{at.line, at.column};
  auto scope = std::make_unique<Scope>();
  scope->routine = main.get();
  unit_->main_block = std::move(main);
  return scope;
}

// A local constant replaces any local of the same name without a redeclaration check, whereas a
// unit constant goes through DeclareUnitSymbol and fails on a clash.
void Lowering::DeclareConstant(Scope* scope, const Token& name, Variant value) {
  if (scope) {
    LocalSymbol s;
    s.kind = LocalSymbol::Kind::kConstant;
    s.value = std::move(value);
    scope->locals[name.folded] = std::move(s);
    return;
  }
  Symbol s;
  s.kind = Symbol::Kind::kConstant;
  s.value = std::move(value);
  DeclareUnitSymbol(name, std::move(s));
}

// On a clash, emplace keeps the first symbol, and Fail then reports the second name.
void Lowering::DeclareUnitSymbol(const Token& name, Symbol symbol) {
  auto [it, inserted] = unit_->symbols.emplace(name.folded, std::move(symbol));
  if (!inserted) Fail("Identifier redeclared: '" + Utf16ToUtf8(name.text) + "'", name);
}

// Local type names are rare; they act as aliases in the unit's table of names.
void Lowering::DeclareType(const Token& name, TypeRef type) {
  // The symbol shares the given TypeRef, so the alias and its target are the same object.
  Symbol s;
  s.kind = Symbol::Kind::kType;
  s.type = std::move(type);
  DeclareUnitSymbol(name, std::move(s));
}

void Lowering::DeclareVariables(Scope* scope, const std::vector<const Token*>& names, const TypeRef& type,
                                const Variant& initial) {
  // Locals with an initial value start from it at every call.
  const bool initialised = !initial.IsUnassigned() && !(initial.IsArray() || initial.IsObject());
  // With no scope, each name becomes a unit global that receives its own copy of the initial
  // value, arrays and objects included. In a scope, each name gets a slot. Only a scalar initial
  // value is recorded for EnterBody, so an array or object local starts from the default set in
  // FinishBody.
  for (const Token* name : names) {
    if (!scope) {
      Symbol s;
      s.kind = Symbol::Kind::kGlobal;
      // The index is taken before the push, so the first global gets 0 and the second gets 1, in
      // step with global_types.
      s.index = unit_->global_initial.size();
      s.type = type;
      unit_->global_initial.push_back(initial);
      unit_->global_types.push_back(type);
      DeclareUnitSymbol(*name, std::move(s));
      continue;
    }
    // The check covers this scope only. Parameters and "result" are in the locals of a scope made
    // by DefineRoutine, so a variable with one of those names fails there.
    if (scope->locals.contains(name->folded)) Fail("Identifier redeclared: '" + Utf16ToUtf8(name->text) + "'", *name);
    LocalSymbol s;
    s.index = AddSlot(*scope, type);
    s.type = type;
    scope->locals[name->folded] = s;
    if (initialised) local_initialisers_.push_back({scope->routine, s.index, initial});
  }
}

// The slot number is the position in slot_types. Parameters take the first slots, so in a function
// with two parameters the result is slot 2 and the first local is slot 3.
int Lowering::AddSlot(Scope& scope, TypeRef type) {
  scope.routine->slot_types.push_back(std::move(type));
  return static_cast<int>(scope.routine->slot_types.size() - 1);
}

// With no ranges, the result is one dynamic array type. Otherwise static arrays are wrapped from
// the last range outward: for [1..3, 0..4] of integer, array 0..4 of integer is built first and
// then array 1..3 of that, so the first range is the outermost.
TypeRef Lowering::ArrayType(const std::vector<std::pair<int64_t, int64_t>>& ranges, TypeRef element) {
  if (ranges.empty()) {
    auto t = std::make_shared<TypeInfo>();
    t->kind = TypeKind::kArray;
    t->element = element;
    return t;
  }
  for (size_t i = ranges.size(); i-- > 0;) {
    auto t = std::make_shared<TypeInfo>();
    t->kind = TypeKind::kArray;
    t->element = element;
    t->is_static = true;
    t->low = ranges[i].first;
    t->high = ranges[i].second;
    element = t;
  }
  return element;
}

// Builtins come first, so no unit can redefine "integer". Then come this unit's types and the used
// units' types in uses order. A host type is returned as it is, while a host class yields a new
// object type carrying the class on each call. Any other host kind, or a missing name, gives null.
TypeRef Lowering::FindTypeName(const std::u16string& folded) const {
  if (TypeRef t = BuiltinType(folded)) return t;
  if (const Symbol* s = FindOfKind(*unit_, folded, Symbol::Kind::kType)) return s->type;
  for (Unit* used : unit_->uses)
    if (const Symbol* s = FindOfKind(*used, folded, Symbol::Kind::kType)) return s->type;
  const HostEntry* e = engine_.FindHostEntry(folded);
  if (!e) return nullptr;
  if (e->kind == HostEntry::Kind::kType) return e->type;
  if (e->kind != HostEntry::Kind::kClass) return nullptr;
  auto t = std::make_shared<TypeInfo>();
  t->kind = TypeKind::kObject;
  t->host_class = e->host_class;
  return t;
}

// Null when the name is unused, which means a new routine. An existing name may be defined only if
// it is a routine with no body, not external and not yet passed to DefineRoutine; so a second body
// fails, even after DropBody.
Routine* Lowering::RoutineToDefine(const Token& name, const std::u16string& folded) {
  auto existing = unit_->symbols.find(folded);
  if (existing == unit_->symbols.end()) return nullptr;
  const Symbol& s = existing->second;
  if (s.kind != Symbol::Kind::kRoutine || s.routine->body || s.routine->is_external || defined_.contains(s.routine))
    Fail("Identifier redeclared: '" + Utf16ToUtf8(name.text) + "'", name);
  return s.routine;
}

// For an earlier declared routine, a heading without a parameter list keeps the earlier
// parameters. A heading with one replaces them, clears slot_types before rebuilding the slots and
// replaces the result type only when one is given; the name and position stay as first declared.
Routine* Lowering::DeclareRoutine(Routine* earlier, RoutineHeading heading) {
  if (earlier) {
    if (!heading.has_params) return earlier;
    earlier->params = std::move(heading.params);
    earlier->slot_types.clear();
    if (heading.result_type) earlier->result_type = heading.result_type;
    SetupSlots(*earlier);
    return earlier;
  }
  // The unit owns the routine. Unlike DeclareUnitSymbol, the emplace below reports no clash and
  // keeps any existing symbol.
  auto owned = std::make_unique<Routine>();
  Routine* routine = owned.get();
  routine->name = heading.folded;
  routine->display_name = Utf16ToUtf8(heading.display);
  routine->unit = unit_.get();
  routine->pos = Pos{heading.keyword->line, heading.keyword->column};
  routine->is_function = heading.is_function;
  // A function with no declared result type returns a variant.
  routine->result_type = heading.result_type ? heading.result_type : MakeType(TypeKind::kVariant);
  routine->params = std::move(heading.params);
  unit_->routines.push_back(std::move(owned));
  Symbol s;
  s.kind = Symbol::Kind::kRoutine;
  s.routine = routine;
  unit_->symbols.emplace(heading.folded, std::move(s));
  SetupSlots(*routine);
  return routine;
}

// Appends to slot_types, so it must start from an empty list. A by-reference parameter's slot has
// a null type, and the result slot comes right after the parameters. passes_on starts all false,
// one entry per parameter, for NoteVarArgument to set.
void Lowering::SetupSlots(Routine& routine) {
  routine.passes_on.assign(routine.params.size(), false);
  for (const Param& p : routine.params) routine.slot_types.push_back(p.by_reference() ? nullptr : p.type);
  if (routine.is_function) {
    routine.result_slot = static_cast<int>(routine.slot_types.size());
    routine.slot_types.push_back(routine.result_type);
  }
}

// Once a routine is marked external, RoutineToDefine rejects a body for it.
void Lowering::MakeExternal(Routine& routine, std::string library, std::string entry) {
  routine.is_external = true;
  routine.external_library = std::move(library);
  routine.external_name = std::move(entry);
}

// Recording the routine in defined_ makes a second definition fail. Each parameter is bound to the
// slot at its own position, as kRef when by reference; the names are folded here, and a later
// parameter with the same folded name overwrites an earlier one. A function's result slot is bound
// under "result".
std::unique_ptr<Scope> Lowering::DefineRoutine(Routine& routine) {
  defined_.insert(&routine);
  auto scope = std::make_unique<Scope>();
  scope->routine = &routine;
  for (size_t i = 0; i < routine.params.size(); ++i) {
    LocalSymbol s;
    s.kind = routine.params[i].by_reference() ? LocalSymbol::Kind::kRef : LocalSymbol::Kind::kSlot;
    s.index = static_cast<int>(i);
    s.type = routine.params[i].type;
    scope->locals[FoldName(routine.params[i].name)] = s;
  }
  if (routine.is_function) {
    LocalSymbol s;
    s.index = routine.result_slot;
    s.type = routine.result_type;
    scope->locals[u"result"] = s;
  }
  return scope;
}

// Points scope_ at the given scope, or at its own empty scope for unit-level constants, and zeroes
// that scope's with_depth for the lifetime of the object. Nested contexts must end in reverse
// order, because the destructor restores through the current scope_.
Lowering::ConstantContext::ConstantContext(Lowering& lowering, Scope* scope)
    : lowering_(lowering), saved_(lowering.scope_) {
  Scope* target = scope ? scope : &empty_;
  saved_with_ = target->with_depth;
  lowering_.scope_ = target;
  // Constants never name members of with-objects.
  target->with_depth = 0;
}

Lowering::ConstantContext::~ConstantContext() {
  // with_depth is restored on the target while scope_ still points at it, and scope_ is restored
  // after.
  lowering_.scope_->with_depth = saved_with_;
  lowering_.scope_ = saved_;
}

// A ConstExpr gives its value directly. A set literal becomes an array of its single constant
// elements in order, so [1, 2] gives {1, 2}. A range such as [1..3], a non-constant element or any
// other expression fails.
Variant Lowering::ConstantValue(const Token& at, const ExprPtr& expr) const {
  if (auto* c = dynamic_cast<ConstExpr*>(expr.get())) return c->value;
  auto* set = dynamic_cast<SetExpr*>(expr.get());
  if (!set) Fail("Constant expression expected", at);
  std::vector<Variant> items;
  for (auto& element : set->elements) {
    auto* low = dynamic_cast<ConstExpr*>(element.low.get());
    if (!low || element.high) Fail("Constant expression expected", at);
    items.push_back(low->value);
  }
  return MakeArray(std::move(items));
}

// --- bodies ---------------------------------------------------------------------------------

void Lowering::DropBody(Routine& routine, size_t slot_count) {
  // Trims the slots back to slot_count, dropping those added since the caller took that count;
  // slot_defaults is left as it is.
  routine.body.reset();
  routine.slot_types.resize(slot_count);
}

std::vector<StmtPtr> Lowering::EnterBody(Scope& scope, const Token& at) {
  // scope_ and routine_ set here serve every builder and lookup until the next body. The returned
  // list holds one assignment per initialised local of this routine, in declaration order, for the
  // body to start with; entries of other routines are skipped.
  scope_ = &scope;
  routine_ = scope.routine;
  std::vector<StmtPtr> statements;
  for (auto& init : local_initialisers_) {
    if (init.routine != routine_) continue;
    auto assign = Make<AssignStmt>(at);
    // Built through Local so the target carries the slot's known type, unless the slot is untyped.
    assign->target = Local(at, init.slot, routine_->slot_types[init.slot]);
    assign->value = std::make_unique<ConstExpr>(init.value);
    statements.push_back(std::move(assign));
  }
  return statements;
}

void Lowering::FinishBody(const Token& at, std::vector<StmtPtr> statements) {
  // A body of one statement runs it directly.
  if (statements.size() == 1)
    routine_->body = std::move(statements.front());
  else
    routine_->body = Compound(at, std::move(statements));
  // An empty list gives an empty compound. slot_defaults covers only the slots after the
  // parameters: with two parameters, a result and one local, it holds defaults for slots 2 and 3.
  // Slots with a null or array type default to an unassigned Variant, and slots added while the
  // body was built are included.
  const size_t params = routine_->params.size();
  routine_->slot_defaults.clear();
  for (size_t i = params; i < routine_->slot_types.size(); ++i) {
    const TypeRef& t = routine_->slot_types[i];
    routine_->slot_defaults.push_back(t && t->kind != TypeKind::kArray ? DefaultValue(*t) : Variant());
  }
}

// The slot's own type is null, while the name is bound as an object of the handler's class. Any
// local with the same name is saved so that UnbindHandlerVariable can restore it; the slot itself
// stays allocated.
HandlerVariable Lowering::BindHandlerVariable(const Token& name, const HostClass* cls) {
  auto type = std::make_shared<TypeInfo>();
  type->kind = TypeKind::kObject;
  type->host_class = cls;
  HandlerVariable variable;
  variable.slot = AddSlot(*scope_, nullptr);
  auto it = scope_->locals.find(name.folded);
  if (it != scope_->locals.end()) variable.shadowed = it->second;
  LocalSymbol sym;
  sym.index = variable.slot;
  sym.type = type;
  scope_->locals[name.folded] = sym;
  return variable;
}

// Restores the shadowed symbol, or removes the name if it was new.
void Lowering::UnbindHandlerVariable(const Token& name, HandlerVariable variable) {
  if (variable.shadowed)
    scope_->locals[name.folded] = *variable.shadowed;
  else
    scope_->locals.erase(name.folded);
}

// A variable given to a var parameter `param` of `callee`: when the callee may store a value
// of another type in it, the variable holds any value from then on.
void Lowering::NoteVarArgument(const Routine& callee, size_t param, const Expr& arg) {
  // same is false whenever the callee passes this parameter on, so the mark spreads along chains
  // of var parameters. A local already typed as any needs no mark. found_untyped_ is set only when
  // a slot or parameter is newly marked.
  const Param& p = callee.params[param];
  const bool passes_on = param < callee.passes_on.size() && callee.passes_on[param];
  auto same = [&](const TypeRef& t) { return !passes_on && p.type && t && p.type->kind == t->kind; };
  if (const auto* local = dynamic_cast<const LocalExpr*>(&arg)) {
    if (same(local->type) || KnownOf(local->type.get()) == Known::kAny) return;
    // insert reports false for a slot that is already untyped, so a repeated argument changes
    // nothing. Local nodes built before this point keep their known type.
    if (!scope_->untyped_slots.insert(local->slot).second) return;
    if (local->slot == routine_->result_slot) routine_->result_untyped = true;
    found_untyped_ = true;
  } else if (const auto* ref = dynamic_cast<const RefExpr*>(&arg)) {
    if (same(ref->type)) return;
    const auto index = static_cast<size_t>(ref->param);
    // The caller's own var parameter is marked as passed on only once. Arguments that are neither
    // locals nor var parameters, such as globals, elements and members, are not tracked.
    if (index >= routine_->passes_on.size() || routine_->passes_on[index]) return;
    routine_->passes_on[index] = true;
    found_untyped_ = true;
  }
}

// --- statements -----------------------------------------------------------------------------

StmtPtr Lowering::Compound(const Token& at, std::vector<StmtPtr> body) {
  auto c = Make<CompoundStmt>(at);
  c->body = std::move(body);
  return c;
}

StmtPtr Lowering::Empty(const Token& at) { return Make<EmptyStmt>(at); }

// Tries these in order: an in-place append; for a local target, a typed store and then a local
// update; then a store to a single-index element of a local array; otherwise a plain assignment.
// Assigning a routine value skips every fast path. Typed nodes are not made through Make, so their
// position is set here.
StmtPtr Lowering::Assign(const Token& at, ExprPtr target, ExprPtr value, const Routine* routine_value) {
  if (StmtPtr append = TryAppend(at, target, value)) return append;
  const auto* local = dynamic_cast<const LocalExpr*>(target.get());
  if (local && !routine_value) {
    if (StmtPtr store = MakeTypedStore(*local, value)) {
      store->pos = Pos{at.line, at.column};
      return store;
    }
    if (StmtPtr update = MakeLocalUpdate(*local, value)) {
      update->pos = Pos{at.line, at.column};
      return update;
    }
  }
  // local_slot is set by Index only for a direct local base. The release and reset as IndexExpr
  // rest on the dynamic_cast above, and peek_value records whether the index only reads.
  if (auto* element = dynamic_cast<IndexExpr*>(target.get());
      element && !routine_value && element->local_slot >= 0 && element->indexes.size() == 1) {
    auto s = Make<ElementStoreStmt>(at);
    s->peek_value = element->indexes[0]->OnlyReads();
    s->target.reset(static_cast<IndexExpr*>(target.release()));
    s->value = std::move(value);
    return s;
  }
  auto a = Make<AssignStmt>(at);
  a->target = std::move(target);
  a->value = std::move(value);
  a->routine_value = routine_value;
  // local still points at the node, which a->target now owns.
  if (!routine_value) a->local_target = local;
  return a;
}

// s := s + a + b ... on a text variable appends in place. The parts run before the variable
// is read, so they may not run script code or hand variables to var parameters (which could
// change it).
StmtPtr Lowering::TryAppend(const Token& at, ExprPtr& target, ExprPtr& value) {
  std::vector<BinaryExpr*> chain;  // s + a + b is (s + a) + b: the outermost first
  // Walks down the left operands of nested additions: for s + a + b, chain holds (s + a) + b and
  // then s + a, and first ends at s.
  Expr* first = value.get();
  for (auto* add = dynamic_cast<BinaryExpr*>(first); add && add->op == BinaryOp::kAdd;
       add = dynamic_cast<BinaryExpr*>(first)) {
    chain.push_back(add);
    first = add->left.get();
  }
  // The value is not an addition, so there is nothing to append.
  if (chain.empty()) return nullptr;
  bool same = false;
  const TypeInfo* type = nullptr;
  // The leftmost operand must be the target itself: the same local slot, or the same global by
  // unit and index. Any other target never appends.
  if (auto* l = dynamic_cast<LocalExpr*>(target.get())) {
    auto* r = dynamic_cast<LocalExpr*>(first);
    same = r && r->slot == l->slot;
    type = l->type.get();
  } else if (auto* g = dynamic_cast<GlobalExpr*>(target.get())) {
    auto* r = dynamic_cast<GlobalExpr*>(first);
    same = r && r->unit == g->unit && r->index == g->index;
    type = g->unit->global_types[g->index].get();
  }
  // Every part must only read. The target must be declared as a string, so a variant holding text
  // is not appended in place.
  for (const BinaryExpr* add : chain) same = same && add->right->OnlyReads();
  if (!same || !type || type->kind != TypeKind::kString) return nullptr;
  auto s = Make<AppendStmt>(at);
  s->target = std::move(target);
  // Walking the chain in reverse gives the parts in source order, a then b. Nothing is moved until
  // every check has passed, so when this returns null the value is still intact for the other
  // paths.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) s->parts.push_back(std::move((*it)->right));
  return s;
}

StmtPtr Lowering::ExpressionStatement(const Token& at, ExprPtr expr) const {
  // A bare routine reference, such as one RoutineCall returns for a routine with required
  // parameters named without parentheses, cannot stand as a statement.
  if (dynamic_cast<RoutineRefExpr*>(expr.get())) Fail("Not enough actual parameters", at);
  auto e = Make<ExprStmt>(at);
  e->expr = std::move(expr);
  return e;
}

StmtPtr Lowering::If(const Token& at, ExprPtr condition, StmtPtr then_branch, StmtPtr else_branch) {
  auto s = Make<IfStmt>(at);
  s->condition = std::move(condition);
  s->then_branch = std::move(then_branch);
  s->else_branch = std::move(else_branch);
  return s;
}

StmtPtr Lowering::Case(const Token& at, ExprPtr selector, std::vector<CaseArmSyntax> arms, StmtPtr else_branch) {
  auto s = Make<CaseStmt>(at);
  s->selector = std::move(selector);
  s->branches.reserve(arms.size());
  for (auto& arm : arms) s->branches.push_back(CaseBranch{std::move(arm.labels), std::move(arm.body)});
  s->else_branch = std::move(else_branch);
  return s;
}

void Lowering::CheckForVariable(const Token& at, const Expr& variable) const {
  // A member access is rejected even when it is assignable.
  if (!variable.IsAssignable() || dynamic_cast<const MemberExpr*>(&variable))
    Fail("For loop control variable must be a simple variable", at);
}

StmtPtr Lowering::For(const Token& at, ExprPtr variable, ExprPtr from, bool down, ExprPtr to, StmtPtr body) {
  auto s = Make<ForStmt>(at);
  const auto* local = dynamic_cast<const LocalExpr*>(variable.get());
  // Only a local of integer kind becomes the fast counter; every other variable runs through
  // variable. counter points at the node that s->variable owns.
  if (local && local->type && local->type->kind == TypeKind::kInteger) s->counter = local;
  s->variable = std::move(variable);
  s->from = std::move(from);
  s->down = down;
  s->to = std::move(to);
  s->body = std::move(body);
  return s;
}

StmtPtr Lowering::While(const Token& at, ExprPtr condition, StmtPtr body) {
  auto w = Make<WhileStmt>(at);
  w->condition = std::move(condition);
  w->body = std::move(body);
  return w;
}

StmtPtr Lowering::Repeat(const Token& at, std::vector<StmtPtr> body, ExprPtr condition) {
  auto r = Make<RepeatStmt>(at);
  r->body = std::move(body);
  r->condition = std::move(condition);
  return r;
}

StmtPtr Lowering::Jump(const Token& at, Flow flow) { return Make<JumpStmt>(at, flow); }

StmtPtr Lowering::Exit(const Token& at, ExprPtr value) {
  auto e = Make<ExitStmt>(at);
  if (value) {
    e->value = std::move(value);
    // Takes the result slot and type of the body being built; an exit without a value leaves them
    // unset.
    e->result_slot = routine_->result_slot;
    e->result_type = routine_->result_type;
  }
  return e;
}

StmtPtr Lowering::Raise(const Token& at, ExprPtr exception) {
  auto r = Make<RaiseStmt>(at);
  r->exception = std::move(exception);
  return r;
}

StmtPtr Lowering::TryFinally(const Token& at, StmtPtr body, StmtPtr finally_branch) {
  auto s = Make<TryFinallyStmt>(at);
  s->body = std::move(body);
  s->finally_branch = std::move(finally_branch);
  return s;
}

StmtPtr Lowering::TryExcept(const Token& at, StmtPtr body, std::vector<HandlerSyntax> handlers, StmtPtr else_branch) {
  auto s = Make<TryExceptStmt>(at);
  s->body = std::move(body);
  s->handlers.reserve(handlers.size());
  for (auto& h : handlers) s->handlers.push_back(ExceptHandler{h.cls, h.slot, std::move(h.body)});
  s->else_branch = std::move(else_branch);
  return s;
}

StmtPtr Lowering::With(const Token& at, std::vector<ExprPtr> objects, StmtPtr body) {
  auto s = Make<WithStmt>(at);
  s->objects = std::move(objects);
  s->body = std::move(body);
  return s;
}

// --- expressions ----------------------------------------------------------------------------

const LocalSymbol* Lowering::FindLocal(const std::u16string& folded) const {
  // Searches the current scope only and needs scope_ to be set, by EnterBody or ConstantContext.
  auto it = scope_->locals.find(folded);
  return it == scope_->locals.end() ? nullptr : &it->second;
}

const Symbol* Lowering::FindUnitSymbol(const std::u16string& folded) const {
  // This unit first and then the uses in order, so the first match wins: own names hide used ones,
  // and an earlier use hides a later one.
  if (const Symbol* s = FindIn(*unit_, folded)) return s;
  for (Unit* used : unit_->uses)
    if (const Symbol* s = FindIn(*used, folded)) return s;
  return nullptr;
}

Unit* Lowering::FindUsedUnit(const std::u16string& folded) const {
  // Matches folded unit names among the uses only; MemberOfUnit then looks the member up in that
  // unit alone.
  for (Unit* used : unit_->uses)
    if (used->name == folded) return used;
  return nullptr;
}

const Symbol& Lowering::MemberOfUnit(const Unit& used, const Token& member) const {
  const Symbol* s = FindIn(used, member.folded);
  // A missing member fails, so a returned reference is always valid.
  if (!s) Fail("Undeclared identifier: '" + Utf16ToUtf8(member.text) + "'", member);
  return *s;
}

const Routine* Lowering::FindRoutine(const std::u16string& folded) const {
  // Same order as FindUnitSymbol, but only routines count, so a non-routine in this unit does not
  // hide a used unit's routine.
  if (const Symbol* s = FindOfKind(*unit_, folded, Symbol::Kind::kRoutine)) return s->routine;
  for (Unit* used : unit_->uses)
    if (const Symbol* s = FindOfKind(*used, folded, Symbol::Kind::kRoutine)) return s->routine;
  return nullptr;
}

const HostEntry* Lowering::FindHostEntry(const std::u16string& folded) const { return engine_.FindHostEntry(folded); }

const HostEntry* Lowering::FindClassEntry(const std::u16string& folded) const {
  const HostEntry* e = engine_.FindHostEntry(folded);
  return e && e->kind == HostEntry::Kind::kClass ? e : nullptr;
}

// Names may be left for later only when the engine has forms.
bool Lowering::AllowsLateNames() const { return engine_.has_forms(); }

// Finds the table that holds the symbol by comparing addresses, scanning every symbol of this unit
// and its uses. When no table holds it, it falls back to this unit. Global uses this so that the
// node indexes the owning unit's globals.
Unit* Lowering::OwnerOf(const Symbol& symbol) const {
  for (auto& [name, s] : unit_->symbols)
    if (&s == &symbol) return unit_.get();
  for (Unit* used : unit_->uses)
    for (auto& [name, s] : used->symbols)
      if (&s == &symbol) return used;
  return unit_.get();
}

ExprPtr Lowering::Constant(const Token& at, Variant value) { return Make<ConstExpr>(at, std::move(value)); }

ExprPtr Lowering::IntegerLiteral(const Token& at) {
  const uint64_t v = at.integer;
  // Picks the smallest type that holds the value: 2147483647 stays int32, 2147483648 becomes
  // uint32 and 4294967296 becomes int64. The literal is unsigned, so any minus sign is applied by
  // Unary.
  if (v <= 0x7FFFFFFFu) return Make<ConstExpr>(at, Variant(static_cast<int32_t>(v)));
  if (v <= 0xFFFFFFFFu) return Make<ConstExpr>(at, Variant(static_cast<uint32_t>(v)));
  return Make<ConstExpr>(at, Variant(static_cast<int64_t>(v)));
}

ExprPtr Lowering::Local(const Token& at, int slot, const TypeRef& type) {
  auto local = Make<LocalExpr>(at, slot, type);
  // The known type is attached only while the slot is not marked untyped in this scope.
  if (!scope_->untyped_slots.contains(slot)) local->known = KnownOf(type.get());
  return local;
}

ExprPtr Lowering::LocalName(const Token& at, const LocalSymbol& local) {
  // A slot becomes a local read, a reference becomes a var-parameter read by its index, and a
  // constant becomes a copy of its value.
  switch (local.kind) {
    case LocalSymbol::Kind::kSlot:
      return Local(at, local.index, local.type);
    case LocalSymbol::Kind::kRef:
      return Make<RefExpr>(at, local.index, local.type);
    case LocalSymbol::Kind::kConstant:
      return Make<ConstExpr>(at, local.value);
  }
  return nullptr;
}

ExprPtr Lowering::Global(const Token& at, const Symbol& global) {
  return Make<GlobalExpr>(at, OwnerOf(global), global.index);
}

// Uses the routine of the body set by EnterBody.
ExprPtr Lowering::ResultVariable(const Token& at) { return Local(at, routine_->result_slot, routine_->result_type); }

ExprPtr Lowering::LateName(const Token& at) {
  // No lookup happens here; the node keeps the name both folded and as written.
  auto late = Make<LateNameExpr>(at);
  late->folded = at.folded;
  late->display = Utf16ToUtf8(at.text);
  return late;
}

ExprPtr Lowering::RoutineRef(const Token& at, const Routine* routine) { return Make<RoutineRefExpr>(at, routine); }

ExprPtr Lowering::RoutineCall(const Token& at, const Routine& routine, bool has_parens, const Token& args_at,
                              std::vector<ExprPtr> args) {
  // A routine with parameters named without arguments is the routine itself (an event
  // handler being assigned).
  if (!has_parens && routine.min_args() > 0) return Make<RoutineRefExpr>(at, &routine);
  // min_args counts the leading parameters without defaults: with (a, b = 1), f() fails, f(1) and
  // f(1, 2) pass and f(1, 2, 3) fails. Each argument for a by-reference parameter must be
  // assignable and is passed to NoteVarArgument.
  if (args.size() > routine.params.size()) Fail("Too many actual parameters", args_at);
  if (args.size() < routine.min_args()) Fail("Not enough actual parameters", args_at);
  for (size_t i = 0; i < args.size(); ++i) {
    if (!routine.params[i].by_reference()) continue;
    if (!args[i]->IsAssignable()) Fail("Types of actual and formal var parameters must be identical", args_at);
    NoteVarArgument(routine, i, *args[i]);
  }
  return Make<CallExpr>(at, &routine, std::move(args));
}

ExprPtr Lowering::HostCall(const Token& at, const HostEntry& entry, const Token& args_at,
                           std::vector<ExprPtr> args) const {
  // kAnyCount lifts the upper limit. Bit i of var_params marks argument i as var, so 0b10 requires
  // the second argument to be assignable; only the first 32 arguments are checked, and host calls
  // are not passed to NoteVarArgument.
  const HostFunction& f = *entry.function;
  if (static_cast<int>(args.size()) < f.min_args) Fail("Not enough actual parameters", args_at);
  if (f.max_args != kAnyCount && static_cast<int>(args.size()) > f.max_args)
    Fail("Too many actual parameters", args_at);
  for (size_t i = 0; i < args.size() && i < 32; ++i)
    if ((f.var_params >> i & 1u) && !args[i]->IsAssignable())
      Fail("Types of actual and formal var parameters must be identical", args_at);
  return Make<HostCallExpr>(at, entry.function, std::move(args));
}

ExprPtr Lowering::TypeCast(const Token& at, const TypeRef& type, std::vector<ExprPtr> args) const {
  // Each cast builds its own one-argument host function that captures the target type and converts
  // with ConvertTo when it runs.
  if (args.size() != 1) Fail("A type cast takes one value", at);
  auto fn = std::make_shared<HostFunction>();
  fn->name = "cast";
  fn->min_args = fn->max_args = 1;
  fn->body = [type](CallContext&, Args& a) { return ConvertTo(*type, std::move(a[0])); };
  return Make<HostCallExpr>(at, fn, std::move(args));
}

// TStringList(obj): the object when it is of the class.
ExprPtr Lowering::ClassCast(const Token& at, const HostClass* cls, std::vector<ExprPtr> args) const {
  // Becomes an IsExpr with its cast flag set.
  if (args.size() != 1) Fail("A type cast takes one value", at);
  return Make<IsExpr>(at, std::move(args[0]), cls, true);
}

ExprPtr Lowering::Binary(const Token& at, BinaryOp op, ExprPtr left, ExprPtr right) const {
  // Two constants fold now, so 2 + 3 becomes the constant 5. Any exception from ApplyBinary
  // becomes a CompileError at the operator token. Otherwise a typed node is tried before the
  // generic one.
  if (Foldable(left) && Foldable(right)) {
    try {
      return Make<ConstExpr>(
          at, ApplyBinary(op, static_cast<ConstExpr&>(*left).value, static_cast<ConstExpr&>(*right).value));
    } catch (const std::exception& e) {
      Fail(e.what(), at);
    }
  }
  if (ExprPtr typed = MakeTypedBinary(op, left, right)) {
    typed->pos = Pos{at.line, at.column};
    return typed;
  }
  return Make<BinaryExpr>(at, op, std::move(left), std::move(right));
}

ExprPtr Lowering::Unary(const Token& at, UnaryOp op, ExprPtr operand) const {
  // A constant folds for negation and not. Any other operator returns the operand unchanged, and
  // it keeps the operand's position, not the operator's.
  if (auto* c = dynamic_cast<ConstExpr*>(operand.get())) {
    try {
      if (op == UnaryOp::kNeg) return Make<ConstExpr>(at, Negate(c->value));
      if (op == UnaryOp::kNot) return Make<ConstExpr>(at, LogicalNot(c->value));
      return operand;
    } catch (const std::exception& e) {
      Fail(e.what(), at);
    }
  }
  if (ExprPtr typed = MakeTypedUnary(op, operand)) {
    typed->pos = Pos{at.line, at.column};
    return typed;
  }
  return Make<UnaryExpr>(at, op, std::move(operand));
}

ExprPtr Lowering::In(const Token& at, ExprPtr left, ExprPtr right) {
  return Make<InExpr>(at, std::move(left), std::move(right));
}

ExprPtr Lowering::Is(const Token& at, ExprPtr left, const HostClass* cls, bool cast) {
  return Make<IsExpr>(at, std::move(left), cls, cast);
}

ExprPtr Lowering::Set(const Token& at, std::vector<SetElementSyntax> elements) {
  auto s = Make<SetExpr>(at);
  s->elements.reserve(elements.size());
  // A single value has no high bound, which is how ConstantValue tells it from a range.
  for (auto& e : elements) s->elements.push_back(SetElement{std::move(e.low), std::move(e.high)});
  return s;
}

ExprPtr Lowering::Member(const Token& name, ExprPtr object, AccessSyntax access) {
  // The member's name token gives both the position and the folded and display names.
  auto m = Make<MemberExpr>(name);
  m->object = std::move(object);
  m->access.folded = name.folded;
  m->access.display = Utf16ToUtf8(name.text);
  MoveAccess(m->access, std::move(access));
  return m;
}

ExprPtr Lowering::Index(const Token& at, ExprPtr base, std::vector<ExprPtr> indexes) {
  auto ix = Make<IndexExpr>(at);
  ix->base = std::move(base);
  ix->indexes = std::move(indexes);
  // inner links the chain only for in-place elements with an index base, and local_slot is set
  // only for a direct local base, which Assign's element store needs. Prepare runs last, after
  // every field is set.
  ix->in_place = InPlace(*ix);
  if (ix->in_place) ix->inner = dynamic_cast<const IndexExpr*>(ix->base.get());
  if (const auto* local = dynamic_cast<const LocalExpr*>(ix->base.get())) ix->local_slot = local->slot;
  ix->Prepare();
  return ix;
}

ExprPtr Lowering::FallbackIndex(const Token& at, ExprPtr base, std::vector<ExprPtr> indexes) {
  // Leaves in_place, inner and local_slot at their defaults, so this element is never judged in
  // place.
  auto ix = Make<IndexExpr>(at);
  ix->base = std::move(base);
  ix->indexes = std::move(indexes);
  ix->Prepare();
  return ix;
}

ExprPtr Lowering::WithName(const Token& at, int depth, AccessSyntax access, ExprPtr fallback) {
  // Keeps the with depth, the name and the fallback expression exactly as the caller built them.
  auto w = Make<WithNameExpr>(at);
  w->depth = depth;
  w->access.folded = at.folded;
  w->access.display = Utf16ToUtf8(at.text);
  MoveAccess(w->access, std::move(access));
  w->fallback = std::move(fallback);
  return w;
}

size_t Routine::min_args() const {
  // Counting stops at the first parameter with a default: for (a, b = 1, c) the result is 1, and c
  // is not counted.
  size_t n = 0;
  for (const Param& p : params)
    if (!p.has_default)
      ++n;
    else
      break;
  return n;
}

}  // namespace kestrune::scripter
