// Where the local server runs PHP (on the connection's own thread, never more runs at once than
// the local share, the window's reserve left free, another user's clients within their part),
// what becomes of the scripts of clients that go away, and the server archive's decoded-entry
// cache over a real packed archive.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "base/error.h"
#include "http_client.h"
#include "loopback_local_server.h"
#include "package/decompressor_pool.h"
#include "package_writer/archive_writer.h"
#include "php/named_pipe_fastcgi_manager.h"
#include "server/local_server_module.h"
#include "server/pooled_site_archive.h"
#include "support/php_test_support.h"
#include "support/recording_php_run_host.h"
#include "support/scheme_test_fakes.h"
#include "support/wait_until.h"

namespace kestrune {
namespace {

using testing::WaitUntil;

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
    Record([&] {
      inner_.Execute(server_variables, request_content, response_content, response_header, on_return_header,
                     send_headers);
    });
  }
  void ExecuteForCaller(const PhpCallerSocket& caller_socket, TALStringsA& server_variables,
                        std::istream* request_content, std::ostream& response_content,
                        TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header) override {
    Record([&] {
      inner_.ExecuteForCaller(caller_socket, server_variables, request_content, response_content, response_header,
                              on_return_header);
    });
  }
  bool HasRoomForRequest() const override { return inner_.HasRoomForRequest(); }

  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> off_connection_thread{0};

 private:
  template <typename Run>
  void Record(Run run) {
    if (!on_connection_thread) ++off_connection_thread;
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { --running; }
    } leave{running};
    run();
  }

  TALPhpRunnerEngine& inner_;
};

// A local server over a real pool of php-cgi, its data folder holding the fixture scripts.
class LocalServerPhpRun : public ::testing::Test {
 protected:
  static constexpr int kCallers = kLocalServerPhpRuns + 4;

  void SetUp() override {
    std::filesystem::create_directories(data_);
    for (const char* script : {"gate.php", "hello.php", "endless.php"})
      std::filesystem::copy_file(test::FixtureFolder() + "/" + script, data_ + "/" + script);
    publication_.data_folder = data_;
    server_ = std::make_unique<test::LoopbackLocalServer>(
        site_, http::ServerOptions{0, kCallers, std::string(kLocalServerSoftware)},
        [this](const std::function<void()>& serve) {
          ++arrived_;
          on_connection_thread = true;
          serve();
          on_connection_thread = false;
        });
  }
  void TearDown() override { server_->Stop(); }

  int Port() const { return server_->port(); }

  test::TempFolder root_, run_, files_;
  const std::string data_ = root_.path() + "/data";
  const PhpProcessOptions options_ = test::FixtureOptions(run_.path(), root_.path());
  TALPhpNamedPipeFastCgiManager pool_{options_, options_.interpreter};
  RecordingEngine engine_{pool_};
  testing::FakePublication publication_;
  testing::FakeSiteArchive archive_;
  testing::RecordingPhpRunHost host_;
  LocalServerSite site_{
      publication_, archive_,          nullptr, engine_, host_, [](std::string_view) { return false; },
      {},           ".PHP;.PHP5;.INC", true};
  std::atomic<int> arrived_{0};
  std::unique_ptr<test::LoopbackLocalServer> server_;
};

TEST_F(LocalServerPhpRun, RunsPhpOnTheConnectionThreadWithinTheLocalShareAndTheWindowKeepsItsReserve) {
  pool_.set_request_timeout(std::chrono::seconds(30));
  pool_.StartProcesses();
  const std::string open = files_.path() + "/open";
  std::vector<std::future<test::HttpAnswer>> answers;
  answers.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return test::Get(Port(), "/gate.php?open=" + open); }));
  // Every request is at the server and the local share's worth of them are in PHP: the rest wait.
  ASSERT_TRUE(WaitUntil([&] { return arrived_ == kCallers && engine_.running == kLocalServerPhpRuns; }));

  // The window's own page still finds a process of the pool free, and is answered.
  EXPECT_TRUE(pool_.HasRoomForRequest());
  TALStringsA window_page = test::ScriptVariables("hello.php");
  EXPECT_EQ(pool_.Execute(window_page, std::string_view()), "Hello from PHP");

  std::ofstream(open).close();
  for (auto& answer : answers) {
    const test::HttpAnswer got = answer.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "released");
  }
  EXPECT_EQ(engine_.peak, kLocalServerPhpRuns);
  EXPECT_EQ(engine_.off_connection_thread, 0);
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Sends a GET of `target` on the connection; false when it could not be sent whole.
bool SendGet(int fd, int port, const std::string& target, bool close_after = false) {
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" +
                           (close_after ? "Connection: close\r\n" : "") + "\r\n";
  return ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
}

std::string ReadUntilClosed(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

// A loopback connection that the kernel records as made by `user`: only this thread's
// credentials change, for as long as the socket takes to make.
int ConnectAs(uid_t user, int port) {
  if (::syscall(SYS_setresuid, -1, user, -1) != 0) return -1;
  const int fd = test::ConnectLoopback(port);
  if (::syscall(SYS_setresuid, -1, 0, -1) != 0) std::abort();
  return fd;
}

std::optional<pid_t> ReadPid(const std::string& path) {
  std::ifstream file(path);
  pid_t pid = 0;
  if (file >> pid && pid > 0) return pid;
  return std::nullopt;
}

TEST_F(LocalServerPhpRun, ClientsThatGoAwayHaveTheirScriptsEndedAndTheirPlacesFreed) {
  // The pool's own limit stays far off: only the clients' departure can end these scripts.
  pool_.StartProcesses();
  std::vector<int> sockets;
  std::vector<std::string> pid_files;
  for (int i = 0; i < kCallers; ++i) {
    pid_files.push_back(files_.path() + "/pid" + std::to_string(i));
    const int fd = test::ConnectLoopback(Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendGet(fd, Port(), "/endless.php?pid=" + pid_files.back()));
    sockets.push_back(fd);
  }
  // The share's worth of scripts run; the other clients wait for a place.
  ASSERT_TRUE(WaitUntil([&] { return arrived_ == kCallers && engine_.running == kLocalServerPhpRuns; }));
  std::vector<pid_t> scripts;
  ASSERT_TRUE(WaitUntil([&] {
    scripts.clear();
    for (const std::string& file : pid_files)
      if (auto pid = ReadPid(file)) scripts.push_back(*pid);
    return scripts.size() == static_cast<size_t>(kLocalServerPhpRuns);
  }));

  for (int fd : sockets) ::close(fd);
  for (pid_t pid : scripts) EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); })) << "script " << pid;
  // Neither the ended scripts nor the clients that never got a place hold one now.
  ASSERT_TRUE(WaitUntil([&] { return engine_.running == 0 && pool_.working_count() == 0; }));
  const test::HttpAnswer after = test::Get(Port(), "/hello.php");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "Hello from PHP");
  EXPECT_EQ(engine_.peak, kLocalServerPhpRuns);
}

TEST_F(LocalServerPhpRun, AnotherUsersClientsHoldNoMoreThanTheirShareAndTheUsersOwnClientIsAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "a connection of another user needs root";
  pool_.StartProcesses();
  const std::string open = files_.path() + "/open";
  constexpr uid_t kOtherUser = 65534;
  constexpr int kOthers = kOtherUsersPhpRuns + 2;
  std::vector<int> others;
  for (int i = 0; i < kOthers; ++i) {
    const int fd = ConnectAs(kOtherUser, Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendGet(fd, Port(), "/gate.php?open=" + open, true));
    others.push_back(fd);
  }
  // Their share's worth run and hold; the rest wait, whatever room the local share still has.
  ASSERT_TRUE(WaitUntil([&] { return arrived_ == kOthers && engine_.running == kOtherUsersPhpRuns; }));

  const test::HttpAnswer own = test::Get(Port(), "/hello.php");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "Hello from PHP");
  EXPECT_EQ(engine_.peak, kOtherUsersPhpRuns + 1);

  std::ofstream(open).close();
  for (int fd : others) EXPECT_TRUE(ReadUntilClosed(fd).ends_with("released"));
  EXPECT_EQ(engine_.peak, kOtherUsersPhpRuns + 1) << "the waiting ones ran within the share too";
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

std::string ReadAll(engine::BodyReader& body) {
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
