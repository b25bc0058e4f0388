// Readers of settings: child elements of a settings node, read by name with an explicit
// default. A missing node or key gives the default.
//
// Boolean texts: "True" and "False" in any letter case, and "1" and "0" (blanks around them are
// ignored); any other text gives the default, so a damaged value never flips a switch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/xml/node.h"

namespace kestrune {

// The Boolean that the text stands for, or the default.
bool ParseBooleanText(std::string_view text, bool default_value);
// A decimal integer (optional sign, blanks around it ignored) that fits 32 bits, or the default.
int32_t ParseIntegerText(std::string_view text, int32_t default_value);

bool ReadBoolSetting(const xml::Node* node, std::string_view key, bool default_value);
int32_t ReadIntegerSetting(const xml::Node* node, std::string_view key, int32_t default_value);
// The key's text as stored (an existing key with empty text reads as the empty text).
std::string ReadTextSetting(const xml::Node* node, std::string_view key, std::string_view default_value);

// The first element named element_name at any depth below node (document order) whose attribute
// attribute_name equals attribute_value exactly; null when there is none.
const xml::Node* FindElementWithAttribute(const xml::Node* node, std::string_view element_name,
                                          std::string_view attribute_name, std::string_view attribute_value);

}  // namespace kestrune
