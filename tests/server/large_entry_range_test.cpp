// Byte ranges of a 64 MiB compressed video from the local web server over its pooled readers:
// exactly the bytes asked for, with the process's peak memory growing by far less than the entry.
#include <gtest/gtest.h>

#include "http_client.h"
#include "loopback_local_server.h"
#include "package/decompressor_pool.h"
#include "php/named_pipe_fastcgi_manager.h"
#include "server/local_server_module.h"
#include "server/pooled_site_archive.h"
#include "support/large_entry_archive.h"
#include "support/php_test_support.h"
#include "support/recording_php_run_host.h"
#include "support/scheme_test_fakes.h"

namespace kestrune {
namespace {

using testing::kLargeEntrySize;

// Three ranges of one large packed entry are fetched through the real server over the pooled
// readers, and each answer is checked byte for byte against the entry's known contents.
TEST(LocalServerLargeEntry, RangesOfALargeCompressedEntryAreDecodedInBoundedMemory) {
  test::TempFolder folder;
  const std::string path = folder.path() + "/publication";
  testing::WriteLargeEntryArchive(path, "server-key");
  TDecompressorPool readers(path, 0, ArchiveKey{"server-key", 11, 12});
  // The site reads its packed entries through this archive, whose decoded-entry cache is checked
  // as empty at the end.
  PooledSiteArchive archive(readers);
  testing::FakePublication publication;
  publication.data_folder = folder.path() + "/data";
  test::TempFolder run;
  PhpProcessOptions options = test::FixtureOptions(run.path());
  TALPhpNamedPipeFastCgiManager php(options, options.interpreter);
  testing::RecordingPhpRunHost host;
  // The fields are positional: the lambda tells the server which names the package holds, ".PHP"
  // is the extension list run as PHP, and the final true lets the server answer static files.
  LocalServerSite site{publication, archive, nullptr,
                       php,         host,    [&](std::string_view name) { return archive.HasEntry(name); },
                       {},          ".PHP",  true};
  test::LoopbackLocalServer server(site);

  struct Case {
    std::string range;
    uint64_t first, last;
  };
  // A third of the way in keeps the middle range well away from both ends. The range runs from
  // middle to middle + 100000 inclusive, so it asks for 100001 bytes.
  const uint64_t middle = kLargeEntrySize / 3;
  // "bytes=-3000" is a suffix range, the last 3000 bytes: first is kLargeEntrySize - 3000 and last
  // is kLargeEntrySize - 1.
  const Case cases[] = {
      {"bytes=0-99", 0, 99},
      {"bytes=" + std::to_string(middle) + "-" + std::to_string(middle + 100000), middle, middle + 100000},
      {"bytes=-3000", kLargeEntrySize - 3000, kLargeEntrySize - 1},
  };
  // The peak mark is taken again here, so the VmHWM reading afterwards measures only what the
  // three requests add. A value of 0 or less means the reading failed.
  const long before = testing::RestartPeakMemoryKiB();
  ASSERT_GT(before, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const test::HttpAnswer answer = test::Get(server.port(), "/media/large.mp4", "", "Range: " + c.range + "\r\n");
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.Header("Content-Range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                                                  std::to_string(kLargeEntrySize));
    // EXPECT_TRUE on == keeps a failure from printing both large bodies.
    EXPECT_TRUE(answer.body == testing::LargeEntryBytes(c.first, c.last - c.first + 1));
  }
  // kLargeEntrySize / 1024 is the entry's size in KiB, so the bound is half of that: 32768 KiB for
  // a 64 MiB entry. The check runs only where kPeakMemoryTellsTheCodesUse holds.
  const long grown = testing::ProcessStatusKiB("VmHWM") - before;
  if (testing::kPeakMemoryTellsTheCodesUse) {
    EXPECT_LT(grown, static_cast<long>(kLargeEntrySize / 1024 / 2)) << "peak memory grew by " << grown << " KiB";
  }
  EXPECT_EQ(archive.cache().bytes_held(), 0u) << "a large entry was kept decoded";
  server.Stop();
}

}  // namespace
}  // namespace kestrune
