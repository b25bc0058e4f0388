// Protected setting texts: round trip through the writer, and the texts that decipher to nothing.
#include <gtest/gtest.h>

#include <vector>

#include "package/protected_string.h"
#include "package_writer/protected_text.h"

namespace kestrune {
namespace {

constexpr std::string_view kStringKey = "string key of the publication";

TEST(ProtectedString, RoundTrip) {
  for (const std::string& plain :
       std::vector<std::string>{"", "a", "exactly8", "password with ümlauts and € sign", std::string(40, 'z')}) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(DecipherProtectedString(package_writer::ProtectText(plain, kStringKey), kStringKey), plain);
  }
}

TEST(ProtectedString, WriterOutputMatchesHandMadeBase64) {
  // Independent of the cipher: the encoder alone against RFC 4648's examples.
  EXPECT_EQ(package_writer::Base64Encode("f"), "Zg==");
  EXPECT_EQ(package_writer::Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(package_writer::Base64Encode("foobar"), "Zm9vYmFy");
}

TEST(ProtectedString, UndecipherableTextsGiveNothing) {
  const std::string protected_text = package_writer::ProtectText("secret", kStringKey);
  EXPECT_EQ(DecipherProtectedString(protected_text, ""), "");  // no string key
  EXPECT_NE(DecipherProtectedString(protected_text, "other key"), "secret");
  EXPECT_EQ(DecipherProtectedString("abcde", kStringKey), "");  // not whole groups
  // Bytes that are not UTF-8 after deciphering: an 8-byte block of 0xFF padded to 16.
  const std::string not_utf8 = package_writer::ProtectText(std::string(8, '\xFF'), kStringKey);
  EXPECT_EQ(DecipherProtectedString(not_utf8, kStringKey), "");
}

}  // namespace
}  // namespace kestrune
