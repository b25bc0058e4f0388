/*
 * Implements Variant conversions and the operators of the Variant path. Each To* conversion
 * switches on the stored type and raises EVariantTypeCastError through CastError for types it
 * cannot convert. ApplyBinary sends comparisons through a three-way Compare that also reports
 * whether the values can be ordered, returns Null for other operators on a Null operand, handles
 * string concatenation and Boolean logic, and otherwise brings both operands to numbers with
 * Numeric before choosing float arithmetic or IntegerBinary with its width classes. The text
 * parsers and formatters here serve the conversions, and DefaultValue and ConvertTo give values
 * for declared types.
 */
#include "platform/scripter/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "platform/scripter/errors.h"

namespace kestrune::scripter {
namespace {

// The message names the source type through VarTypeName, e.g. "Could not convert variant of type
// (String) into type (Double)".
[[noreturn]] void CastError(VarType from, const char* to) {
  throw ScriptRaise("EVariantTypeCastError", std::string("Could not convert variant of type (") + VarTypeName(from) +
                                                 ") into type (" + to + ")");
}

// Every code unit up to and including space, control characters too, counts as blank.
bool IsBlank(char16_t c) { return c <= u' '; }

std::u16string_view TrimBlanks(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only text is folded to lower case, so `word` must be given in lower case.
bool EqualsAsciiNoCase(std::u16string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

// The integer a text means in a numeric context: an integer text, else a rounded float text.
Variant TextToNumber(const std::u16string& text) {
  // Integer text gives the narrowest fitting type: "5" gives Int32, "3000000000" gives Int64,
  // "1.5" gives Double.
  int64_t i;
  if (ParseInteger(text, i)) {
    if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
      return Variant(static_cast<int32_t>(i));
    return Variant(i);
  }
  double d;
  if (ParseFloat(text, d)) return Variant(d);
  CastError(VarType::kString, "Double");
}

// The bounds are ±2^63; a value at or beyond them, or an infinity or NaN, raises instead of
// casting out of range.
int64_t RoundBankers(double d, VarType from) {
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
    throw ScriptRaise("EVariantOverflowError", "Variant overflow");
  // nearbyint rounds half to even under the default rounding mode: 2.5 gives 2, 3.5 gives 4.
  return static_cast<int64_t>(std::nearbyint(d));
}

// Classes the integer operands of an arithmetic operator.
enum class IntClass { kInt32, kUInt32, kInt64 };

// Any type other than Int64 and UInt32 is taken as Int32; callers pass only numbers from Numeric.
IntClass ClassOf(const Variant& v) {
  switch (v.type()) {
    case VarType::kInt64:
      return IntClass::kInt64;
    case VarType::kUInt32:
      return IntClass::kUInt32;
    default:
      return IntClass::kInt32;
  }
}

// Brings an operand to a number: text is parsed, Boolean is -1/0, unassigned is 0.
Variant Numeric(const Variant& v) {
  switch (v.type()) {
    case VarType::kUnassigned:
      return Variant(int32_t{0});
    case VarType::kBoolean:
      return Variant(int32_t{v.AsBoolean() ? -1 : 0});
    case VarType::kString:
      return TextToNumber(v.AsString());
    case VarType::kInt32:
    case VarType::kInt64:
    case VarType::kUInt32:
    case VarType::kDouble:
      return v;
    default:
      CastError(v.type(), "Double");
  }
}

// Add, Sub and Mul go through uint64_t so they wrap instead of overflowing; other operators give
// 0.
int64_t WrapOp(BinaryOp op, int64_t a, int64_t b) {
  const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
  switch (op) {
    case BinaryOp::kAdd:
      return static_cast<int64_t>(ua + ub);
    case BinaryOp::kSub:
      return static_cast<int64_t>(ua - ub);
    case BinaryOp::kMul:
      return static_cast<int64_t>(ua * ub);
    case BinaryOp::kAnd:
      return a & b;
    case BinaryOp::kOr:
      return a | b;
    case BinaryOp::kXor:
      return a ^ b;
    case BinaryOp::kIntDiv:
    case BinaryOp::kMod:
      if (b == 0) throw ScriptRaise("EDivByZero", "Division by zero");
      // Division by -1 negates by unsigned subtraction, so the most negative Int64 stays itself;
      // mod -1 is 0.
      if (b == -1) return op == BinaryOp::kIntDiv ? static_cast<int64_t>(0 - ua) : 0;
      return op == BinaryOp::kIntDiv ? a / b : a % b;
    default:
      return 0;
  }
}

// Truncates the 64-bit result to the class width: Int32 keeps the low 32 bits as signed, so
// 2147483648 becomes -2147483648.
Variant IntegerResult(IntClass cls, int64_t value) {
  switch (cls) {
    case IntClass::kInt32:
      return Variant(static_cast<int32_t>(static_cast<uint32_t>(value)));
    case IntClass::kUInt32:
      return Variant(static_cast<uint32_t>(value));
    default:
      return Variant(value);
  }
}

// Two operands of one class keep it; a mixed pair such as Int32 and UInt32 computes as Int64.
Variant IntegerBinary(BinaryOp op, const Variant& a, const Variant& b) {
  IntClass ca = ClassOf(a), cb = ClassOf(b);
  IntClass cls;
  if (ca == cb)
    cls = ca;
  else
    cls = IntClass::kInt64;
  const int64_t x = a.ToInt64(), y = b.ToInt64();
  // Shifts keep the left operand's class and use only the low 6 bits (Int64) or 5 bits (otherwise)
  // of the count, so 1 shl 33 on Int32 gives 2.
  if (op == BinaryOp::kShl || op == BinaryOp::kShr) {
    cls = ca;
    if (cls == IntClass::kInt64) {
      const unsigned n = static_cast<unsigned>(y & 63);
      const uint64_t u = static_cast<uint64_t>(x);
      return Variant(static_cast<int64_t>(op == BinaryOp::kShl ? u << n : u >> n));
    }
    const unsigned n = static_cast<unsigned>(y & 31);
    const uint32_t u = static_cast<uint32_t>(x);
    return IntegerResult(cls, op == BinaryOp::kShl ? uint32_t(u << n) : uint32_t(u >> n));
  }
  // x is an Int32 widened to 64 bits, so -x cannot overflow; IntegerResult then wraps -2147483648
  // div -1 back to -2147483648.
  if (cls == IntClass::kInt32 && (op == BinaryOp::kIntDiv || op == BinaryOp::kMod) && y == -1)
    return IntegerResult(cls, op == BinaryOp::kIntDiv ? -x : 0);
  return IntegerResult(cls, WrapOp(op, x, y));
}

int CompareNumbers(const Variant& a, const Variant& b) {
  // Two integers compare exactly in 64 bits; any Double in the pair makes both compare as Double.
  if (a.IsInteger() && b.IsInteger()) {
    const int64_t x = a.ToInt64(), y = b.ToInt64();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const double x = a.ToDouble(), y = b.ToDouble();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Three-way comparison; returns false in `ordered` when the values cannot be ordered (null).
int Compare(const Variant& a, const Variant& b, bool& ordered) {
  ordered = true;
  const VarType ta = a.type(), tb = b.type();
  // Null equals only Null; any ordering test on it then fails through `ordered`.
  if (ta == VarType::kNull || tb == VarType::kNull) {
    ordered = false;
    return ta == tb ? 0 : 1;
  }
  const bool sa = ta == VarType::kString || ta == VarType::kUnassigned;
  const bool sb = tb == VarType::kString || tb == VarType::kUnassigned;
  // Unassigned counts as the empty string against a string, so it equals "" and orders before "a".
  if (sa && sb && (ta == VarType::kString || tb == VarType::kString)) {
    const std::u16string empty;
    const std::u16string& x = ta == VarType::kString ? a.AsString() : empty;
    const std::u16string& y = tb == VarType::kString ? b.AsString() : empty;
    int c = x.compare(y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Objects and arrays compare by identity and cannot be ordered; against Unassigned only a null
  // reference is equal.
  if (ta == VarType::kObject || tb == VarType::kObject || ta == VarType::kArray || tb == VarType::kArray) {
    ordered = false;
    const void* pa = ta == VarType::kObject  ? static_cast<const void*>(a.AsObject().get())
                     : ta == VarType::kArray ? static_cast<const void*>(a.AsArray().get())
                                             : nullptr;
    const void* pb = tb == VarType::kObject  ? static_cast<const void*>(b.AsObject().get())
                     : tb == VarType::kArray ? static_cast<const void*>(b.AsArray().get())
                                             : nullptr;
    // Any operand that is neither object, array nor Unassigned raises.
    if ((ta != VarType::kObject && ta != VarType::kArray && ta != VarType::kUnassigned) ||
        (tb != VarType::kObject && tb != VarType::kArray && tb != VarType::kUnassigned))
      CastError(ta == VarType::kObject || ta == VarType::kArray ? ta : tb, "Double");
    return pa == pb ? 0 : 1;
  }
  // false orders before true.
  if (ta == VarType::kBoolean && tb == VarType::kBoolean) return int(a.AsBoolean()) - int(b.AsBoolean());
  // Everything else compares as numbers, so a text such as "10" compares numerically against 9.
  return CompareNumbers(Numeric(a), Numeric(b));
}

}  // namespace

// The Pascal-style type names used in cast messages.
const char* VarTypeName(VarType type) {
  switch (type) {
    case VarType::kUnassigned:
      return "Empty";
    case VarType::kNull:
      return "Null";
    case VarType::kBoolean:
      return "Boolean";
    case VarType::kInt32:
      return "Integer";
    case VarType::kInt64:
      return "Int64";
    case VarType::kUInt32:
      return "Cardinal";
    case VarType::kDouble:
      return "Double";
    case VarType::kString:
      return "String";
    case VarType::kObject:
      return "Object";
    case VarType::kArray:
      return "Array";
  }
  return "Unknown";
}

Variant Variant::FromUtf8(std::string_view text) { return Variant(Utf8ToUtf16(text)); }

// Numbers are true when non-zero; Null, Object and Array raise.
bool Variant::ToBoolean() const {
  switch (type()) {
    case VarType::kUnassigned:
      return false;
    case VarType::kBoolean:
      return AsBoolean();
    case VarType::kInt32:
      return AsInt32() != 0;
    case VarType::kInt64:
      return AsInt64() != 0;
    case VarType::kUInt32:
      return AsUInt32() != 0;
    case VarType::kDouble:
      return AsDouble() != 0;
    case VarType::kString: {
      // Text is trimmed and matched without case, so " TRUE " gives true; other text must parse as
      // a number, and "0.0" gives false.
      std::u16string_view t = TrimBlanks(AsString());
      if (EqualsAsciiNoCase(t, "true")) return true;
      if (EqualsAsciiNoCase(t, "false")) return false;
      double d;
      if (ParseFloat(t, d)) return d != 0;
      CastError(type(), "Boolean");
    }
    default:
      CastError(type(), "Boolean");
  }
}

// Boolean true converts to -1, as in Numeric.
int64_t Variant::ToInt64() const {
  switch (type()) {
    case VarType::kUnassigned:
      return 0;
    case VarType::kBoolean:
      return AsBoolean() ? -1 : 0;
    case VarType::kInt32:
      return AsInt32();
    case VarType::kInt64:
      return AsInt64();
    case VarType::kUInt32:
      return AsUInt32();
    case VarType::kDouble:
      return RoundBankers(AsDouble(), type());
    case VarType::kString: {
      int64_t i;
      // Integer text is tried first so it converts exactly; float text such as "2.5" is rounded,
      // here to 2.
      if (ParseInteger(AsString(), i)) return i;
      double d;
      if (ParseFloat(AsString(), d)) return RoundBankers(d, type());
      CastError(type(), "Integer");
    }
    default:
      CastError(type(), "Integer");
  }
}

// Keeps only the low 32 bits of the 64-bit conversion: 4294967297 gives 1.
int32_t Variant::ToInt32() const {
  if (type() == VarType::kInt32) return AsInt32();
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ToInt64())));
}

// Also keeps the low 32 bits, so -1 gives 4294967295.
uint32_t Variant::ToUInt32() const {
  if (type() == VarType::kUInt32) return AsUInt32();
  return static_cast<uint32_t>(static_cast<uint64_t>(ToInt64()));
}

double Variant::ToDouble() const {
  switch (type()) {
    case VarType::kUnassigned:
      return 0;
    case VarType::kBoolean:
      return AsBoolean() ? -1 : 0;
    case VarType::kInt32:
      return AsInt32();
    case VarType::kInt64:
      return static_cast<double>(AsInt64());
    case VarType::kUInt32:
      return AsUInt32();
    case VarType::kDouble:
      return AsDouble();
    case VarType::kString: {
      double d;
      // Float text is tried first; integer text with a hex prefix such as "$FF" fails it and is
      // taken by ParseInteger.
      if (ParseFloat(AsString(), d)) return d;
      int64_t i;
      if (ParseInteger(AsString(), i)) return static_cast<double>(i);
      CastError(type(), "Double");
    }
    default:
      CastError(type(), "Double");
  }
}

// Unassigned gives the empty string; Null, Object and Array raise.
std::u16string Variant::ToString() const {
  switch (type()) {
    case VarType::kUnassigned:
      return {};
    case VarType::kBoolean:
      return AsBoolean() ? u"True" : u"False";
    case VarType::kInt32:
      return IntToText(AsInt32());
    case VarType::kInt64:
      return IntToText(AsInt64());
    case VarType::kUInt32:
      return IntToText(AsUInt32());
    case VarType::kDouble:
      return FloatToText(AsDouble());
    case VarType::kString:
      return AsString();
    default:
      CastError(type(), "String");
  }
}

std::string Variant::ToUtf8() const { return Utf16ToUtf8(ToString()); }

// Unassigned and Null both give a null reference; every other non-object type raises.
ObjectRef Variant::ToObject() const {
  switch (type()) {
    case VarType::kUnassigned:
    case VarType::kNull:
      return nullptr;
    case VarType::kObject:
      return AsObject();
    default:
      CastError(type(), "Object");
  }
}

// Static arrays get one default element per index from low to high, built from the element type;
// dynamic arrays start empty with low 0.
Variant DefaultValue(const TypeInfo& type) {
  switch (type.kind) {
    case TypeKind::kVariant:
      return Variant();
    case TypeKind::kInteger:
      return Variant(int32_t{0});
    case TypeKind::kInt64:
      return Variant(int64_t{0});
    case TypeKind::kCardinal:
      return Variant(uint32_t{0});
    case TypeKind::kDouble:
      return Variant(0.0);
    case TypeKind::kString:
      return Variant(std::u16string());
    case TypeKind::kBoolean:
      return Variant(false);
    case TypeKind::kObject:
      return Variant(ObjectRef());
    case TypeKind::kArray: {
      std::vector<Variant> items;
      // A static array with high below low gets no elements but keeps its low bound.
      if (type.is_static && type.high >= type.low) {
        items.reserve(static_cast<size_t>(type.high - type.low + 1));
        for (int64_t i = type.low; i <= type.high; ++i)
          items.push_back(type.element ? DefaultValue(*type.element) : Variant());
      }
      return Variant(std::make_shared<ArrayValue>(type.is_static ? type.low : 0, std::move(items), type.element));
    }
  }
  return Variant();
}

// A value already of the target type is returned unchanged; anything else goes through the
// matching To* conversion and may raise.
Variant ConvertTo(const TypeInfo& type, Variant value) {
  switch (type.kind) {
    case TypeKind::kVariant:
      return value;
    case TypeKind::kInteger:
      return value.type() == VarType::kInt32 ? value : Variant(value.ToInt32());
    case TypeKind::kInt64:
      return value.type() == VarType::kInt64 ? value : Variant(value.ToInt64());
    case TypeKind::kCardinal:
      return value.type() == VarType::kUInt32 ? value : Variant(value.ToUInt32());
    case TypeKind::kDouble:
      return value.type() == VarType::kDouble ? value : Variant(value.ToDouble());
    case TypeKind::kString:
      return value.type() == VarType::kString ? value : Variant(value.ToString());
    case TypeKind::kBoolean:
      return value.type() == VarType::kBoolean ? value : Variant(value.ToBoolean());
    case TypeKind::kObject:
      return Variant(value.ToObject());
    case TypeKind::kArray: {
      if (value.IsUnassigned()) return DefaultValue(type);
      if (!value.IsArray()) CastError(value.type(), "Array");
      // A dynamic array is returned as is, so both variables then hold the same ArrayValue.
      if (!type.is_static) return value;
      // A static array is a value: assignment copies it.
      const ArrayValue& source = *value.AsArray();
      return Variant(std::make_shared<ArrayValue>(source.low, source.items, source.element));
    }
  }
  return value;
}

// E.g. "Range check error: index 5 outside 1..3".
void ArrayValue::OutOfRange(int64_t index) const {
  throw ScriptRaise("ERangeError", "Range check error: index " + std::to_string(index) + " outside " +
                                       std::to_string(low) + ".." + std::to_string(high()));
}

// An array literal: zero-based and with no element type.
Variant MakeArray(std::vector<Variant> items) {
  return Variant(std::make_shared<ArrayValue>(0, std::move(items), nullptr));
}

Variant ApplyBinary(BinaryOp op, const Variant& a, const Variant& b) {
  const VarType ta = a.type(), tb = b.type();
  // Relies on every comparison operator being ordered at or after kEq in BinaryOp.
  if (op >= BinaryOp::kEq) {
    bool ordered;
    const int c = Compare(a, b, ordered);
    switch (op) {
      case BinaryOp::kEq:
        // Equality ignores `ordered`, so Null = Null is true while Null < Null is false.
        return Variant(c == 0);
      case BinaryOp::kNe:
        return Variant(c != 0);
      case BinaryOp::kLt:
        return Variant(ordered && c < 0);
      case BinaryOp::kLe:
        return Variant(ordered && c <= 0);
      case BinaryOp::kGt:
        return Variant(ordered && c > 0);
      default:
        return Variant(ordered && c >= 0);
    }
  }
  // Null propagates through every non-comparison operator.
  if (ta == VarType::kNull || tb == VarType::kNull) return Variant::Null();
  if (op == BinaryOp::kAdd) {
    if (ta == VarType::kString && (tb == VarType::kString || tb == VarType::kUnassigned)) {
      // String + Unassigned gives the string, as Unassigned counts as empty text.
      if (tb == VarType::kUnassigned) return a;
      std::u16string s;
      s.reserve(a.AsString().size() + b.AsString().size());
      s += a.AsString();
      s += b.AsString();
      return Variant(std::move(s));
    }
    if (ta == VarType::kUnassigned && tb == VarType::kString) return b;
  }
  // Two Booleans get logical and/or/xor; any other mix goes on to the numeric path, where a
  // Boolean counts as -1 or 0.
  if ((op == BinaryOp::kAnd || op == BinaryOp::kOr || op == BinaryOp::kXor) && ta == VarType::kBoolean &&
      tb == VarType::kBoolean) {
    const bool x = a.AsBoolean(), y = b.AsBoolean();
    return Variant(op == BinaryOp::kAnd ? (x && y) : op == BinaryOp::kOr ? (x || y) : (x != y));
  }
  const Variant x = Numeric(a), y = Numeric(b);
  const bool is_float = x.type() == VarType::kDouble || y.type() == VarType::kDouble;
  // Divide always computes in Double, so 7 / 2 gives 3.5.
  if (op == BinaryOp::kDivide) {
    const double d = y.ToDouble();
    if (d == 0) {
      if (x.ToDouble() == 0) throw ScriptRaise("EInvalidOp", "Invalid floating point operation");
      throw ScriptRaise("EZeroDivide", "Floating point division by zero");
    }
    return Variant(x.ToDouble() / d);
  }
  if (is_float) {
    switch (op) {
      case BinaryOp::kAdd:
        return Variant(x.ToDouble() + y.ToDouble());
      case BinaryOp::kSub:
        return Variant(x.ToDouble() - y.ToDouble());
      case BinaryOp::kMul:
        return Variant(x.ToDouble() * y.ToDouble());
      default: {
        // div, mod, bit operators on a float operand round it to an integer first.
        Variant xi(x.ToInt64()), yi(y.ToInt64());
        return IntegerBinary(op, xi, yi);
      }
    }
  }
  // Both operands are integers here, of one of the three classes.
  return IntegerBinary(op, x, y);
}

Variant Negate(const Variant& a) {
  if (a.IsNull()) return a;
  const Variant x = Numeric(a);
  switch (x.type()) {
    case VarType::kInt32:
      // Wraps through uint32_t, so -(-2147483648) stays -2147483648.
      return Variant(static_cast<int32_t>(0u - static_cast<uint32_t>(x.AsInt32())));
    case VarType::kInt64:
      return Variant(static_cast<int64_t>(0ull - static_cast<uint64_t>(x.AsInt64())));
    case VarType::kUInt32:
      // Negating a Cardinal gives Int64, so -4294967295 is still representable.
      return Variant(-static_cast<int64_t>(x.AsUInt32()));
    default:
      return Variant(-x.ToDouble());
  }
}

Variant LogicalNot(const Variant& a) {
  switch (a.type()) {
    case VarType::kNull:
      return a;
    case VarType::kBoolean:
      return Variant(!a.AsBoolean());
    case VarType::kInt32:
      // Integers get bitwise not: not 0 gives -1.
      return Variant(~a.AsInt32());
    case VarType::kInt64:
      return Variant(~a.AsInt64());
    case VarType::kUInt32:
      return Variant(~a.AsUInt32());
    case VarType::kUnassigned:
      // Unassigned counts as integer 0, so its not is -1.
      return Variant(int32_t{-1});
    default:
      // Strings and Doubles go through ToBoolean, so not "true" gives false; Object and Array
      // raise there.
      return Variant(!a.ToBoolean());
  }
}

bool VariantEquals(const Variant& a, const Variant& b) {
  bool ordered;
  // Ignores `ordered`, so Null equals Null and objects equal only themselves.
  return Compare(a, b, ordered) == 0;
}

std::u16string IntToText(int64_t value) {
  // 24 characters hold any int64_t with its sign.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::u16string(buffer, result.ptr);
}

std::u16string FloatToText(double value) {
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value > 0 ? u"INF" : u"-INF";
  // to_chars, unlike printf, never uses the locale's decimal separator.
  char buffer[64];
  // Shortest of fixed or exponent form with 15 significant digits, e.g. 0.1 gives "0.1".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  std::string text(buffer, result.ptr);
  const size_t e = text.find('e');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') sign = "-";
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    // Rewrites the exponent: "1e+20" becomes "1E20" and "1.5e-07" becomes "1.5E-7".
    text = mantissa + "E" + sign + exponent;
  }
  return AsciiToUtf16(text);
}

bool ParseInteger(std::u16string_view text, int64_t& out) {
  text = TrimBlanks(text);
  bool negative = false;
  // One sign is allowed before any hex prefix, so "-$10" gives -16.
  if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) {
    negative = text[0] == u'-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text[0] == u'$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 1 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  // Hex text of at most 16 digits fits in 64 bits, so its overflow checks are skipped below.
  if (base == 16 && text.size() > 16) return false;
  uint64_t value = 0;
  // A negative value may reach 2^63, giving the most negative Int64; a positive one stops at 2^63
  // - 1.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (char16_t c : text) {
    int digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      return false;
    // Rejects decimal text before multiplying could go past the limit; hex goes on and wraps into
    // the sign bit, so "$FFFFFFFFFFFFFFFF" gives -1.
    if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      if (base != 16) return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (base == 10 && value > limit) return false;
  }
  // Negation is done unsigned, so 2^63 becomes the most negative Int64 without overflow.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

bool ParseFloat(std::u16string_view text, double& out) {
  text = TrimBlanks(text);
  // Empty text and text over 400 characters are rejected.
  if (text.empty() || text.size() > 400) return false;
  std::string ascii;
  ascii.reserve(text.size());
  bool has_digit = false;
  for (char16_t c : text) {
    // Only digits, point, exponent letters and signs are admitted, so names such as "inf" never
    // reach from_chars.
    const bool ok = (c >= u'0' && c <= u'9') || c == u'.' || c == u'e' || c == u'E' || c == u'+' || c == u'-';
    if (!ok) return false;
    if (c >= u'0' && c <= u'9') has_digit = true;
    ascii.push_back(static_cast<char>(c));
  }
  if (!has_digit) return false;
  const char* first = ascii.data();
  // from_chars rejects a leading '+', so it is skipped.
  if (*first == '+') ++first;
  auto result = std::from_chars(first, ascii.data() + ascii.size(), out);
  // The whole text must be consumed: "1e" stops after "1" and fails; an out-of-range value such as
  // "1e999" fails through ec.
  return result.ec == std::errc() && result.ptr == ascii.data() + ascii.size();
}

std::u16string AsciiToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Each byte maps to the code unit of the same value; the input is expected to be ASCII.
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

}  // namespace kestrune::scripter
