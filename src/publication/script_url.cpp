// Splitting script URLs into unit, routine and arguments.
#include "publication/script_url.h"

#include "base/text.h"
#include "base/url_helpers.h"

namespace kestrune {
namespace {

// Both strings are lower-cased, and the same range is erased from each, so offsets found in the
// lowered copy stay valid in the text. The search resumes at the erase point, so a match formed by
// the text that closes up is removed too.
void RemoveEveryIgnoringCase(std::string& text, std::string_view what) {
  const std::string lower_what = AsciiLower(what);
  std::string lower = AsciiLower(text);
  for (size_t at = lower.find(lower_what); at != std::string::npos; at = lower.find(lower_what, at)) {
    text.erase(at, what.size());
    lower.erase(at, what.size());
  }
}

// With no separator, find gives npos and the whole text is kept.
std::string Before(const std::string& text, char separator) { return text.substr(0, text.find(separator)); }

}  // namespace

ScriptUrlCall ParseScriptUrl(std::string_view url) {
  // An empty routine tells the caller there is nothing to run.
  if (url.size() > kMaxScriptUrlLength) return {};
  std::string s(url);
  DecodePercentEscapes(s);
  RemoveEveryIgnoringCase(s, kScriptUrlScheme);
  // Cutting at the first "/" also drops any "|" arguments that come after it.
  if (s.find('/') != std::string::npos && s.find("tzv://") == std::string::npos) s = Before(s, '/');

  std::string line;
  // line keeps the full call with its arguments; s keeps only the part before the first "|", where
  // the unit and routine are read.
  if (s.find('|') != std::string::npos) {
    line = s;
    s = Before(line, '|');
  }
  ScriptUrlCall call;
  if (const size_t dot = s.find('.'); dot != std::string::npos) {
    call.unit = s.substr(0, dot);
    s = s.substr(dot + 1);
  }

  if (line.find('|') == std::string::npos) {
    call.routine = s;
    call.args = {""};
    return call;
  }
  const size_t first_bar = line.find('|');
  // The unit is stripped only when its dot comes before the first "|", so dots inside arguments
  // stay: "u.R|a.b" gives routine "R" and args {"a.b"}.
  if (const size_t dot = line.find('.'); dot != std::string::npos && dot < first_bar) line.erase(0, dot + 1);
  call.call_line = true;
  size_t bar = line.find('|');
  call.routine = line.substr(0, bar);
  // Each "|" starts one argument that ends at the next "|" or at the end, so "R|a||" gives {"a",
  // "", ""}.
  while (bar != std::string::npos) {
    const size_t start = bar + 1;
    bar = line.find('|', start);
    call.args.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
  }
  return call;
}

}  // namespace kestrune
