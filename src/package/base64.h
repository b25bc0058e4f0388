// The Base64 decoder of protected setting texts (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// Decodes length characters. Text whose length is 0 or not a multiple of 4 decodes to nothing.
// The first character outside the alphabet (normally the pad "=") ends decoding; the result is
// the bytes completed before it, so "QQ==" gives one byte and "QUI=" two. A stop before the last
// group gives only the bytes decoded up to it.
std::string Base64DecodeBuffer(const char* buffer, size_t length);
std::string Base64Decode(std::string_view text);

}  // namespace kestrune
