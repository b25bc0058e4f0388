// Resource archives: empty bodies, header bytes that do not matter, damage, and x86 data.
#include "package/resource_archive.h"

#include <gtest/gtest.h>

#include "package/archive_errors.h"
#include "package/archive_test_data.h"
#include "package_writer/resource_archive_writer.h"

namespace kestrune {
namespace {

using tools::ResourceArchiveOptions;
using tools::WriteResourceArchive;

// Unpacks into memory, expects success, and returns the bytes. When info is given it receives the
// header details.
std::string Unpack(std::string_view resource, ResourceArchiveInfo* info = nullptr) {
  MemoryTarget out;
  EXPECT_TRUE(UnpackResourceArchive(resource, out, info));
  return out.Take();
}

TEST(ResourceArchive, UnpacksAnEmptyBodyToNothing) {
  ResourceArchiveInfo info;
  // An empty body still yields a valid header whose checksum matches.
  EXPECT_EQ(Unpack(WriteResourceArchive(""), &info), "");
  EXPECT_TRUE(info.checksum_matches());
}

TEST(ResourceArchive, SignatureAndChecksumDoNotChangeTheResult) {
  const std::string image = "MZ" + testing_archive::SampleBytes(150000);
  const std::string plain = WriteResourceArchive(image);
  // Only the signature and checksum fields differ. The assertion on the first 8 bytes shows the
  // options reached the header.
  const std::string other = WriteResourceArchive(image, {.signature = "ABCD", .checksum = 0x12345678});
  ASSERT_NE(plain.substr(0, 8), other.substr(0, 8));
  ResourceArchiveInfo plain_info, other_info;
  EXPECT_TRUE(Unpack(plain, &plain_info) == image);
  EXPECT_TRUE(Unpack(other, &other_info) == image);
  EXPECT_TRUE(plain_info.checksum_matches());
  EXPECT_FALSE(other_info.checksum_matches());  // reported for the debug log, never enforced
  EXPECT_EQ(other_info.checksum, 0x12345678u);
  EXPECT_EQ(other_info.unpacked_size, static_cast<int64_t>(image.size()));
}

TEST(ResourceArchive, DamagedResourcesFail) {
  std::string damaged = WriteResourceArchive(testing_archive::SampleBytes(50000));
  // Flipping bytes 40 to 59 damages the compressed body, not just header fields.
  for (size_t i = 40; i < 60; ++i) damaged[i] ^= 0x33;
  const std::string whole = WriteResourceArchive(testing_archive::SampleBytes(50000));
  MemoryTarget out;
  EXPECT_THROW(UnpackResourceArchive(damaged, out), EBrotliDecompressionError);
  // Losing the last 10 bytes is a decompression error. Cutting to 23 bytes, shorter than the
  // header, is a stream read FormatError instead.
  EXPECT_THROW(UnpackResourceArchive(whole.substr(0, whole.size() - 10), out), EBrotliDecompressionError);
  try {
    UnpackResourceArchive(whole.substr(0, 23), out);
    FAIL() << "a resource shorter than its header unpacked";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), kStreamReadError);
  }
}

TEST(ResourceArchive, UnpacksNoMoreThanTheRecordedSize) {
  // A short resource of zeros records 1000 bytes and would unpack to 4 MB.
  std::string bomb = WriteResourceArchive(std::string(4 << 20, '\0'));
  const auto record_size = [&](int64_t size) {
    // Writes the recorded unpacked size as 8 little-endian bytes at header offsets 16 to 23.
    for (int i = 0; i < 8; ++i) bomb[16 + i] = static_cast<char>((static_cast<uint64_t>(size) >> (8 * i)) & 0xFF);
  };
  MemoryTarget out;
  // A size of 1000 is too small and -1 is negative. 4 MB + 1 is more than the body gives. All
  // three fail, so the recorded size must match exactly rather than act as an upper bound.
  for (int64_t recorded : {int64_t{1000}, int64_t{-1}, int64_t{(4 << 20) + 1}}) {
    record_size(recorded);
    EXPECT_THROW(UnpackResourceArchive(bomb, out), EBrotliDecompressionError) << recorded;
  }
  record_size(4 << 20);
  // Only the exact size of 4 << 20 unpacks.
  EXPECT_EQ(Unpack(bomb).size(), size_t{4} << 20);
}

}  // namespace
}  // namespace kestrune
