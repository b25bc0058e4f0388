// The binary document form ("$BXM"): a table of shared texts followed by the nodes in pre-order.
// The byte layout is described in docs/binary-xml.md.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/xml/document.h"

namespace kestrune::xml {

inline constexpr std::string_view kBinaryCookie = "$BXM";

// Reads a whole binary document. Throws FormatError on any damage (wrong cookie, version above
// 2, a coder other than "none", truncation, a reference past the symbol table, an unknown node
// type, an overlong number, a tree that does not close) without reading past the end.
Document ReadBinaryXml(std::string_view bytes, const Limits& limits = {});

std::string WriteBinaryXml(const Document& document);

}  // namespace kestrune::xml
