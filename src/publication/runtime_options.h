// The runtime options document: the unpacked "CLIB" bytes (binary or text XML) loaded into the
// process-wide options document, and the readers of its root's options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/xml/document.h"

namespace kestrune {

// The options document as the program starts: an empty root element "zvpub".
xml::Document NewRuntimeOptions();

// Replaces the options document's content with the unpacked "CLIB" bytes. Empty bytes leave it
// as it is (returns true). Bytes that are not a valid document leave it unchanged too: the result
// is false and *problem (when given) says why, for the caller's debug log.
bool LoadRuntimeOptions(xml::Document& options, std::string_view unpacked_bytes, std::string* problem = nullptr);

// Readers of one option of the root element (whatever its name), with an explicit default.
bool ReadRuntimeOptionBool(const xml::Document& options, std::string_view key, bool default_value);
int32_t ReadRuntimeOptionInteger(const xml::Document& options, std::string_view key, int32_t default_value);
std::string ReadRuntimeOptionText(const xml::Document& options, std::string_view key, std::string_view default_value);

}  // namespace kestrune
