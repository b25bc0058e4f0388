// Writes protected setting texts the way a publication carries them: UTF-8 plain text with
// PKCS #5 padding, enciphered in ECB under the string key, then Base64.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::package_writer {

std::string Base64Encode(std::string_view bytes);
std::string ProtectText(std::string_view plain, std::string_view string_key);

}  // namespace kestrune::package_writer
