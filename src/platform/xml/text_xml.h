// Text XML: parsed with expat into the document model, and written back as UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/xml/document.h"

namespace kestrune::xml {

// Parses a text document (UTF-8, UTF-16, ISO-8859-1, US-ASCII or Windows-1252). Throws
// FormatError with the line and column on malformed text or when a limit is passed.
Document ParseTextXml(std::string_view bytes, const Limits& limits = {});

// Writes the document as UTF-8 text; a declaration's encoding is written as "UTF-8". Throws
// FormatError for what text cannot carry (an element without a name).
std::string WriteTextXml(const Document& document);

}  // namespace kestrune::xml
