#include "windows/url_remover.h"

#include "base/regex.h"

namespace kestrune {
namespace {

// An http, https or ftp address up to its last word boundary, ignoring case.
const Regex& UrlRegex() {
  static const Regex regex(R"(\b(?:https?|ftp):\/\/\S+\b)", {.ignore_case = true});
  return regex;
}

}  // namespace

std::string TUrlRemover::RemoveUrls(std::string_view text) { return UrlRegex().ReplaceAll(text, ""); }

}  // namespace kestrune
