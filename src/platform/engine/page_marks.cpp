// Template expansion of the PDF header and footer. A template is HTML written for a small page of
// its own; the stamp draws one line of text, so the markup is read only as far as that needs:
// the text, the places of the values, and what shows nothing (scripts, styles, comments).
#include "platform/engine/page_marks.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kestrune::engine {
namespace {

// The five characters HTML counts as white space; a no-break space is not among them, so
// CollapseSpaces never merges it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// ASCII-only lowering, so tag and attribute names compare the same under any locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

// Writes code as UTF-8 in one to four bytes; zero, values above the Unicode range and surrogates
// first become U+FFFD, so a reference such as "&#xD800;" can never yield bytes that are not UTF-8.
void AppendCodePoint(std::string& out, uint32_t code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Text between tags with its character references decoded; an unknown one stays as written.
void AppendText(std::string& out, std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamed = {{
      {"amp", "&"},
      {"lt", "<"},
      {"gt", ">"},
      {"quot", "\""},
      {"apos", "'"},
      {"nbsp", "\xC2\xA0"},
  }};
  for (size_t i = 0; i < text.size();) {
    const size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    // Only an "&" with a ";" at most ten characters on starts a reference; otherwise, as in "a &
    // b", the "&" is copied as one character and the scan goes on at the next.
    if (semicolon == std::string_view::npos || semicolon - i > 10) {
      out += text[i++];
      continue;
    }
    const std::string_view name = text.substr(i + 1, semicolon - i - 1);
    std::optional<std::string_view> named;
    for (const auto& [key, value] : kNamed)
      if (name == key) named = value;
    if (named) {
      out += *named;
      i = semicolon + 1;
      continue;
    }
    // A numeric reference is read in base 10 ("&#233;") or base 16 ("&#xE9;"); the digits must
    // fill the whole name, so "&#12a;" or a value too large for 32 bits falls through and is
    // copied as written.
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t code = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) {
        AppendCodePoint(out, code);
        i = semicolon + 1;
        continue;
      }
    }
    // A reference that is not understood, such as "&copy;", keeps only its "&" here; the following
    // turns copy the rest as plain characters.
    out += text[i++];
  }
}

// A tag as the expansion needs it: the name, whether it closes or closes itself, and the class
// attribute; every other attribute is read and dropped.
struct Tag {
  std::string name;  // lower case; empty: not a tag
  bool closing = false;
  bool self_closing = false;
  std::string classes;  // the class attribute as written
};

// body: what stands between "<" and ">".
Tag ReadTag(std::string_view body) {
  Tag tag;
  size_t i = 0;
  if (i < body.size() && body[i] == '/') {
    tag.closing = true;
    ++i;
  }
  while (i < body.size() && IsNameChar(body[i])) tag.name += Lower(body[i++]);
  // A name must start with a letter, so "< b>" or "<1>" gives an empty Tag, which the caller
  // writes out as text.
  if (tag.name.empty() || tag.name[0] < 'a' || tag.name[0] > 'z') return {};
  // Self-closing is judged by the body's last character alone, so "<br/>" and "<span class=x/>"
  // both count.
  tag.self_closing = !body.empty() && body.back() == '/';
  // Each turn skips spaces and "/", reads a name up to "=", a space or "/", then a value that is
  // quoted (an unclosed quote runs to the body's end) or runs to the next space.
  while (i < body.size()) {
    while (i < body.size() && (IsSpace(body[i]) || body[i] == '/')) ++i;
    std::string attribute;
    while (i < body.size() && !IsSpace(body[i]) && body[i] != '=' && body[i] != '/') attribute += Lower(body[i++]);
    while (i < body.size() && IsSpace(body[i])) ++i;
    std::string value;
    if (i < body.size() && body[i] == '=') {
      ++i;
      while (i < body.size() && IsSpace(body[i])) ++i;
      if (i < body.size() && (body[i] == '"' || body[i] == '\'')) {
        const char quote = body[i++];
        const size_t end = body.find(quote, i);
        const size_t stop = end == std::string_view::npos ? body.size() : end;
        value = body.substr(i, stop - i);
        i = stop + 1;
      } else {
        while (i < body.size() && !IsSpace(body[i])) value += body[i++];
      }
    }
    // A later class attribute replaces an earlier one; the value is neither lowered nor decoded,
    // so class names match with their case.
    if (attribute == "class") tag.classes = value;
  }
  return tag;
}

// Elements that never have content; one of these with a value class shows nothing, as its value
// has no place to go.
bool IsVoid(const std::string& name) {
  static constexpr std::array<std::string_view, 9> kVoid = {"br",   "img", "input", "hr",    "meta",
                                                            "link", "wbr", "col",   "source"};
  for (std::string_view known : kVoid)
    if (name == known) return true;
  return false;
}

// Both the opening and the closing tag of these put a space into the output, which CollapseSpaces
// then merges with its neighbours.
bool BreaksLine(const std::string& name) {
  static constexpr std::array<std::string_view, 14> kBlocks = {"br", "p",  "div", "li", "tr", "td", "th",
                                                               "h1", "h2", "h3",  "h4", "h5", "h6", "table"};
  for (std::string_view known : kBlocks)
    if (name == known) return true;
  return false;
}

// The value an element of these classes shows; as in the engine, the later of two wins.
std::optional<std::string> ValueOfClasses(const std::string& classes, const PageMarkValues& values) {
  const std::array<std::pair<std::string_view, std::string>, 5> kinds = {{
      {"date", values.date},
      {"title", values.title},
      {"url", values.url},
      {"pageNumber", std::to_string(values.page)},
      {"totalPages", std::to_string(values.total)},
  }};
  std::optional<std::string> found;
  for (const auto& [kind, value] : kinds) {
    for (size_t i = 0; i < classes.size();) {
      while (i < classes.size() && IsSpace(classes[i])) ++i;
      size_t end = i;
      while (end < classes.size() && !IsSpace(classes[end])) ++end;
      if (end > i && std::string_view(classes).substr(i, end - i) == kind) found = value;
      i = end;
    }
  }
  return found;
}

// Where the element opened before from ends: the position after its closing tag (or the end).
size_t SkipElement(std::string_view text, size_t from, const std::string& name) {
  // Only tags of the same name count: a nested "<div>" inside a "<div>" raises the depth and needs
  // its own "</div>", a self-closing one does not; with no matching close the rest of the template
  // is skipped.
  int depth = 1;
  for (size_t i = from; i < text.size();) {
    const size_t open = text.find('<', i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('>', open);
    if (close == std::string_view::npos) break;
    const Tag tag = ReadTag(text.substr(open + 1, close - open - 1));
    i = close + 1;
    if (tag.name != name) continue;
    if (tag.closing) {
      if (--depth == 0) return i;
    } else if (!tag.self_closing) {
      ++depth;
    }
  }
  return text.size();
}

// Each run of white space becomes one space and runs at the start or end are dropped, because a
// space is written only before a following non-space character.
std::string CollapseSpaces(const std::string& text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (IsSpace(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string ExpandPageMarkTemplate(std::string_view page_template, const PageMarkValues& values) {
  // The size is checked before any reading, so an oversized template throws even if it would
  // expand to nothing.
  if (page_template.size() > kMaxPageMarkTemplate)
    throw FormatError("The PDF header or footer template has " + std::to_string(page_template.size()) +
                      " bytes; at most " + std::to_string(kMaxPageMarkTemplate) + " are allowed.");
  const std::string_view text = page_template;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t open = text.find('<', i);
    AppendText(out, text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (open == std::string_view::npos) break;
    // A comment is dropped whole; one that is never closed hides the rest of the template.
    if (text.substr(open, 4) == "<!--") {
      const size_t end = text.find("-->", open + 4);
      i = end == std::string_view::npos ? text.size() : end + 3;
      continue;
    }
    const size_t close = text.find('>', open);
    const Tag tag = close == std::string_view::npos ? Tag{} : ReadTag(text.substr(open + 1, close - open - 1));
    if (tag.name.empty()) {
      // A "<" that opens no tag is text, as a browser shows it.
      out += '<';
      i = open + 1;
      continue;
    }
    i = close + 1;
    // The space goes in before closing tags are passed over, so "a</p>b" gives "a b".
    if (BreaksLine(tag.name)) out += ' ';
    if (tag.closing) continue;
    // Skipping and values need content: "<script/>" skips nothing after it, and "<span
    // class="date"/>" shows nothing.
    const bool has_content = !tag.self_closing && !IsVoid(tag.name);
    if (tag.name == "script" || tag.name == "style" || tag.name == "head") {
      if (has_content) i = SkipElement(text, i, tag.name);
      continue;
    }
    const std::optional<std::string> value = ValueOfClasses(tag.classes, values);
    if (!value || !has_content) continue;
    // The value takes the place of the element's content, which is skipped to its matching close:
    // "<span class="title">x</span>" shows the title, not "x". The value itself is copied without
    // decoding.
    out += *value;
    i = SkipElement(text, i, tag.name);
  }
  return CollapseSpaces(out);
}

PageMarkLine HeaderLine(std::string_view page_template, const PageMarkValues& values) {
  // The default header: the date at the left, the title in the centre.
  if (page_template.empty()) return {values.date, values.title, {}};
  return {ExpandPageMarkTemplate(page_template, values), {}, {}};
}

PageMarkLine FooterLine(std::string_view page_template, const PageMarkValues& values) {
  // The default footer: the address at the left and, for page 3 of 12, "3/12" at the right.
  if (page_template.empty()) return {values.url, {}, std::to_string(values.page) + "/" + std::to_string(values.total)};
  return {ExpandPageMarkTemplate(page_template, values), {}, {}};
}

}  // namespace kestrune::engine
