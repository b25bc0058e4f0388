// URLs the engine hands the request core, and the byte ranges of its requests.
#include "base/url_helpers.h"
#include "package/package_path.h"
#include "scheme/scheme_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = UrlToPackagePath(text);
  ParseURL(text);
  HtmlPathToDosPath(text);
  IsSafePackagePath(path);
  if (auto range = ParseRangeHeader(text, size * 977)) {
    if (range->first > range->last || range->last >= size * 977) __builtin_trap();
  }
  return 0;
}
