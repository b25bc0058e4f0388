/*
 * Looks up entries of the program's resource block by id, either verbatim or cut to 4095 UTF-16
 * units and then passed through Trim.
 */
#include "resources/program_strings.h"

#include "base/text.h"
#include "resources/program_resources.h"

namespace kestrune {
namespace {

constexpr size_t kMaxStringUnits = 4095;

}  // namespace

std::string ProgramStringText(uint32_t id) {
  const auto block = ProgramResources();
  const std::string* text = block->FindString(id);
  // An id the block does not hold yields the empty text.
  return text ? *text : std::string();
}

std::string LoadProgramString(uint32_t id) {
  std::string text = ProgramStringText(id);
  std::u16string units = Utf8ToUtf16(text);
  // The limit counts UTF-16 units, not bytes. A 5000-character text of non-surrogate characters
  // keeps its first 4095.
  if (units.size() > kMaxStringUnits) {
    units.resize(kMaxStringUnits);
    // Never leave half of a surrogate pair at the cut.
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    text = Utf16ToUtf8(units);
  }
  return Trim(text);
}

}  // namespace kestrune
