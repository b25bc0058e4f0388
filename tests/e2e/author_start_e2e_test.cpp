// A large site in a real data folder, with the shell as its author ships it (kvr-pack, a real
// window, php-cgi): the second start of the same package writes none of the site's files again,
// a user's edit survives every start, and a newer package writes only the files it changed and
// removes what it no longer ships.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "support/packed_shell_test.h"

namespace kestrune {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

constexpr int kFillerFiles = 2000;

// What changes when a file is written: its inode (a file replaced whole) or its times.
struct Written {
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const Written& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

class AuthorStartE2eTest : public PackedShellTest {
 protected:
  // The fixture with an application tree of kFillerFiles files, 30 to a folder.
  fs::path Stage() {
    const fs::path site = StageSite(kSource / "tests/e2e/fixtures/author_start");
    WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
    for (int i = 0; i < kFillerFiles; ++i) {
      const fs::path file = site / "app" / ("module" + std::to_string(i / 30)) / ("file" + std::to_string(i) + ".php");
      fs::create_directories(file.parent_path());
      WriteTextFile(file, "<?php // module file " + std::to_string(i) + "\n");
    }
    return site;
  }
  void Pack(const fs::path& site) {
    int status = -1;
    const std::string output = RunCommand(Quote(kPack.string()) + " --site " + Quote(site.string()) + " --runtime " +
                                              Quote((kSource / "examples/demo-runtime").string()) + " --output " +
                                              Quote(program_.string()) + " 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << output;
  }
  Report Run(const std::string& run) {
    fs::remove(scratch_ / "results" / ("run" + run + ".txt"));
    StartShell(program_, "http://kestrune.invalid/index.php?run=" + run);
    Report report = WaitForReport("run" + run);
    const int status = EndShell(SIGTERM);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status << "; log:\n"
                                                                               << ReadTextFile(log_);
    return report;
  }
  // The site's files in the data folder as they are now.
  std::map<std::string, Written> SiteFiles() const {
    std::map<std::string, Written> files;
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
      struct stat info;
      if (!entry.is_regular_file() || lstat(entry.path().c_str(), &info) != 0) continue;
      files[entry.path().lexically_relative(data_).string()] = {info.st_ino, info.st_mtim, info.st_ctim};
    }
    return files;
  }
  // The files of the package's site (as staged) that were written between before and after.
  static std::vector<std::string> SiteFilesWritten(const fs::path& site, const std::map<std::string, Written>& before,
                                                   const std::map<std::string, Written>& after) {
    std::vector<std::string> written;
    for (const auto& [path, state] : after) {
      if (!fs::exists(site / path) || path.starts_with("tzvint/")) continue;
      if (const auto found = before.find(path); found == before.end() || !(found->second == state))
        written.push_back(path);
    }
    return written;
  }

  const fs::path program_ = scratch_ / "pub" / "app";
  const fs::path data_ = scratch_ / "pub" / "Data";
};

TEST_F(AuthorStartE2eTest, TheSecondStartWritesNothingAndANewerPackageWritesWhatChanged) {
  REQUIRE_DISPLAY();
  const fs::path site = Stage();
  Pack(site);
  ASSERT_FALSE(HasFailure());
  fs::create_directory(data_);

  const Report first = Run("1");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Field(first, "version"), "version 1") << Describe(first);
  EXPECT_EQ(Field(first, "notes"), "the shipped notes") << Describe(first);
  EXPECT_EQ(Field(first, "old_page"), "there") << Describe(first);
  // The close leaves the site for the next start.
  const auto after_first = SiteFiles();
  ASSERT_TRUE(after_first.contains("app/module0/file0.php"));
  ASSERT_TRUE(after_first.contains("app/module66/file1999.php"));
  EXPECT_EQ(SiteFilesWritten(site, {}, after_first).size(), size_t{kFillerFiles} + 6) << "the whole site, written";

  // The user's edit, as an application saves it: the shipped file rewritten in place.
  WriteTextFile(data_ / "notes.txt", "the user's notes\n");
  const auto edited = SiteFiles();

  const Report second = Run("2");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Field(second, "version"), "version 1") << Describe(second);
  EXPECT_EQ(Field(second, "notes"), "the user's notes") << Describe(second);
  const std::vector<std::string> rewritten = SiteFilesWritten(site, edited, SiteFiles());
  EXPECT_TRUE(rewritten.empty()) << rewritten.size() << " site files written again, " << rewritten.front();

  // A newer package: its code runs, a page it no longer ships goes, the user's edit stays, and
  // of the site only the one file it changed is written.
  WriteTextFile(site / "lib" / "version.php", "<?php\nreturn 'version 2';\n");
  fs::remove(site / "old.php");
  Pack(site);
  ASSERT_FALSE(HasFailure());
  const auto before_update = SiteFiles();
  const Report third = Run("3");
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(Field(third, "version"), "version 2") << Describe(third);
  EXPECT_EQ(Field(third, "old_page"), "gone") << Describe(third);
  EXPECT_EQ(Field(third, "notes"), "the user's notes") << Describe(third);
  EXPECT_FALSE(fs::exists(data_ / "old.php"));
  EXPECT_EQ(ReadTextFile(data_ / "notes.txt"), "the user's notes\n");
  EXPECT_EQ(ReadTextFile(data_ / "lib" / "version.php"), "<?php\nreturn 'version 2';\n");
  EXPECT_EQ(SiteFilesWritten(site, before_update, SiteFiles()), std::vector<std::string>{"lib/version.php"});

  // The next start of the newer package writes nothing again.
  const auto updated = SiteFiles();
  const Report fourth = Run("4");
  EXPECT_EQ(Field(fourth, "version"), "version 2") << Describe(fourth);
  EXPECT_TRUE(SiteFilesWritten(site, updated, SiteFiles()).empty());
}

}  // namespace
}  // namespace kestrune
