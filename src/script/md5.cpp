/*
 * Computes MD5 digests through the usual init, update and final sequence over an Md5Context.
 * MD5Update collects bytes into 64-byte blocks and runs Transform on each full one. MD5Final pads,
 * appends the bit length and reads out the state. The convenience functions each run the whole
 * sequence over one input, and MD5DigestToHex renders any digest as text.
 */
#include "script/md5.h"

#include <cstring>
#include <fstream>

#include "base/error.h"

namespace kestrune {

namespace {

// Per-step additive constants, indexed by the step number 0..63 in Transform.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Left-rotation amounts per step; each round of 16 steps cycles through its own four values.
constexpr int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// Valid only for n in 1..31; every kShift value lies in that range, so neither shift reaches 32.
inline uint32_t Rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  // Reads the block as sixteen little-endian words: bytes 01 02 03 04 at the start give x[0] =
  // 0x04030201.
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
           uint32_t(block[i * 4 + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Four rounds of 16 steps, each with its own mixing function f and message-word order g; step
  // 17, for example, uses x[(5*17+1)%16] = x[6].
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = b + Rotate(a + f + kT[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // The block's result is added to the running state rather than replacing it, so blocks chain.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD5Init(Md5Context& context) {
  std::memset(&context, 0, sizeof context);
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
}

void MD5Update(Md5Context& context, const uint8_t* bytes, size_t count) {
  // Bytes already waiting in the buffer, taken from the byte count before this call increases it.
  size_t used = static_cast<size_t>((context.bit_count >> 3) & 63);
  context.bit_count += static_cast<uint64_t>(count) << 3;
  if (used) {
    const size_t take = std::min(count, 64 - used);
    std::memcpy(context.buffer + used, bytes, take);
    bytes += take;
    count -= take;
    used += take;
    if (used < 64) return;
    Transform(context.state, context.buffer);
  }
  // Full blocks are hashed straight from the input without copying; a tail of fewer than 64 bytes
  // waits at the buffer start.
  for (; count >= 64; bytes += 64, count -= 64) Transform(context.state, bytes);
  if (count) std::memcpy(context.buffer, bytes, count);
}

Md5Digest MD5Final(Md5Context& context) {
  uint8_t length[8];
  // The length is captured before padding grows bit_count, least significant byte first.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(context.bit_count >> (8 * i));
  const size_t used = static_cast<size_t>((context.bit_count >> 3) & 63);
  static const uint8_t kPadding[64] = {0x80};
  // Pads until 56 bytes of a block are used: with 10 bytes waiting it adds 46, with 60 waiting it
  // adds 60 (a full block, then 56). The padding is 0x80 followed by zeros.
  MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  MD5Update(context, length, 8);
  Md5Digest digest;
  // Each state word is emitted least significant byte first; digest[5] is byte 1 of state[1].
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(context.state[i / 4] >> (8 * (i % 4)));
  std::memset(&context, 0, sizeof context);
  return digest;
}

Md5Digest MD5OfBuffer(const void* bytes, size_t count) {
  Md5Context context;
  MD5Init(context);
  MD5Update(context, static_cast<const uint8_t*>(bytes), count);
  return MD5Final(context);
}

Md5Digest MD5OfAnsi(std::string_view bytes) { return MD5OfBuffer(bytes.data(), bytes.size()); }

Md5Digest MD5OfUnicode(std::u16string_view text) {
  Md5Context context;
  MD5Init(context);
  uint8_t pair[2];
  for (char16_t c : text) {
    pair[0] = static_cast<uint8_t>(c);
    pair[1] = static_cast<uint8_t>(c >> 8);
    MD5Update(context, pair, 2);
  }
  return MD5Final(context);
}

Md5Digest MD5OfStream(std::istream& stream) {
  // Clears any earlier eof or fail state so tellg and seekg can work.
  stream.clear();
  const std::streampos position = stream.tellg();
  stream.seekg(0);
  Md5Context context;
  MD5Init(context);
  char block[4096];
  bool failed = false;
  while (stream) {
    stream.read(block, sizeof block);
    const std::streamsize got = stream.gcount();
    if (got <= 0) break;
    MD5Update(context, reinterpret_cast<const uint8_t*>(block), static_cast<size_t>(got));
  }
  failed = stream.bad();
  stream.clear();
  // tellg gives -1 when the stream cannot report a position; then no restore is attempted.
  if (position != std::streampos(-1)) stream.seekg(position);
  if (failed) throw Error("The stream could not be read");
  return MD5Final(context);
}

Md5Digest MD5OfFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Error("Cannot open file \"" + path + "\"");
  try {
    return MD5OfStream(file);
  } catch (const Error&) {
    // Replaces the stream's message with one that names the file.
    throw Error("Cannot read file \"" + path + "\"");
  }
}

std::string MD5DigestToHex(const Md5Digest& digest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (uint8_t b : digest) {
    // High nibble first: the byte 0x3C gives "3C".
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

}  // namespace kestrune
