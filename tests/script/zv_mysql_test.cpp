// StartMySQLServer and StopMySQLServer with Debian's MariaDB server placed beside a test copy of
// the program: a real start, a client connection, a real shutdown, and the root password never
// on any process's command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "publication/pub_manager.h"
#include "script/script_calls.h"
#include "script/zv_library.h"
#include "support/manager_fixture.h"
#include "support/platform/ui/fake_ui.h"
#include "support/pub_manager_test_access.h"
#include "support/wait_until.h"
#include "support/zv_host_publication.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kServer[] = "/usr/sbin/mariadbd";
constexpr char kAdmin[] = "/usr/bin/mariadb-admin";
constexpr char kInstall[] = "/usr/bin/mariadb-install-db";
constexpr char kClient[] = "/usr/bin/mariadb";

// Unique to this run: the watcher below reads every process's command line on the machine,
// where another run of this test may be setting its own password at the same moment.
const std::string& Password() {
  static const std::string password =
      "Pw-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()) + "-not-on-any-command-line";
  return password;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A process's command line; empty once it has gone (reading the file of a process that ends
// meanwhile fails, which a stream would throw for).
std::string CommandLine(const fs::path& process) {
  const int fd = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t got;
  while (text.size() < (1u << 20) && (got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(fd);
  return text;
}

class ZvMySqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {kServer, kAdmin, kInstall, kClient})
      if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    root_ = services_.scratch.path();
    program_ = root_ / "prog";
    fs::create_directories(program_ / "mysql" / "bin");
    fs::create_symlink(kServer, program_ / "mysql" / "bin" / "mysqld");
    fs::create_symlink(kAdmin, program_ / "mysql" / "bin" / "mysqladmin");
    socket_ = (root_ / "my.sock").string();
    fs::create_directories(root_ / "tmp");
    WriteIni("");
    ASSERT_EQ(Shell(std::string(kInstall) + " --defaults-file=" + (program_ / "mysql" / "my.ini").string() +
                    " --auth-root-authentication-method=normal > " + (root_ / "install.log").string() + " 2>&1"),
              0)
        << ReadFile(root_ / "install.log") << ReadFile(root_ / "error.log");

    manager_ = std::make_unique<TZVPubManager>(services_.Make(false));
    PubManagerTestAccess::PublicationTempFolder(*manager_) = (root_ / "pubtemp").string() + "/";
    fs::create_directories(root_ / "pubtemp");
    ::chmod((root_ / "pubtemp").c_str(), 0700);
    TheZvHost() = ZvHost{};
    testing::HostZvPublication(manager_.get());
    TheZvHost().program_folder = program_.string();
  }
  void TearDown() override {
    TheZvHost() = ZvHost{};
    // A server a failed test left running.
    const std::string pid = ReadFile(root_ / "my.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }

  // Everything the server writes stays in this test's folder. Its own temporary folder above
  // all: a starting server deletes every temporary table file it finds in its temporary
  // folder, those of the other servers that share it included.
  void WriteIni(const std::string& extra) {
    std::ofstream(program_ / "mysql" / "my.ini")
        << "[mysqld]\nuser=root\ndatadir=" << (root_ / "data").string() << "\nsocket=" << socket_
        << "\ntmpdir=" << (root_ / "tmp").string() << "\npid-file=" << (root_ / "my.pid").string()
        << "\nskip-networking\nlog-error=" << (root_ / "error.log").string() << "\n"
        << extra << "[client]\nsocket=" << socket_ << "\n";
  }

  bool Call(const std::string& call) {
    RegisterShellScriptLibraries();
    scripter::Engine engine;
    SetupScripter(engine);
    engine.main_script().SetSourceUtf8("function Run: Boolean; begin Result := " + call + "; end;");
    engine.Compile();
    return engine.ExecuteSubroutine(u"Run", std::span<const scripter::Variant>()).ToBoolean();
  }

  // The client, with its password in an option file.
  int Client(const std::string& password, const std::string& sql) {
    const fs::path options = root_ / "client.cnf";
    std::ofstream(options) << "[client]\nuser=root\nsocket=" << socket_ << "\npassword=" << password << "\n";
    return Shell(std::string(kClient) + " --defaults-file=" + options.string() + " -e \"" + sql + "\" > " +
                 (root_ / "client.log").string() + " 2>&1");
  }

  bool WaitForSocket(bool present) {
    return testing::WaitUntil([&] { return fs::exists(socket_) == present; }, testing::kWaitLimit, 10ms);
  }

  testing::FakeServices services_;
  fs::path root_, program_;
  std::string socket_;
  std::unique_ptr<TZVPubManager> manager_;
};

TEST_F(ZvMySqlTest, StartConnectAndStopWithThePasswordOffEveryCommandLine) {
  ASSERT_TRUE(Call("StartMySQLServer(2)")) << ReadFile(root_ / "error.log");
  ASSERT_TRUE(WaitForSocket(true)) << ReadFile(root_ / "error.log");
  const std::string& password = Password();
  ASSERT_EQ(Client("", "ALTER USER root@localhost IDENTIFIED BY '" + password + "'"), 0)
      << ReadFile(root_ / "client.log");
  ASSERT_EQ(Client(password, "SELECT 1"), 0) << ReadFile(root_ / "client.log");

  // A wrong password: mysqladmin fails, and so does the method; the server runs on.
  EXPECT_FALSE(Call("StopMySQLServer('wrong')"));
  EXPECT_EQ(Client(password, "SELECT 1"), 0);

  std::atomic<bool> stopping{true};
  std::atomic<int> seen{0};
  std::atomic<int> scans{0};
  std::thread watcher([&] {
    while (stopping) {
      std::error_code error;
      // Processes come and go while the folder is read.
      for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string cmdline = CommandLine(it->path());
        if (cmdline.find(password) != std::string::npos && it->path().filename() != std::to_string(::getpid())) ++seen;
      }
      ++scans;
    }
  });
  const bool stopped = Call("StopMySQLServer('" + password + "')");
  stopping = false;
  watcher.join();
  EXPECT_TRUE(stopped);
  EXPECT_GT(scans.load(), 0);
  EXPECT_EQ(seen.load(), 0);
  EXPECT_TRUE(WaitForSocket(false));
  // The option file that carried the password is gone.
  for (const auto& entry : fs::directory_iterator(root_ / "pubtemp")) ADD_FAILURE() << entry.path();
}

// The stop a publication's closing events run: the loop is ending, and still the stop waits
// for mysqladmin, reads its status and succeeds, with no box to hold the close.
TEST_F(ZvMySqlTest, AStopWhileTheProgramClosesWaitsForTheShutdownAndSucceeds) {
  ASSERT_TRUE(Call("StartMySQLServer(2)")) << ReadFile(root_ / "error.log");
  ASSERT_TRUE(WaitForSocket(true)) << ReadFile(root_ / "error.log");
  ui::FakeApplication application;
  application.Quit();
  ASSERT_TRUE(application.IsTerminating());
  TheZvHost().application = &application;
  EXPECT_TRUE(Call("StopMySQLServer('')")) << ReadFile(root_ / "error.log");
  EXPECT_TRUE(application.message_boxes().empty()) << application.message_boxes()[0].text;
  EXPECT_TRUE(WaitForSocket(false));
  TheZvHost().application = nullptr;
}

TEST_F(ZvMySqlTest, AServerThatDiesAtOnceIsReportedAsNotStarted) {
  WriteIni("no-such-option-here=1\n");
  // The wait ends as soon as the server has ended (it reads its options after starting its
  // engines, which takes a while on a busy machine).
  EXPECT_FALSE(Call("StartMySQLServer(60)"));
  EXPECT_FALSE(fs::exists(socket_));
  fs::remove(program_ / "mysql" / "bin" / "mysqld");
  EXPECT_FALSE(Call("StartMySQLServer(0)"));
  // Nothing to shut down.
  EXPECT_FALSE(Call("StopMySQLServer('x')"));
}

}  // namespace
}  // namespace kestrune
