// Answers from a real site archive: byte ranges of stored media read from the archive without
// extracting the entry, and small or hot pages answered without the worker hop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "package_writer/archive_writer.h"
#include "platform/os/files/random_access_file.h"
#include "scheme/decoded_entry_cache.h"
#include "scheme/scheme.h"
#include "scheme/scheme_site_archive.h"
#include "scheme/scheme_worker_pool.h"
#include "support/scheme_test_fakes.h"

namespace kestrune {
namespace {

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

struct SiteFixture {
  explicit SiteFixture(const std::string& key = "") {
    tools::ArchiveWriter writer;
    writer.SetKey(key, 3, 4);
    writer.Add("media\\movie.mp4", movie, MethodStored);
    writer.Add("media\\packed.mp4", movie, MethodBrotli);
    writer.Add("page.htm", "<p>hot page</p>", MethodBrotli);
    writer.Add("big.js", big, MethodBrotli);
    writer.Add("broken.htm", std::string(5000, 'b'), MethodBrotli);
    writer.Add("zvintsys\\errormsg.htm", "error page", MethodBrotli);
    writer.Add("mid.js", mid, MethodBrotli);
    tools::ArchiveDamage damage;
    damage.corrupt_entry = 4;
    source = std::make_unique<os::MemorySource>(writer.Build(damage));
    reader = std::make_unique<TZVDeCompressor>(*source, 0);
    reader->SetKey(key, 3, 4);
    // Named progress comes only from extracting a stored entry.
    reader->SetOnProgress([this](const std::string& name, int) {
      if (!name.empty()) ++progress_events;
    });
    reader->HasFiles();
    archive = std::make_unique<DeCompressorSiteArchive>(*reader);
  }
  const std::string movie = Pattern(3 * 65536 + 1000);
  const std::string big = Pattern((1 << 20) + 1);  // beyond what the cache keeps
  // Kept by the cache, but too large to decode on the requesting thread.
  const std::string mid = Pattern(DeCompressorSiteArchive::kLargestEntryAtOnce + 1);
  std::unique_ptr<os::MemorySource> source;
  std::unique_ptr<TZVDeCompressor> reader;
  std::unique_ptr<DeCompressorSiteArchive> archive;
  std::atomic<int> progress_events{0};
  testing::FakePublication publication;
  testing::FakePhpRunner php;
};

// Ranges at the start, middle and end of a stored video, and past its end, in both key modes:
// the bytes and headers of an answer from the whole entry, yet the entry is never extracted.
TEST(SchemeArchiveBodyTest, RangesOfAStoredEntryAreReadFromTheArchive) {
  struct Case {
    std::string range;
    int status;
    uint64_t first, last;  // of the expected bytes; for a 200 the whole entry
  };
  const uint64_t size = 3 * 65536 + 1000;
  const Case cases[] = {
      {"bytes=0-99", 206, 0, 99},
      {"bytes=65000-140000", 206, 65000, 140000},  // across two piece borders
      {"bytes=-10", 206, size - 10, size - 1},
      {"bytes=196000-", 206, 196000, size - 1},
      {"bytes=" + std::to_string(size) + "-", 200, 0, size - 1},  // starts past the end
      {"bytes=0-10,20-30", 200, 0, size - 1},
  };
  for (const std::string key : {"", "range-key"}) {
    SiteFixture site(key);
    testing::InlineQueue queue;
    SchemeContext context{site.publication, *site.archive, nullptr, nullptr, site.php, queue, queue};
    SchemeRequestCore core(context);
    for (const Case& c : cases) {
      SCOPED_TRACE((key.empty() ? "unkeyed " : "keyed ") + c.range);
      testing::AnswerCatcher catcher;
      core.StartRequest({"GET", "tzv://x/media/movie.mp4", {{"Range", c.range}}, ""}, catcher.completion());
      auto& answer = catcher.Wait();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
      const std::string expected = site.movie.substr(c.first, c.last - c.first + 1);
      EXPECT_EQ(answer->content_length, expected.size());
      EXPECT_TRUE(testing::ReadAll(answer->body.get()) == expected);
      if (c.status == 206) {
        EXPECT_EQ(testing::HeaderValue(*answer, "Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size));
      }
    }
    EXPECT_EQ(site.progress_events, 0) << "a ranged answer extracted the whole entry";

    // A compressed video is still answered from the whole entry.
    testing::AnswerCatcher packed;
    core.StartRequest({"GET", "tzv://x/media/packed.mp4", {{"Range", "bytes=65530-65545"}}, ""}, packed.completion());
    ASSERT_TRUE(packed.Wait());
    EXPECT_EQ(packed.Wait()->status, 206);
    EXPECT_TRUE(testing::ReadAll(packed.Wait()->body.get()) == site.movie.substr(65530, 16));
  }
}

// A small page is decoded and answered on the requesting thread from its first request on; a
// larger one goes to a worker first and, once decoded, is answered from memory. Entries beyond
// the cache's bound and corrupt entries always take the worker, which reports the fault.
TEST(SchemeArchiveBodyTest, SmallAndHotPagesAreAnsweredWithoutTheWorker) {
  SiteFixture site;
  testing::HeldQueue workers;
  SchemeContext context{site.publication, *site.archive, nullptr, nullptr, site.php, workers, workers};
  SchemeRequestCore core(context);
  struct Case {
    const char* url;
    int status;
    bool at_once[2];  // answered before StartRequest returned, first and second time
  };
  const Case cases[] = {
      {"tzv://x/page.htm", 200, {true, true}},      // small: decoded at once
      {"tzv://x/PAGE.HTM", 200, {true, true}},      // the same entry, folded
      {"tzv://x/mid.js", 200, {false, true}},       // above the bound: a worker, then the cache
      {"tzv://x/big.js", 200, {false, false}},      // beyond the cache
      {"tzv://x/broken.htm", 500, {false, false}},  // corrupt: the worker reports it
      {"tzv://x/none.htm", 404, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    for (int round = 0; round < 2; ++round) {
      testing::AnswerCatcher catcher;
      core.StartRequest({"GET", c.url, {}, ""}, catcher.completion());
      const bool at_once = catcher.done();
      EXPECT_EQ(at_once, c.at_once[round]) << "round " << round;
      for (auto& task : workers.tasks) task();
      workers.tasks.clear();
      auto& answer = catcher.Wait();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
      const std::string body = testing::ReadAll(answer->body.get());
      if (c.status == 200) {
        const std::string_view url(c.url);
        const std::string& expected = url.ends_with("big.js")   ? site.big
                                      : url.ends_with("mid.js") ? site.mid
                                                                : std::string("<p>hot page</p>");
        EXPECT_TRUE(body == expected);
        EXPECT_EQ(testing::HeaderValue(*answer, "Cache-Control"), "public, max-age=360");
      }
    }
  }
  EXPECT_EQ(site.archive->cache().bytes_held(), std::string("<p>hot page</p>").size() + site.mid.size());
}

// Many clients at once on real workers: the cache fills while others read it, and every answer
// keeps its own bytes.
TEST(SchemeArchiveBodyTest, ConcurrentClientsShareTheCacheSafely) {
  SiteFixture site;
  SchemeWorkerPool workers(4);
  SchemeContext context{site.publication, *site.archive, nullptr, nullptr, site.php, workers, workers};
  SchemeRequestCore core(context);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const bool page = (i + t) % 3 != 0;
        testing::AnswerCatcher catcher;
        core.StartRequest({"GET", page ? "tzv://x/page.htm" : "tzv://x/media/movie.mp4", {}, ""}, catcher.completion());
        auto& answer = catcher.Wait();
        if (!answer || answer->status != 200 ||
            testing::ReadAll(answer->body.get()) != (page ? std::string("<p>hot page</p>") : site.movie))
          ++wrong;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(site.archive->cache().bytes_held(), std::string("<p>hot page</p>").size() + site.movie.size());
}

// A range of a compressed entry beyond the cache's bound is decoded as it is read, and the
// engine's interrupt reaches the decoder through the range, so a given-up seek stops decoding.
TEST(SchemeArchiveBodyTest, ARangeOfALargeCompressedEntryIsDecodedAsReadAndStopsWhenInterrupted) {
  SiteFixture site;
  RangeBodyReader range(site.archive->OpenBody("big.js", true), 1'000'000, 1'000'099);
  EXPECT_TRUE(testing::ReadAll(&range) == site.big.substr(1'000'000, 100));
  EXPECT_EQ(site.archive->cache().bytes_held(), 0u);

  RangeBodyReader interrupted(site.archive->OpenBody("big.js", true), 1'000'000, 1'000'099);
  interrupted.Interrupt();
  char bytes[100];
  EXPECT_THROW(interrupted.Read(bytes), Error);
}

TEST(DecodedEntryCacheTest, KeepsTheMostRecentlyUsedEntriesWithinItsBudget) {
  DecodedEntryCache cache(100, 60);
  const int a = 0, b = 0, c = 0, d = 0;
  auto bytes = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  cache.Insert(&a, bytes(40));
  cache.Insert(&b, bytes(40));
  cache.Insert(&d, bytes(61));  // beyond the largest entry: never kept
  EXPECT_EQ(cache.Find(&d), nullptr);
  ASSERT_NE(cache.Find(&a), nullptr);  // a is now the most recent
  cache.Insert(&c, bytes(40));         // 120 > 100: b, the least recent, goes
  EXPECT_EQ(cache.Find(&b), nullptr);
  EXPECT_NE(cache.Find(&a), nullptr);
  EXPECT_NE(cache.Find(&c), nullptr);
  EXPECT_EQ(cache.bytes_held(), 80u);
  cache.Insert(&a, bytes(10));  // an entry already kept stays as it is
  EXPECT_EQ(cache.Find(&a)->size(), 40u);
  EXPECT_EQ(cache.bytes_held(), 80u);
}

}  // namespace
}  // namespace kestrune
