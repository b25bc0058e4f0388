// Where the local server runs PHP (on the connection's own thread, never more runs at once than
// the cap), and its archive's decoded-entry cache over a real packed archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "base/error.h"
#include "http_client.h"
#include "package/decompressor_pool.h"
#include "package_writer/archive_writer.h"
#include "php/named_pipe_fastcgi_manager.h"
#include "server/local_server_module.h"
#include "server/pooled_site_archive.h"
#include "support/php_test_support.h"
#include "support/scheme_test_fakes.h"

namespace kestrune {
namespace {

// Set by the server's handler for the time the module runs on that connection's thread.
thread_local bool on_connection_thread = false;

// The pool as the module sees it, recording on which threads and how many at once PHP runs.
class RecordingEngine final : public TALPhpRunnerEngine {
 public:
  explicit RecordingEngine(TALPhpRunnerEngine& inner) : inner_(inner) {}
  using TALPhpRunnerEngine::Execute;
  void Execute(TALStringsA& server_variables, std::istream* request_content, std::ostream& response_content,
               TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
               void* send_headers) override {
    if (!on_connection_thread) ++off_connection_thread;
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { --running; }
    } leave{running};
    inner_.Execute(server_variables, request_content, response_content, response_header, on_return_header,
                   send_headers);
  }
  bool HasRoomForRequest() const override { return inner_.HasRoomForRequest(); }

  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> off_connection_thread{0};

 private:
  TALPhpRunnerEngine& inner_;
};

class NoErrors final : public PhpRunHost {
 public:
  std::string LastPHPError() const override { return {}; }
  void SetLastPHPError(std::string) override {}
  void SetPHPScriptFolder(std::string) override {}
  void ReportPHPError(const std::string&) override {}
};

template <typename Predicate>
bool WaitUntil(Predicate done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(LocalServerPhpRun, RunsPhpOnTheConnectionThreadAndNeverMoreAtOnceThanTheCap) {
  test::TempFolder root, run, gates;
  const std::string data = root.path() + "/data";
  std::filesystem::create_directories(data);
  std::filesystem::copy_file(test::FixtureFolder() + "/gate.php", data + "/gate.php");
  PhpProcessOptions options = test::FixtureOptions(run.path());
  options.working_folder = root.path();
  TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
  pool.set_request_timeout(std::chrono::seconds(30));
  pool.StartProcesses();
  RecordingEngine engine(pool);
  testing::FakePublication publication;
  publication.data_folder = data;
  testing::FakeSiteArchive archive;
  NoErrors host;
  LocalServerSite site{publication,
                       archive,
                       nullptr,
                       engine,
                       host,
                       [](std::string_view) { return false; },
                       [](std::string_view) { return std::optional<std::string>(); },
                       {},
                       ".PHP;.PHP5;.INC",
                       true};
  constexpr int kCallers = kLocalServerPhpRuns + 4;
  std::atomic<int> arrived{0};
  std::unique_ptr<TKvrModule> module;
  auto server = http::StartServer({0, kCallers, std::string(kLocalServerSoftware)},
                                  [&](http::Request& request, http::Response& response) {
                                    ++arrived;
                                    on_connection_thread = true;
                                    module->ProcessRequest(request, response);
                                    on_connection_thread = false;
                                  });
  module = std::make_unique<TKvrModule>(site, server->Port());
  const std::string open = gates.path() + "/open";
  std::vector<std::future<test::HttpAnswer>> answers;
  for (int i = 0; i < kCallers; ++i)
    answers.push_back(
        std::async(std::launch::async, [&] { return test::Get(server->Port(), "/gate.php?open=" + open); }));
  // Every request is at the server and the cap's worth of them are in PHP: the rest wait.
  ASSERT_TRUE(WaitUntil([&] { return arrived == kCallers && engine.running == kLocalServerPhpRuns; }));
  std::ofstream{open};
  for (auto& answer : answers) {
    const test::HttpAnswer got = answer.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "released");
  }
  server->Stop();
  EXPECT_EQ(engine.peak, kLocalServerPhpRuns);
  EXPECT_EQ(engine.off_connection_thread, 0);
}

class PooledArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::ArchiveWriter writer;
    writer.SetKey("site-key", 0, 0);
    writer.Add("index.htm", page_);
    writer.Add("big.bin", big_);
    std::ofstream(path(), std::ios::binary) << "image" << writer.Build();
  }
  std::string path() const { return folder_.path() + "/publication"; }

  test::TempFolder folder_;
  const std::string page_ = std::string(10 * 1024, 'p');
  const std::string big_ = std::string(PooledSiteArchive::kLargestCachedEntry + 1, 'b');
};

std::string ReadAll(SchemeBody& body) {
  std::string text;
  char buffer[4096];
  for (size_t got; (got = body.Read(buffer)) > 0;) text.append(buffer, got);
  return text;
}

TEST_F(PooledArchive, ASmallEntryIsDecodedOnceThenAnsweredFromTheCache) {
  TDecompressorPool readers(path(), 5, ArchiveKey{"site-key", 0, 0});
  PooledSiteArchive archive(readers);
  auto first = archive.OpenBody("INDEX.HTM", false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ReadAll(*first), page_);
  auto big = archive.OpenBody("big.bin", true);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Size(), big_.size());
  EXPECT_EQ(archive.cache().bytes_held(), page_.size()) << "only entries up to the bound are kept";
  EXPECT_EQ(archive.OpenBody("missing.htm", false), nullptr);

  // With the archive's bytes gone, the cached entry is still answered; the other is not.
  std::ofstream(path(), std::ios::binary | std::ios::trunc) << "image";
  for (int i = 0; i < 2; ++i) {
    auto again = archive.OpenBody("index.htm", false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ReadAll(*again), page_);
    EXPECT_EQ(archive.Extract("index.htm"), page_);
  }
  EXPECT_ANY_THROW(archive.OpenBody("big.bin", false));
}

}  // namespace
}  // namespace kestrune
