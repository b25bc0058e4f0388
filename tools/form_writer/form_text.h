// The readable text of component streams, as form files write it ("object Name: TClass",
// "Prop = value" lines, nested objects, "end"), and its two translations: text to the binary
// component list the shell merges, checked against the component classes the shell registers,
// and a binary list back to text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/form_stream_reader.h"

namespace kestrune::tools {

// Parses the text into components, each class and property checked against the shell's
// component registry. Throws FormatError "label(line): cause" at the first problem.
std::vector<ui::StreamComponent> ParseFormText(std::string_view text, const std::string& label);

// The binary component list: each component with the form-file signature, then the end marker.
std::string WriteComponentList(const std::vector<ui::StreamComponent>& components);

// The text of a component list, which ParseFormText reads back to the same components.
std::string FormatFormText(const std::vector<ui::StreamComponent>& components);

// Checks components read from a stream against the registry; the problems, each naming the
// component's path ("menu.N1: class TMenuItem has no property 'Captoin'").
std::vector<std::string> CheckComponents(const std::vector<ui::StreamComponent>& components);

}  // namespace kestrune::tools
