/*
 * Evaluates the script's syntax tree. Expression nodes compute Variants, and most also offer typed
 * paths (EvalBool, EvalInt, EvalInt64, EvalDouble) that are picked from each node's known kind.
 * Statement nodes return a Flow, which tells enclosing blocks, loops and routines whether to go
 * on, break or exit. Statements run through Run, which checks for a halt and turns host errors
 * into ScriptException with a unit and position. Calls reserve slots from the Machine, fill the
 * parameters, pass EnterCall's depth and stack limits and run the body with the Machine's frame
 * switched. Member access resolves host methods and properties by folded name and caches the
 * result in each node; the with stack and the handling stack are restored by guards when their
 * scope ends, exceptions included.
 */
#include "platform/scripter/nodes.h"

#include "base/text.h"
#include "platform/scripter/engine.h"
#include "platform/scripter/names.h"

namespace kestrune::scripter {
namespace {

// Raises the generic script error class; Run adds the current unit and the position of the
// statement being executed.
[[noreturn]] void RaiseScript(const std::string& message) { throw ScriptRaise("EScriptError", message); }

// Evaluates in order, left to right, so any side effects of the expressions happen in source
// order.
std::vector<Variant> EvalAll(Machine& m, const std::vector<ExprPtr>& exprs) {
  std::vector<Variant> values;
  values.reserve(exprs.size());
  for (const auto& e : exprs) values.push_back(e->Eval(m));
  return values;
}

// Assigns host-call results back to var arguments, moving them out of values. Bit i of mask marks
// argument i as var, so only the first 32 arguments can be written back. Example: mask 0b101
// assigns values[0] and values[2].
void WriteBack(Machine& m, const std::vector<ExprPtr>& exprs, Args& values, uint32_t mask) {
  for (size_t i = 0; i < exprs.size() && i < 32; ++i)
    if (mask >> i & 1u) exprs[i]->Assign(m, std::move(values[i]));
}

// kAnyCount as max_args removes the upper bound; the lower bound is always checked.
void CheckCount(const std::string& name, size_t count, int min_args, int max_args) {
  if (static_cast<int>(count) < min_args) RaiseScript("Not enough actual parameters: " + name);
  if (max_args != kAnyCount && static_cast<int>(count) > max_args) RaiseScript("Too many actual parameters: " + name);
}

// Gives an empty name when no routine frame is active; the function-local static lets a reference
// be returned in both cases.
const std::string& UnitNameOf(const Machine& m) {
  static const std::string empty;
  return m.frame && m.frame->routine && m.frame->routine->unit ? m.frame->routine->unit->display_name : empty;
}

// Keeps the exception being handled on the Machine's handling stack while a handler runs, so a
// bare raise in it can find that exception; the destructor pops it even when the handler throws.
struct HandlingGuard {
  Machine& m;
  HandlingGuard(Machine& m, const ScriptException& e) : m(m) { m.handling.push_back(e.exception); }
  ~HandlingGuard() { m.handling.pop_back(); }
};

// Removes the objects a with statement pushed once the statement ends, normally or by exception.
// count grows with each push, so a failure part-way removes only those already added.
struct WithGuard {
  Machine& m;
  size_t count;
  ~WithGuard() { m.with_stack.resize(m.with_stack.size() - count); }
};

}  // namespace

// The routine must have a unit, because its alive value is read here and stored next to the
// routine.
RoutineRefObject::RoutineRefObject(const Routine* routine, Engine* engine)
    : Object(&RoutineRefClass()), routine_(routine), engine_(engine), alive_(routine->unit->alive) {}

// A function-local static, built on first use and shared by every routine reference; it derives
// from TObject.
const HostClass& RoutineRefClass() {
  static const HostClass cls("TRoutineReference", &TObjectClass());
  return cls;
}

// This is the default for expressions that cannot be assigned to; variable, index, with-name and
// member nodes override it.
void Expr::Assign(Machine&, Variant) const { RaiseScript("Left side cannot be assigned to"); }

// Maps a declared type to the kind used by the typed fast paths. A null (untyped) type and every
// other kind give kAny, which selects the general Variant path.
Known KnownOf(const TypeInfo* type) {
  if (!type) return Known::kAny;
  switch (type->kind) {
    case TypeKind::kBoolean:
      return Known::kBoolean;
    case TypeKind::kInteger:
      return Known::kInt32;
    case TypeKind::kInt64:
      return Known::kInt64;
    case TypeKind::kDouble:
      return Known::kDouble;
    default:
      return Known::kAny;
  }
}

namespace {

// Comparing KnownOf(type) with KnownOfValue(value) tells whether a value already has exactly a
// variable's storage type, so it can be stored without a conversion.
Known KnownOfValue(const Variant& v) {
  switch (v.type()) {
    case VarType::kBoolean:
      return Known::kBoolean;
    case VarType::kInt32:
      return Known::kInt32;
    case VarType::kInt64:
      return Known::kInt64;
    case VarType::kDouble:
      return Known::kDouble;
    default:
      return Known::kAny;
  }
}

// Stores a Boolean or number held by `from` (the caller checked it holds one).
void SetScalar(Variant& to, const Variant& from) {
  switch (from.type()) {
    case VarType::kBoolean:
      to.Set(from.As<bool>());
      break;
    case VarType::kInt32:
      to.Set(from.As<int32_t>());
      break;
    case VarType::kInt64:
      to.Set(from.As<int64_t>());
      break;
    default:
      to.Set(from.As<double>());
  }
}

// A copy; numbers and Booleans without the variant's general copy.
Variant CopyOf(const Variant& v) {
  switch (v.type()) {
    case VarType::kBoolean:
      return Variant(v.As<bool>());
    case VarType::kInt32:
      return Variant(v.As<int32_t>());
    case VarType::kInt64:
      return Variant(v.As<int64_t>());
    case VarType::kDouble:
      return Variant(v.As<double>());
    default:
      return v;
  }
}

// Uses the Boolean fast path only when the expression is known to be Boolean. Otherwise a Variant
// is evaluated and converted with ToBoolean.
bool Condition(const Expr& e, Machine& m) { return e.known == Known::kBoolean ? e.EvalBool(m) : e.Eval(m).ToBoolean(); }

}  // namespace

// The literal's own type becomes its known kind, so an Int32 constant enables the integer fast
// paths in indexes and arguments.
ConstExpr::ConstExpr(Variant v) : value(std::move(v)) { known = KnownOfValue(value); }

// The halt check before each statement lets long statement sequences stop promptly.
// ScriptException and HaltSignal pass through unchanged, so when statements are nested the
// innermost one's position is the one that is kept. ScriptError carries its own unit and position,
// while ScriptRaise and other standard exceptions take the current unit and this statement's line
// and column.
Flow Run(const Stmt& stmt, Machine& m) {
  m.CheckHalt();
  try {
    return stmt.Exec(m);
  } catch (const ScriptException&) {
    throw;
  } catch (const HaltSignal&) {
    throw;
  } catch (const ScriptError& e) {
    throw ScriptException{MakeException(m.ExceptionClassNamed(e.class_name()), Utf8ToUtf16(e.what())), e.unit(),
                          e.line(), e.column()};
  } catch (const ScriptRaise& e) {
    throw ScriptException{MakeException(m.ExceptionClassNamed(e.class_name()), Utf8ToUtf16(e.what())), UnitNameOf(m),
                          stmt.pos.line, stmt.pos.column};
  } catch (const std::exception& e) {
    // Any other standard exception becomes an instance of the base exception class that carries
    // its message.
    throw ScriptException{MakeException(&ExceptionClass(), Utf8ToUtf16(e.what())), UnitNameOf(m), stmt.pos.line,
                          stmt.pos.column};
  }
}

// Built-in classes are looked up first and engine classes second, so an engine class with a
// built-in's name is never chosen. An unknown name falls back to the base exception class instead
// of failing.
const HostClass* Machine::ExceptionClassNamed(const std::string& name) const {
  if (const HostClass* c = BuiltinExceptionClass(name)) return c;
  if (const HostClass* c = engine.FindClass(name)) return c;
  return &ExceptionClass();
}

// Moves to the next block of slot storage and reuses blocks left over from earlier, deeper calls.
// A block holds max(kFrameBlock, count) slots, and an existing block smaller than count is
// replaced. Example: if the next block has 64 slots and count is 100, it is rebuilt with 100
// slots, assuming kFrameBlock is at most 100.
void Machine::NextFrameBlock(size_t count) {
  // The first block is number 0; after that each call advances one block past the current one.
  const size_t next = frame_blocks_.empty() ? 0 : frame_block_ + 1;
  const size_t size = std::max(kFrameBlock, count);
  if (next == frame_blocks_.size()) {
    frame_blocks_.push_back(std::make_unique<Variant[]>(size));
    frame_block_sizes_.push_back(size);
  } else if (frame_block_sizes_[next] < count) {
    frame_blocks_[next] = std::make_unique<Variant[]>(size);
    frame_block_sizes_[next] = size;
  }
  frame_block_ = next;
  frame_used_ = 0;
}

// Applies two limits. Call depth is checked against kMaxCallDepth, and the native stack used since
// the outermost call is checked against kMaxScriptStackBytes; a halt is then checked as well.
void Machine::EnterCall() {
  if (depth >= kMaxCallDepth) throw ScriptRaise("EStackOverflow", "Stack overflow");
  // Calls are bounded by the stack they take too: each may hold statements nested deeply.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The outermost call records the stack position. Deeper calls measure from it, and only when the
  // base lies above the current frame, which is the case on a stack that grows downward.
  if (depth == 0) {
    stack_base = here;
  } else if (stack_base > here && stack_base - here > kMaxScriptStackBytes) {
    throw ScriptRaise("EStackOverflow", "Stack overflow");
  }
  CheckHalt();
}

// The caller must already have filled slots [0, params) with the parameters. This method
// initialises the remaining local and result slots, then runs the body with this routine's frame
// current.
void Machine::RunBody(const Routine& routine, Variant* slots, Variant** refs) {
  const size_t params = routine.params.size();
  const size_t count = routine.slot_types.size();
  // slot_defaults holds one prepared value for each non-parameter slot. Example: 2 params, 5 slots
  // and 3 defaults are ready; any other size makes every local come from DefaultValue of its type.
  const bool defaults_ready = routine.slot_defaults.size() + params == count;
  for (size_t i = params; i < count; ++i) {
    const TypeRef& t = routine.slot_types[i];
    // Array locals are always built from their type instead of being copied from a stored default,
    // and untyped slots without defaults start as an empty Variant.
    if (!defaults_ready || (t && t->kind == TypeKind::kArray)) {
      slots[i] = t ? DefaultValue(*t) : Variant();
      continue;
    }
    const Variant& d = routine.slot_defaults[i - params];
    switch (d.type()) {
      case VarType::kInt32:
        slots[i].Set(d.As<int32_t>());
        break;
      case VarType::kInt64:
        slots[i].Set(d.As<int64_t>());
        break;
      case VarType::kDouble:
        slots[i].Set(d.As<double>());
        break;
      case VarType::kBoolean:
        slots[i].Set(d.As<bool>());
        break;
      default:
        slots[i] = d;
    }
  }
  // The frame lives on the native stack. Restore puts back the caller's frame and depth when the
  // body ends or throws, so an enclosing handler sees a consistent Machine.
  Frame local_frame{slots, refs, &routine};
  Frame* saved = this->frame;
  this->frame = &local_frame;
  ++depth;
  struct Restore {
    Machine& m;
    Frame* saved;
    ~Restore() {
      m.frame = saved;
      --m.depth;
    }
  } restore{*this, saved};
  // The body's Flow is dropped, so an exit ends only this routine.
  Run(*routine.body, *this);
}

// Runs a call whose slots and refs are already filled. An external routine gets its arguments
// gathered into a vector and run by the engine, with var parameters read through refs. Any other
// routine runs its body and returns its result slot, moved out, or an empty Variant when
// result_slot is negative.
Variant Machine::Invoke(const Routine& routine, Variant* slots, Variant** refs) {
  EnterCall();
  if (!routine.body) {
    if (routine.is_external) {
      std::vector<Variant> args;
      // Each argument is taken from refs for a var parameter and from slots otherwise.
      for (size_t i = 0; i < routine.params.size(); ++i)
        args.push_back(routine.params[i].by_reference() ? *refs[i] : slots[i]);
      return engine.CallExternal(routine, args);
    }
    RaiseScript("Routine declared but not defined: " + routine.display_name);
  }
  RunBody(routine, slots, refs);
  // Moving the result out avoids copying a large value such as a long text.
  return routine.result_slot >= 0 ? std::move(slots[static_cast<size_t>(routine.result_slot)]) : Variant();
}

// --- variables ---------------------------------------------------------------------------

Variant LocalExpr::Eval(Machine& m) const { return CopyOf(m.frame->slots[slot]); }
// The typed reads take the slot's value as the requested type without the copy that Eval makes
// through CopyOf.
bool LocalExpr::EvalBool(Machine& m) const { return m.frame->slots[slot].As<bool>(); }
int32_t LocalExpr::EvalInt(Machine& m) const { return m.frame->slots[slot].As<int32_t>(); }
int64_t LocalExpr::EvalInt64(Machine& m) const { return m.frame->slots[slot].As<int64_t>(); }
double LocalExpr::EvalDouble(Machine& m) const { return m.frame->slots[slot].As<double>(); }
// Address and Peek give the slot itself, which lets callers read in place or pass it as a var
// argument.
Variant* LocalExpr::Address(Machine& m) const { return &m.frame->slots[slot]; }
const Variant* LocalExpr::Peek(Machine& m) const { return &m.frame->slots[slot]; }
// A local with a declared type converts the value to it; an untyped local takes any value as it
// is.
void LocalExpr::Assign(Machine& m, Variant value) const {
  Variant& s = m.frame->slots[slot];
  s = type ? ConvertTo(*type, std::move(value)) : std::move(value);
}

// Reads and writes through the pointer the caller put in refs, so a change reaches the caller's
// variable or the temporary that is written back after the call.
Variant RefExpr::Eval(Machine& m) const { return *m.frame->refs[param]; }
Variant* RefExpr::Address(Machine& m) const { return m.frame->refs[param]; }
void RefExpr::Assign(Machine& m, Variant value) const {
  *m.frame->refs[param] = type ? ConvertTo(*type, std::move(value)) : std::move(value);
}

// Globals live in their unit rather than in the frame, so the Machine goes unused.
Variant GlobalExpr::Eval(Machine&) const { return unit->globals[index]; }
Variant* GlobalExpr::Address(Machine&) const { return &unit->globals[index]; }
const TypeInfo* GlobalExpr::StorageType(Machine&) const { return unit->global_types[index].get(); }
void GlobalExpr::Assign(Machine&, Variant value) const {
  // Every global is expected to have a type, because global_types[index] is dereferenced here
  // unchecked.
  unit->globals[index] = ConvertTo(*unit->global_types[index], std::move(value));
}

// --- operators ---------------------------------------------------------------------------

Variant UnaryExpr::Eval(Machine& m) const {
  // The operand is evaluated once, then the operator is applied to it.
  Variant v = operand->Eval(m);
  switch (op) {
    case UnaryOp::kNeg:
      return Negate(v);
    case UnaryOp::kNot:
      return LogicalNot(v);
    case UnaryOp::kPlus:
      // Unary plus returns the operand unchanged, without a numeric check.
      return v;
  }
  return v;
}

// Operands stored in variables or array elements are read where they are (the left one only
// when the right one cannot change it); the others are evaluated into temporaries.
Variant BinaryExpr::Eval(Machine& m) const {
  if (peek_left)
    if (const Variant* stored = left->Peek(m)) return WithLeft(m, *stored, nullptr);
  // An evaluated left operand is passed as own_left, so Apply may reuse its text buffer for
  // concatenation.
  Variant a = left->Eval(m);
  return WithLeft(m, a, &a);
}

// and/or short-circuit only when the left value is a Boolean. Example: False and X returns False
// without evaluating X. For other types both operands are evaluated and ApplyBinary decides.
Variant BinaryExpr::WithLeft(Machine& m, const Variant& a, Variant* own_left) const {
  if (a.type() == VarType::kBoolean) {
    if (op == BinaryOp::kAnd && !a.AsBoolean()) return Variant(false);
    if (op == BinaryOp::kOr && a.AsBoolean()) return Variant(true);
  }
  // The right operand is also read in place when it has storage; otherwise it goes into a
  // temporary.
  if (const Variant* stored = right->Peek(m)) return Apply(a, *stored, own_left);
  const Variant b = right->Eval(m);
  return Apply(a, b, own_left);
}

namespace {

// Two Int32 operands are compared directly, and the default branch gives the kGe result. Any other
// pair of operands goes through ApplyBinary and its result converted to Boolean.
bool Comparison(BinaryOp op, const Variant& a, const Variant& b) {
  if (a.type() == VarType::kInt32 && b.type() == VarType::kInt32) {
    const int32_t x = a.AsInt32(), y = b.AsInt32();
    switch (op) {
      case BinaryOp::kEq:
        return x == y;
      case BinaryOp::kNe:
        return x != y;
      case BinaryOp::kLt:
        return x < y;
      case BinaryOp::kLe:
        return x <= y;
      case BinaryOp::kGt:
        return x > y;
      default:
        return x >= y;
    }
  }
  return ApplyBinary(op, a, b).AsBoolean();
}

}  // namespace

// The Boolean path of a binary node, reached through Condition when its known kind is Boolean;
// operands are read in place when possible, as in Eval.
bool BinaryExpr::EvalBool(Machine& m) const {
  if (peek_left)
    if (const Variant* stored = left->Peek(m)) return CompareWith(m, *stored);
  const Variant a = left->Eval(m);
  return CompareWith(m, a);
}

bool BinaryExpr::CompareWith(Machine& m, const Variant& a) const {
  if (const Variant* stored = right->Peek(m)) return Comparison(op, a, *stored);
  const Variant b = right->Eval(m);
  return Comparison(op, a, b);
}

// Handles common operand types before falling back to the general ApplyBinary. Int32 +, - and *
// are computed in uint32, so overflow wraps instead of being undefined: 2147483647 + 1 gives
// -2147483648. Division and the other operators fall through to ApplyBinary.
Variant BinaryExpr::Apply(const Variant& a, const Variant& b, Variant* own_left) const {
  if (a.type() == VarType::kInt32 && b.type() == VarType::kInt32) {
    const int32_t x = a.AsInt32(), y = b.AsInt32();
    const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
    switch (op) {
      case BinaryOp::kAdd:
        return Variant(static_cast<int32_t>(ux + uy));
      case BinaryOp::kSub:
        return Variant(static_cast<int32_t>(ux - uy));
      case BinaryOp::kMul:
        return Variant(static_cast<int32_t>(ux * uy));
      case BinaryOp::kEq:
        return Variant(x == y);
      case BinaryOp::kNe:
        return Variant(x != y);
      case BinaryOp::kLt:
        return Variant(x < y);
      case BinaryOp::kLe:
        return Variant(x <= y);
      case BinaryOp::kGt:
        return Variant(x > y);
      case BinaryOp::kGe:
        return Variant(x >= y);
      default:
        break;
    }
  }
  if (op == BinaryOp::kAdd && a.IsString() && b.IsString()) {
    // A left text of this node's own takes the right one on its end.
    if (own_left) {
      own_left->MutableString() += b.AsString();
      return std::move(*own_left);
    }
    const size_t size = a.AsString().size() + b.AsString().size();
    std::u16string sum;
    // When feeds_sum is set the buffer gets twice the needed capacity, which leaves room for later
    // appends without reallocating. Example: texts of 10 and 6 units reserve 32.
    sum.reserve(feeds_sum ? 2 * size : size);
    sum += a.AsString();
    sum += b.AsString();
    return Variant(std::move(sum));
  }
  // Int64 with Int64 or Integer, and Doubles with numbers, as ApplyBinary computes them.
  const VarType ta = a.type(), tb = b.type();
  // Int64 arithmetic also wraps, through uint64. Example: Int32 5 + Int64 7 gives Int64 12.
  const bool ints =
      (ta == VarType::kInt32 || ta == VarType::kInt64) && (tb == VarType::kInt32 || tb == VarType::kInt64);
  if (ints) {
    const int64_t x = a.ToInt64(), y = b.ToInt64();
    const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    switch (op) {
      case BinaryOp::kAdd:
        return Variant(static_cast<int64_t>(ux + uy));
      case BinaryOp::kSub:
        return Variant(static_cast<int64_t>(ux - uy));
      case BinaryOp::kMul:
        return Variant(static_cast<int64_t>(ux * uy));
      default:
        break;
    }
  } else if ((ta == VarType::kDouble && (tb == VarType::kDouble || tb == VarType::kInt32)) ||
             (ta == VarType::kInt32 && tb == VarType::kDouble)) {
    // Int64 mixed with Double does not match this branch and is left to ApplyBinary.
    const double x = a.ToDouble(), y = b.ToDouble();
    switch (op) {
      case BinaryOp::kAdd:
        return Variant(x + y);
      case BinaryOp::kSub:
        return Variant(x - y);
      case BinaryOp::kMul:
        return Variant(x * y);
      default:
        break;
    }
  }
  // All other operators and types, such as division or comparisons of texts, are handled here.
  return ApplyBinary(op, a, b);
}

// Builds a set constructor as a flat array: single elements as evaluated, ranges expanded to every
// member. A range whose two ends are one-unit texts expands as characters; any other range expands
// as Int32 numbers. Example: ['a'..'c', 5] gives 'a', 'b', 'c', 5.
Variant SetExpr::Eval(Machine& m) const {
  std::vector<Variant> items;
  for (const auto& e : elements) {
    Variant low = e.low->Eval(m);
    if (!e.high) {
      items.push_back(std::move(low));
      continue;
    }
    Variant high = e.high->Eval(m);
    const bool chars = low.IsString() && high.IsString() && low.AsString().size() == 1 && high.AsString().size() == 1;
    const int64_t a = chars ? low.AsString()[0] : low.ToInt64();
    const int64_t b = chars ? high.AsString()[0] : high.ToInt64();
    // A range can expand to at most 65536 members; a reversed range (b below a) adds none.
    if (b - a > 65535) RaiseScript("Set range too large");
    for (int64_t i = a; i <= b; ++i)
      items.push_back(chars ? Variant(std::u16string(1, static_cast<char16_t>(i))) : Variant(static_cast<int32_t>(i)));
  }
  return MakeArray(std::move(items));
}

// Tests membership without building the array. A range matches when low <= value <= high according
// to ApplyBinary, and a single element matches by VariantEquals. Elements are evaluated again on
// each test, and the first match stops the search, so later elements are not evaluated.
bool SetExpr::Contains(Machine& m, const Variant& value) const {
  for (const auto& e : elements) {
    Variant low = e.low->Eval(m);
    if (!e.high) {
      if (VariantEquals(value, low)) return true;
      continue;
    }
    Variant high = e.high->Eval(m);
    if (ApplyBinary(BinaryOp::kGe, value, low).AsBoolean() && ApplyBinary(BinaryOp::kLe, value, high).AsBoolean())
      return true;
  }
  return false;
}

// A literal set on the right is tested through Contains. Otherwise the right side must evaluate to
// an array, which is searched item by item.
Variant InExpr::Eval(Machine& m) const {
  Variant value = left->Eval(m);
  if (literal) return Variant(literal->Contains(m, value));
  Variant set = right->Eval(m);
  if (!set.IsArray()) RaiseScript("Set or array expected after 'in'");
  for (const Variant& item : set.AsArray()->items)
    if (VariantEquals(value, item)) return Variant(true);
  return Variant(false);
}

// Serves both is and as. Without cast it gives whether the object's class inherits from cls, and
// nil gives False. With cast it returns the object and raises EInvalidCast on a mismatch; nil
// passes and comes back as nil.
Variant IsExpr::Eval(Machine& m) const {
  Variant v = left->Eval(m);
  ObjectRef o = v.ToObject();
  const bool matches = o && o->host_class() && o->host_class()->InheritsFrom(cls);
  if (!cast) return Variant(matches);
  if (o && !matches) throw ScriptRaise("EInvalidCast", "Invalid class typecast");
  return Variant(o);
}

// --- calls -------------------------------------------------------------------------------

CallExpr::CallExpr(const Routine* routine, std::vector<ExprPtr> args) : routine(routine), args(std::move(args)) {
  // args must not outnumber params. An argument gets a typed fast path only when its parameter is
  // passed by value and the parameter's declared kind equals the argument's known kind. Example:
  // an Integer parameter given an Int32-known expression is filled with EvalInt.
  for (size_t i = 0; i < this->args.size(); ++i) {
    const Param& p = routine->params[i];
    const Known k = KnownOf(p.type.get());
    direct.push_back(!p.by_reference() && k != Known::kAny && k == this->args[i]->known ? k : Known::kAny);
  }
  // Any var parameter sends every call of this node through the general Eval path.
  for (const Param& p : routine->params) by_reference = by_reference || p.by_reference();
  if (routine->is_function && !routine->is_external && !routine->result_untyped)
    known = KnownOf(routine->result_type.get());
}

// Fills slot i. A missing argument takes the parameter's default value. A direct kind is stored
// with Set from the typed evaluator. Otherwise the argument is evaluated and converted to the
// parameter's type when it has one.
void CallExpr::PassValue(Machine& m, size_t i, Variant& slot) const {
  const Param& p = routine->params[i];
  if (i >= args.size()) {
    slot = p.default_value;
    return;
  }
  const Expr& arg = *args[i];
  switch (direct[i]) {
    case Known::kBoolean:
      slot.Set(arg.EvalBool(m));
      break;
    case Known::kInt32:
      slot.Set(arg.EvalInt(m));
      break;
    case Known::kInt64:
      slot.Set(arg.EvalInt64(m));
      break;
    case Known::kDouble:
      slot.Set(arg.EvalDouble(m));
      break;
    default:
      slot = p.type ? ConvertTo(*p.type, arg.Eval(m)) : arg.Eval(m);
  }
}

// Follows Eval's path for calls without var parameters, but skips Invoke: EnterCall is called here
// before RunBody, and the result slot is read as T instead of being moved out as a Variant. Calls
// with var parameters or without a body use Eval and convert its result.
template <typename T>
T CallExpr::Typed(Machine& m) const {
  const Routine& r = *routine;
  if (by_reference || !r.body) return CallExpr::Eval(m).As<T>();
  Machine::FrameSlots frame(m, r.slot_types.size());
  Variant* slots = frame.data();
  for (size_t i = 0; i < r.params.size(); ++i) PassValue(m, i, slots[i]);
  m.EnterCall();
  m.RunBody(r, slots, nullptr);
  return slots[static_cast<size_t>(r.result_slot)].As<T>();
}

bool CallExpr::EvalBool(Machine& m) const { return Typed<bool>(m); }
int32_t CallExpr::EvalInt(Machine& m) const { return Typed<int32_t>(m); }
int64_t CallExpr::EvalInt64(Machine& m) const { return Typed<int64_t>(m); }
double CallExpr::EvalDouble(Machine& m) const { return Typed<double>(m); }

// Fills the parameter slots and calls Invoke; when no parameter is var, every slot comes from
// PassValue and refs stays null.
Variant CallExpr::Eval(Machine& m) const {
  const Routine& r = *routine;
  const size_t n = r.params.size();
  Machine::FrameSlots frame(m, r.slot_types.size());
  Variant* slots = frame.data();
  if (!by_reference) {
    for (size_t i = 0; i < n; ++i) PassValue(m, i, slots[i]);
    return m.Invoke(r, slots, nullptr);
  }
  // Up to 8 var pointers fit in a stack buffer; calls with more parameters use a vector.
  Variant* ref_buffer[8];
  std::vector<Variant*> ref_vector;
  Variant** refs = ref_buffer;
  if (n > 8) {
    ref_vector.resize(n);
    refs = ref_vector.data();
  }
  // Arguments whose storage has no address (properties) go through a temporary and are
  // written back after the call.
  std::vector<std::pair<size_t, Variant>> temporaries;
  for (size_t i = 0; i < n; ++i) {
    refs[i] = nullptr;
    // A var parameter without an argument is filled by PassValue from its default and gets no ref.
    if (i < args.size() && r.params[i].by_reference()) {
      // A var argument passes the address of its storage and its own slot is cleared, because the
      // callee reads through refs. An expression without an address is evaluated into the slot and
      // recorded as a temporary.
      refs[i] = args[i]->Address(m);
      slots[i] = Variant();
      if (!refs[i]) {
        slots[i] = args[i]->Eval(m);
        temporaries.emplace_back(i, Variant());
      }
    } else {
      PassValue(m, i, slots[i]);
    }
  }
  // Temporaries live in slots that Invoke does not move; give them stable storage.
  std::vector<Variant> temp_storage(temporaries.size());
  for (size_t k = 0; k < temporaries.size(); ++k) {
    // Moving each temporary into temp_storage gives refs a pointer that stays put for the whole
    // call; temp_storage is sized once, so its elements never move.
    temp_storage[k] = std::move(slots[temporaries[k].first]);
    refs[temporaries[k].first] = &temp_storage[k];
  }
  Variant result = m.Invoke(r, slots, refs);
  // Each temporary is assigned back through its expression, such as a property or an array
  // element, in argument order. When Invoke throws, nothing is written back.
  for (size_t k = 0; k < temporaries.size(); ++k) args[temporaries[k].first]->Assign(m, std::move(temp_storage[k]));
  return result;
}

namespace {

// The declared type of a variable expression; false when the expression is no variable.
bool VariableType(const Expr& e, const TypeInfo*& type) {
  if (const auto* l = dynamic_cast<const LocalExpr*>(&e)) {
    type = l->type.get();
  } else if (const auto* r = dynamic_cast<const RefExpr*>(&e)) {
    type = r->type.get();
  } else if (const auto* g = dynamic_cast<const GlobalExpr*>(&e)) {
    type = g->unit->global_types[g->index].get();
  } else {
    return false;
  }
  return true;
}

}  // namespace

HostCallExpr::HostCallExpr(std::shared_ptr<const HostFunction> fn, std::vector<ExprPtr> arguments)
    : function(std::move(fn)), args(std::move(arguments)) {
  // A lent variable is empty while the call runs: nothing evaluated for the call may read or
  // change it then, and a var argument's way back (its assignment) must not be able to fail.
  if (!function->only_reads || function->takes_args || args.size() > 32) return;
  for (const auto& a : args)
    if (!a->OnlyReads()) return;
  for (size_t i = 0; i < args.size(); ++i) {
    const TypeInfo* type = nullptr;
    // Only plain locals, var parameters and globals can be lent; index and member expressions are
    // evaluated as usual.
    if (!VariableType(*args[i], type)) continue;
    const bool by_reference = function->var_params >> i & 1u;
    // A typed var variable other than Variant or String is left out, because writing back into it
    // converts the value.
    if (by_reference && type && type->kind != TypeKind::kVariant && type->kind != TypeKind::kString) continue;
    lendable |= 1u << i;
  }
}

// Only-reading requires a function marked only_reads, no var parameters and only-reading
// arguments, so such a call can itself be an argument of a lendable host call.
bool HostCallExpr::OnlyReads() const {
  if (!function->only_reads || function->var_params) return false;
  for (const auto& a : args)
    if (!a->OnlyReads()) return false;
  return true;
}

// Without lending, every argument is evaluated into leased Args, the function runs and var results
// are written back. With lending, a String variable's text is moved into the argument list instead
// of being copied, and moved back afterwards.
Variant HostCallExpr::Eval(Machine& m) const {
  Machine::ArgsLease lease(m);
  Args& values = lease.args();
  if (!lendable) {
    for (const auto& e : args) values.push_back(e->Eval(m));
    Variant result = function->body(m.ctx, values);
    if (function->var_params) WriteBack(m, args, values, function->var_params);
    return result;
  }
  // from[i] is set only for lendable arguments and holds the variable's storage.
  Variant* from[32];
  for (size_t i = 0; i < args.size(); ++i) {
    if (lendable >> i & 1u) {
      from[i] = args[i]->Address(m);
      // Lendable places stay empty until every argument has been evaluated, so evaluating a later
      // argument still finds the variable whole.
      values.emplace_back();
    } else {
      values.push_back(args[i]->Eval(m));
    }
  }
  // Texts are lent once every argument is evaluated; a variable given twice is lent once.
  struct GiveBack {
    Args& values;
    Variant** from;
    uint32_t lent = 0;
    // Moves the selected lent texts back into their variables and clears their bits. bits &= bits
    // - 1 drops the lowest set bit, and ctz gives its index. Example: lent 0b0110 returns argument
    // 1, then argument 2.
    void Return(uint32_t which) {
      for (uint32_t bits = lent & which; bits; bits &= bits - 1) {
        const int i = __builtin_ctz(bits);
        *from[i] = std::move(values[static_cast<size_t>(i)]);
      }
      lent &= ~which;
    }
    // Returns whatever is still lent, so the variables get their texts back even when the host
    // function throws.
    ~GiveBack() { Return(lent); }
  } give_back{values, from};
  for (size_t i = 0; i < args.size(); ++i) {
    if (!(lendable >> i & 1u)) continue;
    size_t j = 0;
    while (j < i && !((give_back.lent >> j & 1u) && from[j] == from[i])) ++j;
    if (j < i) {
      values[i] = values[j];
    } else if (from[i]->IsString()) {
      values[i] = std::move(*from[i]);
      give_back.lent |= 1u << i;
    } else {
      // Values other than text are copied, so their variables are never emptied and need no
      // return.
      values[i] = CopyOf(*from[i]);
    }
  }
  Variant result = function->body(m.ctx, values);
  // Value arguments first: a var argument given the same variable has the last word.
  const uint32_t var = function->var_params;
  // Returns the lent texts of value parameters only; var ones stay in values for WriteBack.
  give_back.Return(~var);
  if (var) {
    // Var bits are cleared because WriteBack assigns every var argument from values, whether lent,
    // copied or evaluated.
    give_back.lent = 0;
    WriteBack(m, args, values, var);
  }
  return result;
}

// Each evaluation creates a new reference object.
Variant RoutineRefExpr::Eval(Machine& m) const {
  return Variant(ObjectRef(std::make_shared<RoutineRefObject>(routine, &m.engine)));
}

// --- members and indexes -----------------------------------------------------------------

namespace {

// Result of a member lookup: the class searched, whether the object was a class reference, and at
// most one of method or property.
struct Resolved {
  const HostClass* cls = nullptr;
  bool on_class = false;
  const HostMethod* method = nullptr;
  const HostProperty* property = nullptr;
};

// A class reference is looked up on its target class. A method of the given name hides any
// property of the same name, and a null class gives an empty result.
Resolved Resolve(const ObjectRef& object, const std::u16string& folded) {
  Resolved r;
  r.cls = object->host_class();
  if (r.cls == &ClassRefClass()) {
    r.cls = static_cast<const ClassRefObject&>(*object).target();
    r.on_class = true;
  }
  if (!r.cls) return r;
  r.method = r.cls->FindMethod(folded);
  if (!r.method) r.property = r.cls->FindProperty(folded);
  return r;
}

// Each access node caches the last class it saw with the result found for it, and a hit skips the
// name search; a cached miss is reused too. Class-reference results are never stored: all class
// references share one class while their targets differ.
Resolved Lookup(const MemberAccess& access, const ObjectRef& object) {
  const HostClass* cls = object->host_class();
  if (cls && cls == access.cached_class) return Resolved{cls, false, access.cached_method, access.cached_property};
  Resolved r = Resolve(object, access.folded);
  if (r.cls && !r.on_class) {
    access.cached_class = r.cls;
    access.cached_method = r.method;
    access.cached_property = r.property;
  }
  return r;
}

// A nil target raises EAccessViolation that names the member.
ObjectRef TargetObject(const Variant& target, const std::string& member) {
  ObjectRef o = target.ToObject();
  if (!o) throw ScriptRaise("EAccessViolation", "Access violation: '" + member + "' of a nil object");
  return o;
}

// A form's components are members of the form, by name ("main.crm").
Variant FormComponent(const ObjectRef& object, const std::u16string& folded) {
  // Names are compared folded, so case is ignored. The first non-null component that matches wins;
  // no match gives an empty Variant.
  const auto* form = dynamic_cast<const FormObject*>(object.get());
  if (!form) return Variant();
  for (auto& [name, component] : form->Components())
    if (component && FoldName(name) == folded) return Variant(component);
  return Variant();
}

[[noreturn]] void UnknownMember(const Resolved& r, const std::string& member) {
  RaiseScript("Unknown member '" + member + "' of class " + (r.cls ? r.cls->name() : "?"));
}

}  // namespace

// True when the object has a method or property of this name, or, when it is not a class
// reference, a form component of this name; a nil object has none.
bool MemberAccess::HasMember(const ObjectRef& object) const {
  if (!object) return false;
  Resolved r = Lookup(*this, object);
  return r.method || r.property || (!r.on_class && FormComponent(object, folded).IsObject());
}

// True only for event properties; it lets an assignment store a routine reference instead of
// calling the routine.
bool MemberAccess::IsEvent(const Variant& target) const {
  if (!target.IsObject() || !target.AsObject()) return false;
  Resolved r = Lookup(*this, target.AsObject());
  return r.property && r.property->kind == PropertyKind::kEvent;
}

// A method is called with args, its var arguments are written back, and any trailing indexes are
// applied to its result. An indexed property takes its indexes from indexes, or from args when
// written like a call; a plain property is read first and then indexed.
Variant MemberAccess::Get(Machine& m, const Variant& target) const {
  ObjectRef object = TargetObject(target, display);
  Resolved r = Lookup(*this, object);
  Variant result;
  if (r.method) {
    // Through a class reference only class methods may be called.
    if (r.on_class && !r.method->is_class_method)
      RaiseScript("Method '" + display + "' needs an object of class " + r.cls->name());
    Machine::ArgsLease lease(m);
    Args& values = lease.args();
    for (const auto& e : args) values.push_back(e->Eval(m));
    CheckCount(display, values.size(), r.method->min_args, r.method->max_args);
    result = r.method->body(m.ctx, object, values);
    if (r.method->var_params) WriteBack(m, args, values, r.method->var_params);
    if (!indexes.empty()) result = IndexValue(m, std::move(result), EvalAll(m, indexes));
    return result;
  }
  // Form components are tried only when no property matched, so a property hides a component of
  // the same name.
  if (!r.property && !r.on_class) {
    result = FormComponent(object, folded);
    if (result.IsObject()) return indexes.empty() ? result : IndexValue(m, std::move(result), EvalAll(m, indexes));
  }
  if (!r.property || r.on_class) UnknownMember(r, display);
  const HostProperty& p = *r.property;
  if (!p.getter) RaiseScript("Property '" + display + "' cannot be read");
  // The number of indexes must equal index_count: with index_count 2, Items[1] raises.
  if (p.index_count > 0) {
    Args idx = EvalAll(m, indexes.empty() ? args : indexes);
    if (static_cast<int>(idx.size()) != p.index_count)
      RaiseScript("Property '" + display + "' needs " + std::to_string(p.index_count) + " index(es)");
    return p.getter(m.ctx, object, idx);
  }
  Args none;
  result = p.getter(m.ctx, object, none);
  if (!indexes.empty()) result = IndexValue(m, std::move(result), EvalAll(m, indexes));
  return result;
}

void MemberAccess::Set(Machine& m, const Variant& target, Variant value) const {
  ObjectRef object = TargetObject(target, display);
  Resolved r = Lookup(*this, object);
  if (!r.property || r.on_class) {
    if (r.method) RaiseScript("Method '" + display + "' cannot be assigned to");
    UnknownMember(r, display);
  }
  const HostProperty& p = *r.property;
  if (p.index_count == 0 && !indexes.empty()) {
    // obj.List[i] := v where List is an array-valued property: change the element.
    Args none;
    // The array comes from the getter, and then each index steps down one array level.
    Variant container = p.getter ? p.getter(m.ctx, object, none) : Variant();
    Args idx = EvalAll(m, indexes);
    if (!container.IsArray()) RaiseScript("Property '" + display + "' is not indexed");
    // idx[0] exists because indexes is non-empty on this path; a non-array level before the last
    // index raises.
    Variant* cell = &container.AsArray()->At(idx[0].ToInt64());
    for (size_t i = 1; i < idx.size(); ++i) {
      if (!cell->IsArray()) RaiseScript("Too many indexes");
      cell = &cell->AsArray()->At(idx[i].ToInt64());
    }
    *cell = std::move(value);
    return;
  }
  // Indexed and plain properties alike go through the setter, which needs exactly index_count
  // indexes.
  if (!p.setter) RaiseScript("Property '" + display + "' cannot be assigned to");
  Args idx = EvalAll(m, indexes);
  if (static_cast<int>(idx.size()) != p.index_count)
    RaiseScript("Property '" + display + "' needs " + std::to_string(p.index_count) + " index(es)");
  p.setter(m.ctx, object, idx, value);
}

// Applies the indexes from left to right. An array is indexed by At; a text takes a 1-based
// position and gives a one-unit text; an object uses its default property, which consumes up to
// index_count indexes in one getter call. Example: 'abc'[2] gives 'b'.
Variant IndexValue(Machine& m, Variant base, const std::vector<Variant>& indexes) {
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (base.IsArray()) {
      Variant next = base.AsArray()->At(indexes[i].ToInt64());
      base = std::move(next);
    } else if (base.IsString()) {
      const std::u16string& s = base.AsString();
      const int64_t at = indexes[i].ToInt64();
      if (at < 1 || at > static_cast<int64_t>(s.size()))
        throw ScriptRaise("ERangeError",
                          "Range check error: index " + std::to_string(at) + " outside 1.." + std::to_string(s.size()));
      base = Variant(std::u16string(1, s[static_cast<size_t>(at - 1)]));
    } else if (base.IsObject() && base.AsObject()) {
      const ObjectRef o = base.AsObject();
      const HostProperty* p = o->host_class() ? o->host_class()->DefaultProperty() : nullptr;
      if (!p || !p->getter) RaiseScript("Class " + o->host_class()->name() + " has no default property");
      Args idx(indexes.begin() + static_cast<long>(i),
               indexes.begin() + static_cast<long>(i) +
                   std::min<long>(p->index_count, static_cast<long>(indexes.size() - i)));
      // Skips the extra indexes the getter consumed, and the loop's ++i moves past the last.
      // Example: index_count 2 with 3 indexes left uses two and advances one extra.
      i += idx.size() - 1;
      base = p->getter(m.ctx, o, idx);
    } else {
      RaiseScript(std::string("Array type required, not ") + VarTypeName(base.type()));
    }
  }
  return base;
}

namespace {

// Integer-known indexes use the typed evaluators and skip a Variant; others are converted with
// ToInt64.
int64_t EvalIndex(const Expr& index, Machine& m) {
  switch (index.known) {
    case Known::kInt32:
      return index.EvalInt(m);
    case Known::kInt64:
      return index.EvalInt64(m);
    default:
      return index.Eval(m).ToInt64();
  }
}

}  // namespace

// Must run before PeekInPlace, which reads quick by position. Each Int32-known constant index is
// stored by value and each local by slot number, so no expression is evaluated for them; other
// indexes stay default and are evaluated.
void IndexExpr::Prepare() {
  quick.assign(indexes.size(), QuickIndex{});
  for (size_t k = 0; k < indexes.size(); ++k) {
    const Expr& index = *indexes[k];
    if (index.known != Known::kInt32) continue;
    if (const auto* c = dynamic_cast<const ConstExpr*>(&index)) {
      quick[k].kind = QuickIndex::Kind::kConstant;
      quick[k].value = c->value.As<int32_t>();
    } else if (const auto* l = dynamic_cast<const LocalExpr*>(&index)) {
      quick[k].kind = QuickIndex::Kind::kLocal;
      quick[k].value = l->slot;
    }
  }
}

// Finds an element's storage without copying arrays. It starts from an inner index node, a local
// slot or the base's address, then steps through each array level. It returns null when there is
// no address or a level is not an array, and Eval then takes the general path.
const Variant* IndexExpr::PeekInPlace(Machine& m) const {
  const Variant* cell = inner             ? inner->PeekInPlace(m)
                        : local_slot >= 0 ? &m.frame->slots[local_slot]
                                          : base->Address(m);
  if (!cell) return nullptr;
  for (size_t k = 0; k < indexes.size(); ++k) {
    if (!cell->IsArray()) return nullptr;
    int64_t at;
    switch (quick[k].kind) {
      case QuickIndex::Kind::kConstant:
        at = quick[k].value;
        break;
      case QuickIndex::Kind::kLocal:
        // Read as Int32, since Prepare chose only Int32-known locals.
        at = m.frame->slots[quick[k].value].As<int32_t>();
        break;
      default:
        at = EvalIndex(*indexes[k], m);
    }
    cell = &cell->AsArray()->At(at);
  }
  return cell;
}

// A found cell is copied through CopyOf; otherwise the base and every index are evaluated and
// IndexValue applies them.
Variant IndexExpr::Eval(Machine& m) const {
  if (in_place)
    if (const Variant* cell = PeekInPlace(m)) return CopyOf(*cell);
  return IndexValue(m, base->Eval(m), EvalAll(m, indexes));
}

// Only-reading requires that the base and every index only read.
bool IndexExpr::OnlyReads() const {
  if (!base->OnlyReads()) return false;
  for (const auto& index : indexes)
    if (!index->OnlyReads()) return false;
  return true;
}

// Array elements have no stable address (the array may be resized while a routine holds it),
// so a var argument a[i] goes through a temporary that is written back after the call.
Variant* IndexExpr::Address(Machine&) const { return nullptr; }

// A base without an address is evaluated into holder and the assignment goes into that copy.
void IndexExpr::Assign(Machine& m, Variant value) const {
  Variant* b = base->Address(m);
  Variant holder;
  if (!b) {
    holder = base->Eval(m);
    b = &holder;
  }
  // An object base is written through its default property with all the indexes at once.
  if (b->IsObject() && b->AsObject()) {
    const ObjectRef o = b->AsObject();
    const HostProperty* p = o->host_class() ? o->host_class()->DefaultProperty() : nullptr;
    if (!p || !p->setter) RaiseScript("Class " + o->host_class()->name() + " has no default property");
    Args idx = EvalAll(m, indexes);
    p->setter(m.ctx, o, idx, value);
    return;
  }
  Variant* cell = b;
  for (size_t i = 0; i < indexes.size(); ++i) {
    const int64_t at = EvalIndex(*indexes[i], m);
    if (cell->IsArray()) {
      ArrayValue& array = *cell->AsArray();
      cell = &array.At(at);
      // On the last level of a typed array the value is converted to the element type; a scalar
      // that already matches is stored directly.
      if (i + 1 == indexes.size() && array.element) {
        const Known k = KnownOf(array.element.get());
        if (k != Known::kAny && KnownOfValue(value) == k)
          SetScalar(*cell, value);
        else
          *cell = ConvertTo(*array.element, std::move(value));
        return;
      }
    } else if (cell->IsString() && i + 1 == indexes.size()) {
      // A text can be changed only in real storage; a text held as a temporary value raises.
      if (b == &holder) RaiseScript("Left side cannot be assigned to");
      std::u16string& s = cell->MutableString();
      if (at < 1 || at > static_cast<int64_t>(s.size()))
        throw ScriptRaise("ERangeError",
                          "Range check error: index " + std::to_string(at) + " outside 1.." + std::to_string(s.size()));
      std::u16string c = value.ToString();
      // The value must convert to exactly one unit: both 'ab' and an empty text raise.
      if (c.size() != 1) RaiseScript("A character is one text unit");
      s[static_cast<size_t>(at - 1)] = c[0];
      return;
    } else {
      RaiseScript(std::string("Array type required, not ") + VarTypeName(cell->type()));
    }
  }
  *cell = std::move(value);
}

// Searches only the top depth entries of with_stack, nearest first, for an object that has this
// member. Example: with A, B do X checks B before A.
const ObjectRef* WithNameExpr::Owner(Machine& m) const {
  const size_t size = m.with_stack.size();
  for (int k = 0; k < depth && static_cast<size_t>(k) < size; ++k) {
    const ObjectRef& o = m.with_stack[size - 1 - static_cast<size_t>(k)];
    if (access.HasMember(o)) return &o;
  }
  return nullptr;
}

// Without an owner, the name falls back to the expression it would have had outside the with
// statement; without a fallback it is undeclared.
Variant WithNameExpr::Eval(Machine& m) const {
  if (const ObjectRef* o = Owner(m)) return access.Get(m, Variant(*o));
  if (!fallback) RaiseScript("Undeclared identifier: '" + access.display + "'");
  return fallback->Eval(m);
}

void WithNameExpr::Assign(Machine& m, Variant value) const {
  if (const ObjectRef* o = Owner(m)) return access.Set(m, Variant(*o), std::move(value));
  if (!fallback) RaiseScript("Undeclared identifier: '" + access.display + "'");
  fallback->Assign(m, std::move(value));
}

// Asks the owner whether the member is an event, or else the fallback.
bool WithNameExpr::WantsRoutine(Machine& m) const {
  if (const ObjectRef* o = Owner(m)) return access.IsEvent(Variant(*o));
  return fallback && fallback->WantsRoutine(m);
}

// Resolves a host name on every evaluation. A function entry is called with no arguments; any
// other entry gives its value.
Variant LateNameExpr::Eval(Machine& m) const {
  const HostEntry* e = m.engine.FindHostEntry(folded);
  if (!e) RaiseScript("Undeclared identifier: '" + display + "'");
  if (e->kind == HostEntry::Kind::kFunction) {
    Args none;
    return e->function->body(m.ctx, none);
  }
  return e->value;
}

// --- statements --------------------------------------------------------------------------

Flow CompoundStmt::Exec(Machine& m) const {
  // Stops at the first statement that breaks or exits and passes its Flow up to the enclosing loop
  // or routine.
  for (const auto& s : body) {
    const Flow f = Run(*s, m);
    if (f != Flow::kNormal) return f;
  }
  return Flow::kNormal;
}

// A local target is stored straight into its slot. A matching scalar goes through SetScalar,
// untyped or Variant locals take the value as it is, and others are converted. Example: an Integer
// local given 5 uses SetScalar; given a Double it goes through ConvertTo.
Flow AssignStmt::Exec(Machine& m) const {
  if (local_target) {
    Variant v = value->Eval(m);
    Variant& slot = m.frame->slots[local_target->slot];
    const TypeInfo* type = local_target->type.get();
    // A number or Boolean the variable's type holds as it is goes in without a conversion.
    const Known k = KnownOf(type);
    if (k != Known::kAny && KnownOfValue(v) == k) {
      SetScalar(slot, v);
      return Flow::kNormal;
    }
    if (!type || type->kind == TypeKind::kVariant)
      slot = std::move(v);
    else
      slot = ConvertTo(*type, std::move(v));
    return Flow::kNormal;
  }
  // When the right side names a routine and the target wants one, a routine reference object is
  // stored instead of calling the routine; only in that case is value not evaluated.
  if (routine_value && target->WantsRoutine(m)) {
    target->Assign(m, Variant(ObjectRef(std::make_shared<RoutineRefObject>(routine_value, &m.engine))));
    return Flow::kNormal;
  }
  target->Assign(m, value->Eval(m));
  return Flow::kNormal;
}

// As the assignment does it: the value first, then the array and the index.
Flow ElementStoreStmt::Exec(Machine& m) const {
  // held is used only when the value cannot be read in place; a held value is moved and a peeked
  // one copied.
  Variant held;
  const Variant* value_stored = peek_value ? value->Peek(m) : nullptr;
  if (!value_stored) {
    held = value->Eval(m);
    value_stored = &held;
  }
  const Variant& v = *value_stored;
  Variant& base = m.frame->slots[target->local_slot];
  // A local that is not an array, such as a text or an object, goes through the general
  // IndexExpr::Assign.
  if (!base.IsArray()) {
    target->Assign(m, value_stored == &held ? std::move(held) : CopyOf(v));
    return Flow::kNormal;
  }
  ArrayValue& array = *base.AsArray();
  Variant& cell = array.At(EvalIndex(*target->indexes[0], m));
  // An untyped array takes the value as it is; a typed one converts unless the scalar kinds
  // already match.
  if (!array.element) {
    cell = value_stored == &held ? std::move(held) : CopyOf(v);
    return Flow::kNormal;
  }
  const Known k = KnownOf(array.element.get());
  if (k != Known::kAny && KnownOfValue(v) == k)
    SetScalar(cell, v);
  else
    cell = ConvertTo(*array.element, value_stored == &held ? std::move(held) : CopyOf(v));
  return Flow::kNormal;
}

// Rewrites x := x op y, for an Int32 or Int64 local and op +, - or *, into a LocalUpdateStmt. The
// right operand is moved out of value's binary node, so that node must not be evaluated after a
// successful rewrite. Returns null when the pattern does not match.
StmtPtr MakeLocalUpdate(const LocalExpr& target, ExprPtr& value) {
  if (target.known != Known::kInt32 && target.known != Known::kInt64) return nullptr;
  auto* binary = dynamic_cast<BinaryExpr*>(value.get());
  if (!binary || (binary->op != BinaryOp::kAdd && binary->op != BinaryOp::kSub && binary->op != BinaryOp::kMul))
    return nullptr;
  const auto* left = dynamic_cast<const LocalExpr*>(binary->left.get());
  if (!left || left->slot != target.slot) return nullptr;
  auto s = std::make_unique<LocalUpdateStmt>();
  s->slot = target.slot;
  s->op = binary->op;
  s->value = std::move(binary->right);
  s->type = target.type;
  return s;
}

// The local's value comes from Peek in place when possible, otherwise from a temporary.
Flow LocalUpdateStmt::Exec(Machine& m) const {
  // The local is read first, as the operator reads its left side first.
  const Variant a = CopyOf(m.frame->slots[slot]);
  Variant held;
  const Variant* b = value->Peek(m);
  if (!b) {
    held = value->Eval(m);
    b = &held;
  }
  const VarType tb = b->type();
  Variant& s = m.frame->slots[slot];
  // An Int64 local with an integer operand wraps in uint64, and Int32 with Int32 wraps in uint32:
  // 2147483647 * 2 gives -2. Other combinations go through ApplyBinary.
  if (a.type() == VarType::kInt64 && (tb == VarType::kInt32 || tb == VarType::kInt64)) {
    const uint64_t x = static_cast<uint64_t>(a.AsInt64()), y = static_cast<uint64_t>(b->ToInt64());
    s.Set(static_cast<int64_t>(op == BinaryOp::kAdd ? x + y : op == BinaryOp::kSub ? x - y : x * y));
    return Flow::kNormal;
  }
  if (a.type() == VarType::kInt32 && tb == VarType::kInt32) {
    const uint32_t x = static_cast<uint32_t>(a.AsInt32()), y = static_cast<uint32_t>(b->AsInt32());
    s.Set(static_cast<int32_t>(op == BinaryOp::kAdd ? x + y : op == BinaryOp::kSub ? x - y : x * y));
    return Flow::kNormal;
  }
  Variant r = ApplyBinary(op, a, *b);
  // A result of another kind, such as a Double from Int32 * Double, is converted back to the
  // local's type.
  if (KnownOfValue(r) == KnownOf(type.get()))
    SetScalar(s, r);
  else
    s = ConvertTo(*type, std::move(r));
  return Flow::kNormal;
}

// The parts cannot change the variable (the compiler sees to that), so it is read when the
// parts have run; text + text cannot fail, so evaluating them all first changes no outcome.
Flow AppendStmt::Exec(Machine& m) const {
  // When the target holds text, parts are gathered for as long as each one is text. If all are,
  // they are appended in place; otherwise sum takes over at the first other part.
  Variant sum;
  size_t next = 0;
  if (target->Address(m)->IsString()) {
    Machine::ArgsLease lease(m);
    Args& texts = lease.args();
    bool all_texts = true;
    // The loop ends after the part that is not text, leaving next at the first part still to be
    // added.
    for (; next < parts.size() && all_texts; ++next) {
      Variant v = parts[next]->Eval(m);
      if (v.IsString()) {
        texts.push_back(std::move(v));
        continue;
      }
      // From here on as the operator adds: the text so far, then each part in turn.
      all_texts = false;
      sum = *target->Address(m);
      for (const Variant& t : texts) sum.MutableString() += t.AsString();
      sum = ApplyBinary(BinaryOp::kAdd, sum, v);
    }
    if (all_texts) {
      std::u16string& s = target->Address(m)->MutableString();
      size_t size = s.size();
      for (const Variant& t : texts) size += t.AsString().size();
      // Capacity grows by at least half again, so repeated appends to one variable do not
      // reallocate every time.
      if (size > s.capacity()) s.reserve(std::max(size, s.capacity() + s.capacity() / 2));
      for (const Variant& t : texts) s += t.AsString();
      return Flow::kNormal;
    }
  } else {
    // A target that is not text gets every part added through ApplyBinary and is then assigned
    // once.
    sum = *target->Address(m);
  }
  for (; next < parts.size(); ++next) sum = ApplyBinary(BinaryOp::kAdd, sum, parts[next]->Eval(m));
  target->Assign(m, std::move(sum));
  return Flow::kNormal;
}

// A missing branch gives kNormal.
Flow IfStmt::Exec(Machine& m) const {
  if (Condition(*condition, m)) return then_branch ? Run(*then_branch, m) : Flow::kNormal;
  return else_branch ? Run(*else_branch, m) : Flow::kNormal;
}

// Labels are checked in order and the first hit runs its branch. A label whose low equals its high
// is a single value; any other label is a range tested as low <= v <= high. An unassigned selector
// is compared with every label.
Flow CaseStmt::Exec(Machine& m) const {
  const Variant v = selector->Eval(m);
  for (const auto& branch : branches) {
    for (const auto& [low, high] : branch.labels) {
      // A text label never matches a number and the other way round.
      if (low.IsString() != v.IsString() && !v.IsUnassigned()) continue;
      const bool hit = VariantEquals(low, high) ? VariantEquals(v, low)
                                                : (ApplyBinary(BinaryOp::kGe, v, low).AsBoolean() &&
                                                   ApplyBinary(BinaryOp::kLe, v, high).AsBoolean());
      // Example: 5 hits the label 1..9, and later branches are not checked.
      if (hit) return Run(*branch.body, m);
    }
  }
  return else_branch ? Run(*else_branch, m) : Flow::kNormal;
}

// Both bounds are evaluated once, before the first pass. Example: for i := 3 downto 1 runs 3, 2,
// 1; an upward loop whose first bound is above its last runs zero times.
Flow ForStmt::Exec(Machine& m) const {
  const int64_t first = from->Eval(m).ToInt64();
  const int64_t last = to->Eval(m).ToInt64();
  for (int64_t i = first; down ? i >= last : i <= last; down ? --i : ++i) {
    m.CheckHalt();
    // A counter local is set directly as Int32; any other variable is assigned Int32 where the
    // value fits, else Int64.
    if (counter)
      m.frame->slots[counter->slot].Set(static_cast<int32_t>(i));
    else if (i >= INT32_MIN && i <= INT32_MAX)
      variable->Assign(m, Variant(static_cast<int32_t>(i)));
    else
      variable->Assign(m, Variant(i));
    const Flow f = Run(*body, m);
    if (f == Flow::kBreak) break;
    if (f == Flow::kExit) return f;
  }
  return Flow::kNormal;
}

// The condition is tested before each pass; a break is absorbed here, while an exit is passed up.
Flow WhileStmt::Exec(Machine& m) const {
  while (Condition(*condition, m)) {
    m.CheckHalt();
    const Flow f = Run(*body, m);
    if (f == Flow::kBreak) break;
    if (f == Flow::kExit) return f;
  }
  return Flow::kNormal;
}

// The body runs at least once and the loop ends when the condition is true. A break or exit in the
// body skips the test.
Flow RepeatStmt::Exec(Machine& m) const {
  for (;;) {
    m.CheckHalt();
    Flow f = Flow::kNormal;
    for (const auto& s : body) {
      f = Run(*s, m);
      if (f != Flow::kNormal) break;
    }
    if (f == Flow::kBreak) break;
    if (f == Flow::kExit) return f;
    if (Condition(*condition, m)) break;
  }
  return Flow::kNormal;
}

// Stores the optional value in the routine's result slot, converted to the declared result type
// when there is one, then signals kExit, which loops pass up and RunBody drops.
Flow ExitStmt::Exec(Machine& m) const {
  if (value) {
    Variant v = value->Eval(m);
    m.frame->slots[result_slot] = result_type ? ConvertTo(*result_type, std::move(v)) : std::move(v);
  }
  return Flow::kExit;
}

// Catches only ScriptException, so halts pass through. The with stack is first cut back to its
// size at entry. Handlers are tried in order: one without a class catches everything, and one with
// a class catches only exceptions whose class inherits from it. An unmatched exception with no
// else branch is rethrown unchanged.
Flow TryExceptStmt::Exec(Machine& m) const {
  const size_t with_size = m.with_stack.size();
  try {
    return Run(*body, m);
  } catch (const ScriptException& e) {
    m.with_stack.resize(with_size);
    const HostClass* cls = e.exception ? e.exception->host_class() : nullptr;
    for (const auto& h : handlers) {
      if (h.cls && !(cls && cls->InheritsFrom(h.cls))) continue;
      // The exception object goes into the handler's variable when it has one (slot >= 0).
      if (h.slot >= 0) m.frame->slots[h.slot] = Variant(e.exception);
      HandlingGuard guard(m, e);
      return Run(*h.body, m);
    }
    if (else_branch) {
      HandlingGuard guard(m, e);
      return Run(*else_branch, m);
    }
    throw;
  }
}

// The finally branch runs after the body ends normally or with any exception except a halt, which
// is then rethrown. An exception thrown by the finally branch during that rethrow replaces the
// original.
Flow TryFinallyStmt::Exec(Machine& m) const {
  Flow f;
  try {
    f = Run(*body, m);
  } catch (const HaltSignal&) {
    throw;  // a halted engine runs no more script code, finally blocks included
  } catch (...) {
    Run(*finally_branch, m);
    throw;
  }
  // A finally branch that breaks or exits overrides the body's Flow.
  const Flow g = Run(*finally_branch, m);
  return g != Flow::kNormal ? g : f;
}

// A bare raise rethrows the innermost exception being handled, at this statement's position, and
// outside a handler it is an error. Otherwise the value must be an object whose class inherits
// from the base exception class.
Flow RaiseStmt::Exec(Machine& m) const {
  if (!exception) {
    if (m.handling.empty()) RaiseScript("Re-raising an exception only works in a handler");
    throw ScriptException{m.handling.back(), UnitNameOf(m), pos.line, pos.column};
  }
  Variant v = exception->Eval(m);
  ObjectRef o = v.IsObject() ? v.AsObject() : nullptr;
  if (!o || !o->host_class() || !o->host_class()->InheritsFrom(&ExceptionClass()))
    RaiseScript("Exception object expected after 'raise'");
  throw ScriptException{o, UnitNameOf(m), pos.line, pos.column};
}

// Evaluates the objects in order and pushes each before the next is evaluated. A nil object raises
// EAccessViolation, and the guard removes only the objects already pushed.
Flow WithStmt::Exec(Machine& m) const {
  WithGuard guard{m, 0};
  for (const auto& e : objects) {
    ObjectRef o = e->Eval(m).ToObject();
    if (!o) throw ScriptRaise("EAccessViolation", "Access violation: 'with' on a nil object");
    m.with_stack.push_back(std::move(o));
    ++guard.count;
  }
  return Run(*body, m);
}

}  // namespace kestrune::scripter
