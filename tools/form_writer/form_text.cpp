/*
 * Converts a textual form description (object/inherited/inline blocks of name = value properties,
 * closed by end) into StreamComponent trees, writes those trees as a binary stream, and formats
 * trees back into text. Parser reads the text, checking each class and property against the
 * default ComponentRegistry and kLimits as it goes, and throws FormatError prefixed with the label
 * and line. ParseFormText then writes the result with Writer and reads the bytes back with
 * ui::ReadComponentList, so anything that reader refuses is refused here too. Formatter produces
 * text that Parser reads back. CheckComponents collects registry problems for an existing tree
 * instead of throwing.
 */
#include "form_writer/form_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "base/text.h"
#include "platform/ui/components.h"

namespace kestrune::tools {
namespace {

using ui::StreamComponent;
using ui::StreamValue;
using ui::StreamValueTag;
using Properties = std::vector<std::pair<std::string, StreamValue>>;

// The same bounds the shell's reader holds a stream to.
const ui::FormStreamLimits kLimits;

// ---- Checking against the registry ----

std::string KindText(const StreamValue& value) {
  using K = StreamValue::Kind;
  // Describes a value for error messages: integers carry their value, identifiers are quoted, and
  // kNull falls out of the switch to "no value".
  switch (value.kind) {
    case K::kInteger:
      return "the number " + std::to_string(value.integer);
    case K::kFloat:
      return "a number with a fraction";
    case K::kText:
      return "a text";
    case K::kIdent:
      return "'" + value.text + "'";
    case K::kBoolean:
      return value.integer ? "True" : "False";
    case K::kBinary:
      return "binary data";
    case K::kSet:
      return "a set";
    case K::kList:
      return "a list";
    case K::kCollection:
      return "a collection";
    case K::kNil:
      return "nil";
    case K::kNull:
      break;
  }
  return "no value";
}

// Joins the type's names with commas, e.g. {alLeft, alTop} gives "alLeft, alTop"; an empty list
// gives an empty text.
std::string Members(const ui::PropType& type) {
  std::string text;
  for (const std::string& name : type.names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Whether the shell can set the property to the value as it merges a stream; what the property
// takes when it cannot. The rules are the merge's own: a value it would skip is refused here.
std::string ValueProblem(const ui::PropInfo& property, const StreamValue& value) {
  using K = StreamValue::Kind;
  const ui::PropType& type = *property.type;
  const std::string head = "property " + property.name + " (" + type.name + ") takes ";
  const std::string given = ", not " + KindText(value);
  // An empty result means the value is accepted. Otherwise the result is a message naming the
  // property, what it takes and what it was given.
  switch (type.kind) {
    case ui::PropKind::kInteger:
    case ui::PropKind::kInt64:
      if (value.kind == K::kInteger) return {};
      // TColor and TCursor are integer types that also take an identifier, but only one that
      // ColorFromIdent or CursorFromIdent resolves.
      if (type.name == "TColor") {
        if (value.kind == K::kIdent && ui::ColorFromIdent(value.text)) return {};
        return head + "a number or a colour name (clRed)" + given;
      }
      if (type.name == "TCursor") {
        if (value.kind == K::kIdent && ui::CursorFromIdent(value.text)) return {};
        return head + "a number or a cursor name (crHandPoint)" + given;
      }
      return head + "a whole number" + given;
    case ui::PropKind::kChar:
      // A character property takes only a numeric code; a quoted text is refused.
      if (value.kind == K::kInteger) return {};
      return head + "a character's code (#42)" + given;
    case ui::PropKind::kEnumeration:
      // An ordinal within range is accepted for any enumeration. With three names, 0 to 2 pass and
      // 3 or -1 fall through to the checks below.
      if (value.kind == K::kInteger && value.integer >= 0 && static_cast<size_t>(value.integer) < type.names.size())
        return {};
      if (type.name == "Boolean") {
        if (value.kind == K::kBoolean) return {};
        return head + "True or False" + given;
      }
      // Other enumerations take an identifier that SameName matches against one of the type's
      // names.
      if (value.kind == K::kIdent)
        for (const std::string& name : type.names)
          if (ui::SameName(name, value.text)) return {};
      return head + "one of " + Members(type) + given;
    case ui::PropKind::kSet:
      if (value.kind == K::kSet) {
        // The first member that matches none of the type's names is the one reported.
        for (const std::string& member : value.members) {
          bool known = false;
          for (const std::string& name : type.names) known = known || ui::SameName(name, member);
          if (!known) return head + "a set of " + Members(type) + ", not '" + member + "'";
        }
        return {};
      }
      // The hint shows the first name as an example set, or [] when the type has no names.
      return head + "a set of " + Members(type) + " ([" + (type.names.empty() ? "" : type.names[0]) + "])" + given;
    case ui::PropKind::kFloat:
      // A float property also takes an integer.
      if (value.kind == K::kFloat || value.kind == K::kInteger) return {};
      return head + "a number" + given;
    case ui::PropKind::kString:
      // A string property also takes a bare identifier.
      if (value.kind == K::kText || value.kind == K::kIdent) return {};
      return head + "a text ('...')" + given;
    case ui::PropKind::kClass:
      // A component's name (resolved when the whole stream exists), nil, or the items of a
      // collection such as a pager's tabs.
      if (value.kind == K::kIdent || value.kind == K::kNil || value.kind == K::kCollection) return {};
      return head + "a component's name or nil" + given;
    // Method and other kinds are not checked here; any value passes.
    case ui::PropKind::kMethod:
    case ui::PropKind::kOther:
      return {};
  }
  return {};
}

// The problem with one property of a component of class cls; empty when there is none.
std::string PropertyProblem(const ui::ComponentClass& cls, const std::string& path, const StreamValue& value) {
  // Splits a path such as Font.Size into its head, Font, and the rest. Only an undotted path can
  // name an event, and an event takes a routine's name or nil.
  const size_t dot = path.find('.');
  const std::string head = path.substr(0, dot);
  if (dot == std::string::npos && cls.HasEvent(head)) {
    if (value.kind != StreamValue::Kind::kIdent && value.kind != StreamValue::Kind::kNil)
      return "the event " + head + " of class " + cls.name() + " takes a routine's name";
    return {};
  }
  const ui::PropInfo* property = cls.FindProperty(head);
  if (!property) return "class " + cls.name() + " has no property '" + head + "'";
  // Walks each dotted part through the sub-properties. For "Font.Size", dot is 4, next is npos and
  // part is "Size". A property with no sub_properties fails at its first part.
  for (size_t at = dot; at != std::string::npos;) {
    const size_t next = path.find('.', at + 1);
    const std::string part = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    const ui::PropInfo* sub = nullptr;
    if (property->sub_properties)
      for (const ui::PropInfo& candidate : *property->sub_properties)
        if (ui::SameName(candidate.name, part)) sub = &candidate;
    if (!sub) return "property " + property->name + " of class " + cls.name() + " has no property '" + part + "'";
    property = sub;
    at = next;
  }
  // The value is checked against the innermost property the path reaches.
  return ValueProblem(*property, value);
}

std::string ClassProblem(const StreamComponent& component) {
  if (!ui::ComponentRegistry::Default().Find(component.class_name))
    return "unknown class '" + component.class_name + "'";
  return {};
}

// ---- Text to components ----

// The UTF-8 text of one code point (a lone surrogate becomes U+FFFD).
std::string CodePointText(uint32_t code) {
  // Encodes code points above U+FFFF as a surrogate pair. For 0x1F600, 0xF600 remains after the
  // subtraction, giving 0xD83D and 0xDE00. The caller limits code to 0 through 0x10FFFF.
  std::u16string units;
  if (code >= 0x10000) {
    code -= 0x10000;
    units += static_cast<char16_t>(0xD800 + (code >> 10));
    units += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  } else {
    units += static_cast<char16_t>(code);
  }
  return Utf16ToUtf8(units);
}

class Parser {
 public:
  // The size check runs before any parsing. text_ and label_ refer to the caller's data, which
  // must outlive the parser.
  Parser(std::string_view text, const std::string& label) : text_(text), label_(label) {
    if (text.size() > kLimits.max_stream_bytes)
      throw FormatError(label + ": a form text of " + std::to_string(text.size()) + " bytes is larger than the limit");
  }

  // Reads one or more top-level objects. Blank or empty text fails, because the list stays empty.
  std::vector<StreamComponent> Components() {
    std::vector<StreamComponent> list;
    SkipBlanks();
    while (!AtEnd()) {
      list.push_back(Component(0));
      SkipBlanks();
    }
    if (list.empty()) Fail("no object in the text");
    return list;
  }

 private:
  // Messages read label(line): cause. The line is where scanning stopped unless the caller has
  // reset line_.
  [[noreturn]] void Fail(const std::string& cause) const {
    throw FormatError(label_ + "(" + std::to_string(line_) + "): " + cause);
  }
  bool AtEnd() const { return at_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }
  // Counts newlines so line_ stays right. Only spaces, tabs, carriage returns and newlines are
  // skipped.
  void SkipBlanks() {
    while (!AtEnd()) {
      const char c = text_[at_];
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++at_;
    }
  }
  static bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  static bool IsNamePart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
  // A name; dotted (Font.Size) where a property's path may stand.
  std::string Name(bool dotted = false) {
    SkipBlanks();
    if (!IsNameStart(Peek())) Fail(std::string("a name expected, found ") + Found());
    const size_t start = at_;
    // A dot continues the name only when a name character follows it, so Font.Size is one name but
    // the dot in "A." is left unread.
    while (!AtEnd() && (IsNamePart(text_[at_]) ||
                        (dotted && text_[at_] == '.' && at_ + 1 < text_.size() && IsNameStart(text_[at_ + 1]))))
      ++at_;
    std::string name(text_.substr(start, at_ - start));
    // 255 matches the one-byte length that Writer::Short writes.
    if (name.size() > 255) Fail("a name longer than 255 characters");
    return name;
  }
  std::string Found() const {
    if (AtEnd()) return "the end of the text";
    return "'" + std::string(1, Peek()) + "'";
  }
  void Expect(char c) {
    SkipBlanks();
    if (Peek() != c) Fail(std::string("'") + c + "' expected, found " + Found());
    ++at_;
  }
  bool Take(char c) {
    SkipBlanks();
    if (Peek() != c) return false;
    ++at_;
    return true;
  }
  // Does not consume anything. The word must not run on into a name character, so "endx" is not
  // the keyword end.
  bool IsKeyword(std::string_view word) {
    SkipBlanks();
    const size_t end = at_ + word.size();
    if (end > text_.size() || (end < text_.size() && IsNamePart(text_[end]))) return false;
    return ui::SameName(text_.substr(at_, word.size()), word);
  }

  // depth limits nesting. components_ counts every object in the whole text, not just this
  // object's children.
  StreamComponent Component(size_t depth) {
    if (depth >= kLimits.max_component_depth) Fail("objects nested deeper than the limit");
    if (++components_ > kLimits.max_components) Fail("more objects than the limit");
    StreamComponent c;
    const int line = line_;
    const std::string word = Name();
    // inherited sets filer_flags to 1 and inline sets it to 4; object leaves it 0, and any other
    // word fails.
    if (ui::SameName(word, "inherited")) {
      c.filer_flags = 1;
    } else if (ui::SameName(word, "inline")) {
      c.filer_flags = 4;
    } else if (!ui::SameName(word, "object")) {
      Fail("'object' expected, found '" + word + "'");
    }
    std::string first = Name();
    // Accepts "Name: Class" or just "Class", which leaves the name empty.
    if (Take(':')) {
      c.name = std::move(first);
      c.class_name = Name();
    } else {
      c.class_name = std::move(first);
    }
    if (Take('[')) {
      // A [position] after the header adds 2 to the flags and records the integer.
      c.filer_flags |= 2;
      c.has_child_pos = true;
      c.child_pos = Integer();
      Expect(']');
    }
    // The class is checked once the header is read, and the error is reported at the header's
    // line.
    if (const std::string problem = ClassProblem(c); !problem.empty()) {
      line_ = line;
      Fail(problem);
    }
    // Find cannot return null here, because ClassProblem has just found the class.
    const ui::ComponentClass& cls = *ui::ComponentRegistry::Default().Find(c.class_name);
    while (true) {
      SkipBlanks();
      if (AtEnd()) Fail("'end' of " + (c.name.empty() ? c.class_name : c.name) + " missing");
      if (IsKeyword("end")) {
        // Consumes the end keyword itself.
        Name();
        return c;
      }
      if (IsKeyword("object") || IsKeyword("inherited") || IsKeyword("inline")) {
        c.children.push_back(Component(depth + 1));
        continue;
      }
      // All properties must come before the nested objects; a property after a child fails.
      if (!c.children.empty()) Fail("a property after the nested objects");
      if (c.properties.size() >= kLimits.max_properties) Fail("more properties than the limit");
      const int property_line = line_;
      auto property = Property(0);
      // Reports at the property's first line, because its value may span several lines.
      if (const std::string problem = PropertyProblem(cls, property.first, property.second); !problem.empty()) {
        line_ = property_line;
        Fail(problem);
      }
      c.properties.push_back(std::move(property));
    }
  }

  std::pair<std::string, StreamValue> Property(size_t depth) {
    std::string name = Name(true);
    Expect('=');
    return {std::move(name), Value(depth)};
  }

  // Takes an optional sign, then decimal digits, or hexadecimal digits after $. The decimal check
  // allows INT64_MAX + 1 so that -9223372036854775808 parses.
  int64_t Integer() {
    SkipBlanks();
    const size_t start = at_;
    if (Peek() == '-' || Peek() == '+') ++at_;
    int base = 10;
    if (Peek() == '$') {
      base = 16;
      ++at_;
    }
    const size_t digits = at_;
    while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(text_[at_])) &&
           (base == 16 || std::isdigit(static_cast<unsigned char>(text_[at_]))))
      ++at_;
    if (at_ == digits) Fail("a number expected");
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text_.data() + digits, text_.data() + at_, magnitude, base);
    if (error != std::errc() || (base == 10 && magnitude > uint64_t{INT64_MAX} + 1)) Fail("a number out of range");
    const bool negative = text_[start] == '-';
    // A positive hex value keeps its bits: $FFFFFFFF stays 4294967295, and $FFFFFFFFFFFFFFFF wraps
    // to -1.
    if (base == 16 && !negative) return static_cast<int64_t>(magnitude);  // $FFFFFFFF as written
    // Only a positive decimal reaches this check, e.g. 9223372036854775808 passes the range check
    // above but fails here.
    if (!negative && magnitude > uint64_t{INT64_MAX}) Fail("a number out of range");
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  }

  // Scans ahead without moving at_. Any '.', 'e' or 'E' makes the value a float, e.g. 1.5 or 1e3.
  // A sign counts only right after e or E, and a $ value is never a float.
  StreamValue Number() {
    SkipBlanks();
    const size_t start = at_;
    size_t scan = at_;
    if (scan < text_.size() && (text_[scan] == '-' || text_[scan] == '+')) ++scan;
    bool is_float = false;
    if (scan < text_.size() && text_[scan] != '$') {
      while (scan < text_.size() &&
             (std::isdigit(static_cast<unsigned char>(text_[scan])) || text_[scan] == '.' || text_[scan] == 'e' ||
              text_[scan] == 'E' ||
              ((text_[scan] == '-' || text_[scan] == '+') && (text_[scan - 1] == 'e' || text_[scan - 1] == 'E')))) {
        if (!std::isdigit(static_cast<unsigned char>(text_[scan]))) is_float = true;
        ++scan;
      }
    }
    StreamValue v;
    if (!is_float) {
      v.kind = StreamValue::Kind::kInteger;
      v.integer = Integer();
      return v;
    }
    // A leading '+' is skipped before from_chars, while '-' is kept. The end must reach scan, so
    // 1.2.3 fails, and so does an infinite result.
    const char* first = text_.data() + start + (text_[start] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(first, text_.data() + scan, v.number);
    if (error != std::errc() || end != text_.data() + scan || !std::isfinite(v.number)) Fail("a number out of range");
    at_ = scan;
    v.kind = StreamValue::Kind::kFloat;
    v.tag = StreamValueTag::kExtended;
    return v;
  }

  // 'quoted' pieces and #code characters, joined by "+" across lines.
  std::string Text() {
    std::string out;
    while (true) {
      SkipBlanks();
      if (Peek() == '\'') {
        ++at_;
        while (true) {
          if (AtEnd() || Peek() == '\n') Fail("a text without its closing quote");
          const char c = text_[at_++];
          if (c == '\'') {
            // A quote ends the piece unless a second quote follows; the pair adds one quote to the
            // text.
            if (Peek() != '\'') break;
            ++at_;
          }
          out += c;
        }
      } else if (Peek() == '#') {
        ++at_;
        const int64_t code = Integer();
        if (code < 0 || code > 0x10FFFF) Fail("a character code out of range");
        out += CodePointText(static_cast<uint32_t>(code));
      } else if (Peek() == '+' && !out.empty()) {
        ++at_;
        SkipBlanks();
        if (Peek() != '\'' && Peek() != '#') Fail("a text expected after '+'");
        continue;
      } else {
        break;
      }
      // The length is checked after each piece, so a long text fails once it passes the limit.
      if (out.size() > kLimits.max_stream_bytes) Fail("a text longer than the limit");
    }
    return out;
  }
  StreamValue Value(size_t depth) {
    if (depth >= kLimits.max_value_depth) Fail("values nested deeper than the limit");
    SkipBlanks();
    StreamValue v;
    const char c = Peek();
    // The first character picks the kind of value: quote or # for text, a sign, $ or digit for a
    // number, then set, list, collection and binary brackets, and finally names.
    if (c == '\'' || c == '#') {
      v.kind = StreamValue::Kind::kText;
      v.text = Text();
    } else if (c == '-' || c == '+' || c == '$' || std::isdigit(static_cast<unsigned char>(c))) {
      v = Number();
    } else if (c == '[') {
      ++at_;
      v.kind = StreamValue::Kind::kSet;
      // [] is an empty set. Members are names separated by commas.
      if (!Take(']')) {
        do {
          if (v.members.size() >= kLimits.max_list_items) Fail("more set members than the limit");
          v.members.push_back(Name());
        } while (Take(','));
        Expect(']');
      }
    } else if (c == '(') {
      ++at_;
      v.kind = StreamValue::Kind::kList;
      // List items are separated only by blanks, with no commas.
      while (!Take(')')) {
        if (AtEnd()) Fail("')' expected, found the end of the text");
        if (v.list.size() >= kLimits.max_list_items) Fail("more list items than the limit");
        v.list.push_back(Value(depth + 1));
      }
    } else if (c == '<') {
      ++at_;
      v.kind = StreamValue::Kind::kCollection;
      // Each item is item [order] followed by properties up to end, and '>' closes the collection.
      while (!Take('>')) {
        if (!IsKeyword("item")) Fail("'item' or '>' expected, found " + Found());
        Name();
        if (v.items.size() >= kLimits.max_list_items) Fail("more collection items than the limit");
        ui::StreamCollectionItem item;
        if (Take('[')) {
          item.has_order = true;
          item.order = Integer();
          Expect(']');
        }
        while (!IsKeyword("end")) {
          if (AtEnd()) Fail("'end' of a collection item missing");
          if (item.properties.size() >= kLimits.max_properties) Fail("more properties than the limit");
          item.properties.push_back(Property(depth + 1));
        }
        Name();
        v.items.push_back(std::move(item));
      }
    } else if (c == '{') {
      ++at_;
      v.kind = StreamValue::Kind::kBinary;
      std::string digits;
      // Take skips blanks and newlines, so digits may be spread out, e.g. {0A FF} gives the bytes
      // 0x0A and 0xFF. An odd count of digits fails.
      while (!Take('}')) {
        if (AtEnd()) Fail("'}' expected, found the end of the text");
        if (!std::isxdigit(static_cast<unsigned char>(Peek()))) Fail("a hexadecimal digit expected, found " + Found());
        digits += text_[at_++];
      }
      if (digits.size() % 2 != 0) Fail("binary data with an odd number of hexadecimal digits");
      for (size_t i = 0; i < digits.size(); i += 2)
        v.text += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    } else if (IsNameStart(c)) {
      // True, False and nil are special; any other name, dotted or not, becomes an identifier.
      const std::string ident = Name(true);
      if (ui::SameName(ident, "True") || ui::SameName(ident, "False")) {
        v.kind = StreamValue::Kind::kBoolean;
        v.integer = ui::SameName(ident, "True") ? 1 : 0;
      } else if (ui::SameName(ident, "nil")) {
        v.kind = StreamValue::Kind::kNil;
      } else {
        v.kind = StreamValue::Kind::kIdent;
        v.text = ident;
      }
    } else {
      Fail("a value expected, found " + Found());
    }
    return v;
  }

  std::string_view text_;
  const std::string& label_;
  size_t at_ = 0;
  int line_ = 1;
  // Counts objects over the whole parse for max_components.
  size_t components_ = 0;
};

// ---- Components to bytes ----

class Writer {
 public:
  // Each top-level component gets its own "TPF0" header, and one zero byte ends the whole list.
  std::string List(const std::vector<StreamComponent>& components) {
    for (const StreamComponent& c : components) {
      out_ += "TPF0";
      Component(c);
    }
    out_ += '\0';
    return std::move(out_);
  }

 private:
  // One length byte, then the bytes themselves. The 255 limit keeps the length within that byte.
  void Short(const std::string& text) {
    if (text.size() > 255) throw FormatError("the name '" + text.substr(0, 40) + "...' is longer than 255 bytes");
    out_ += static_cast<char>(text.size());
    out_ += text;
  }
  void Tag(StreamValueTag tag) { out_ += static_cast<char>(tag); }
  // Writes little-endian, e.g. Raw(0x1234, 2) writes 0x34 then 0x12.
  void Raw(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out_ += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  // A four-byte length, then the bytes.
  void Long(const std::string& bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw FormatError("a value too long for a stream");
    Raw(bytes.size(), 4);
    out_ += bytes;
  }
  // Uses the smallest width that fits: 100 takes kInt8, 200 kInt16, -40000 kInt32, and anything
  // larger kInt64.
  void Integer(int64_t value) {
    if (value >= INT8_MIN && value <= INT8_MAX) {
      Tag(StreamValueTag::kInt8);
      Raw(static_cast<uint64_t>(value), 1);
    } else if (value >= INT16_MIN && value <= INT16_MAX) {
      Tag(StreamValueTag::kInt16);
      Raw(static_cast<uint64_t>(value), 2);
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
      Tag(StreamValueTag::kInt32);
      Raw(static_cast<uint64_t>(value), 4);
    } else {
      Tag(StreamValueTag::kInt64);
      Raw(static_cast<uint64_t>(value), 8);
    }
  }
  // The format's 10-byte extended number.
  void Extended(double value) {
    Tag(StreamValueTag::kExtended);
    uint64_t mantissa = 0;
    int exponent = 0;
    if (value != 0) {
      int binary_exponent = 0;
      const double fraction = std::frexp(std::fabs(value), &binary_exponent);  // [0.5, 1)
      mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
      exponent = binary_exponent - 1 + 16383;
    }
    Raw(mantissa, 8);
    Raw(static_cast<uint64_t>(exponent) | (std::signbit(value) ? 0x8000u : 0u), 2);
  }
  // Non-ASCII text is written as kUtf8String with a four-byte length. ASCII up to 255 bytes is
  // written as kString with one length byte, and longer ASCII as kLString.
  void Text(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (!ascii) {
      Tag(StreamValueTag::kUtf8String);
      Long(text);
    } else if (text.size() <= 255) {
      Tag(StreamValueTag::kString);
      Short(text);
    } else {
      Tag(StreamValueTag::kLString);
      Long(text);
    }
  }
  // A zero byte ends the property list.
  void Properties(const Properties& properties) {
    for (const auto& [name, value] : properties) {
      Short(name);
      Value(value);
    }
    out_ += '\0';
  }
  void Value(const StreamValue& v) {
    switch (v.kind) {
      case StreamValue::Kind::kNull:
        Tag(StreamValueTag::kNull);
        break;
      case StreamValue::Kind::kNil:
        Tag(StreamValueTag::kNil);
        break;
      case StreamValue::Kind::kInteger:
        Integer(v.integer);
        break;
      case StreamValue::Kind::kFloat:
        Extended(v.number);
        break;
      case StreamValue::Kind::kText:
        Text(v.text);
        break;
      case StreamValue::Kind::kIdent:
        Tag(StreamValueTag::kIdent);
        Short(v.text);
        break;
      case StreamValue::Kind::kBoolean:
        Tag(v.integer ? StreamValueTag::kTrue : StreamValueTag::kFalse);
        break;
      case StreamValue::Kind::kBinary:
        Tag(StreamValueTag::kBinary);
        Long(v.text);
        break;
      case StreamValue::Kind::kSet:
        Tag(StreamValueTag::kSet);
        // The members are followed by an empty name, whose zero length byte ends the set.
        for (const std::string& member : v.members) Short(member);
        Short("");
        break;
      case StreamValue::Kind::kList:
        Tag(StreamValueTag::kList);
        for (const StreamValue& item : v.list) Value(item);
        out_ += '\0';
        break;
      case StreamValue::Kind::kCollection:
        Tag(StreamValueTag::kCollection);
        for (const ui::StreamCollectionItem& item : v.items) {
          // Each item's optional order comes before its kList tag; the item's properties then end
          // with their own zero byte.
          if (item.has_order) Integer(item.order);
          Tag(StreamValueTag::kList);
          Properties(item.properties);
        }
        out_ += '\0';
        break;
    }
  }
  void Component(const StreamComponent& c) {
    // has_child_pos forces bit 2 even when filer_flags lacks it. The byte 0xF0 | flags is written
    // only when some flag is set, followed by the position when bit 2 is set.
    const uint8_t flags = c.filer_flags | (c.has_child_pos ? 2 : 0);
    if (flags) {
      out_ += static_cast<char>(0xF0 | flags);
      if (flags & 2) Integer(c.child_pos);
    }
    Short(c.class_name);
    // An unnamed component gets a zero-length name.
    Short(c.name);
    Properties(c.properties);
    for (const StreamComponent& child : c.children) Component(child);
    out_ += '\0';
  }

  std::string out_;
};

// ---- Components to text ----

class Formatter {
 public:
  // Writes text that Parser reads back.
  std::string List(const std::vector<StreamComponent>& components) {
    for (const StreamComponent& c : components) Component(c, 0);
    return std::move(out_);
  }

 private:
  void Indent(size_t depth) { out_.append(depth * 2, ' '); }
  void Component(const StreamComponent& c, size_t depth) {
    Indent(depth);
    // When both flags 1 and 4 are set, inherited is written.
    out_ += (c.filer_flags & 1) ? "inherited " : (c.filer_flags & 4) ? "inline " : "object ";
    out_ += c.name.empty() ? c.class_name : c.name + ": " + c.class_name;
    if (c.has_child_pos) out_ += " [" + std::to_string(c.child_pos) + "]";
    out_ += '\n';
    Properties(c.properties, depth + 1);
    for (const StreamComponent& child : c.children) Component(child, depth + 1);
    Indent(depth);
    out_ += "end\n";
  }
  void Properties(const Properties& properties, size_t depth) {
    for (const auto& [name, value] : properties) {
      Indent(depth);
      out_ += name + " = ";
      Value(value, depth);
      out_ += '\n';
    }
  }
  // Control bytes and 0x7F become #codes and everything else is quoted, with quotes doubled, e.g.
  // "a\nb" becomes 'a'#10'b'. Pieces are written side by side with no '+'. Bytes of 0x80 and above
  // go inside the quotes as they are.
  void Text(const std::string& text) {
    if (text.empty()) {
      out_ += "''";
      return;
    }
    bool quoted = false;
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7F) {
        if (quoted) out_ += '\'';
        quoted = false;
        out_ += '#' + std::to_string(c);
        continue;
      }
      if (!quoted) out_ += '\'';
      quoted = true;
      out_ += static_cast<char>(c);
      if (c == '\'') out_ += '\'';
    }
    if (quoted) out_ += '\'';
  }
  // to_chars writes the shortest text that reads back as the same number. ".0" is added when that
  // text has no '.' or 'e', so 2.0 becomes "2.0" and Parser reads it back as a float.
  void Number(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    out_ += text;
  }
  void Value(const StreamValue& v, size_t depth) {
    switch (v.kind) {
      case StreamValue::Kind::kNull:
        // kNull has no text, so formatting one throws.
        throw FormatError("a property without a value has no text");
      case StreamValue::Kind::kNil:
        out_ += "nil";
        break;
      case StreamValue::Kind::kInteger:
        out_ += std::to_string(v.integer);
        break;
      case StreamValue::Kind::kFloat:
        if (!std::isfinite(v.number)) throw FormatError("a number that is not finite has no text");
        Number(v.number);
        break;
      case StreamValue::Kind::kText:
        Text(v.text);
        break;
      case StreamValue::Kind::kIdent:
        out_ += v.text;
        break;
      case StreamValue::Kind::kBoolean:
        out_ += v.integer ? "True" : "False";
        break;
      case StreamValue::Kind::kBinary: {
        static const char kHex[] = "0123456789ABCDEF";
        out_ += '{';
        for (size_t i = 0; i < v.text.size(); ++i) {
          // A newline and indentation come before every 32 bytes, and each byte is written as two
          // uppercase hex digits. Parser skips the blanks when reading it back.
          if (i % 32 == 0) {
            out_ += '\n';
            Indent(depth + 1);
          }
          const auto byte = static_cast<unsigned char>(v.text[i]);
          out_ += kHex[byte >> 4];
          out_ += kHex[byte & 15];
        }
        out_ += '}';
        break;
      }
      case StreamValue::Kind::kSet:
        out_ += '[';
        for (size_t i = 0; i < v.members.size(); ++i) out_ += (i ? ", " : "") + v.members[i];
        out_ += ']';
        break;
      case StreamValue::Kind::kList:
        // Each list item is written on its own line, one level deeper.
        out_ += '(';
        for (const StreamValue& item : v.list) {
          out_ += '\n';
          Indent(depth + 1);
          Value(item, depth + 1);
        }
        out_ += ')';
        break;
      case StreamValue::Kind::kCollection:
        out_ += '<';
        for (const ui::StreamCollectionItem& item : v.items) {
          out_ += '\n';
          Indent(depth + 1);
          out_ += "item";
          if (item.has_order) out_ += " [" + std::to_string(item.order) + "]";
          out_ += '\n';
          Properties(item.properties, depth + 2);
          Indent(depth + 1);
          out_ += "end";
        }
        out_ += '>';
        break;
    }
  }

  std::string out_;
};

// Paths join names, or class names for unnamed components, with dots, e.g. Form1.Panel1. An
// unknown class skips its properties, but its children are still checked, so every problem in the
// tree is collected.
void CheckComponent(const StreamComponent& c, const std::string& parent, std::vector<std::string>& problems) {
  const std::string path = parent.empty() ? (c.name.empty() ? c.class_name : c.name)
                                          : parent + "." + (c.name.empty() ? c.class_name : c.name);
  if (std::string problem = ClassProblem(c); !problem.empty()) {
    problems.push_back(path + ": " + problem);
  } else {
    const ui::ComponentClass& cls = *ui::ComponentRegistry::Default().Find(c.class_name);
    for (const auto& [name, value] : c.properties)
      if (std::string problem = PropertyProblem(cls, name, value); !problem.empty())
        problems.push_back(path + ": " + problem);
  }
  for (const StreamComponent& child : c.children) CheckComponent(child, path, problems);
}

}  // namespace

// The parsed tree is written to bytes and read back with the shell's limits. The bytes are then
// discarded and the tree is returned.
std::vector<StreamComponent> ParseFormText(std::string_view text, const std::string& label) {
  std::vector<StreamComponent> components = Parser(text, label).Components();
  // What the shell's reader would refuse is refused here.
  ui::ReadComponentList(WriteComponentList(components), kLimits);
  return components;
}

std::string WriteComponentList(const std::vector<StreamComponent>& components) { return Writer().List(components); }

std::string FormatFormText(const std::vector<StreamComponent>& components) { return Formatter().List(components); }

// Returns an empty list when every component and property passes.
std::vector<std::string> CheckComponents(const std::vector<StreamComponent>& components) {
  std::vector<std::string> problems;
  for (const StreamComponent& c : components) CheckComponent(c, "", problems);
  return problems;
}

}  // namespace kestrune::tools
