/*
 * Tests the process information helpers and the version providers: the running test's executable
 * path and arguments, FormatCommandLine's quoting, identifying a process by pid plus start time,
 * and the version reported on Linux next to a fixed provider for older versions.
 */
#include "platform/os/system/process_info.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/system/version.h"

namespace kestrune::os {
namespace {

TEST(ProcessInfoTest, ExecutableAndArgumentsAreThisProgram) {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(exe));
  auto arguments = CommandLineArguments();
  ASSERT_FALSE(arguments.empty());
  // arguments[0] may be relative or a link name, so only the file name is compared.
  EXPECT_EQ(std::filesystem::path(arguments[0]).filename(), exe.filename());
}

TEST(ProcessInfoTest, FormatCommandLineQuotesWhatTheTokenizerWouldSplit) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // A single argument without blanks stays bare. An argument with a space or a tab, and an empty
  // one, is wrapped in double quotes. No arguments give an empty line.
  const Case cases[] = {
      {{"/opt/app/kestrune"}, "/opt/app/kestrune"},
      {{"/opt/my app/kestrune", "page", "http://x/a b"}, "\"/opt/my app/kestrune\" page \"http://x/a b\""},
      {{"prog", ""}, "prog \"\""},
      {{"prog", "tab\there"}, "prog \"tab\there\""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCommandLine(c.arguments), c.line) << c.line;
}

TEST(ProcessInfoTest, AProcessIsKnownByPidAndStartTime) {
  ProcessIdentity self = CurrentProcessIdentity();
  EXPECT_EQ(self.pid, getpid());
  EXPECT_TRUE(IsRunning(self));
  // A start time one off names a different process, so a matching pid alone is not enough.
  EXPECT_FALSE(IsRunning({self.pid, self.start_time + 1}));

  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // After waitpid the child is gone and its pid finds nothing; pid 0 finds nothing either.
  EXPECT_FALSE(FindProcess(child).has_value());
  EXPECT_FALSE(FindProcess(0).has_value());
}

TEST(VersionTest, LinuxCountsAsTenAndTestsCanStandForOlderSystems) {
  EXPECT_EQ(SystemVersionProvider().Version(), (OsVersion{10, 0}));
  // {6, 3} counts as at least {6, 2} but below {10, 0}, and {6, 1} is below {6, 2}, so the minor
  // number decides when the majors are equal.
  OsVersion eight_one = FixedVersionProvider({6, 3}).Version();
  EXPECT_TRUE(eight_one.AtLeast(6, 2));
  EXPECT_FALSE(eight_one.AtLeast(10, 0));
  EXPECT_FALSE((OsVersion{6, 1}).AtLeast(6, 2));
}

}  // namespace
}  // namespace kestrune::os
