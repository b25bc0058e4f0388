// Reading the executable's string table: the shell's messages and its two per-build options.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// The entries of the string table that the shell refers to by number.
enum ProgramStringId : uint32_t {
  kStringErrorCaption = 1,
  kStringProgramCorrupted = 2,
  kStringCannotReadAttachedData = 3,
  kStringCorruptedData = 4,
  kStringUnpackError = 5,
  kStringRuntimeModuleCorrupted = 6,
  kStringStartupProgressText = 7,  // per-build option; "FALSE" = no progress dialog
  kStringSingleInstanceName = 8,   // per-build option; "FALSE" = no single-instance guard
  kStringWindowsTooOld = 9,
  kStringPhpConnectionLost = 10,
  kStringPhpRequestError = 11,
  kStringPhpAlreadyConnected = 12,
  kStringPhpCommunicationFailed = 13,
  kStringExchangeFileFailed = 14,
  kStringPhpLoadFailed = 15,
  kStringPhpLocateFailed = 16,
  kStringTempResourceMissing = 17,  // formatted with the file's path
  kStringVirtualizationFailed = 18,
  kStringVirtualizationFailed2 = 19,
  kStringCannotCreateTempFolder = 20,  // formatted with the folder
  kStringEngineInitFailed = 21,
  kStringPhpRuntimeOpenFailed = 22,
  kStringEngineFilesMissing = 23,
};

// The text of entry `id` of the program's string table, at most 4,095 UTF-16 units, with
// blanks and control characters trimmed at both ends; empty for an id the table lacks.
// Works without any set-up: a program without a resource block reads the built-in table.
std::string LoadProgramString(uint32_t id);

// The entry's text unchanged (messages raised from the table use it as it stands).
std::string ProgramStringText(uint32_t id);

}  // namespace kestrune
