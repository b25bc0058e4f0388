/*
 * Builds package bytes and appends them to a copy of an executable. BuildHeaderBlock lays out the
 * fixed 122-byte plain header, and Scramble turns it into the bytes the shell's descrambler reads
 * back. AssemblePackage joins the marker, the header length, the scrambled header, three sizes and
 * the archives. BuildPackage runs the first and the third with no overrides.
 * WritePackagedExecutable then writes the shell's bytes followed by the package bytes.
 */
#include "package_writer/package_writer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "package/scrambler_constants.h"

namespace kestrune::package_writer {
namespace {

// Written out byte by byte here rather than taken from the reader, so that the tests compare
// two independent statements of the layout.
constexpr unsigned char kMarkerBlock[16] = {'K',  'V',  'R', 0x09, 0x52, 0x0C, 0x05, 0x49,
                                            0x38, 0x16, 'W', 'K',  0,    0,    0,    0};

// Writes eight bytes, low byte first, so a negative value comes out as its two's complement.
void PutInt64(std::string& out, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Overwrites four bytes in place, low byte first; `at + 3` must lie inside `out`, which
// BuildHeaderBlock's 122-byte block ensures for offsets 16 and 20.
void PutUint32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Writes one length byte at `at` and the text right after it, so the slot spans `at + 1` to `at +
// capacity`; unused slot bytes keep their zeros. Example: "TWK" at 0 puts 3 in byte 0 and the
// letters in bytes 1..3.
void PutShortString(std::string& out, size_t at, size_t capacity, std::string_view text, const char* what) {
  if (text.size() > capacity) throw std::invalid_argument(std::string(what) + " is too long");
  out[at] = static_cast<char>(text.size());
  out.replace(at + 1, text.size(), text);
}

}  // namespace

// The layout is signature 0..15, iv_low 16..19, iv_high 20..23, byte 24 left zero, archive key
// length at 25 with its text in 26..86, and string key length at 87 with its text in 88..121, the
// block's last byte.
std::string BuildHeaderBlock(const HeaderFields& fields) {
  std::string block(122, '\0');
  PutShortString(block, 0, 15, fields.signature, "signature");
  PutUint32(block, 16, fields.iv_low);
  PutUint32(block, 20, fields.iv_high);
  PutShortString(block, 25, 61, fields.archive_key, "archive key");
  PutShortString(block, 87, 34, fields.string_key, "string key");
  return block;
}

// Each output byte is the input byte XOR the high byte of a 16-bit key. The key then advances from
// the scrambled byte, so a descrambler can follow it from the bytes it reads. Example: seed 0x1234
// and input 0x41 give 0x41 ^ 0x12 = 0x53.
std::string Scramble(std::string_view plain, uint16_t seed) {
  std::string out;
  out.reserve(plain.size());
  unsigned key = seed;
  for (char c : plain) {
    const unsigned scrambled = (static_cast<unsigned char>(c) ^ (key >> 8)) & 0xFF;
    out.push_back(static_cast<char>(scrambled));
    key = ((key + scrambled) * kScrambleMult + kScrambleAdd) & 0xFFFF;
  }
  return out;
}

// The sizes are written in the order internal, site, runtime, but the archives follow as runtime,
// internal, site. Overrides change only the recorded numbers, never the bytes that follow;
// Scramble keeps the length, so the header length field matches the scrambled bytes.
std::string AssemblePackage(const PackageParts& parts) {
  std::string out(reinterpret_cast<const char*>(kMarkerBlock), sizeof kMarkerBlock);
  PutInt64(out, parts.header_block_length.value_or(static_cast<int64_t>(parts.header_block.size())));
  out += Scramble(parts.header_block, kPackageSeed);
  PutInt64(out, parts.internal_size.value_or(static_cast<int64_t>(parts.internal_archive.size())));
  PutInt64(out, parts.site_size.value_or(static_cast<int64_t>(parts.site_archive.size())));
  PutInt64(out, parts.runtime_size.value_or(static_cast<int64_t>(parts.runtime_archive.size())));
  out += parts.runtime_archive;
  out += parts.internal_archive;
  out += parts.site_archive;
  return out;
}

std::string BuildPackage(const HeaderFields& fields, std::string_view runtime_archive,
                         std::string_view internal_archive, std::string_view site_archive) {
  PackageParts parts;
  parts.header_block = BuildHeaderBlock(fields);
  parts.runtime_archive = runtime_archive;
  parts.internal_archive = internal_archive;
  parts.site_archive = site_archive;
  return AssemblePackage(parts);
}

void WritePackagedExecutable(const std::string& shell_path, std::string_view package, const std::string& output_path) {
  std::ifstream shell(shell_path, std::ios::binary);
  if (!shell) throw std::runtime_error("cannot read " + shell_path);
  std::string bytes((std::istreambuf_iterator<char>(shell)), std::istreambuf_iterator<char>());
  // errno is cleared so that a value seen after a failed open comes from that open. A stream need
  // not set it, so the message leaves it out when it is zero.
  errno = 0;
  std::ofstream output(output_path, std::ios::binary | std::ios::trunc);
  if (!output) {
    // Linux refuses to rewrite a program while it runs; that is the usual reason here.
    if (errno == ETXTBSY)
      throw std::runtime_error("cannot write " + output_path + ": the program is running; end it and pack again");
    throw std::runtime_error("cannot write " + output_path + (errno ? std::string(": ") + std::strerror(errno) : ""));
  }
  output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  output.write(package.data(), static_cast<std::streamsize>(package.size()));
  // Closing flushes the stream, so a failed write shows up in the check after it.
  output.close();
  if (!output) throw std::runtime_error("cannot write " + output_path);
  // The output takes the shell's permission bits, so an executable shell gives an executable
  // output.
  std::filesystem::permissions(output_path, std::filesystem::status(shell_path).permissions());
}

}  // namespace kestrune::package_writer
