// The META tags of dialog pages, and the tag scanner under them.
#include <string_view>

#include "windows/meta_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> pairs = ExtractMetaTags(page);
  if (pairs.size() > kMaxMetaTags) __builtin_trap();
  MetaInteger(pairs, "width", -1);
  MetaInteger(pairs, "height", -1);
  const HtmlTag tag = ParseHtmlTag(page.substr(0, 4096));
  tag.Param("content");
  return 0;
}
