// The user-facing texts of PHP execution failures: entries 10 to 16 of the executable's string table.
#pragma once

#include <cstdint>
#include <string>

#include "resources/program_strings.h"

namespace kestrune {

enum class PhpMessage {
  kConnectionLost = 10,
  kRequestFailed = 11,
  kAlreadyConnected = 12,
  kNoCommunication = 13,
  kNoExchangeFile = 14,
  kLibraryNotLoaded = 15,
  kLibraryNotLocated = 16,
};

// The entry's text from the executable's string table, unchanged.
inline std::string PhpMessageText(PhpMessage message) { return ProgramStringText(static_cast<uint32_t>(message)); }

// The message a pool gives once its destruction has begun.
inline const char kUnexpectedFreeCallText[] = "Unexpected free call";

}  // namespace kestrune
