// What a site writes where PHP runs, with the shell as its author ships it (kvr-pack, a real
// window, php-cgi): a shipped page the application rewrites in place outlives the close in a
// real data folder, the pages nobody touched go, and PHP is told the folder it really runs in,
// with a data folder shipped beside the program and without.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/packed_shell_test.h"

namespace kestrune {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
class AuthorDataE2eTest : public PackedShellTest {
 protected:
  fs::path Pack() {
    const fs::path site = StageSite(kSource / "tests/e2e/fixtures/author_data");
    WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
    const fs::path program = scratch_ / "pub" / "app";
    int status = -1;
    const std::string output = RunCommand(Quote(kPack.string()) + " --site " + Quote(site.string()) + " --runtime " +
                                              Quote((kSource / "examples/demo-runtime").string()) + " --output " +
                                              Quote(program.string()) + " 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << output;
    // The page rewrites a file of its own tree: the author is told what that means.
    EXPECT_NE(output.find("kvr-pack: warning: 2 PHP files of the site write files (index.php: fopen("),
              std::string::npos)
        << output;
    return program;
  }
  void ExpectExit() {
    const int status = EndShell(SIGTERM);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status << "; log:\n"
                                                                               << ReadTextFile(log_);
  }
};

TEST_F(AuthorDataE2eTest, AShippedPageRewrittenInPlaceOutlivesTheCloseInARealDataFolder) {
  REQUIRE_DISPLAY();
  const fs::path program = Pack();
  ASSERT_FALSE(HasFailure());
  const fs::path data = scratch_ / "pub" / "Data";
  fs::create_directory(data);

  StartShell(program, "http://kestrune.invalid/index.php?run=1&edit=1");
  const Report first = WaitForReport("run1");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Field(first, "page"), "the shipped page") << Describe(first);
  EXPECT_EQ(Field(first, "cwd"), data.string()) << Describe(first);
  EXPECT_EQ(Field(first, "data_folder"), Field(first, "cwd")) << Describe(first);
  ExpectExit();
  EXPECT_EQ(ReadTextFile(data / "page.txt"), "the user's edit of run 1\n");
  EXPECT_FALSE(fs::exists(data / "index.php")) << "nobody touched it: the shell's to remove";
  EXPECT_FALSE(fs::exists(data / "lib" / "report.php"));

  // The next start writes the site again, and the edit is what the page reads.
  StartShell(program, "http://kestrune.invalid/index.php?run=2");
  const Report second = WaitForReport("run2");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Field(second, "page"), "the user's edit of run 1") << Describe(second);
  ExpectExit();
  EXPECT_EQ(ReadTextFile(data / "page.txt"), "the user's edit of run 1\n");
}

TEST_F(AuthorDataE2eTest, WithoutADataFolderPhpIsToldTheFolderItRunsIn) {
  REQUIRE_DISPLAY();
  const fs::path program = Pack();
  ASSERT_FALSE(HasFailure());
  StartShell(program, "http://kestrune.invalid/index.php?run=1");
  const Report report = WaitForReport("run1");
  ASSERT_FALSE(report.empty());
  EXPECT_FALSE(Field(report, "cwd").empty()) << Describe(report);
  EXPECT_NE(Field(report, "cwd"), (scratch_ / "pub" / "Data").string()) << Describe(report);
  EXPECT_EQ(Field(report, "data_folder"), Field(report, "cwd")) << Describe(report);
  EXPECT_EQ(Field(report, "page"), "the shipped page") << Describe(report);
  ExpectCleanEnd(SIGTERM);
}

}  // namespace
}  // namespace kestrune
