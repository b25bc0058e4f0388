// The user-facing texts of PHP execution failures, kept in this one place until the executable's
// string table serves them; the numbers are the string table's.
#pragma once

#include <string>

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

inline std::string PhpMessageText(PhpMessage message) {
  switch (message) {
    case PhpMessage::kConnectionLost: return "Error: PHP process connection lost. Try to reload the page.";
    case PhpMessage::kRequestFailed: return "PHP has encountered an error while processing the request!";
    case PhpMessage::kAlreadyConnected: return "PHP is already connected";
    case PhpMessage::kNoCommunication: return "Could not start communication with PHP process";
    case PhpMessage::kNoExchangeFile: return "Could not create exchange file";
    case PhpMessage::kLibraryNotLoaded: return "Could not load PHP DLL in memory";
    case PhpMessage::kLibraryNotLocated: return "Could not locate PHP DLL in memory";
  }
  return {};
}

// The message a pool gives once its destruction has begun.
inline const char kUnexpectedFreeCallText[] = "Unexpected free call";

}  // namespace kestrune
