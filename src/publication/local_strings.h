// The publication's localized strings: children of the settings node "local", named by the
// string id in lower case, whose text is the localized string.
#pragma once

#include <string>
#include <string_view>

#include "platform/xml/node.h"

namespace kestrune {

// Lower-cases UTF-8 text by the Unicode rules alone, whatever the process's locale: Latin
// (ASCII, Latin-1, Latin Extended-A), Greek and Cyrillic capitals get their small letters;
// everything else, and bytes that are not UTF-8, stay as they are.
std::string UnicodeLower(std::string_view text);

// The text of the child of local_node whose name, lower-cased, is id lower-cased; without one,
// the shell's own text for its ids (ShellStringDefault), else id itself (also when local_node
// is null).
std::string GetLocalString(const xml::Node* local_node, std::string_view id);

// A caption that begins and ends with "%" is a key: every "%" and "&" removed, it is looked up
// with GetLocalString. Any other caption is returned unchanged.
std::string LocalizeCaption(const xml::Node* local_node, std::string_view caption);

}  // namespace kestrune
