// The zlib streams (RFC 1950) around the state file's document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// The whole input as one zlib stream at the highest compression level.
std::string CompressStream(std::string_view plain);

// The plain bytes of one zlib stream. Throws FormatError when the stream is damaged, ends
// before its end, or would unpack to more than max_plain_bytes.
std::string DecompressStream(std::string_view compressed, size_t max_plain_bytes);

}  // namespace kestrune
