// Byte ranges of a 64 MiB compressed video through the request core, read from an archive file:
// exactly the bytes asked for at its start, middle and end, with the process's peak memory
// growing by far less than the entry.
#include <gtest/gtest.h>

#include "platform/os/files/random_access_file.h"
#include "scheme/scheme.h"
#include "scheme/scheme_site_archive.h"
#include "support/large_entry_archive.h"
#include "support/scheme_test_fakes.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

using testing::kLargeEntrySize;

// Drains the body in 64 KiB reads, appending each chunk, until Read returns zero.
std::string ReadBody(engine::BodyReader& body) {
  std::string bytes;
  std::string buffer(65536, '\0');
  while (const size_t got = body.Read(std::span<char>(buffer.data(), buffer.size()))) bytes.append(buffer, 0, got);
  return bytes;
}

TEST(LargeEntryRange, RangesOfALargeCompressedEntryAreDecodedInBoundedMemory) {
  struct Case {
    std::string range;
    uint64_t first, last;
  };
  // 1000 bytes short of the entry's midpoint, so the 200001-byte range straddles its centre.
  const uint64_t middle = kLargeEntrySize / 2 - 1000;
  // Covers an explicit start, a span in the middle, a suffix range of the last 5000 bytes and an
  // open-ended range; each expects inclusive first and last offsets.
  const Case cases[] = {
      {"bytes=0-99", 0, 99},
      {"bytes=" + std::to_string(middle) + "-" + std::to_string(middle + 200000), middle, middle + 200000},
      {"bytes=-5000", kLargeEntrySize - 5000, kLargeEntrySize - 1},
      {"bytes=" + std::to_string(kLargeEntrySize - 70000) + "-", kLargeEntrySize - 70000, kLargeEntrySize - 1},
  };
  // Runs once unkeyed and once keyed, rebuilding the archive file, reader and core in each pass.
  for (const std::string key : {"", "large-key"}) {
    SCOPED_TRACE(key.empty() ? "unkeyed" : "keyed");
    testing::ScratchFolder folder;
    const std::string path = folder.File("publication");
    testing::WriteLargeEntryArchive(path, key);
    const auto file = os::RandomAccessFile::Open(path);
    TZVDeCompressor reader(*file, 0);
    reader.SetKey(key, 11, 12);
    reader.SetFileName(path);
    ASSERT_TRUE(reader.HasFiles());
    DeCompressorSiteArchive archive(reader);
    testing::FakePublication publication;
    testing::FakePhpRunner php;
    testing::InlineQueue queue;
    SchemeContext context{publication, archive, nullptr, nullptr, php, queue, queue};
    SchemeRequestCore core(context);

    // Baseline for the memory check; growth is the VmHWM peak after all ranges minus this value.
    const long before = testing::RestartPeakMemoryKiB();
    ASSERT_GT(before, 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.range);
      testing::AnswerCatcher catcher;
      core.StartRequest({"GET", "tzv://x/media/large.mp4", {{"Range", c.range}}, ""}, catcher.completion());
      auto& answer = catcher.Wait();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 206);
      EXPECT_EQ(
          testing::HeaderValue(*answer, "Content-Range"),
          "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(kLargeEntrySize));
      EXPECT_EQ(answer->content_length, c.last - c.first + 1);
      ASSERT_TRUE(answer->body);
      // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing bodies of up to 200001
      // bytes.
      EXPECT_TRUE(ReadBody(*answer->body) == testing::LargeEntryBytes(c.first, c.last - c.first + 1));
    }
    const long grown = testing::ProcessStatusKiB("VmHWM") - before;
    if (testing::kPeakMemoryTellsTheCodesUse) {
      // Peak growth must stay below half the entry's size in KiB, which decoding the whole entry
      // into memory would exceed.
      EXPECT_LT(grown, static_cast<long>(kLargeEntrySize / 1024 / 2)) << "peak memory grew by " << grown << " KiB";
    }
    // Ranged reads of the large entry must leave nothing in the decoded-entry cache.
    EXPECT_EQ(archive.cache().bytes_held(), 0u) << "a large entry was kept decoded";

    // A small page is still decoded whole and kept, ranged or not.
    testing::AnswerCatcher page;
    core.StartRequest({"GET", "tzv://x/page.htm", {}, ""}, page.completion());
    ASSERT_TRUE(page.Wait());
    EXPECT_EQ(testing::ReadAll(page.Wait()->body.get()), "<p>page</p>");
    // The page alone is held, so the cache holds exactly its 11 bytes.
    EXPECT_EQ(archive.cache().bytes_held(), std::string("<p>page</p>").size());
  }
}

}  // namespace
}  // namespace kestrune
