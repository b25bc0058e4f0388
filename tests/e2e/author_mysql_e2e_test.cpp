// An author ships a MariaDB server beside the program: a publication built with the shipped
// tools whose main script starts the server at start and stops it while the program closes,
// with the my.ini of the fixture (the docs' layout: relative paths only). Its page opens two
// popups and shows on the caption how many the shell counts. The close must end the server,
// wait for mysqladmin and end by itself: no box about a failed stop holding it, nothing left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/packed_shell_test.h"

namespace kestrune::testing {
namespace {

const fs::path kAuthorMysql = kSource / "tests/e2e/fixtures/author_mysql";
constexpr char kServer[] = "/usr/sbin/mariadbd";
constexpr char kAdmin[] = "/usr/bin/mariadb-admin";
constexpr char kInstall[] = "/usr/bin/mariadb-install-db";

class AuthorMysqlE2eTest : public PackedShellTest {
 protected:
  // The server's files as an author ships them beside the program, with Debian's server in
  // place of a copy of one and a fresh data folder made for it.
  void ShipServer(const fs::path& program_folder) {
    const fs::path mysql = program_folder / "mysql";
    fs::create_directories(mysql / "bin");
    fs::create_directories(mysql / "tmp");
    fs::create_symlink(kServer, mysql / "bin/mysqld");
    fs::create_symlink(kAdmin, mysql / "bin/mysqladmin");
    fs::create_directory_symlink("/usr/share", mysql / "share");  // the server's messages and character sets
    std::string ini = ReadTextFile(kAuthorMysql / "mysql/my.ini");
    // A server started by root runs as root only when told so.
    if (geteuid() == 0) ini.replace(ini.find("[mysqld]\n"), 9, "[mysqld]\nuser=root\n");
    WriteTextFile(mysql / "my.ini", ini);
    // The data folder an author makes once, before packing.
    WriteTextFile(scratch_ / "install.ini", "[mysqld]\nbasedir=/usr\ndatadir=" + (mysql / "data").string() +
                                                "\ntmpdir=" + (mysql / "tmp").string() + "\n" +
                                                (geteuid() == 0 ? "user=root\n" : ""));
    int status = -1;
    const std::string output =
        RunCommand(std::string(kInstall) + " --defaults-file=" + Quote((scratch_ / "install.ini").string()) +
                       " --auth-root-authentication-method=normal --skip-test-db 2>&1",
                   &status);
    ASSERT_EQ(status, 0) << output;
  }
  // Whether the shipped server answers its client, asked as the program's own tools ask it.
  bool ServerAnswers(const fs::path& program_folder) {
    int status = -1;
    RunCommand("cd " + Quote(program_folder.string()) +
                   " && mysql/bin/mysqladmin --defaults-file=mysql/my.ini --user=root ping >/dev/null 2>&1",
               &status);
    return status == 0;
  }

  // The fixture's publication packed with the shipped tools, its server shipped beside it, plus
  // a PHP page that reports once it has run; the program's path.
  fs::path BuildPublication() {
    const fs::path site = StageSite(kAuthorMysql / "site");
    WriteTextFile(site / "php.php",
                  "<?php $f = include __DIR__ . '/results_folder.php';\n"
                  "file_put_contents(\"$f/php.txt.part\", \"ran=1\\n\"); rename(\"$f/php.txt.part\", \"$f/php.txt\");\n"
                  "echo 'PHP ran';\n");
    WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
    int status = -1;
    const std::string compiled =
        RunCommand(Quote(kUnitWriter.string()) + " compile " + Quote((kAuthorMysql / "scripts/main.zvs").string()) +
                       " " + Quote((site / "tzvint/pc/main.zvx").string()) + " 2>&1",
                   &status);
    EXPECT_EQ(status, 0) << compiled;
    const fs::path packed = PackShell(site);
    ShipServer(packed.parent_path());
    return packed;
  }
  void WaitForServer(const fs::path& program_folder) {
    bool answered = false;
    WaitUntil([&] { return (answered = ServerAnswers(program_folder)) || (shell_ > 0 && !ShellRunning()); },
              kShellEventWait, 100ms);
    ASSERT_TRUE(answered) << "the server did not start; server log:\n"
                          << ReadTextFile(program_folder / "mysql/data/mysqld.log") << "shell log:\n"
                          << (log_.empty() ? std::string() : ReadTextFile(log_));
  }
  std::string ServerPid(const fs::path& program_folder) {
    std::string pid = ReadTextFile(program_folder / "mysql/data/mysqld.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
    return pid;
  }
  void SkipWithoutServer() {
    for (const char* program : {kServer, kAdmin, kInstall})
      if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  }
};

TEST_F(AuthorMysqlE2eTest, TheScriptStartsTheServerAndTheCloseStopsItWithPopupsCounted) {
  SkipWithoutServer();
  REQUIRE_DISPLAY();
  const fs::path packed = BuildPublication();
  ASSERT_FALSE(HasFailure());
  const fs::path program_folder = packed.parent_path();

  StartShell(packed, "http://kestrune.invalid/index.htm");
  WaitForServer(program_folder);
  ASSERT_FALSE(HasFailure());
  EXPECT_FALSE(WaitForWindow("popups 2", kShellEventWait).empty()) << "log:\n" << ReadTextFile(log_);

  // The close runs ZVJustBeforeClosing, whose stop must read mysqladmin's status: a failed stop
  // would show its box and hold the close, and a server or a mysqladmin left running would
  // be among the leftovers.
  ExpectCleanEnd(SIGTERM);
  EXPECT_FALSE(ServerAnswers(program_folder));
  EXPECT_FALSE(fs::exists(program_folder / "mysql/data/mysqld.pid")) << "the server did not finish its shutdown";
  EXPECT_NE(ReadTextFile(program_folder / "mysql/data/mysqld.log").find("Shutdown complete"), std::string::npos);
}

// Killed, the shell cannot run its closing events: the server it started still ends (it gets
// the shell's end as a signal and shuts down cleanly), and so does every php-cgi of the pool.
TEST_F(AuthorMysqlE2eTest, AKilledProgramLeavesNoServerAndNoPhpBehind) {
  SkipWithoutServer();
  REQUIRE_DISPLAY();
  const fs::path packed = BuildPublication();
  ASSERT_FALSE(HasFailure());
  const fs::path program_folder = packed.parent_path();

  StartShell(packed, "http://kestrune.invalid/php.php");
  EXPECT_EQ(Field(WaitForReport("php"), "ran"), "1");
  WaitForServer(program_folder);
  ASSERT_FALSE(HasFailure());

  ASSERT_NE(EndShell(SIGKILL), -1);
  const std::vector<std::string> left = Leftovers();
  std::string names;
  for (const std::string& child : left) names += child + "\n";
  EXPECT_TRUE(left.empty()) << "processes left behind by the killed shell:\n" << names;
  EXPECT_FALSE(ServerAnswers(program_folder));
  EXPECT_NE(ReadTextFile(program_folder / "mysql/data/mysqld.log").find("Shutdown complete"), std::string::npos)
      << "the server was not shut down cleanly";
}

// A server of this program left running by an earlier run (started where the shell starts it,
// with its options): the next start shuts it down before it starts its own, which then is the
// one the close stops; nothing runs on after the program.
TEST_F(AuthorMysqlE2eTest, AStartEndsTheServerAnEarlierRunLeftBeforeItStartsItsOwn) {
  SkipWithoutServer();
  REQUIRE_DISPLAY();
  const fs::path packed = BuildPublication();
  ASSERT_FALSE(HasFailure());
  const fs::path program_folder = packed.parent_path();

  RunCommand("cd " + Quote(program_folder.string()) +
             " && (mysql/bin/mysqld --defaults-file=mysql/my.ini </dev/null >/dev/null 2>&1 &)");
  WaitForServer(program_folder);
  ASSERT_FALSE(HasFailure());
  const std::string left_pid = ServerPid(program_folder);
  ASSERT_FALSE(left_pid.empty());

  StartShell(packed, "http://kestrune.invalid/index.htm");
  std::string pid;
  WaitUntil(
      [&] {
        pid = ServerPid(program_folder);
        return (!pid.empty() && pid != left_pid && ServerAnswers(program_folder)) || !ShellRunning();
      },
      kShellEventWait, 100ms);
  EXPECT_NE(pid, left_pid);
  EXPECT_FALSE(fs::exists("/proc/" + left_pid + "/exe")) << "the server of the earlier run still runs";
  ExpectCleanEnd(SIGTERM);
  EXPECT_FALSE(ServerAnswers(program_folder));
}

}  // namespace
}  // namespace kestrune::testing
