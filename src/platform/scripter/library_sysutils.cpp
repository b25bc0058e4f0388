// The part of the "SysUtils" library that scripts use most: number/text conversions, case
// and blank helpers, Format, StringReplace and file-name helpers.
#include <cmath>
#include <limits>

#include "base/text.h"
#include "platform/scripter/engine.h"
#include "platform/scripter/names.h"

namespace kestrune::scripter {
namespace {

// InstallSysUtils registers SysUtils-style host functions on an Engine. Each reads its Args
// through Variant conversions and returns a new Variant. Parse failures are thrown as
// EConvertError by ConvertError, which quotes the rejected text. Lower, Upper and TrimSide work
// one UTF-16 unit at a time, so case-changed copies keep their source's length, and StringReplace
// relies on that to map positions back. FormatText walks a format string left to right, taking
// arguments in order, and shares Hex with IntToHex.
std::u16string Lower(std::u16string s) {
  for (char16_t& c : s) c = FoldChar(c);
  return s;
}

std::u16string Upper(std::u16string s) {
  // The ASCII and Latin-1 small letters (not the division sign) sit 0x20 above their capitals.
  for (char16_t& c : s) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c = static_cast<char16_t>(c - 0x20);
  }
  return s;
}

// Every unit at or below space counts as blank, control characters included, so Trim(#9'ab'#13#10)
// gives 'ab'. Because e never passes b, all-blank text gives empty text.
std::u16string TrimSide(const std::u16string& s, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && s[b] <= u' ') ++b;
  if (right)
    while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// The text is converted to UTF-8 and quoted, so the message reads like ''x1' is not a valid
// integer value'.
[[noreturn]] void ConvertError(const std::u16string& text, const char* what) {
  throw ScriptRaise("EConvertError", "'" + Utf16ToUtf8(text) + "' is not a valid " + what);
}

// The do-while always emits at least one digit, so 0 gives '0'. digits is a minimum width filled
// with zeros, so Hex(255, 4) gives '00FF', and a longer value is never cut.
std::u16string Hex(uint64_t v, int digits) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  while (static_cast<int>(out.size()) < digits) out.insert(out.begin(), u'0');
  return out;
}

// Format with the directives %s %d %u %x %f %g %e %n %m %%, optional "-", width and precision.
std::u16string FormatText(const std::u16string& format, const std::vector<Variant>& args) {
  // next_arg advances once per directive other than %%, so arguments are used strictly in order
  // and any extra ones are ignored.
  std::u16string out;
  size_t next_arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    // A lone % at the end raises. %% emits a percent sign without using an argument.
    if (++i >= format.size()) throw ScriptRaise("EConvertError", "Format string ends with '%'");
    if (format[i] == u'%') {
      out.push_back(u'%');
      continue;
    }
    bool left = false;
    if (format[i] == u'-') {
      left = true;
      ++i;
    }
    // precision stays -1 when no '.' follows, and a '.' with no digits gives 0. For example,
    // '%-8.3f' sets left, width 8 and precision 3.
    int width = 0, precision = -1;
    while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') width = width * 10 + (format[i++] - u'0');
    if (i < format.size() && format[i] == u'.') {
      precision = 0;
      ++i;
      while (i < format.size() && format[i] >= u'0' && format[i] <= u'9')
        precision = precision * 10 + (format[i++] - u'0');
    }
    if (i >= format.size()) throw ScriptRaise("EConvertError", "Invalid format string");
    // OR-ing with 0x20 lowers ASCII capitals, so %D and %d are the same directive.
    const char16_t kind = static_cast<char16_t>(format[i] | 0x20);
    if (next_arg >= args.size()) throw ScriptRaise("EConvertError", "Format: not enough arguments");
    const Variant& v = args[next_arg++];
    std::u16string piece;
    char buffer[512];
    switch (kind) {
      case u's':
        piece = v.ToString();
        // For %s, precision is a maximum length, so '%.2s' of 'abcd' gives 'ab'.
        if (precision >= 0 && static_cast<int>(piece.size()) > precision) piece.resize(static_cast<size_t>(precision));
        break;
      case u'd':
      case u'u': {
        // %d and %u accept only integer variants. The digits come from the magnitude, so precision
        // zero-fills them before the sign is added: '%.4d' of -42 gives '-0042'.
        if (!v.IsInteger()) throw ScriptRaise("EConvertError", "Format '%d' needs an integer");
        const int64_t n = v.ToInt64();
        piece = IntToText(n < 0 ? -n : n);
        if (precision > 0)
          while (static_cast<int>(piece.size()) < precision) piece.insert(piece.begin(), u'0');
        if (n < 0) piece.insert(piece.begin(), u'-');
        break;
      }
      case u'x':
        if (!v.IsInteger()) throw ScriptRaise("EConvertError", "Format '%x' needs an integer");
        // An Int32 is widened as unsigned 32 bits, so -1 prints FFFFFFFF, while other integers are
        // taken as 64 bits. Precision is the minimum digit count.
        piece =
            Hex(v.type() == VarType::kInt32 ? static_cast<uint32_t>(v.AsInt32()) : static_cast<uint64_t>(v.ToInt64()),
                precision);
        break;
      case u'f':
      case u'n':
      case u'm':
      case u'e':
      case u'g': {
        const double d = v.ToDouble();
        // Without a precision, %g uses 15 significant digits and the other directives use 2
        // decimals. Any precision is capped at 30.
        const int p = precision < 0 ? (kind == u'g' ? 15 : 2) : std::min(precision, 30);
        const char* spec = kind == u'e' ? "%.*E" : kind == u'g' ? "%.*G" : "%.*f";
        std::snprintf(buffer, sizeof buffer, spec, p, d);
        std::string text = buffer;
        // Formatting ignores the C locale: the decimal separator is always ".".
        for (char& ch : text)
          if (ch == ',') ch = '.';
        // %n and %m put a comma every three digits left of the point, skipping a leading minus, so
        // '1234567.50' becomes '1,234,567.50'. This must run after the loop above, which would
        // otherwise turn these commas into dots.
        if (kind == u'n' || kind == u'm') {
          const size_t dot = text.find('.');
          size_t end = dot == std::string::npos ? text.size() : dot;
          const size_t start = text[0] == '-' ? 1 : 0;
          for (size_t k = end; k > start + 3; k -= 3) text.insert(k - 3, ",");
        }
        piece = AsciiToUtf16(text);
        break;
      }
      default:
        throw ScriptRaise("EConvertError", "Invalid format directive");
    }
    // Padding uses spaces up to width: on the right when '-' was given, and on the left otherwise.
    // Longer pieces are never cut.
    if (static_cast<int>(piece.size()) < width) {
      const std::u16string pad(static_cast<size_t>(width) - piece.size(), u' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}

}  // namespace

void InstallSysUtils(Engine& e) {
  // These only read their arguments (HostFunction::only_reads).
  constexpr bool kOnlyReads = true;
  e.AddFunction(
      "IntToStr", 1, 1,
      [](CallContext&, Args& a) {
        // Values that are neither integers nor Booleans go through ToInt64 and print as integers.
        // Integers and Booleans print through their own ToString.
        if (!a[0].IsInteger() && a[0].type() != VarType::kBoolean) return Variant(IntToText(a[0].ToInt64()));
        return Variant(a[0].ToString());
      },
      0, kOnlyReads);
  e.AddFunction(
      "StrToInt", 1, 1,
      [](CallContext&, Args& a) {
        const std::u16string s = a[0].ToString();
        int64_t v;
        // Text that parses but lies outside Int32 raises the same EConvertError as text that does
        // not parse.
        if (!ParseInteger(s, v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
          ConvertError(s, "integer value");
        return Variant(static_cast<int32_t>(v));
      },
      0, kOnlyReads);
  e.AddFunction(
      "StrToInt64", 1, 1,
      [](CallContext&, Args& a) {
        const std::u16string s = a[0].ToString();
        int64_t v;
        if (!ParseInteger(s, v)) ConvertError(s, "integer value");
        return Variant(v);
      },
      0, kOnlyReads);
  e.AddFunction(
      "StrToIntDef", 2, 2,
      [](CallContext&, Args& a) {
        int64_t v;
        // Null, unparsable or out-of-range input all give the default, converted to Int32.
        if (a[0].IsNull() || !ParseInteger(a[0].ToString(), v) || v < std::numeric_limits<int32_t>::min() ||
            v > std::numeric_limits<int32_t>::max())
          return Variant(a[1].ToInt32());
        return Variant(static_cast<int32_t>(v));
      },
      0, kOnlyReads);
  e.AddFunction("StrToFloat", 1, 1, [](CallContext&, Args& a) {
    const std::u16string s = a[0].ToString();
    double d;
    if (!ParseFloat(s, d)) ConvertError(s, "floating point value");
    return Variant(d);
  });
  e.AddFunction("StrToFloatDef", 2, 2, [](CallContext&, Args& a) {
    double d;
    if (!ParseFloat(a[0].ToString(), d)) return Variant(a[1].ToDouble());
    return Variant(d);
  });
  e.AddFunction("FloatToStr", 1, 1, [](CallContext&, Args& a) { return Variant(FloatToText(a[0].ToDouble())); });
  e.AddFunction(
      "BoolToStr", 1, 2,
      [](CallContext&, Args& a) {
        const bool b = a[0].ToBoolean();
        // With a true second argument the result is 'True' or 'False'. Otherwise it is '-1' or
        // '0'.
        if (a.size() > 1 && a[1].ToBoolean()) return Variant(b ? u"True" : u"False");
        return Variant(b ? u"-1" : u"0");
      },
      0, kOnlyReads);
  e.AddFunction("StrToBool", 1, 1, [](CallContext&, Args& a) {
    const std::u16string s = a[0].ToString();
    try {
      // Reuses Variant's own text-to-Boolean conversion, and turns its ScriptRaise into an
      // EConvertError that names the text.
      return Variant(Variant(s).ToBoolean());
    } catch (const ScriptRaise&) {
      ConvertError(s, "boolean value");
    }
  });
  e.AddFunction("IntToHex", 2, 2, [](CallContext&, Args& a) {
    const Variant& v = a[0];
    // As in %x, a negative Int32 prints as 32 bits. The second argument is the minimum digit
    // count.
    const uint64_t n =
        v.type() == VarType::kInt32 ? static_cast<uint32_t>(v.AsInt32()) : static_cast<uint64_t>(v.ToInt64());
    return Variant(Hex(n, a[1].ToInt32()));
  });
  e.AddFunction(
      "Trim", 1, 1, [](CallContext&, Args& a) { return Variant(TrimSide(a[0].ToString(), true, true)); }, 0,
      kOnlyReads);
  e.AddFunction(
      "TrimLeft", 1, 1, [](CallContext&, Args& a) { return Variant(TrimSide(a[0].ToString(), true, false)); }, 0,
      kOnlyReads);
  e.AddFunction(
      "TrimRight", 1, 1, [](CallContext&, Args& a) { return Variant(TrimSide(a[0].ToString(), false, true)); }, 0,
      kOnlyReads);
  // The case functions change their argument's own text into the result.
  auto add_case = [&e](const char* name, std::u16string (*change)(std::u16string)) {
    // The case functions are built field by field rather than through the positional AddFunction
    // overload, so that takes_args can be set too.
    HostFunction f;
    f.name = name;
    f.min_args = f.max_args = 1;
    f.only_reads = f.takes_args = true;
    f.body = [change](CallContext&, Args& a) {
      // Text arguments are moved into the change rather than copied, so a[0] is emptied and must
      // not be read after this call.
      return Variant(change(a[0].IsString() ? std::move(a[0].MutableString()) : a[0].ToString()));
    };
    e.AddFunction(std::move(f));
  };
  for (const char* name : {"UpperCase", "AnsiUpperCase"}) add_case(name, &Upper);
  for (const char* name : {"LowerCase", "AnsiLowerCase"}) add_case(name, &Lower);
  for (const char* name : {"CompareText", "AnsiCompareText"})
    e.AddFunction(name, 2, 2, [](CallContext&, Args& a) {
      // Both sides are lowered and then compared, and the comparison is reduced to -1, 0 or 1.
      const int c = Lower(a[0].ToString()).compare(Lower(a[1].ToString()));
      return Variant(int32_t{c < 0 ? -1 : c > 0 ? 1 : 0});
    });
  e.AddFunction(
      "CompareStr", 2, 2,
      [](CallContext&, Args& a) {
        // Compares UTF-16 units directly, so 'a' is greater than 'B'.
        const int c = a[0].ToString().compare(a[1].ToString());
        return Variant(int32_t{c < 0 ? -1 : c > 0 ? 1 : 0});
      },
      0, kOnlyReads);
  for (const char* name : {"SameText", "AnsiSameText"})
    e.AddFunction(
        name, 2, 2, [](CallContext&, Args& a) { return Variant(SameName(a[0].ToString(), a[1].ToString())); }, 0,
        kOnlyReads);
  e.AddFunction("AnsiPos", 2, 2, [](CallContext&, Args& a) {
    // Unlike Pos there is no offset. An empty substring or no match gives 0, and a hit gives its
    // 1-based position.
    const size_t at = a[1].ToString().find(a[0].ToString());
    return Variant(a[0].ToString().empty() || at == std::u16string::npos ? 0 : static_cast<int32_t>(at + 1));
  });
  e.AddFunction("QuotedStr", 1, 1, [](CallContext&, Args& a) {
    // Each quote is doubled inside the outer quotes, so it's becomes 'it''s'.
    std::u16string out = u"'";
    for (char16_t c : a[0].ToString()) {
      out.push_back(c);
      if (c == u'\'') out.push_back(c);
    }
    out.push_back(u'\'');
    return Variant(std::move(out));
  });
  e.AddFunction("Format", 2, 2, [](CallContext&, Args& a) {
    std::vector<Variant> args;
    // An array argument supplies the whole argument list, and any other value is the only
    // argument.
    if (a[1].IsArray())
      args = a[1].AsArray()->items;
    else
      args.push_back(a[1]);
    return Variant(FormatText(a[0].ToString(), args));
  });
  e.AddEnumeration("TReplaceFlag", {"rfReplaceAll", "rfIgnoreCase"});
  e.AddFunction("StringReplace", 4, 4, [](CallContext&, Args& a) {
    const std::u16string s = a[0].ToString(), from = a[1].ToString(), to = a[2].ToString();
    bool all = false, ignore_case = false;
    if (a[3].IsArray()) {
      for (const Variant& f : a[3].AsArray()->items) {
        // Set members are checked as ordinals 0 and 1, following the order of the names in
        // TReplaceFlag. A non-array fourth argument sets neither flag.
        if (f.ToInt32() == 0) all = true;
        if (f.ToInt32() == 1) ignore_case = true;
      }
    }
    // An empty search text returns the input unchanged, which also keeps the loop from matching
    // forever at the same spot.
    if (from.empty()) return Variant(s);
    // Lower maps unit for unit, so a hit in the lowered copy has the same position in s, and the
    // original's casing is copied into out. For example, 'aXbxc', 'x' to '-', with both flags set,
    // gives 'a-b-c'.
    const std::u16string hay = ignore_case ? Lower(s) : s, needle = ignore_case ? Lower(from) : from;
    std::u16string out;
    size_t at = 0;
    for (;;) {
      const size_t hit = hay.find(needle, at);
      if (hit == std::u16string::npos) break;
      out.append(s, at, hit - at);
      out += to;
      // Searching resumes in hay after the match, so replacement text is never searched again.
      at = hit + needle.size();
      if (!all) break;
    }
    out.append(s, at, std::u16string::npos);
    return Variant(std::move(out));
  });
  // Gives the index just after the last '\', '/' or ':', or 0 when there is none. For 'dir/a.txt'
  // it is 4.
  auto last_separator = [](const std::u16string& s) {
    const size_t p = s.find_last_of(u"\\/:");
    return p == std::u16string::npos ? 0 : p + 1;
  };
  e.AddFunction("ExtractFileName", 1, 1, [last_separator](CallContext&, Args& a) {
    const std::u16string s = a[0].ToString();
    return Variant(s.substr(last_separator(s)));
  });
  e.AddFunction("ExtractFilePath", 1, 1, [last_separator](CallContext&, Args& a) {
    const std::u16string s = a[0].ToString();
    return Variant(s.substr(0, last_separator(s)));
  });
  e.AddFunction("ExtractFileExt", 1, 1, [last_separator](CallContext&, Args& a) {
    const std::u16string s = a[0].ToString();
    const size_t dot = s.find_last_of(u'.');
    // A dot counts only inside the name part, so 'dir.x/name' has no extension. A found extension
    // keeps its dot, as in '.txt'.
    if (dot == std::u16string::npos || dot < last_separator(s)) return Variant(std::u16string());
    return Variant(s.substr(dot));
  });
  e.AddFunction("ChangeFileExt", 2, 2, [last_separator](CallContext&, Args& a) {
    std::u16string s = a[0].ToString();
    const size_t dot = s.find_last_of(u'.');
    // Any extension in the name part is cut before the new one is appended, so the new text should
    // carry its own dot.
    if (dot != std::u16string::npos && dot >= last_separator(s)) s.resize(dot);
    return Variant(s + a[1].ToString());
  });
}

}  // namespace kestrune::scripter
