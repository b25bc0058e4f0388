// Errors raised while reading archives. All are FormatErrors, so an owner can map any failure
// of an archive to its own message at its boundary.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune {

// Brotli data that is damaged, ends early, or decodes to a size other than the one recorded.
class EBrotliDecompressionError : public FormatError {
 public:
  explicit EBrotliDecompressionError(const std::string& message) : FormatError(message) {}
};

// An archive whose header, entry table or entry ranges do not fit what is there.
class ArchiveFormatError : public FormatError {
 public:
  explicit ArchiveFormatError(const std::string& message) : FormatError(message) {}
};

// A progress handler asked an extraction to stop.
class ExtractionCancelled : public Error {
 public:
  ExtractionCancelled() : Error("Extraction cancelled") {}
};

inline constexpr const char* kArchiveHeaderNotRecognized = "Archive header not recognized";
inline constexpr const char* kArchiveTableError = "Error loading file archive table";
inline constexpr const char* kStreamReadError = "Stream read error";

}  // namespace kestrune
