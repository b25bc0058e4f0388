// Direct reads of a stored entry's bytes at any position, in every key mode, against the whole
// extraction of the same entry.
#include <gtest/gtest.h>

#include <filesystem>

#include "package/archive_errors.h"
#include "package/archive_reader.h"
#include "package/archive_test_data.h"
#include "package_writer/archive_writer.h"

namespace kestrune {
namespace {

struct KeyMode {
  const char* label;
  std::string key;
  uint32_t iv_low;
  uint32_t iv_high;
};

TEST(StoredRangeRead, GivesTheBytesOfTheWholeExtractionAtEveryPositionAndKeyMode) {
  const KeyMode modes[] = {
      {"unkeyed", "", 0, 0}, {"ecb", "range-key", 0, 0}, {"counter", "range-key", 0x01020304, 0xA0B0C0D0}};
  // Two pieces and an odd tail, so reads cross a piece border and end in a tail shorter than a
  // cipher block.
  const std::string data = testing_archive::SampleBytes(2 * 65536 + 13, 42);
  struct Case {
    uint64_t position;
    size_t count;
    size_t expected;  // bytes the read gives
  };
  const Case cases[] = {
      {0, 100, 100},                        // start
      {70000, 5000, 5000},                  // middle of the second piece
      {65530, 20, 20},                      // across the first piece border
      {1, 2 * 65536 + 12, 2 * 65536 + 12},  // all but the first byte, both borders
      {2 * 65536 + 5, 100, 8},              // end: cut at the entry's last byte
      {2 * 65536 + 13, 10, 0},              // at the end
      {10'000'000, 10, 0},                  // past the end
      {5, 0, 0},                            // nothing asked
  };
  for (const KeyMode& mode : modes) {
    tools::ArchiveWriter writer;
    writer.SetKey(mode.key, mode.iv_low, mode.iv_high);
    writer.Add("first.bin", "x", MethodStored);
    writer.Add("Media\\Movie.mp4", data, MethodStored);
    writer.Add("packed.htm", data, MethodBrotli);
    os::MemorySource source(writer.Build());
    TZVDeCompressor reader(source, 0);
    reader.SetKey(mode.key, mode.iv_low, mode.iv_high);
    const TMyZVAFile* entry = reader.FindEntry("media\\movie.mp4");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(reader.ExtractToMemory(entry), data) << mode.label;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.label) + " at " + std::to_string(c.position));
      std::string buffer(c.count, '\0');
      const size_t got = reader.ReadStored(*entry, c.position, reinterpret_cast<uint8_t*>(buffer.data()), c.count);
      ASSERT_EQ(got, c.expected);
      EXPECT_TRUE(buffer.substr(0, got) == data.substr(std::min<uint64_t>(c.position, data.size()), got));
    }
    // A compressed entry cannot be read at a position: it is refused, never answered wrongly.
    uint8_t byte = 0;
    EXPECT_THROW(reader.ReadStored(*reader.FindEntry("packed.htm"), 0, &byte, 1), Error) << mode.label;
  }
}

TEST(StoredRangeRead, AnEntryCutShortAfterLoadingIsAReadErrorWhileItsStartStillReads) {
  testing_archive::TempFolder folder;
  const std::string data = testing_archive::SampleBytes(200000);
  tools::ArchiveWriter writer;
  writer.Add("video.mp4", data, MethodStored);
  const std::string path = folder.Write("publication", writer.Build());
  auto file = os::RandomAccessFile::Open(path);
  TZVDeCompressor reader(*file, 0);
  reader.SetFileName(path);
  const TMyZVAFile* entry = reader.FindEntry("video.mp4");
  ASSERT_NE(entry, nullptr);

  std::filesystem::resize_file(path, kArchiveHeaderSize + 100000);
  std::string buffer(1000, '\0');
  EXPECT_EQ(reader.ReadStored(*entry, 0, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()), 1000u);
  EXPECT_TRUE(buffer == data.substr(0, 1000));
  try {
    reader.ReadStored(*entry, 99500, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
    FAIL() << "read past the cut";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), kStreamReadError);
  }
}

}  // namespace
}  // namespace kestrune
