// The block cipher against published known answers and against OpenSSL on random keys and data.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/error.h"
#include "package/blowfish.h"

namespace kestrune {
namespace {

// Turns each pair of hex digits into one byte. A lone trailing digit is skipped because the loop
// needs both characters of a pair: "ABC" gives the single byte 0xAB.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes the high nibble first, in upper case, so the result compares directly with the expected
// strings in the cases: the byte 0x3C gives "3C".
std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

TEST(Blowfish, KnownAnswers) {
  struct Case {
    std::string key;
    std::string plain;
    const char* cipher;
  };
  // The first six cases use 8-byte keys and blocks given in hex. The last uses a 26-character text
  // key and the 8-character text "BLOWFISH" as its block.
  const Case cases[] = {
      {FromHex("0000000000000000"), FromHex("0000000000000000"), "4EF997456198DD78"},
      {FromHex("FFFFFFFFFFFFFFFF"), FromHex("FFFFFFFFFFFFFFFF"), "51866FD5B85ECB8A"},
      {FromHex("3000000000000000"), FromHex("1000000000000001"), "7D856F9A613063F2"},
      {FromHex("1111111111111111"), FromHex("1111111111111111"), "2466DD878B963C9D"},
      {FromHex("0123456789ABCDEF"), FromHex("1111111111111111"), "61F9C3802281B096"},
      {FromHex("FEDCBA9876543210"), FromHex("0123456789ABCDEF"), "0ACEAB0FC6A0A28D"},
      {"abcdefghijklmnopqrstuvwxyz", "BLOWFISH", "324ED0FEF413A203"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + ToHex(c.key) + " plain " + ToHex(c.plain));
    // The cipher is const, so one key schedule serves both encryption and decryption without being
    // changed by either.
    const Blowfish cipher(c.key);
    std::string block = c.plain;
    // Works in place on exactly eight bytes, and every plain block in the cases has eight bytes.
    cipher.EncryptBlock(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(ToHex(block), c.cipher);
    cipher.DecryptBlock(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(block, c.plain);
  }
}

TEST(Blowfish, MatchesOpenSslOnRandomKeysAndBlocks) {
  // The fixed seed makes all 200 rounds, and so any failing key, reproducible.
  std::mt19937 random(20261215);
  for (int round = 0; round < 200; ++round) {
    // Up to 80 bytes: keys longer than 72 bytes must behave as their first 72.
    std::string key(1 + random() % 80, '\0');
    for (char& c : key) c = static_cast<char>(random());
    uint8_t block[8];
    for (uint8_t& b : block) b = static_cast<uint8_t>(random());

    BF_KEY reference;
    BF_set_key(&reference, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
    uint8_t expected[8];
    // The whole 8-byte block is compared, so the order in which the two halves are stored must
    // agree with OpenSSL's.
    BF_ecb_encrypt(block, expected, &reference, BF_ENCRYPT);

    const Blowfish cipher(key);
    uint8_t actual[8];
    std::copy(block, block + 8, actual);
    cipher.EncryptBlock(actual);
    // ASSERT ends the test at the first mismatch, and the key length in the message tells which
    // kind of key broke it.
    ASSERT_TRUE(std::equal(actual, actual + 8, expected)) << "key length " << key.size();
    cipher.DecryptBlock(actual);
    ASSERT_TRUE(std::equal(actual, actual + 8, block)) << "key length " << key.size();
  }
}

// The empty key throws while the cipher is being built, so no schedule exists for it.
TEST(Blowfish, EmptyKeyIsRefused) { EXPECT_THROW(Blowfish(""), Error); }

}  // namespace
}  // namespace kestrune
