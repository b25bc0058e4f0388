// Reading and writing published properties as text, by the kind of the property's type.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

#include "platform/ui/components.h"

namespace kestrune::ui {
namespace {

// A name paired with the integer it parses to; FindIdent searches arrays of these
// case-insensitively, and the first match wins.
struct Ident {
  const char* name;
  int64_t value;
};

constexpr int64_t kSys = -16777216;  // system colours: 0xFF000000 + index, as a signed 32-bit value
// Entries may share a value, as clSilver and clLtGray do; both names parse to it, and nothing here
// maps a value back to a name.
const Ident kColors[] = {
    {"clBlack", 0x000000},
    {"clMaroon", 0x000080},
    {"clGreen", 0x008000},
    {"clOlive", 0x008080},
    {"clNavy", 0x800000},
    {"clPurple", 0x800080},
    {"clTeal", 0x808000},
    {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0},
    {"clRed", 0x0000FF},
    {"clLime", 0x00FF00},
    {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},
    {"clFuchsia", 0xFF00FF},
    {"clAqua", 0xFFFF00},
    {"clLtGray", 0xC0C0C0},
    {"clDkGray", 0x808080},
    {"clWhite", 0xFFFFFF},
    {"clMoneyGreen", 0xC0DCC0},
    {"clSkyBlue", 0xF0CAA6},
    {"clCream", 0xF0FBFF},
    {"clMedGray", 0xA4A0A0},
    {"clNone", 0x1FFFFFFF},
    {"clDefault", 0x20000000},
    {"clScrollBar", kSys + 0},
    {"clBackground", kSys + 1},
    {"clActiveCaption", kSys + 2},
    {"clInactiveCaption", kSys + 3},
    {"clMenu", kSys + 4},
    {"clWindow", kSys + 5},
    {"clWindowFrame", kSys + 6},
    {"clMenuText", kSys + 7},
    {"clWindowText", kSys + 8},
    {"clCaptionText", kSys + 9},
    {"clActiveBorder", kSys + 10},
    {"clInactiveBorder", kSys + 11},
    {"clAppWorkSpace", kSys + 12},
    {"clHighlight", kSys + 13},
    {"clHighlightText", kSys + 14},
    {"clBtnFace", kSys + 15},
    {"clBtnShadow", kSys + 16},
    {"clGrayText", kSys + 17},
    {"clBtnText", kSys + 18},
    {"clInactiveCaptionText", kSys + 19},
    {"clBtnHighlight", kSys + 20},
    {"cl3DDkShadow", kSys + 21},
    {"cl3DLight", kSys + 22},
    {"clInfoText", kSys + 23},
    {"clInfoBk", kSys + 24},
    {"clHotLight", kSys + 26},
    {"clGradientActiveCaption", kSys + 27},
    {"clGradientInactiveCaption", kSys + 28},
    {"clMenuHighlight", kSys + 29},
    {"clMenuBar", kSys + 30},
};

const Ident kCursors[] = {
    {"crDefault", 0},     {"crNone", -1},     {"crArrow", -2},    {"crCross", -3},     {"crIBeam", -4},
    {"crSizeNESW", -6},   {"crSizeNS", -7},   {"crSizeNWSE", -8}, {"crSizeWE", -9},    {"crUpArrow", -10},
    {"crHourGlass", -11}, {"crDrag", -12},    {"crNoDrop", -13},  {"crHSplit", -14},   {"crVSplit", -15},
    {"crMultiDrag", -16}, {"crSQLWait", -17}, {"crNo", -18},      {"crAppStart", -19}, {"crHelp", -20},
    {"crHandPoint", -21}, {"crSizeAll", -22}, {"crSize", -22},
};

// Strips only spaces and tabs at both ends; other whitespace, such as a newline, stays and makes
// the parsers below fail.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A 32-bit integer: decimal or hexadecimal after "$", optional sign.
std::optional<int64_t> ParseInt32(std::string_view text) {
  text = TrimBlanks(text);
  // The sign must come before "$": "-$10" gives -16, while "$-10" fails because from_chars into an
  // unsigned value reads no sign.
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Hexadecimal may give the full unsigned range, read back as a signed 32-bit value.
  if (base == 16) {
    if (value > 0xFFFFFFFFull) return std::nullopt;
    // Example: "$FFFFFFFF" reads 4294967295, which as a 32-bit two's-complement value is -1.
    int64_t v = static_cast<int32_t>(static_cast<uint32_t>(value));
    return negative ? -v : v;
  }
  const int64_t v = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  // Example: "-2147483648" passes because value is exactly 0x80000000, while "2147483648" fails
  // the second test and anything larger fails the first.
  if (value > 0x80000000ull || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty()) return std::nullopt;
  // The whole text must be read and the result must be finite, so "12px", "inf" and "nan" are
  // refused.
  auto read = [](std::string_view t) -> std::optional<double> {
    double v = 0;
    auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (error != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  if (auto v = read(text)) return v;
  // A decimal comma, as a user's locale may write it.
  std::string copy(text);
  // Only the first comma becomes a dot: "1,5" reads 1.5, while "1,234,5" still fails.
  const size_t comma = copy.find(',');
  if (comma == std::string::npos) return std::nullopt;
  copy[comma] = '.';
  return read(copy);
}

std::optional<int64_t> FindIdent(std::span<const Ident> table, std::string_view name) {
  name = TrimBlanks(name);
  for (const Ident& i : table)
    if (SameName(i.name, name)) return i.value;
  return std::nullopt;
}

// Decodes the leading UTF-8 sequence from its lead byte, using no more bytes than the text has; a
// sequence cut short yields the lead byte. The text must not be empty. Example: "é" (C3 A9) gives
// (0x03 << 6) | 0x29 = 0xE9.
uint32_t FirstCodePoint(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (s[0] < 0x80 || n < 2) return s[0];
  if ((s[0] & 0xE0) == 0xC0) return ((s[0] & 0x1F) << 6) | (s[1] & 0x3F);
  if ((s[0] & 0xF0) == 0xE0 && n >= 3) return ((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  if (n >= 4) return ((s[0] & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  return s[0];
}

std::string FloatText(double v) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// A missing setter or one throwing a std::exception both give false, so the text setters report
// failure instead of throwing.
bool Assign(Component& component, const PropInfo& property, PropValue value) {
  if (!property.set) return false;
  try {
    property.set(component, value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<int64_t> ColorFromIdent(std::string_view ident) { return FindIdent(kColors, ident); }
std::optional<int64_t> CursorFromIdent(std::string_view ident) { return FindIdent(kCursors, ident); }

// Brackets are optional but must be paired. Each member sets the bit of its position in
// type.names, only the first 63 names count, and a repeated member sets the same bit again.
// Example with names {Bold, Italic, Underline}: "[Underline, bold]" gives 0b101 = 5. Empty text or
// "[]" gives 0; one unknown member fails the whole text.
std::optional<int64_t> SetFromText(const PropType& type, std::string_view text) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  int64_t bits = 0;
  // A trailing comma ends the loop cleanly, but an empty member between commas matches no name and
  // fails.
  while (!TrimBlanks(text).empty()) {
    const size_t comma = text.find(',');
    const std::string_view member = TrimBlanks(text.substr(0, comma));
    bool found = false;
    for (size_t i = 0; i < type.names.size() && i < 63; ++i) {
      if (SameName(type.names[i], member)) {
        bits |= int64_t{1} << i;
        found = true;
      }
    }
    if (!found) return std::nullopt;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return bits;
}

// Names of the set bits in name order, joined by "," with no spaces or brackets, so 5 with the
// names above gives "Bold,Underline".
std::string SetToText(const PropType& type, int64_t bits) {
  std::string out;
  for (size_t i = 0; i < type.names.size() && i < 63; ++i) {
    if (bits & (int64_t{1} << i)) {
      if (!out.empty()) out += ',';
      out += type.names[i];
    }
  }
  return out;
}

// The first segment is found through the class chain, each later one among the previous property's
// sub_properties; a bracket, an unknown name, or a step into a property without sub-properties
// gives null.
const PropInfo* FindPropertyPath(const Component& component, std::string_view path) {
  if (path.find('[') != std::string_view::npos) return nullptr;
  size_t dot = path.find('.');
  const PropInfo* info = component.component_class().FindProperty(path.substr(0, dot));
  while (info && dot != std::string_view::npos) {
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    if (!info->sub_properties) return nullptr;
    const PropInfo* sub = nullptr;
    for (const PropInfo& p : *info->sub_properties) {
      if (SameName(p.name, path.substr(0, dot))) {
        sub = &p;
        break;
      }
    }
    info = sub;
  }
  return info;
}

bool SetPropFromText(Component& component, const PropInfo& property, std::string_view text) {
  const PropType& type = *property.type;
  switch (type.kind) {
    case PropKind::kInteger: {
      if (text.empty()) return false;
      std::optional<int64_t> value;
      // Identifiers are tried first for these two types, then numbers, so "clRed" and "$0000FF"
      // set the same value.
      if (type.name == "TColor") value = ColorFromIdent(text);
      if (type.name == "TCursor") value = CursorFromIdent(text);
      if (!value) value = ParseInt32(text);
      return value && Assign(component, property, *value);
    }
    case PropKind::kChar:
      if (text.empty()) return false;
      // Only the first code point is stored: "abc" sets 'a'.
      return Assign(component, property, int64_t{FirstCodePoint(text)});
    case PropKind::kEnumeration: {
      if (type.name == "Boolean") {
        // Boolean takes only TRUE or FALSE in any case; a number is refused here, unlike other
        // enumerations.
        if (SameName(TrimBlanks(text), "TRUE")) return Assign(component, property, int64_t{1});
        if (SameName(TrimBlanks(text), "FALSE")) return Assign(component, property, int64_t{0});
        return false;
      }
      for (size_t i = 0; i < type.names.size(); ++i)
        if (SameName(type.names[i], TrimBlanks(text))) return Assign(component, property, static_cast<int64_t>(i));
      // Ordinals are written as numbers; anything else is the first member.
      auto ordinal = ParseInt32(text);
      // Example: "2" sets ordinal 2 even past the last name, and "xyz" sets 0; this branch fails
      // only if Assign does.
      return Assign(component, property, ordinal.value_or(0));
    }
    case PropKind::kFloat: {
      auto value = ParseFloat(text);
      return value && Assign(component, property, *value);
    }
    case PropKind::kString:
      return Assign(component, property, std::string(text));
    case PropKind::kSet: {
      std::string full(text);
      // A leading "+" adds to the current set: with "Bold" set, "+Italic" becomes "Bold,Italic";
      // with an empty set it becomes "Italic".
      if (!full.empty() && full.front() == '+') {
        const std::string current = GetPropAsText(component, property);
        full = current.empty() ? full.substr(1) : current + "," + full.substr(1);
      }
      auto bits = SetFromText(type, full);
      return bits && Assign(component, property, *bits);
    }
    default:
      // Other kinds, kInt64 among them, cannot be set from text.
      return false;
  }
}

// An empty result means no getter, a throwing getter, a value of another type than the kind
// expects, or an unhandled kind, as well as a real empty value. Enumerations read back as their
// ordinal number, which SetPropFromText accepts in turn.
std::string GetPropAsText(const Component& component, const PropInfo& property) {
  if (!property.get) return {};
  PropValue value;
  try {
    value = property.get(component);
  } catch (const std::exception&) {
    return {};
  }
  const PropType& type = *property.type;
  switch (type.kind) {
    case PropKind::kInteger:
    case PropKind::kChar:
    case PropKind::kEnumeration:
    case PropKind::kInt64:
      if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
      return {};
    case PropKind::kFloat:
      if (auto* d = std::get_if<double>(&value)) return FloatText(*d);
      return {};
    case PropKind::kString:
      if (auto* s = std::get_if<std::string>(&value)) return *s;
      return {};
    case PropKind::kSet:
      if (auto* i = std::get_if<int64_t>(&value)) return SetToText(type, *i);
      return {};
    default:
      return {};
  }
}

}  // namespace kestrune::ui
