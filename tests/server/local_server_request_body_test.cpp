// PHP request bodies through the local server against real php-cgi: a large body streamed by
// the client reaches PHP whole while the server's peak memory stays far below the body's size,
// a chunked body still arrives whole, and a body over PHP's post_max_size is refused before PHP
// runs (before the client has sent it).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "loopback_local_server.h"
#include "php/named_pipe_fastcgi_manager.h"
#include "server/local_server_module.h"
#include "support/body_pattern.h"
#include "support/large_entry_archive.h"
#include "support/php_test_support.h"
#include "support/recording_php_run_host.h"
#include "support/scheme_test_fakes.h"

namespace kestrune {
namespace {

// Counts the requests that reached PHP.
class CountingEngine final : public TALPhpRunnerEngine {
 public:
  explicit CountingEngine(TALPhpRunnerEngine& inner) : inner_(inner) {}
  using TALPhpRunnerEngine::Execute;
  void Execute(TALStringsA& server_variables, std::istream* request_content, std::ostream& response_content,
               TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
               void* send_headers) override {
    ++runs;
    inner_.Execute(server_variables, request_content, response_content, response_header, on_return_header,
                   send_headers);
  }
  std::atomic<int> runs{0};

 private:
  TALPhpRunnerEngine& inner_;
};

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

struct Posted {
  std::string received;  // everything the server sent until it closed
  bool body_sent = false;
  std::string hash;  // of the bytes sent
};

// How much of its request the client sends before it waits for the answer.
enum class Sending { kWhole, kHeadOnly, kWithoutEnd };

// Posts `size` pattern bytes, with Content-Length or chunked, then reads the answer.
Posted Post(int port, uint64_t size, bool chunked, Sending sending = Sending::kWhole) {
  Posted posted;
  const int fd = test::ConnectLoopback(port);
  if (fd < 0) return posted;
  std::string head = "POST /body_hash.php HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                     "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  bool ok = SendAll(fd, head.data(), head.size());
  testing::Fnv1a64 hash;
  if (sending != Sending::kHeadOnly) {
    std::vector<char> piece(256 * 1024);
    for (uint64_t at = 0; ok && at < size;) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
      for (size_t i = 0; i < count; ++i) piece[i] = testing::BodyPatternByte(at + i);
      hash.Add(piece.data(), count);
      if (chunked) {
        char line[32];
        const int length = std::snprintf(line, sizeof line, "%zx\r\n", count);
        ok = SendAll(fd, line, static_cast<size_t>(length));
      }
      ok = ok && SendAll(fd, piece.data(), count) && (!chunked || SendAll(fd, "\r\n", 2));
      at += count;
    }
    if (ok && chunked && sending == Sending::kWhole) ok = SendAll(fd, "0\r\n\r\n", 5);
    posted.body_sent = ok;
  }
  posted.hash = hash.Hex();
  // A client that holds the rest back says it sends no more, so the server's end need not wait.
  if (sending != Sending::kWhole) ::shutdown(fd, SHUT_WR);
  char buffer[65536];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) posted.received.append(buffer, got);
  ::close(fd);
  return posted;
}

int Status(const std::string& received) {
  return received.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(received.c_str() + 9) : 0;
}

class LocalServerRequestBody : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_.path() + "/data";
    std::filesystem::create_directories(data_);
    std::filesystem::copy_file(test::FixtureFolder() + "/body_hash.php", data_ + "/body_hash.php");
    // PHP's own limit is far above the bodies; the shell's check reads the publication's.
    std::ofstream(data_ + "/php-cgi-fcgi.ini") << "post_max_size = 1G\nenable_post_data_reading = Off\n";
    const PhpProcessOptions options = test::FixtureOptions(run_.path(), data_);
    pool_ = std::make_unique<TALPhpNamedPipeFastCgiManager>(options, options.interpreter);
    pool_->set_request_timeout(std::chrono::seconds(120));
    engine_ = std::make_unique<CountingEngine>(*pool_);
    publication_.data_folder = data_;
    site_ = std::make_unique<LocalServerSite>(LocalServerSite{
        publication_, archive_, nullptr, *engine_, host_, [](std::string_view) { return false; }, {}, ".PHP", true});
    server_ = std::make_unique<test::LoopbackLocalServer>(*site_);
  }
  void TearDown() override { server_->Stop(); }

  test::TempFolder root_, run_;
  std::string data_;
  testing::FakePublication publication_;
  testing::FakeSiteArchive archive_;
  testing::RecordingPhpRunHost host_;
  std::unique_ptr<TALPhpNamedPipeFastCgiManager> pool_;
  std::unique_ptr<CountingEngine> engine_;
  std::unique_ptr<LocalServerSite> site_;
  std::unique_ptr<test::LoopbackLocalServer> server_;
};

TEST_F(LocalServerRequestBody, BodiesReachPhpWholeAndALargeOneInBoundedMemory) {
  struct Case {
    const char* name;
    uint64_t size;
    bool chunked;
  };
  constexpr uint64_t kLarge = 160ull << 20;
  const Case cases[] = {
      {"large, with its length", kLarge, false},
      {"one byte", 1, false},
      {"a record's worth and one", 8185, false},
      {"chunked", (3ull << 20) + 17, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = testing::RestartPeakMemoryKiB();
    const Posted posted = Post(server_->port(), c.size, c.chunked);
    const long grown = testing::ProcessStatusKiB("VmHWM") - before;
    ASSERT_TRUE(posted.body_sent);
    EXPECT_EQ(Status(posted.received), 200) << posted.received.substr(0, 300);
    EXPECT_NE(posted.received.find("length=" + std::to_string(c.size) + "\n"), std::string::npos) << posted.received;
    EXPECT_NE(posted.received.find("hash=" + posted.hash + "\n"), std::string::npos) << posted.received;
    EXPECT_NE(posted.received.find("content_length=" + std::to_string(c.size) + "\n"), std::string::npos);
    if (c.size == kLarge && testing::kPeakMemoryTellsTheCodesUse) {
      EXPECT_LT(grown, static_cast<long>(kLarge / 1024 / 8)) << "peak memory grew by " << grown << " KiB";
    }
  }
}

TEST_F(LocalServerRequestBody, ABodyOverPostMaxSizeIsRefusedBeforePhpRuns) {
  host_.set_post_max_size(1 << 20);
  struct Case {
    const char* name;
    uint64_t size;
    bool chunked;
    Sending sending;
    int status;
  };
  // The refusals come while the client still holds the rest of its body back.
  const Case cases[] = {
      {"announced over the limit", (1 << 20) + 1, false, Sending::kHeadOnly, 413},
      {"chunked past the limit", (1 << 20) + (256 << 10), true, Sending::kWithoutEnd, 413},
      {"exactly the limit", 1 << 20, false, Sending::kWhole, 200},
      {"chunked to exactly the limit", 1 << 20, true, Sending::kWhole, 200},
      {"chunked one byte past the limit", (1 << 20) + 1, true, Sending::kWithoutEnd, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int runs_before = engine_->runs;
    const Posted posted = Post(server_->port(), c.size, c.chunked, c.sending);
    EXPECT_EQ(Status(posted.received), c.status) << posted.received.substr(0, 300);
    EXPECT_EQ(engine_->runs - runs_before, c.status == 200 ? 1 : 0);
  }
  const std::vector<std::string> log = publication_.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.find("post_max_size") != std::string::npos; }),
            3);
}

}  // namespace
}  // namespace kestrune
