// Protected setting texts: Base64 of Blowfish ECB blocks under the package's string key, whose
// plain text is UTF-8 with PKCS #5 padding. The publication manager calls this with its key.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// Returns the plain text of a protected setting value. Returns an empty text when the value does
// not decipher to valid UTF-8, and when string_key is empty (nothing can be deciphered without a
// key, and the empty key never reaches the key schedule).
std::string DecipherProtectedString(std::string_view text, std::string_view string_key);

}  // namespace kestrune
