/*
 * Parses Boolean and 32-bit integer texts with a fallback default, and reads settings as child
 * elements of an XML node. A null node, a missing key or unreadable text each give the caller's
 * default.
 */
#include "publication/settings_reader.h"

#include <charconv>

#include "base/text.h"

namespace kestrune {

bool ParseBooleanText(std::string_view text, bool default_value) {
  const std::string trimmed = Trim(text);
  // The comparisons run on the trimmed text, so " TRUE " reads as true and "yes" gives the
  // default.
  if (trimmed == "1" || EqualsIgnoreAsciiCase(trimmed, "true")) return true;
  if (trimmed == "0" || EqualsIgnoreAsciiCase(trimmed, "false")) return false;
  return default_value;
}

int32_t ParseIntegerText(std::string_view text, int32_t default_value) {
  std::string trimmed = Trim(text);
  // from_chars takes no "+"; drop one only where a digit follows, so "+-1" stays unreadable.
  if (trimmed.size() > 1 && trimmed[0] == '+' && trimmed[1] >= '0' && trimmed[1] <= '9') trimmed.erase(0, 1);
  if (trimmed.empty()) return default_value;
  int32_t value = 0;
  const char* end = trimmed.data() + trimmed.size();
  const auto [ptr, ec] = std::from_chars(trimmed.data(), end, value, 10);
  // A value outside int32_t, such as "3000000000", sets ec. Trailing text, as in "12abc", leaves
  // ptr short of end. Both give the default.
  if (ec != std::errc() || ptr != end) return default_value;
  return value;
}

bool ReadBoolSetting(const xml::Node* node, std::string_view key, bool default_value) {
  const xml::Node* child = node ? node->FindElement(key) : nullptr;
  return child ? ParseBooleanText(child->Value(), default_value) : default_value;
}

int32_t ReadIntegerSetting(const xml::Node* node, std::string_view key, int32_t default_value) {
  const xml::Node* child = node ? node->FindElement(key) : nullptr;
  return child ? ParseIntegerText(child->Value(), default_value) : default_value;
}

std::string ReadTextSetting(const xml::Node* node, std::string_view key, std::string_view default_value) {
  const xml::Node* child = node ? node->FindElement(key) : nullptr;
  // The text is returned as stored, untrimmed, unlike the Boolean and integer readers.
  return child ? child->Value() : std::string(default_value);
}

const xml::Node* FindElementWithAttribute(const xml::Node* node, std::string_view element_name,
                                          std::string_view attribute_name, std::string_view attribute_value) {
  if (!node) return nullptr;
  // The attribute value is compared exactly, with letter case significant. A candidate without the
  // attribute never matches.
  return node->FindDescendant([&](const xml::Node& candidate) {
    if (candidate.name() != element_name) return false;
    const xml::Node* attribute = candidate.FindAttribute(attribute_name);
    return attribute && attribute->text() == attribute_value;
  });
}

}  // namespace kestrune
