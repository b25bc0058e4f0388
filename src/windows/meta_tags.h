// The META-tag reader of dialog pages: a small tag scanner that knows angle brackets and quotes
// only (no comments, scripts, entities or nesting) and gives the page's META tags, up to the
// closing head tag, as "name=content" lines in page order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One tag's text between "<" and ">": its name as written (up to the first space) and its
// parameters, split at spaces outside quotes, each as written ('name="a b"' is one).
struct HtmlTag {
  std::string name;
  std::vector<std::string> params;
  // The text after the first "=" of the first parameter whose text before that "=" equals key
  // (letter case ignored); nothing when none does.
  std::optional<std::string> Param(std::string_view key) const;
};

HtmlTag ParseHtmlTag(std::string_view text);

// The page's META pairs; quotes (") are removed from names and contents, tags without a name
// are skipped. At most kMaxMetaTags lines.
inline constexpr size_t kMaxMetaTags = 1000;
std::vector<std::string> ExtractMetaTags(std::string_view page);

// The value of the first line of pairs named name (letter case ignored) read as a decimal
// integer, or fallback when absent or not a number.
int MetaInteger(const std::vector<std::string>& pairs, std::string_view name, int fallback);

}  // namespace kestrune
