// The package writer and the reader's descrambler, each against bytes worked out by hand, so
// that one mistake made the same way in both cannot hide.
#include <gtest/gtest.h>

#include "package/package_header.h"
#include "package/scrambler.h"
#include "package/scrambler_constants.h"
#include "package_writer/package_writer.h"

namespace kestrune {
namespace {

// Each int is cast to char, so values above 0x7F become those byte values.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Worked out by hand (and separately in a script) from the scrambler constants.
const std::string kPlain = Bytes({0x03, 'T', 'W', 'K', 0x00, 0xFF, 0x10});
const std::string kScrambled = Bytes({0x59, 0xEE, 0xFF, 0x71, 0x15, 0x8A, 0x45});

TEST(PackageWriter, ScramblerAgainstHandMadeBytes) {
  // Scramble and DescrambleStream are each checked against the same hand-made pair, so a mistake
  // shared by both would still show.
  EXPECT_EQ(package_writer::Scramble(kPlain, kPackageSeed), kScrambled);
  std::string descrambled = "kept:";
  // DescrambleStream appends to its output, which keeps the "kept:" prefix.
  DescrambleStream(kScrambled, descrambled, kPackageSeed);
  EXPECT_EQ(descrambled, "kept:" + kPlain);

  std::string side;
  // kEngineSeed is a different seed from kPackageSeed, checked here with its own four bytes.
  DescrambleStream(Bytes({0x6D, 0x65, 0x04, 0x4D}), side, kEngineSeed);
  EXPECT_EQ(side, "side");
}

TEST(PackageWriter, HeaderBlockAgainstHandMadeBytes) {
  package_writer::HeaderFields fields;
  fields.iv_low = 0x04030201;
  fields.iv_high = 0x08070605;
  fields.archive_key = "ab";
  fields.string_key = "xyz";
  // The block is 122 bytes: the signature with its length byte at 0, the low and then the high IV
  // as little-endian bytes at 16, the archive key with its length byte at 25, the string key with
  // its length byte at 87, and zeros elsewhere.
  std::string expected(122, '\0');
  expected.replace(0, 4, "\x03TWK");
  expected.replace(16, 8, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  expected.replace(25, 3,
                   "\x02"
                   "ab");
  expected.replace(87, 4, "\x03xyz");
  EXPECT_EQ(package_writer::BuildHeaderBlock(fields), expected);

  const PackageHeader header = ParsePackageHeader(expected);
  EXPECT_TRUE(header.HasValidSignature());
  EXPECT_EQ(header.IVLow, 0x04030201u);
  EXPECT_EQ(header.IVHigh, 0x08070605u);
  EXPECT_EQ(header.ArchiveKey, "ab");
  EXPECT_EQ(header.StringKey, "xyz");

  fields.archive_key = std::string(62, 'k');
  // A 62-byte archive key does not fit the 61-byte field and is refused.
  EXPECT_THROW(package_writer::BuildHeaderBlock(fields), std::invalid_argument);
}

TEST(PackageWriter, PackageLayoutAgainstHandMadeBytes) {
  package_writer::PackageParts parts;
  parts.header_block = kPlain;
  parts.runtime_archive = "rt";
  parts.internal_archive = "int";
  parts.site_archive = "site";
  // The layout is a 16-byte marker block, the 8-byte little-endian header length, the scrambled
  // header, the sizes in the order internal, site, runtime, and then the archives in the order
  // runtime, internal, site.
  std::string expected = Bytes({'K', 'V', 'R', 0x09, 0x52, 0x0C, 0x05, 0x49, 0x38, 0x16, 'W', 'K', 0, 0, 0, 0});
  expected += Bytes({7, 0, 0, 0, 0, 0, 0, 0});  // header block length
  expected += kScrambled;
  expected += Bytes({3, 0, 0, 0, 0, 0, 0, 0});  // internal
  expected += Bytes({4, 0, 0, 0, 0, 0, 0, 0});  // site
  expected += Bytes({2, 0, 0, 0, 0, 0, 0, 0});  // runtime
  expected += "rtintsite";
  EXPECT_EQ(package_writer::AssemblePackage(parts), expected);
}

}  // namespace
}  // namespace kestrune
