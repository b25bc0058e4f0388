/*
 * Reads META tags from dialog page text without a full HTML parser. ExtractMetaTags walks the "<"
 * and ">" positions and hands each META tag's inner text to ParseHtmlTag, which splits it at
 * spaces outside quotes. HtmlTag::Param then picks out name and content through ValueOf, and
 * MetaInteger reads one resulting line back as a number. No state is kept between calls.
 */
#include "windows/meta_tags.h"

#include <charconv>

#include "base/text.h"

namespace kestrune {

namespace {

// Every byte up to and including the space counts as blank, so tabs and line breaks do too; the
// unsigned cast keeps bytes from 0x80 up.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// The key must equal the text before the first "=" exactly, apart from letter case: "Name=x"
// matches "name", but "name =x" does not, and "a=b=c" yields "b=c".
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view key) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  if (!EqualsIgnoreAsciiCase(line.substr(0, equals), key)) return std::nullopt;
  return line.substr(equals + 1);
}

std::string WithoutDoubleQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> HtmlTag::Param(std::string_view key) const {
  for (const std::string& param : params) {
    if (auto value = ValueOf(param, key)) return std::string(*value);
  }
  return std::nullopt;
}

// For 'meta name="a b" content=x' the name is "meta". The closing quote ends 'name="a b"', the
// lone space after it makes an empty token that is dropped, and the final step takes 'content=x'.
HtmlTag ParseHtmlTag(std::string_view text) {
  HtmlTag tag;
  const size_t space = text.find(' ');
  tag.name = std::string(text.substr(0, space));
  if (space == std::string_view::npos) return tag;
  const std::string_view rest = text.substr(space + 1);
  bool in_double = false;
  bool in_single = false;
  size_t start = 0;
  auto end_token = [&](size_t last_inclusive) {
    std::string_view token = TrimBlanks(rest.substr(start, last_inclusive + 1 - start));
    if (!token.empty()) tag.params.emplace_back(token);
    start = last_inclusive + 1;
  };
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c == '"' && !in_single) || (c == '\'' && !in_double)) {
      if (c == '"') {
        in_double = !in_double;
      } else {
        in_single = !in_single;
      }
      if (!in_double && !in_single) end_token(i);
    } else if (c == ' ' && !in_double && !in_single) {
      end_token(i);
    }
  }
  if (start < rest.size()) end_token(rest.size() - 1);
  return tag;
}

std::vector<std::string> ExtractMetaTags(std::string_view page) {
  std::vector<std::string> pairs;
  // Every "<" starts a tag, even inside another, so tags may overlap: only META tags are parsed,
  // and their parsing stops once it has read a few times the page (nested "<meta" without end),
  // so a page is read in linear time whatever its brackets.
  size_t budget = 4 * page.size() + 65536;
  size_t cursor = 0;
  size_t gt = std::string_view::npos;
  while (cursor < page.size() && pairs.size() < kMaxMetaTags) {
    const size_t lt = page.find('<', cursor);
    if (lt == std::string_view::npos) break;
    // A "<" that lies before the last ">" found reuses it. So "<a<meta name=x>" gives the text
    // "a<meta name=x" and then "meta name=x", and the second yields the line "x=".
    if (gt == std::string_view::npos || gt < lt) gt = page.find('>', lt);
    if (gt == std::string_view::npos) break;
    const std::string_view text = page.substr(lt + 1, gt - lt - 1);
    // The tag's name runs to its first space.
    const auto named = [text](std::string_view name) {
      return text.size() >= name.size() && EqualsIgnoreAsciiCase(text.substr(0, name.size()), name) &&
             (text.size() == name.size() || text[name.size()] == ' ');
    };
    if (named("/head")) break;
    if (named("meta")) {
      if (text.size() > budget) break;
      budget -= text.size();
      HtmlTag tag = ParseHtmlTag(text);
      std::string name = WithoutDoubleQuotes(tag.Param("name").value_or(""));
      std::string content = WithoutDoubleQuotes(tag.Param("content").value_or(""));
      // A META tag with no name parameter, such as one with only charset, adds no line.
      if (!name.empty()) pairs.push_back(name + "=" + content);
    }
    // A "<" inside this tag starts the next one.
    cursor = lt + 1;
  }
  return pairs;
}

int MetaInteger(const std::vector<std::string>& pairs, std::string_view name, int fallback) {
  for (const std::string& line : pairs) {
    auto value = ValueOf(line, name);
    if (!value) continue;
    int number = fallback;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Only the first line with the name counts, and a bad or out-of-range value there gives
    // fallback without looking further. "+640" and "-3" read as 640 and -3, but " 5" gives
    // fallback.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return fallback;
    return number;
  }
  return fallback;
}

}  // namespace kestrune
