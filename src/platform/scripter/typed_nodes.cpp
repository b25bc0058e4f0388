/*
 * Builds expression and store nodes that compute on unboxed Boolean, Int32, Int64 or Double values
 * when both operand types are known at compile time. MakeTypedBinary first settles a common type
 * (Boolean if both are Boolean, else Double if either is Double, else Int64 if either is Int64,
 * else Int32), then Binary chooses a node shape: local op constant, local op local, or a general
 * node over widened operands. Every node derives from TypedExpr, which supplies the boxed Eval and
 * the unboxed Eval* calls, and records in `plain` whether its subtree is free of raises and
 * effects so IsPlain can answer for the whole tree. MakeTypedStore can turn `x := x op v` into one
 * LocalUpdate statement through UpdateOf.
 */
#include "platform/scripter/typed_nodes.h"

#include <type_traits>

namespace kestrune::scripter {
namespace {

// Picks the unboxed evaluator matching T; any T other than bool, int32_t or int64_t is evaluated
// as Double.
template <typename T>
T EvalAs(const Expr& e, Machine& m) {
  if constexpr (std::is_same_v<T, bool>)
    return e.EvalBool(m);
  else if constexpr (std::is_same_v<T, int32_t>)
    return e.EvalInt(m);
  else if constexpr (std::is_same_v<T, int64_t>)
    return e.EvalInt64(m);
  else
    return e.EvalDouble(m);
}

// Known tag for a C++ value type, so builders can compare a node's `known` with the type a
// template computes in; any other type maps to kDouble.
template <typename T>
constexpr Known kKnown = std::is_same_v<T, bool>      ? Known::kBoolean
                         : std::is_same_v<T, int32_t> ? Known::kInt32
                         : std::is_same_v<T, int64_t> ? Known::kInt64
                                                      : Known::kDouble;

// A typed node; `plain` when evaluating it can neither raise nor change anything.
struct TypedNode : Expr {
  // Set by the builders from their operands and the operation's `raises` flag; IsPlain reads it
  // for typed nodes.
  bool plain = false;
  // `local := this` as one statement when this is `local op value`; null otherwise. Takes the
  // node's operand when it returns a statement.
  virtual StmtPtr UpdateOf(const LocalExpr&) { return nullptr; }
};

// local := local op value, reading the local before the value runs, as the two nodes would.
template <typename T, auto F>
struct LocalUpdate : Stmt {
  // Frame slot of the local; it must already hold a T, since Exec reads it with As<T>.
  int slot = 0;
  ExprPtr value;
  Flow Exec(Machine& m) const override {
    // Read first, so a value that writes this local still combines with the old contents.
    const T a = m.frame->slots[slot].As<T>();
    const T b = EvalAs<T>(*value, m);
    m.frame->slots[slot].Set<T>(F(a, b));
    return Flow::kNormal;
  }
};

// Base of the nodes yielding T: `Derived::Value` computes it, Eval boxes it.
template <typename T, typename Derived>
struct TypedExpr : TypedNode {
  // Sets `known` to T so an enclosing builder sees this node's result type, e.g. a comparison node
  // reports kBoolean whatever its operands are.
  TypedExpr() { known = kKnown<T>; }
  T Value(Machine& m) const { return static_cast<const Derived*>(this)->Compute(m); }
  // Boxed path; it goes through Value, so both paths compute the same result.
  Variant Eval(Machine& m) const final { return Variant(Value(m)); }
  bool EvalBool(Machine& m) const final {
    // Only the accessor whose type equals T returns the unboxed value; each other accessor defers
    // to the Expr default.
    if constexpr (std::is_same_v<T, bool>) return Value(m);
    return Expr::EvalBool(m);
  }
  int32_t EvalInt(Machine& m) const final {
    if constexpr (std::is_same_v<T, int32_t>) return Value(m);
    return Expr::EvalInt(m);
  }
  int64_t EvalInt64(Machine& m) const final {
    if constexpr (std::is_same_v<T, int64_t>) return Value(m);
    return Expr::EvalInt64(m);
  }
  double EvalDouble(Machine& m) const final {
    if constexpr (std::is_same_v<T, double>) return Value(m);
    return Expr::EvalDouble(m);
  }
};

// Integer to a wider type, as the Variant operators widen a mixed pair of operands.
template <typename From, typename To>
struct WidenNode : TypedExpr<To, WidenNode<From, To>> {
  // An Int32 or Int64 expression; Widen picks From from its `known`.
  ExprPtr operand;
  // Int64 to Double may round: a value above 2^53 such as 2^53 + 1 comes out as 2^53.
  To Compute(Machine& m) const { return static_cast<To>(EvalAs<From>(*operand, m)); }
  bool OnlyReads() const override { return operand->OnlyReads(); }
};

// Widening of a local, read straight from its slot; reading a slot cannot raise, so Widen marks it
// plain.
template <typename From, typename To>
struct WidenLocal : TypedExpr<To, WidenLocal<From, To>> {
  int slot = 0;
  To Compute(Machine& m) const { return static_cast<To>(m.frame->slots[slot].As<From>()); }
  bool OnlyReads() const override { return true; }
};

// General node for `left op right`; the result type is that of F, so comparisons yield bool from T
// operands. Both operands have been widened to T by Binary.
template <typename T, auto F>
struct BinaryNode : TypedExpr<decltype(F(T{}, T{})), BinaryNode<T, F>> {
  ExprPtr left, right;
  auto Compute(Machine& m) const {
    // Left runs before right, matching LocalUpdate's order.
    const T a = EvalAs<T>(*left, m);
    const T b = EvalAs<T>(*right, m);
    return F(a, b);
  }
  bool OnlyReads() const override { return left->OnlyReads() && right->OnlyReads(); }
  StmtPtr UpdateOf(const LocalExpr& target) override {
    // Comparisons are excluded: their bool result cannot be stored back into a T local.
    if constexpr (std::is_same_v<decltype(F(T{}, T{})), T>) {
      const auto* l = dynamic_cast<const LocalExpr*>(left.get());
      // The left side must be the target local of exactly type T; Widen leaves such a local
      // untouched, while a widened local is a WidenLocal and fails the cast.
      if (l && l->slot == target.slot && l->known == kKnown<T>) {
        auto u = std::make_unique<LocalUpdate<T, F>>();
        u->slot = target.slot;
        // Takes the right operand; the node is left without it, and MakeTypedStore discards the
        // node once this returns.
        u->value = std::move(right);
        return u;
      }
    }
    return nullptr;
  }
};

// The commonest operands read straight from the frame: local op constant, local op local.
template <typename T, auto F>
struct LocalConstNode : TypedExpr<decltype(F(T{}, T{})), LocalConstNode<T, F>> {
  int slot = 0;
  T constant{};
  auto Compute(Machine& m) const { return F(m.frame->slots[slot].As<T>(), constant); }
  bool OnlyReads() const override { return true; }
};

// Both slots must hold T; Binary builds this only when both locals are known to be T.
template <typename T, auto F>
struct LocalLocalNode : TypedExpr<decltype(F(T{}, T{})), LocalLocalNode<T, F>> {
  int left = 0, right = 0;
  auto Compute(Machine& m) const {
    // Reads the frame's slot array once for both operands.
    const Variant* slots = m.frame->slots;
    return F(slots[left].As<T>(), slots[right].As<T>());
  }
  bool OnlyReads() const override { return true; }
};

// and / or of two Booleans: the right side runs only when it decides.
template <bool kOr>
struct ShortCircuitNode : TypedExpr<bool, ShortCircuitNode<kOr>> {
  ExprPtr left, right;
  bool Compute(Machine& m) const {
    // For `or` a true left side gives true; for `and` a false left side gives false; only
    // otherwise is the right side evaluated.
    if (left->EvalBool(m) == kOr) return kOr;
    return right->EvalBool(m);
  }
  bool OnlyReads() const override { return left->OnlyReads() && right->OnlyReads(); }
};

// Negation and not; the result has the operand's type.
template <typename T, auto F>
struct UnaryNode : TypedExpr<T, UnaryNode<T, F>> {
  ExprPtr operand;
  // The operand already yields T: MakeTypedUnary picks T from its `known`.
  T Compute(Machine& m) const { return F(EvalAs<T>(*operand, m)); }
  bool OnlyReads() const override { return operand->OnlyReads(); }
};

// Plain `local := value` for a local of type T; MakeTypedStore has already widened the value to T.
template <typename T>
struct LocalStore : Stmt {
  int slot = 0;
  ExprPtr value;
  Flow Exec(Machine& m) const override {
    // The value is evaluated before the slot is written, so it may read the old contents.
    m.frame->slots[slot].Set<T>(EvalAs<T>(*value, m));
    return Flow::kNormal;
  }
};

// --- operations --------------------------------------------------------------------------
// Integers wrap at their width, as the Variant operators do.

template <typename T>
T Add(T a, T b) {
  // Computed in the unsigned type so overflow wraps instead of being undefined, e.g. Int32
  // 2147483647 + 1 gives -2147483648.
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) + static_cast<std::make_unsigned_t<T>>(b));
  else
    return a + b;
}
// Wraps like Add, e.g. Int32 -2147483648 - 1 gives 2147483647.
template <typename T>
T Sub(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) - static_cast<std::make_unsigned_t<T>>(b));
  else
    return a - b;
}
// Wraps like Add, e.g. Int32 65536 * 65536 gives 0.
template <typename T>
T Mul(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) * static_cast<std::make_unsigned_t<T>>(b));
  else
    return a * b;
}
// Negates by subtracting from unsigned zero, so the most negative value maps to itself instead of
// overflowing.
template <typename T>
T Neg(T a) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(std::make_unsigned_t<T>{0} - static_cast<std::make_unsigned_t<T>>(a));
  else
    return -a;
}
// Integer `div`; only built for Int32 and Int64.
template <typename T>
T IntDiv(T a, T b) {
  if (b == 0) throw ScriptRaise("EDivByZero", "Division by zero");
  // Dividing the most negative value by -1 would overflow; negating wraps instead, so -2147483648
  // div -1 gives -2147483648.
  if (b == -1) return Neg(a);
  return a / b;
}
template <typename T>
T Mod(T a, T b) {
  if (b == 0) throw ScriptRaise("EDivByZero", "Division by zero");
  // Any value mod -1 is 0, and computing it with % could overflow for the most negative value.
  if (b == -1) return 0;
  return a % b;
}
// Only reached with Double operands, so `/` always yields Double; 0 / 0 raises EInvalidOp, any
// other value over 0 raises EZeroDivide.
double Divide(double a, double b) {
  if (b == 0) {
    if (a == 0) throw ScriptRaise("EInvalidOp", "Invalid floating point operation");
    throw ScriptRaise("EZeroDivide", "Floating point division by zero");
  }
  return a / b;
}
template <typename T>
T BitAnd(T a, T b) {
  return a & b;
}
template <typename T>
T BitOr(T a, T b) {
  return a | b;
}
template <typename T>
T BitXor(T a, T b) {
  return a ^ b;
}
// Boolean xor is inequality: true xor true gives false.
bool BoolXor(bool a, bool b) { return a != b; }
template <typename T>
T BitNot(T a) {
  // Boolean not uses `!`, because `~` would promote the bool to int.
  if constexpr (std::is_same_v<T, bool>)
    return !a;
  else
    return ~a;
}

// Comparisons go through a three-way result as the Variant operators do: a NaN compares
// equal to everything.
template <typename T, BinaryOp kOp>
bool Compare(T a, T b) {
  int c;
  // false orders before true: the difference is -1, 0 or 1.
  if constexpr (std::is_same_v<T, bool>)
    c = int(a) - int(b);
  else
    c = a < b ? -1 : (a > b ? 1 : 0);
  switch (kOp) {
    case BinaryOp::kEq:
      return c == 0;
    case BinaryOp::kNe:
      return c != 0;
    case BinaryOp::kLt:
      return c < 0;
    case BinaryOp::kLe:
      return c <= 0;
    case BinaryOp::kGt:
      return c > 0;
    // The remaining operator, kGe.
    default:
      return c >= 0;
  }
}

// --- building ----------------------------------------------------------------------------

template <typename To>
ExprPtr Widen(ExprPtr e) {
  // Already of the target type: returned unchanged. Callers pass only Int32 or Int64 expressions
  // otherwise.
  if (e->known == kKnown<To>) return e;
  // Saved before `e` may be moved into the new node.
  const Pos pos = e->pos;
  ExprPtr node;
  if (const auto* local = dynamic_cast<const LocalExpr*>(e.get())) {
    // A local that is not Int32 is taken as Int64.
    if (local->known == Known::kInt32) {
      auto w = std::make_unique<WidenLocal<int32_t, To>>();
      w->slot = local->slot;
      w->plain = true;
      node = std::move(w);
    } else {
      auto w = std::make_unique<WidenLocal<int64_t, To>>();
      w->slot = local->slot;
      w->plain = true;
      node = std::move(w);
    }
  } else if (e->known == Known::kInt32) {
    auto w = std::make_unique<WidenNode<int32_t, To>>();
    // Plainness is read before `e` is moved.
    w->plain = IsPlain(*e);
    w->operand = std::move(e);
    node = std::move(w);
  } else {
    auto w = std::make_unique<WidenNode<int64_t, To>>();
    w->plain = IsPlain(*e);
    w->operand = std::move(e);
    node = std::move(w);
  }
  // The wrapper reports the source position of the expression it replaces.
  node->pos = pos;
  return node;
}

template <typename T, auto F>
ExprPtr Binary(ExprPtr& l, ExprPtr& r, bool raises) {
  const auto* local = dynamic_cast<const LocalExpr*>(l.get());
  // The frame-reading shapes need the left side to be a local of exactly T and the right side to
  // be known as T too, so no widening is needed.
  if (local && local->known == kKnown<T> && r->known == kKnown<T>) {
    if (const auto* c = dynamic_cast<const ConstExpr*>(r.get())) {
      auto n = std::make_unique<LocalConstNode<T, F>>();
      n->slot = local->slot;
      // The constant is unboxed once here rather than at each evaluation.
      n->constant = c->value.As<T>();
      n->plain = !raises;
      // The operands are not moved on this path; the node keeps only the slot and constant it
      // copied.
      return n;
    }
    if (const auto* other = dynamic_cast<const LocalExpr*>(r.get())) {
      auto n = std::make_unique<LocalLocalNode<T, F>>();
      n->left = local->slot;
      n->right = other->slot;
      n->plain = !raises;
      return n;
    }
  }
  // Fallback for any other shape: both operands are widened to T and owned by the node.
  auto n = std::make_unique<BinaryNode<T, F>>();
  n->left = Widen<T>(std::move(l));
  n->right = Widen<T>(std::move(r));
  // Plain only when the operation cannot raise and both operands are plain.
  n->plain = !raises && IsPlain(*n->left) && IsPlain(*n->right);
  return n;
}

// Chooses the instantiation for the common type; any common type other than Int32 or Int64 is
// treated as Double.
template <auto I32, auto I64, auto F64>
ExprPtr Numeric(Known common, ExprPtr& l, ExprPtr& r, bool raises) {
  switch (common) {
    case Known::kInt32:
      return Binary<int32_t, I32>(l, r, raises);
    case Known::kInt64:
      return Binary<int64_t, I64>(l, r, raises);
    default:
      return Binary<double, F64>(l, r, raises);
  }
}

// For operators defined on integers only: a common type other than Int32 is taken as Int64, and
// callers exclude Double and Boolean.
template <auto I32, auto I64>
ExprPtr Integral(Known common, ExprPtr& l, ExprPtr& r, bool raises) {
  if (common == Known::kInt32) return Binary<int32_t, I32>(l, r, raises);
  return Binary<int64_t, I64>(l, r, raises);
}

// Comparisons never raise, so `raises` is always false; Booleans compare as Booleans, numbers in
// their common type.
template <BinaryOp kOp>
ExprPtr Comparison(Known common, ExprPtr& l, ExprPtr& r) {
  if (common == Known::kBoolean) return Binary<bool, &Compare<bool, kOp>>(l, r, false);
  return Numeric<&Compare<int32_t, kOp>, &Compare<int64_t, kOp>, &Compare<double, kOp>>(common, l, r, false);
}

bool IsNumber(Known k) { return k == Known::kInt32 || k == Known::kInt64 || k == Known::kDouble; }

}  // namespace

// Reads of constants, locals, references and globals count as plain; a typed node answers from its
// flag; every other node counts as not plain.
bool IsPlain(const Expr& e) {
  if (dynamic_cast<const ConstExpr*>(&e) || dynamic_cast<const LocalExpr*>(&e) || dynamic_cast<const RefExpr*>(&e) ||
      dynamic_cast<const GlobalExpr*>(&e))
    return true;
  const auto* typed = dynamic_cast<const TypedNode*>(&e);
  return typed && typed->plain;
}

ExprPtr MakeTypedBinary(BinaryOp op, ExprPtr& left, ExprPtr& right) {
  const Known a = left->known, b = right->known;
  // An operand of unknown type leaves the operator to the Variant node.
  if (a == Known::kAny || b == Known::kAny) return nullptr;
  const bool booleans = a == Known::kBoolean && b == Known::kBoolean;
  // A mix of Boolean and number, or any non-numeric type, also goes to the Variant node.
  if (!booleans && !(IsNumber(a) && IsNumber(b))) return nullptr;
  const bool floats = a == Known::kDouble || b == Known::kDouble;
  // E.g. Int32 and Double give Double, Int32 and Int64 give Int64, two Int32 give Int32.
  const Known common = booleans                                     ? Known::kBoolean
                       : floats                                     ? Known::kDouble
                       : (a == Known::kInt64 || b == Known::kInt64) ? Known::kInt64
                                                                    : Known::kInt32;
  switch (op) {
    case BinaryOp::kAdd:
      if (booleans) return nullptr;
      return Numeric<&Add<int32_t>, &Add<int64_t>, &Add<double>>(common, left, right, false);
    case BinaryOp::kSub:
      if (booleans) return nullptr;
      return Numeric<&Sub<int32_t>, &Sub<int64_t>, &Sub<double>>(common, left, right, false);
    case BinaryOp::kMul:
      if (booleans) return nullptr;
      return Numeric<&Mul<int32_t>, &Mul<int64_t>, &Mul<double>>(common, left, right, false);
    case BinaryOp::kDivide:
      if (booleans) return nullptr;
      // Divide always computes in Double, whatever the operand types, and may raise.
      return Binary<double, &Divide>(left, right, true);
    case BinaryOp::kIntDiv:
      // A Double operand is rounded first, which may fail: the Variant operator does that.
      if (booleans || floats) return nullptr;
      return Integral<&IntDiv<int32_t>, &IntDiv<int64_t>>(common, left, right, true);
    case BinaryOp::kMod:
      if (booleans || floats) return nullptr;
      return Integral<&Mod<int32_t>, &Mod<int64_t>>(common, left, right, true);
    case BinaryOp::kAnd:
    case BinaryOp::kOr:
      // Two Booleans get a short-circuit node; the operands are already Boolean, so no widening is
      // needed.
      if (booleans) {
        ExprPtr node;
        auto fill = [&](auto n) {
          n->left = std::move(left);
          n->right = std::move(right);
          // Read after the move, from the node's own operands.
          n->plain = IsPlain(*n->left) && IsPlain(*n->right);
          node = std::move(n);
        };
        if (op == BinaryOp::kAnd)
          fill(std::make_unique<ShortCircuitNode<false>>());
        else
          fill(std::make_unique<ShortCircuitNode<true>>());
        return node;
      }
      // On integers, and / or are bitwise.
      if (floats) return nullptr;
      if (op == BinaryOp::kAnd) return Integral<&BitAnd<int32_t>, &BitAnd<int64_t>>(common, left, right, false);
      return Integral<&BitOr<int32_t>, &BitOr<int64_t>>(common, left, right, false);
    case BinaryOp::kXor:
      if (booleans) return Binary<bool, &BoolXor>(left, right, false);
      if (floats) return nullptr;
      return Integral<&BitXor<int32_t>, &BitXor<int64_t>>(common, left, right, false);
    case BinaryOp::kEq:
      return Comparison<BinaryOp::kEq>(common, left, right);
    case BinaryOp::kNe:
      return Comparison<BinaryOp::kNe>(common, left, right);
    case BinaryOp::kLt:
      return Comparison<BinaryOp::kLt>(common, left, right);
    case BinaryOp::kLe:
      return Comparison<BinaryOp::kLe>(common, left, right);
    case BinaryOp::kGt:
      return Comparison<BinaryOp::kGt>(common, left, right);
    case BinaryOp::kGe:
      return Comparison<BinaryOp::kGe>(common, left, right);
    // Any other operator gets no typed node.
    default:
      return nullptr;
  }
}

ExprPtr MakeTypedUnary(UnaryOp op, ExprPtr& operand) {
  // Reads plainness before moving the operand into the node.
  auto make = [&](auto n) -> ExprPtr {
    n->plain = IsPlain(*operand);
    n->operand = std::move(operand);
    return n;
  };
  switch (op) {
    case UnaryOp::kNeg:
      // Negation of a Boolean or unknown type is left to the Variant path.
      switch (operand->known) {
        case Known::kInt32:
          return make(std::make_unique<UnaryNode<int32_t, &Neg<int32_t>>>());
        case Known::kInt64:
          return make(std::make_unique<UnaryNode<int64_t, &Neg<int64_t>>>());
        case Known::kDouble:
          return make(std::make_unique<UnaryNode<double, &Neg<double>>>());
        default:
          return nullptr;
      }
    case UnaryOp::kNot:
      // Not on a Boolean is logical, on integers bitwise; a Double gets no typed node.
      switch (operand->known) {
        case Known::kBoolean:
          return make(std::make_unique<UnaryNode<bool, &BitNot<bool>>>());
        case Known::kInt32:
          return make(std::make_unique<UnaryNode<int32_t, &BitNot<int32_t>>>());
        case Known::kInt64:
          return make(std::make_unique<UnaryNode<int64_t, &BitNot<int64_t>>>());
        default:
          return nullptr;
      }
    default:
      return nullptr;
  }
}

StmtPtr MakeTypedStore(const LocalExpr& target, ExprPtr& value) {
  const Known to = target.known, from = value->known;
  // Either side unknown: the caller uses the Variant store.
  if (to == Known::kAny || from == Known::kAny) return nullptr;
  // E.g. an Int32 value into a Double local is accepted and widened; a Double value into an Int32
  // local is rejected.
  const bool widens = (from == Known::kInt32 && (to == Known::kInt64 || to == Known::kDouble)) ||
                      (from == Known::kInt64 && to == Known::kDouble);
  if (from != to && !widens) return nullptr;
  // `widen` brings the value to the local's type; an UpdateOf statement, when given, replaces the
  // store and `s` is dropped.
  auto store = [&](auto s, auto widen) -> StmtPtr {
    ExprPtr v = widen(std::move(value));
    // E.g. `x := x + y` for Int64 locals x and y becomes one LocalUpdate; with a constant on the
    // right a LocalConstNode is built instead, which gives no update.
    if (auto* typed = dynamic_cast<TypedNode*>(v.get()))
      if (StmtPtr update = typed->UpdateOf(target)) return update;
    s->slot = target.slot;
    s->value = std::move(v);
    return s;
  };
  switch (to) {
    case Known::kBoolean:
      // Boolean and Int32 locals take only values of their own type, so nothing is widened.
      return store(std::make_unique<LocalStore<bool>>(), [](ExprPtr e) { return e; });
    case Known::kInt32:
      return store(std::make_unique<LocalStore<int32_t>>(), [](ExprPtr e) { return e; });
    case Known::kInt64:
      return store(std::make_unique<LocalStore<int64_t>>(), [](ExprPtr e) { return Widen<int64_t>(std::move(e)); });
    default:
      return store(std::make_unique<LocalStore<double>>(), [](ExprPtr e) { return Widen<double>(std::move(e)); });
  }
}

}  // namespace kestrune::scripter
