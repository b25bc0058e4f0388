// The shell's built-in string table (entries 1 to 23): the texts the build writes into the
// executable's resource block, and the table used when an executable carries no block.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "resources/resource_block.h"

namespace kestrune {

struct DefaultString {
  uint32_t id;
  std::string_view text;
};

std::span<const DefaultString> DefaultProgramStrings();

// A block holding the default string table and nothing else.
ResourceBlock DefaultResourceBlock();

}  // namespace kestrune
