// The x86 branch filter: the worked examples, piece edges, and the writer's encoding undone.
#include "package/x86_branch_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "package/archive_test_data.h"
#include "package_writer/archive_writer.h"

namespace kestrune {
namespace {

// Each value is cast to char, so bytes up to 0xFF can be written as plain ints.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The string is taken by value, so the filter works in place on a copy.
std::string Decode(std::string bytes, int32_t base) {
  X86BranchFilter(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), base);
  return bytes;
}

std::string Encode(std::string bytes, int32_t base) {
  tools::X86BranchEncode(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), base);
  return bytes;
}

TEST(X86BranchFilter, DecodesTheWorkedExamples) {
  const struct {
    const char* label;
    std::string input;
    int32_t base;
    std::string decoded;
  } cases[] = {
      {"call at 0, base 0", Bytes({0xE8, 0, 0, 0, 0}), 0, Bytes({0xE8, 0xFB, 0xFF, 0xFF, 0xFF})},
      {"jump, operand 0x10 at 0", Bytes({0xE9, 0x10, 0, 0, 0}), 0, Bytes({0xE9, 0x0B, 0, 0, 0})},
      {"base moves the position", Bytes({0xE8, 0x05, 0x00, 0x01, 0x00}), 0x10000, Bytes({0xE8, 0, 0, 0, 0})},
      {"fifth byte neither 00 nor FF", Bytes({0xE8, 1, 2, 3, 4, 0xE8, 0, 0, 0, 0}), 0,
       Bytes({0xE8, 1, 2, 3, 4, 0xE8, 0xF6, 0xFF, 0xFF, 0xFF})},
      {"opcode in the last four bytes", Bytes({0x90, 0xE8, 0, 0, 0}), 0, Bytes({0x90, 0xE8, 0, 0, 0})},
      {"shorter than five bytes", Bytes({0xE8, 0, 0, 0}), 0, Bytes({0xE8, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.input, c.base), c.decoded) << c.label;
    // The writer's encoder must turn each decoded form back into the input exactly.
    EXPECT_EQ(Encode(c.decoded, c.base), c.input) << c.label << " (writer's encoding)";
  }
}

TEST(X86BranchFilter, PiecewiseEncodingIsUndoneByPiecewiseDecoding) {
  std::string plain = testing_archive::SampleBytes(3 * kArchivePieceSize + 77);
  // An opcode straddling a piece edge stays as it is in both directions.
  plain.replace(kArchivePieceSize - 2, 5, Bytes({0xE8, 0, 0, 0, 0}));
  std::string encoded = tools::X86EncodePieces(plain);
  EXPECT_NE(encoded, plain);
  EXPECT_EQ(encoded.substr(kArchivePieceSize - 2, 5), plain.substr(kArchivePieceSize - 2, 5));
  // Each piece is decoded with its own offset as base, and the last piece is only 77 bytes.
  for (size_t at = 0; at < encoded.size(); at += kArchivePieceSize)
    X86BranchFilter(reinterpret_cast<uint8_t*>(encoded.data()) + at, std::min(kArchivePieceSize, encoded.size() - at),
                    static_cast<int32_t>(at));
  EXPECT_TRUE(encoded == plain);
}

}  // namespace
}  // namespace kestrune
