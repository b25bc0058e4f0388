// The routines and constants every engine has without loading a library: text and array
// basics, ordinal helpers, rounding, Variant helpers and Halt.
#include <cmath>
#include <limits>

#include "platform/scripter/engine.h"

namespace kestrune::scripter {
namespace {

// InstallSystem registers on an Engine the constants and host functions that scripts get without
// loading a library. Each function is a lambda that reads an Args vector and returns a Variant.
// The helpers above it let these lambdas borrow or convert argument text, apply Copy's clamping,
// and step ordinals for Inc, Dec, Succ and Pred. Errors are thrown as ScriptRaise with a Pascal
// exception class name. Halt tells the engine to stop and then unwinds by throwing HaltSignal.
[[noreturn]] void Raise(const char* cls, const std::string& message) { throw ScriptRaise(cls, message); }

// The text of a value: the value's own when it holds one, else its conversion.
struct Text {
  // When the value already holds text, text refers to the variant's own string and nothing is
  // copied. Otherwise text refers to converted, which the body fills in.
  explicit Text(const Variant& v) : text(v.IsString() ? v.AsString() : converted) {
    if (!v.IsString()) converted = v.ToString();
  }
  // Copying is deleted because a copy's text would still refer to the original object's converted
  // member.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  std::u16string converted;
  const std::u16string& text;
};

// The text a var argument holds, converting it to text first when it holds something else.
std::u16string& TextIn(Variant& v) {
  // Replacing v with its text first means the returned reference points into v itself, so edits
  // land in the var argument. For example, an Int32 42 becomes the text '42' before Delete edits
  // it.
  if (!v.IsString()) v = Variant(v.ToString());
  return v.MutableString();
}

// Text counts UTF-16 units and arrays count items. Unassigned gives 0, and any other value is
// measured by its text, so Length(12345) is 5.
size_t Length(const Variant& v) {
  if (v.IsString()) return v.AsString().size();
  if (v.IsArray()) return v.AsArray()->items.size();
  if (v.IsUnassigned()) return 0;
  return v.ToString().size();
}

// Copy(S, Index, Count) with Pascal's clamping: out-of-range parts give a shorter result.
std::u16string CopyText(const std::u16string& s, int64_t index, int64_t count) {
  // An index below 1 is raised to 1 without shortening the count, so Copy('abcdef', -3, 2) gives
  // 'ab'. The count is then cut to what remains, so Copy('abc', 2, 10) gives 'bc'.
  if (index < 1) index = 1;
  if (count <= 0 || index > static_cast<int64_t>(s.size())) return {};
  const size_t start = static_cast<size_t>(index - 1);
  return s.substr(start, static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(s.size() - start))));
}

// Adds by to an ordinal, wrapping instead of overflowing. Int64 and UInt32 keep their types.
// Double raises. Any other type goes through ToInt32 and comes back as an Int32, so stepping
// MaxInt by 1 gives -2147483648.
Variant Step(const Variant& v, int64_t by) {
  switch (v.type()) {
    case VarType::kInt64:
      return Variant(static_cast<int64_t>(static_cast<uint64_t>(v.AsInt64()) + static_cast<uint64_t>(by)));
    case VarType::kUInt32:
      return Variant(static_cast<uint32_t>(v.AsUInt32() + static_cast<uint32_t>(by)));
    case VarType::kDouble:
      Raise("EScriptError", "Ordinal type required");
    default:
      return Variant(static_cast<int32_t>(static_cast<uint32_t>(v.ToInt32()) + static_cast<uint32_t>(by)));
  }
}

}  // namespace

void InstallSystem(Engine& e) {
  e.AddConstant("True", Variant(true));
  e.AddConstant("False", Variant(false));
  e.AddConstant("MaxInt", Variant(std::numeric_limits<int32_t>::max()));
  e.AddConstant("Null", Variant::Null());
  e.AddConstant("Unassigned", Variant());
  e.AddConstant("Pi", Variant(3.14159265358979323846));

  // The text routines only read their arguments: a variable's text is lent to them, not copied,
  // and Delete, Insert and SetLength change it in place.
  constexpr bool kOnlyReads = true;
  // After the name and the least and most argument counts comes the body, then a bit mask in which
  // bit i marks argument i as one the body writes back into, then the only-reads flag.
  e.AddFunction(
      "Length", 1, 1, [](CallContext&, Args& a) { return Variant(static_cast<int32_t>(Length(a[0]))); }, 0, kOnlyReads);
  e.AddFunction(
      "Copy", 2, 3,
      [](CallContext&, Args& a) {
        // Arrays are copied by position from 0. A negative start becomes 0, and the count defaults
        // to every item and stops at the end. So Copy of [a,b,c] from 1 with count 5 gives [b,c].
        // The new array has low bound 0 and keeps the source's element type.
        if (a[0].IsArray()) {
          const ArrayValue& src = *a[0].AsArray();
          const int64_t from = std::max<int64_t>(a[1].ToInt64(), 0);
          const int64_t count = a.size() > 2 ? a[2].ToInt64() : static_cast<int64_t>(src.items.size());
          std::vector<Variant> items;
          for (int64_t i = from; i < from + count && i < static_cast<int64_t>(src.items.size()); ++i)
            items.push_back(src.items[static_cast<size_t>(i)]);
          return Variant(std::make_shared<ArrayValue>(0, std::move(items), src.element));
        }
        const Text s(a[0]);
        // Without a count, MaxInt is passed, and CopyText cuts it down to the rest of the text.
        return Variant(
            CopyText(s.text, a[1].ToInt64(), a.size() > 2 ? a[2].ToInt64() : std::numeric_limits<int32_t>::max()));
      },
      0, kOnlyReads);
  e.AddFunction(
      "Pos", 2, 3,
      [](CallContext&, Args& a) {
        const Text sub(a[0]), s(a[1]);
        const int64_t offset = a.size() > 2 ? a[2].ToInt64() : 1;
        // An empty substring or an offset below 1 gives 0. Otherwise the search starts at the
        // 1-based offset, and the 0-based hit is turned back into a 1-based position, so Pos('b',
        // 'abcb', 3) gives 4.
        if (sub.text.empty() || offset < 1) return Variant(int32_t{0});
        const size_t at = s.text.find(sub.text, static_cast<size_t>(offset - 1));
        return Variant(at == std::u16string::npos ? 0 : static_cast<int32_t>(at + 1));
      },
      0, kOnlyReads);
  e.AddFunction(
      "Insert", 3, 3,
      [](CallContext&, Args& a) {
        const Text s(a[1]);
        int64_t at = a[2].ToInt64();
        // The position is clamped against the text before it changes. So 0 inserts at the front,
        // and any value past length+1 appends.
        at = std::clamp<int64_t>(at, 1, static_cast<int64_t>(s.text.size()) + 1);
        const std::u16string piece = a[0].ToString();
        std::u16string& target = TextIn(a[1]);
        target.insert(static_cast<size_t>(at - 1), piece);
        return Variant();
      },
      0b010, kOnlyReads);
  e.AddFunction(
      "Delete", 3, 3,
      [](CallContext&, Args& a) {
        // The size is read before TextIn rewrites the argument. A count running past the end is
        // cut by erase, so Delete('abcdef', 4, 99) leaves 'abc'. An out-of-range position leaves
        // the characters as they are, but a non-text argument still becomes text.
        const Text s(a[0]);
        const int64_t at = a[1].ToInt64(), count = a[2].ToInt64();
        const size_t size = s.text.size();
        std::u16string& target = TextIn(a[0]);
        if (at >= 1 && at <= static_cast<int64_t>(size) && count > 0)
          target.erase(static_cast<size_t>(at - 1), static_cast<size_t>(count));
        return Variant();
      },
      0b001, kOnlyReads);
  e.AddFunction(
      "SetLength", 2, 2,
      [](CallContext&, Args& a) {
        const int64_t n = a[1].ToInt64();
        // A negative length, or one above 1 << 26 (67108864), raises ERangeError before anything
        // is resized.
        if (n < 0 || n > (1 << 26)) Raise("ERangeError", "SetLength: invalid length");
        if (a[0].IsArray()) {
          ArrayValue& array = *a[0].AsArray();
          const size_t old = array.items.size();
          array.items.resize(static_cast<size_t>(n));
          // Only the new slots are filled: with the default of the array's element type when it
          // has one, and with Unassigned otherwise. Shrinking just drops items.
          for (size_t i = old; i < array.items.size(); ++i)
            array.items[i] = array.element ? DefaultValue(*array.element) : Variant();
        } else {
          // Any non-array target becomes text, padded with spaces when it grows.
          TextIn(a[0]).resize(static_cast<size_t>(n), u' ');
        }
        return Variant();
      },
      0b01, kOnlyReads);
  e.AddFunction("High", 1, 1, [](CallContext&, Args& a) {
    if (a[0].IsArray()) return Variant(static_cast<int32_t>(a[0].AsArray()->high()));
    // For text, High is its length, which is the last 1-based index. Any other non-array value
    // gets MaxInt.
    if (a[0].IsString()) return Variant(static_cast<int32_t>(a[0].AsString().size()));
    return Variant(std::numeric_limits<int32_t>::max());
  });
  e.AddFunction("Low", 1, 1, [](CallContext&, Args& a) {
    if (a[0].IsArray()) return Variant(static_cast<int32_t>(a[0].AsArray()->low));
    // Text starts at index 1. Any other non-array value gets the smallest Int32.
    if (a[0].IsString()) return Variant(int32_t{1});
    return Variant(std::numeric_limits<int32_t>::min());
  });
  e.AddFunction(
      "Inc", 1, 2,
      [](CallContext&, Args& a) {
        // An omitted step is 1, and the result replaces the var argument.
        a[0] = Step(a[0], a.size() > 1 ? a[1].ToInt64() : 1);
        return Variant();
      },
      0b01);
  e.AddFunction(
      "Dec", 1, 2,
      [](CallContext&, Args& a) {
        a[0] = Step(a[0], -(a.size() > 1 ? a[1].ToInt64() : 1));
        return Variant();
      },
      0b01);
  e.AddFunction("Ord", 1, 1, [](CallContext&, Args& a) {
    if (a[0].IsString()) {
      // A one-character text gives its UTF-16 code unit, and text of any other length raises.
      // Booleans give 0 or 1, and other values go through ToInt32.
      if (a[0].AsString().size() != 1) Raise("EScriptError", "Ord needs one character");
      return Variant(static_cast<int32_t>(a[0].AsString()[0]));
    }
    if (a[0].type() == VarType::kBoolean) return Variant(int32_t{a[0].AsBoolean() ? 1 : 0});
    return Variant(a[0].ToInt32());
  });
  e.AddFunction("Chr", 1, 1, [](CallContext&, Args& a) {
    const int64_t code = a[0].ToInt64();
    // Only codes 0..0xFFFF fit in a single UTF-16 unit.
    if (code < 0 || code > 0xFFFF) Raise("ERangeError", "Chr: character code out of range");
    return Variant(std::u16string(1, static_cast<char16_t>(code)));
  });
  e.AddFunction("Succ", 1, 1, [](CallContext&, Args& a) { return Step(a[0], 1); });
  e.AddFunction("Pred", 1, 1, [](CallContext&, Args& a) { return Step(a[0], -1); });
  e.AddFunction("Odd", 1, 1, [](CallContext&, Args& a) { return Variant((a[0].ToInt64() & 1) != 0); });
  e.AddFunction("Assigned", 1, 1, [](CallContext&, Args& a) {
    // An object counts as assigned when its pointer is not null. Other values only need to be
    // neither Unassigned nor Null, so 0 and empty text count as assigned.
    if (a[0].IsObject()) return Variant(a[0].AsObject() != nullptr);
    return Variant(!a[0].IsUnassigned() && !a[0].IsNull());
  });
  e.AddFunction("Abs", 1, 1, [](CallContext&, Args& a) {
    const Variant& v = a[0];
    // Negation goes through unsigned arithmetic, which wraps, so Abs of the smallest Int32 or
    // Int64 returns that same negative value. Int32 and Int64 keep their types, UInt32 is returned
    // as it is, and everything else becomes a Double.
    if (v.type() == VarType::kInt32)
      return Variant(v.AsInt32() < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v.AsInt32())) : v.AsInt32());
    if (v.type() == VarType::kInt64)
      return Variant(v.AsInt64() < 0 ? static_cast<int64_t>(0ull - static_cast<uint64_t>(v.AsInt64())) : v.AsInt64());
    if (v.type() == VarType::kUInt32) return v;
    return Variant(std::fabs(v.ToDouble()));
  });
  // Squares with the engine's own multiplication, the same operation a script gets from a * a.
  e.AddFunction("Sqr", 1, 1, [](CallContext&, Args& a) { return ApplyBinary(BinaryOp::kMul, a[0], a[0]); });
  e.AddFunction("Sqrt", 1, 1, [](CallContext&, Args& a) {
    const double d = a[0].ToDouble();
    if (d < 0) Raise("EInvalidOp", "Invalid floating point operation");
    return Variant(std::sqrt(d));
  });
  e.AddFunction("Exp", 1, 1, [](CallContext&, Args& a) { return Variant(std::exp(a[0].ToDouble())); });
  e.AddFunction("Ln", 1, 1, [](CallContext&, Args& a) {
    const double d = a[0].ToDouble();
    if (d <= 0) Raise("EInvalidOp", "Invalid floating point operation");
    return Variant(std::log(d));
  });
  // Round and Trunc share this. Non-finite values and magnitudes of 9.2e18 or more raise
  // EInvalidOp, which keeps the cast inside Int64. Results that fit Int32 come back as Int32 and
  // larger ones as Int64, so Trunc(3e9) is the Int64 3000000000.
  auto to_int64 = [](double d) {
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) Raise("EInvalidOp", "Invalid floating point operation");
    const int64_t i = static_cast<int64_t>(d);
    if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
      return Variant(static_cast<int32_t>(i));
    return Variant(i);
  };
  // Round halves to even, as Pascal does.
  e.AddFunction("Round", 1, 1, [to_int64](CallContext&, Args& a) { return to_int64(std::nearbyint(a[0].ToDouble())); });
  e.AddFunction("Trunc", 1, 1, [to_int64](CallContext&, Args& a) { return to_int64(std::trunc(a[0].ToDouble())); });
  // Int keeps a Double, unlike Trunc. Frac keeps the sign, so Frac(-2.75) is -0.75.
  e.AddFunction("Int", 1, 1, [](CallContext&, Args& a) { return Variant(std::trunc(a[0].ToDouble())); });
  e.AddFunction("Frac", 1, 1, [](CallContext&, Args& a) {
    const double d = a[0].ToDouble();
    return Variant(d - std::trunc(d));
  });
  e.AddFunction("StringOfChar", 2, 2, [](CallContext&, Args& a) {
    const std::u16string c = a[0].ToString();
    const int64_t n = a[1].ToInt64();
    if (c.size() != 1) Raise("EScriptError", "StringOfChar needs one character");
    // Counts above 1 << 26 raise, and negative counts give empty text.
    if (n > (1 << 26)) Raise("ERangeError", "StringOfChar: length too large");
    return Variant(std::u16string(static_cast<size_t>(std::max<int64_t>(n, 0)), c[0]));
  });
  e.AddFunction("UpCase", 1, 1, [](CallContext&, Args& a) {
    std::u16string s = a[0].ToString();
    // Only ASCII a..z change, and the whole text is processed, not just its first character.
    for (char16_t& c : s)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return Variant(std::move(s));
  });
  e.AddFunction("VarToStr", 1, 1, [](CallContext&, Args& a) {
    // Null becomes empty text instead of going through ToString.
    return a[0].IsNull() ? Variant(std::u16string()) : Variant(a[0].ToString());
  });
  e.AddFunction("VarIsNull", 1, 1, [](CallContext&, Args& a) { return Variant(a[0].IsNull()); });
  e.AddFunction("VarIsEmpty", 1, 1, [](CallContext&, Args& a) { return Variant(a[0].IsUnassigned()); });
  e.AddFunction("VarType", 1, 1, [](CallContext&, Args& a) {
    // The type codes of a Variant: 0 empty, 1 null, 3 integer, 5 double, 11 Boolean,
    // 19 cardinal, 20 int64, 258 text, 9 object, 0x2000|12 array.
    static const int32_t codes[] = {0, 1, 11, 3, 20, 19, 5, 258, 9, 0x200C};
    // The table is indexed by the numeric value of VarType, so its entries must stay in the
    // enumeration's order.
    return Variant(codes[static_cast<int>(a[0].type())]);
  });
  e.AddFunction("VarArrayOf", 1, 1, [](CallContext&, Args& a) {
    // A non-array argument becomes a one-item array. An array's items are copied into a new array.
    if (!a[0].IsArray()) return MakeArray({a[0]});
    return MakeArray(a[0].AsArray()->items);
  });
  // The explicit Variant return type is needed because the body never returns. The engine is told
  // first, then HaltSignal unwinds out of the running script. Any argument is ignored.
  e.AddFunction("Halt", 0, 1, [](CallContext& ctx, Args&) -> Variant {
    ctx.engine.Halt();
    throw HaltSignal{};
  });
}

}  // namespace kestrune::scripter
