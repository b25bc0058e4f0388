// The buffer cipher's ECB and counter modes, its untouched tail, and the text decipher's padding.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "package/blowfish.h"
#include "package/cipher_modes.h"

namespace kestrune {
namespace {

// This eight-byte key is used by every test here unless a case names another.
constexpr std::string_view kKey = "Kestrune";

// Taking ints lets bytes such as 0 and values above 127 be written as numbers; each value is
// truncated to a char.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Builds the expected value for one block from a fresh schedule of kKey. It enciphers the first
// eight bytes only, so the block must hold at least eight.
std::string EncipherBlock(std::string block) {
  Blowfish(kKey).EncryptBlock(reinterpret_cast<uint8_t*>(block.data()));
  return block;
}

// The length of a decides the result, and b must be at least that long. Ciphertext XOR plaintext
// gives back the key stream of a counter-mode block.
std::string Xor(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

TEST(CipherModes, EcbRoundTripLeavesTheTailAlone) {
  const std::string plain = "Thirteen byte";
  ASSERT_EQ(plain.size(), 13u);
  std::string data = plain;
  // With both IV halves 0, the first eight bytes must equal that block enciphered alone (ECB), and
  // the 5-byte tail, shorter than a block, stays plain.
  EncryptBuffer(data.data(), data.size(), kKey, 0, 0);
  EXPECT_EQ(data.substr(0, 8), EncipherBlock(plain.substr(0, 8)));
  EXPECT_EQ(data.substr(8), plain.substr(8));
  DecryptBuffer(data.data(), data.size(), kKey, 0, 0);
  EXPECT_EQ(data, plain);
}

TEST(CipherModes, CounterStartsAtIvPlusOneAndRunsForward) {
  // IVLow 1 makes the counter block 01 00 00 00 00 00 00 00; the first block uses ...01 after it.
  // The expected key stream was taken from OpenSSL's Blowfish.
  std::string data(16, '\0');
  // The input is all zeros, so the output is the counter-mode key stream itself.
  EncryptBuffer(data.data(), data.size(), kKey, 1, 0);
  EXPECT_EQ(data.substr(0, 8), Bytes({0x29, 0x21, 0x4B, 0xD3, 0x46, 0x1A, 0xE7, 0x29}));
  // The second block uses counter 01 00 00 00 00 00 00 02, so the counter counts up from its last
  // byte.
  EXPECT_EQ(data.substr(8), EncipherBlock(Bytes({1, 0, 0, 0, 0, 0, 0, 2})));

  // Counter mode deciphers by enciphering again: both calls give the same bytes.
  std::string again(16, '\0');
  // Deciphering the same zeros must give the identical key stream.
  DecryptBuffer(again.data(), again.size(), kKey, 1, 0);
  EXPECT_EQ(again, data);
}

TEST(CipherModes, EveryCallUsesTheScheduleOfItsOwnKey) {
  // Keys one after another on one thread, a prefix of another among them, and a key again after
  // others: each block must be the one a fresh schedule of that key gives.
  const std::string plain = "8 bytes!";
  // "Kestrun" is a prefix of kKey, so it checks that the whole key is used. Repeating kKey after
  // two other keys checks that switching back gives its own block again.
  for (const std::string_view key : {kKey, std::string_view("Kestrun"), std::string_view("another key"), kKey}) {
    SCOPED_TRACE(key);
    std::string data = plain;
    EncryptBuffer(data.data(), data.size(), key, 0, 0);
    std::string expected = plain;
    Blowfish(key).EncryptBlock(reinterpret_cast<uint8_t*>(expected.data()));
    EXPECT_EQ(data, expected);
  }
  std::string data = plain;
  // The empty key throws, and the next call with kKey must still give the block of a fresh kKey
  // schedule.
  EXPECT_THROW(EncryptBuffer(data.data(), data.size(), "", 0, 0), Error);
  EncryptBuffer(data.data(), data.size(), kKey, 0, 0);
  EXPECT_EQ(data, EncipherBlock(plain)) << "a refused key leaves no schedule behind";
}

TEST(CipherModes, CounterIncrementCarriesAndWraps) {
  struct Case {
    const char* name;
    uint32_t iv_low;
    uint32_t iv_high;
    std::string first_counter;
  };
  // The IV's low half fills bytes 0 to 3 with its least significant byte first, and the high half
  // fills bytes 4 to 7. The counter is incremented from byte 7 before the first block. For iv_low
  // 0xFF000000 the bytes are 00 00 00 FF FF FF FF FF; the carry clears bytes 7 down to 3 and turns
  // byte 2 into 01.
  const Case cases[] = {
      {"all ones wrap to zero", 0xFFFFFFFFu, 0xFFFFFFFFu, std::string(8, '\0')},
      {"carry through the high half into byte 2", 0xFF000000u, 0xFFFFFFFFu, Bytes({0, 0, 1, 0, 0, 0, 0, 0})},
      {"carry from byte 7 into byte 6", 0, 0xFF000000u, Bytes({0, 0, 0, 0, 0, 0, 1, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(8, '\0');
    EncryptBuffer(data.data(), data.size(), kKey, c.iv_low, c.iv_high);
    EXPECT_EQ(data, EncipherBlock(c.first_counter));
  }
  // The enciphered zero block under this key, from OpenSSL.
  std::string zero(8, '\0');
  // The all-ones IV wraps the counter to zero, so this checks the enciphered zero block against
  // fixed bytes from OpenSSL.
  EncryptBuffer(zero.data(), zero.size(), kKey, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(zero, Bytes({0xC4, 0xBA, 0x8C, 0x2D, 0xAC, 0xD3, 0xD0, 0x21}));
}

TEST(CipherModes, CounterRestartsOnEveryCallAndKeepsTheTail) {
  const std::string plain = "0123456789abcdefTAIL!";
  std::string whole = plain;
  // 21 bytes: two whole blocks, then a 5-byte tail that counter mode leaves plain.
  EncryptBuffer(whole.data(), whole.size(), kKey, 7, 9);
  EXPECT_EQ(whole.substr(16), "TAIL!");

  std::string halves = plain;
  EncryptBuffer(halves.data(), 8, kKey, 7, 9);
  // The second call starts again from the IV, so the second half gets the first block's key stream
  // rather than the second's.
  EncryptBuffer(halves.data() + 8, 8, kKey, 7, 9);
  EXPECT_EQ(halves.substr(0, 8), whole.substr(0, 8));
  EXPECT_NE(halves.substr(8, 8), whole.substr(8, 8));
  // XOR with the plain text recovers each key stream and shows that the two are equal.
  EXPECT_EQ(Xor(halves.substr(8, 8), plain.substr(8, 8)), Xor(whole.substr(0, 8), plain.substr(0, 8)));

  DecryptBuffer(whole.data(), whole.size(), kKey, 7, 9);
  EXPECT_EQ(whole, plain);
}

TEST(CipherModes, EmptyKeyNeverReachesTheKeySchedule) {
  std::string data = "12345678";
  // The empty key is refused in both directions, and data stays unchanged, so nothing was written
  // before the refusal.
  EXPECT_THROW(EncryptBuffer(data.data(), data.size(), "", 0, 0), Error);
  EXPECT_THROW(DecryptBuffer(data.data(), data.size(), "", 5, 0), Error);
  EXPECT_EQ(data, "12345678");
  // With zero length the empty key does not throw: the key is checked only when there are bytes to
  // process.
  EXPECT_NO_THROW(EncryptBuffer(data.data(), 0, "", 0, 0));
}

// After deciphering, padding is stripped only when the last byte n is between 1 and 8, is no
// larger than the text, and the last n bytes all equal n. "ending in 05" keeps its bytes because 5
// exceeds the 2-byte length.
TEST(CipherModes, DecryptStringRemovesValidPaddingOnly) {
  struct Case {
    const char* name;
    std::string plain;
    std::string expected;
  };
  const Case cases[] = {
      {"three bytes of 03", "abcde" + Bytes({3, 3, 3}), "abcde"},
      {"02 03 is no padding", "abcdef" + Bytes({2, 3}), "abcdef" + Bytes({2, 3})},
      {"a full block of 08", std::string(8, 'x') + std::string(8, '\x08'), std::string(8, 'x')},
      {"only padding", std::string(8, '\x08'), ""},
      {"00 is no padding", "abcdefg" + Bytes({0}), "abcdefg" + Bytes({0})},
      {"09 is no padding", "abcdefg" + Bytes({9}), "abcdefg" + Bytes({9})},
      {"two bytes ending in 05", Bytes({'a', 5}), Bytes({'a', 5})},
      {"padding in the plain tail", "abcdefgh" + Bytes({2, 2}), "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.plain;
    // ECB leaves a partial tail plain, so in the 10-byte case the padding check sees the untouched
    // 02 02.
    EncryptBuffer(text.data(), text.size(), kKey, 0, 0);
    DecryptString(text, kKey, 0, 0);
    EXPECT_EQ(text, c.expected);
  }
  // An empty string stays empty, and no padding check reads past its start.
  std::string empty;
  DecryptString(empty, kKey, 0, 0);
  EXPECT_EQ(empty, "");
}

}  // namespace
}  // namespace kestrune
