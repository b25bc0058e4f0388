// A packed publication whose PHP page calls a script routine that fails: the routine runs once,
// PHP gets its error with unit, line and column, its next call goes on, and the program's error
// stream carries the same line.
#include <gtest/gtest.h>

#include <string>

#include "support/packed_shell_test.h"

namespace kestrune::testing {
namespace {

const fs::path kAuthorFailing = kSource / "tests/e2e/fixtures/author_failing";

class AuthorFailingRoutineTest : public PackedShellTest {};

TEST_F(AuthorFailingRoutineTest, APhpPageGetsTheRoutinesErrorAndTheRoutineRunsOnce) {
  REQUIRE_DISPLAY();
  const fs::path site = StageSite(kAuthorFailing / "site");
  int status = -1;
  const std::string compiled =
      RunCommand(Quote(kUnitWriter.string()) + " compile " + Quote((kAuthorFailing / "scripts/main.zvs").string()) +
                     " " + Quote((site / "tzvint/pc/main.zvx").string()) + " 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << compiled;
  WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
  const fs::path packed = PackShell(site);
  ASSERT_FALSE(HasFailure());

  StartShell(packed, "http://kestrune.invalid/index.php");
  const Report report = WaitForReport("failing");
  // Line 16, column 3 of main.zvs: the statement that divides.
  const std::string place = "(16,";
  const std::string answer = Field(report, "answer");
  EXPECT_TRUE(answer.starts_with("error main")) << Describe(report);
  EXPECT_NE(answer.find(place), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("): Division by zero")) << answer;
  EXPECT_EQ(Field(report, "runs"), "1") << "the failing routine ran more than once";
  ExpectCleanEnd(SIGTERM);
  const std::string log = ReadTextFile(log_);
  EXPECT_NE(log.find(answer.substr(std::string("error ").size())), std::string::npos)
      << "the error stream lacks the routine's error; log:\n"
      << log;
}

}  // namespace
}  // namespace kestrune::testing
