/*
 * Creates the process-wide runtime options document with an empty "zvpub" root, loads the unpacked
 * bytes into it, and reads single options from its root through the settings reader, each with an
 * explicit default.
 */
#include "publication/runtime_options.h"

#include "base/error.h"
#include "publication/settings_reader.h"

namespace kestrune {

xml::Document NewRuntimeOptions() { return xml::Document("zvpub"); }

bool LoadRuntimeOptions(xml::Document& options, std::string_view unpacked_bytes, std::string* problem) {
  // Empty bytes never reach Load, so they count as success and the document keeps its content.
  if (unpacked_bytes.empty()) return true;
  try {
    options.Load(unpacked_bytes);
    return true;
  } catch (const FormatError& e) {
    // Only FormatError is turned into a false result; any other exception passes to the caller.
    if (problem) *problem = std::string("runtime options not loaded: ") + e.what();
    return false;
  }
}

bool ReadRuntimeOptionBool(const xml::Document& options, std::string_view key, bool default_value) {
  // Root() goes straight to the settings reader, whose null check gives the default when there is
  // no root.
  return ReadBoolSetting(options.Root(), key, default_value);
}

int32_t ReadRuntimeOptionInteger(const xml::Document& options, std::string_view key, int32_t default_value) {
  return ReadIntegerSetting(options.Root(), key, default_value);
}

std::string ReadRuntimeOptionText(const xml::Document& options, std::string_view key, std::string_view default_value) {
  return ReadTextSetting(options.Root(), key, default_value);
}

}  // namespace kestrune
