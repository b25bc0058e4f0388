// Package entries reached through the manager: which archive a path names, virtual files and
// extension libraries that stay inside the data folder, and temporary files extracted once.
#include "publication/package_entry_access.h"

#include <gtest/gtest.h>

#include <thread>

#include "resources/program_strings.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

using testing::ReadTextFile;

// The prefix "tzvint" selects the internal archive, in any case, only when a separator follows,
// and the prefix is then stripped. Entry names always come out with backslashes. "tzvintfoo.txt"
// and a bare "tzvint" therefore name site entries unchanged.
TEST(PackagePathTest, PrefixChoosesTheInternalArchive) {
  const struct {
    const char* path;
    bool internal;
    const char* entry;
  } cases[] = {
      {"tzvint\\a.txt", true, "a.txt"},          {"TZVINT/a.txt", true, "a.txt"},
      {"TzvInt\\sub/b.txt", true, "sub\\b.txt"}, {"tzvintfoo.txt", false, "tzvintfoo.txt"},
      {"pages/x.htm", false, "pages\\x.htm"},    {"tzvint", false, "tzvint"},
  };
  for (const auto& c : cases) {
    const PackagePath parsed = ParsePackagePath(c.path);
    EXPECT_EQ(parsed.internal, c.internal) << c.path;
    EXPECT_EQ(parsed.entry_name, c.entry) << c.path;
  }
}

// A path comes back only for a non-empty relative name without ".." or "." parts, empty
// components, a trailing separator or a NUL byte. Backslashes become slashes, and the folder may
// have a trailing slash or not.
TEST(PackagePathTest, NamesStayInsideTheirFolder) {
  EXPECT_EQ(JoinInsideFolder("/data/", "a\\b.txt"), std::filesystem::path("/data/a/b.txt"));
  EXPECT_EQ(JoinInsideFolder("/data", "c.txt"), std::filesystem::path("/data/c.txt"));
  for (const char* name : {"../x", "a/../../x", "..\\x", "/etc/passwd", "\\x", "", "a//b", ".", "a/"})
    EXPECT_FALSE(JoinInsideFolder("/data/", name).has_value()) << name;
  // The explicit length keeps the NUL byte, which a C string would cut off.
  EXPECT_FALSE(JoinInsideFolder("/data/", std::string("a\0b", 3)).has_value());
}

// The site keeps "ext\..\evil.dll" as a literal entry name, so it can be found by lookup yet must
// be refused when made into a file.
class PackageEntryAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestPackage package;
    package.internal = {{"docs\\info.txt", "internal info"}, {"tskin.vsf", "skin"}};
    package.site = {{"index.htm", "home"},         {"pages\\page.htm", "a page"}, {"a\\doc.txt", "first doc"},
                    {"b\\doc.txt", "second doc"},  {"files\\report.pdf", "pdf"},  {"ext\\php_x.dll", "extension"},
                    {"ext\\..\\evil.dll", "evil"}, {"noext", "no extension"}};
    const std::string path = testing::WriteTestPublication(fakes_, package);
    manager_ = std::make_unique<TZVPubManager>(fakes_.Make());
    manager_->OpenPackage(path);
    temp_folder_ = fakes_.scratch.path() / "pubtemp";
    std::filesystem::create_directories(temp_folder_);
    // Points the manager's temporary folder at an empty scratch folder, with the trailing slash
    // the manager's paths expect.
    PubManagerTestAccess::PublicationTempFolder(*manager_) = temp_folder_.string() + "/";
  }

  // Counts creation calls in the fake's log to show that refused names never reach the
  // environment.
  size_t CreateCalls() const {
    size_t count = 0;
    for (const std::string& call : fakes_.environment.calls())
      if (call.starts_with("CreateVirtualFile")) ++count;
    return count;
  }

  testing::FakeServices fakes_;
  std::unique_ptr<TZVPubManager> manager_;
  std::filesystem::path temp_folder_;
};

TEST_F(PackageEntryAccessTest, FindAndExtractByEitherSeparatorAndCase) {
  // Lookups accept either separator and any case. Internal entries are reached only through the
  // prefix, and site entries only without it.
  const TMyZVAFile* internal = manager_->FindPackageEntry("tzvint\\docs\\info.txt");
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(manager_->FindPackageEntry("TZVINT/DOCS/INFO.TXT"), internal);
  EXPECT_EQ(manager_->FindPackageEntry("docs\\info.txt"), nullptr);  // not a site entry
  EXPECT_NE(manager_->FindPackageEntry("pages/page.htm"), nullptr);
  EXPECT_EQ(manager_->FindPackageEntry("tzvint\\pages\\page.htm"), nullptr);
  EXPECT_EQ(manager_->ExtractPackageEntryToMemory("TzvInt/docs/info.txt"), "internal info");
  EXPECT_EQ(manager_->ExtractPackageEntryToMemory("pages\\page.htm"), "a page");

  // A failed extraction writes nothing into its target.
  MemoryTarget unknown;
  EXPECT_FALSE(manager_->ExtractPackageEntry("pages/missing.htm", unknown));
  EXPECT_FALSE(manager_->ExtractPackageEntry("tzvint/missing", unknown));
  EXPECT_TRUE(unknown.bytes().empty());
}

TEST_F(PackageEntryAccessTest, VirtualFilesOnlyForEntriesInsideTheDataFolder) {
  const std::filesystem::path data = manager_->DataFolder();
  // The default target is the data folder plus the entry name. A given target or given source
  // bytes override the entry lookup.
  EXPECT_TRUE(manager_->WriteVirtualFile("pages\\page.htm"));
  EXPECT_EQ(fakes_.environment.FileContent(data / "pages/page.htm"), "a page");
  EXPECT_TRUE(manager_->WriteVirtualFile("tzvint\\docs\\info.txt", nullptr, (data / "info.txt").string()));
  EXPECT_EQ(fakes_.environment.FileContent(data / "info.txt"), "internal info");
  const std::string source = "from memory";
  EXPECT_TRUE(manager_->WriteVirtualFile("given.txt", &source));
  EXPECT_EQ(fakes_.environment.FileContent(data / "given.txt"), "from memory");

  // Missing entries and names leaving the data folder are refused before any creation call.
  const size_t before = CreateCalls();
  EXPECT_FALSE(manager_->WriteVirtualFile("pages\\missing.htm"));
  EXPECT_FALSE(manager_->WriteVirtualFile("..\\outside.txt", &source));
  EXPECT_FALSE(manager_->WriteVirtualFile("/etc/outside.txt", &source));
  EXPECT_EQ(CreateCalls(), before);

  // Setting a log file path makes the failures below get written.
  PubManagerTestAccess::DebugLogFile(*manager_) = (fakes_.scratch.path() / "debug.log").string();
  fakes_.environment.fail_create.insert(data / "refused.txt");
  EXPECT_FALSE(manager_->WriteVirtualFile("refused.txt", &source));
  // A file of the user's own in the way is kept, and the log says so, not that something failed.
  std::filesystem::create_directories(data);
  testing::WriteTextFile(data / "edited.txt", "the user's edit");
  fakes_.environment.fail_create.insert(data / "edited.txt");
  // Both writes return false, but the two cases are logged differently: a plain failure versus an
  // existing user file that is kept.
  EXPECT_FALSE(manager_->WriteVirtualFile("edited.txt", &source));
  const std::string log = ReadTextFile(manager_->DebugLogFile());
  EXPECT_NE(log.find("Virtual file could not be created: " + (data / "refused.txt").string()), std::string::npos)
      << log;
  EXPECT_NE(log.find("the file already there is kept (the user's file wins): " + (data / "edited.txt").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("could not be created: " + (data / "edited.txt").string()), std::string::npos) << log;
  PubManagerTestAccess::DebugLogFile(*manager_).clear();

  // With HideVirtualFiles on, new virtual files are created hidden.
  PubManagerTestAccess::HideVirtualFiles(*manager_) = true;
  EXPECT_TRUE(manager_->WriteVirtualFile("index.htm"));
  EXPECT_TRUE(fakes_.environment.IsHidden(data / "index.htm"));
}

// Two threads repeatedly write virtual copies of the internal entry, each to its own target. Two
// others read the same entry into memory. Every call must succeed, repeated writes included.
TEST_F(PackageEntryAccessTest, ConcurrentVirtualFilesAndInternalReads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; ++n) {
        if (t % 2 == 0)
          EXPECT_TRUE(manager_->WriteVirtualFile("tzvint\\docs\\info.txt", nullptr,
                                                 manager_->DataFolder() + "copy" + std::to_string(t)));
        else
          EXPECT_EQ(manager_->ExtractPackageEntryToMemory("tzvint\\docs\\info.txt"), "internal info");
      }
    });
  for (auto& thread : threads) thread.join();
}

// VirtualizeExtDll looks the name up under "ext\" and creates a hidden virtual file in the data
// folder. A second call returns false and leaves the existing content as it is.
TEST_F(PackageEntryAccessTest, ExtensionLibrariesAreMadeOnce) {
  const std::filesystem::path target = std::filesystem::path(manager_->DataFolder()) / "php_x.dll";
  EXPECT_TRUE(VirtualizeExtDll(*manager_, "php_x.dll"));
  EXPECT_EQ(fakes_.environment.FileContent(target), "extension");
  EXPECT_TRUE(fakes_.environment.IsHidden(target));
  // Changes the stored content so that any overwrite by the next call would show.
  fakes_.environment.StoreFile(target, "first kept");
  EXPECT_FALSE(VirtualizeExtDll(*manager_, "php_x.dll"));
  EXPECT_EQ(fakes_.environment.FileContent(target), "first kept");
  EXPECT_FALSE(VirtualizeExtDll(*manager_, "php_missing.dll"));
  ASSERT_NE(manager_->FindPackageEntry("ext\\..\\evil.dll"), nullptr);
  // The entry exists under that literal name, yet the "..\" name is refused.
  EXPECT_FALSE(VirtualizeExtDll(*manager_, "..\\evil.dll"));
}

// A temporary file is named "zvf..." in the temporary folder, keeps the entry's extension and is
// recorded in TempFiles.
TEST_F(PackageEntryAccessTest, TempFileExtractedOncePerRun) {
  const std::string path = manager_->ExtractEntryToTempFile("files/report.pdf", false);
  ASSERT_FALSE(path.empty()) << ::testing::PrintToString(fakes_.ui.exceptions());
  const std::filesystem::path file(path);
  EXPECT_EQ(file.parent_path(), temp_folder_);
  EXPECT_TRUE(file.filename().string().starts_with("zvf")) << path;
  EXPECT_EQ(file.extension(), ".pdf");
  EXPECT_EQ(ReadTextFile(file), "pdf");
  EXPECT_EQ(manager_->TempFiles(), std::vector<std::string>{path});

  testing::WriteTextFile(file, "changed by the user");
  // A repeat request, even in another case and with other separators, returns the recorded path
  // without extracting again, so the user's change survives.
  EXPECT_EQ(manager_->ExtractEntryToTempFile("FILES\\REPORT.PDF", false), path);
  EXPECT_EQ(ReadTextFile(file), "changed by the user");

  const std::string plain = manager_->ExtractEntryToTempFile("noext", false);
  EXPECT_FALSE(std::filesystem::path(plain).has_extension()) << plain;

  // Once the recorded file is deleted, the call returns "" and reports the program string with its
  // %s replaced by that path.
  std::filesystem::remove(file);
  EXPECT_EQ(manager_->ExtractEntryToTempFile("files/report.pdf", false), "");
  const std::string expected = ProgramStringText(kStringTempResourceMissing);
  ASSERT_EQ(fakes_.ui.exceptions().size(), 1u);
  EXPECT_EQ(fakes_.ui.exceptions()[0],
            expected.substr(0, expected.find("%s")) + path + expected.substr(expected.find("%s") + 2));

  const auto calls = fakes_.environment.calls();
  // Extraction switches option 3 off and switches it back on as the very last call.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "EnableOption(3,off)"), calls.end());
  EXPECT_EQ(calls.back(), "EnableOption(3,on)");
}

// With names kept, each file gets its own subfolder of the temporary folder, so two "doc.txt"
// entries do not collide.
TEST_F(PackageEntryAccessTest, KeptNamesGetAFolderEach) {
  const std::string first = manager_->ExtractEntryToTempFile("a\\doc.txt", true);
  const std::string second = manager_->ExtractEntryToTempFile("b\\doc.txt", true);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(std::filesystem::path(first).filename(), "doc.txt");
  EXPECT_EQ(std::filesystem::path(second).filename(), "doc.txt");
  EXPECT_EQ(std::filesystem::path(first).parent_path().parent_path(), temp_folder_);
  EXPECT_EQ(ReadTextFile(first), "first doc");
  EXPECT_EQ(ReadTextFile(second), "second doc");
}

TEST_F(PackageEntryAccessTest, NothingRecordedForMissingEntriesOrFailures) {
  // A missing entry leaves no file, no record and no report.
  EXPECT_EQ(manager_->ExtractEntryToTempFile("files/none.pdf", false), "");
  EXPECT_TRUE(manager_->TempFiles().empty());
  EXPECT_TRUE(fakes_.ui.exceptions().empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp_folder_));

  // Without the temporary folder the extraction fails with one report and records nothing. After
  // the folder is recreated it succeeds with no further report.
  std::filesystem::remove_all(temp_folder_);
  EXPECT_EQ(manager_->ExtractEntryToTempFile("files/report.pdf", false), "");
  EXPECT_EQ(fakes_.ui.exceptions().size(), 1u);
  EXPECT_TRUE(manager_->TempFiles().empty());
  std::filesystem::create_directories(temp_folder_);
  const std::string path = manager_->ExtractEntryToTempFile("files/report.pdf", false);
  EXPECT_FALSE(path.empty());
  EXPECT_EQ(fakes_.ui.exceptions().size(), 1u);  // no report of a file that never existed

  std::string off_main;
  // Off the main thread the call returns "". Its report is only queued, and it is delivered when
  // messages are processed.
  std::thread([&] { off_main = manager_->ExtractEntryToTempFile("index.htm", false); }).join();
  EXPECT_EQ(off_main, "");
  EXPECT_EQ(fakes_.ui.exceptions().size(), 1u);
  fakes_.ui.ProcessMessages();
  EXPECT_EQ(fakes_.ui.exceptions().size(), 2u);
}

// With a main window and progress shown for large files, the status pane shows "Loading..." and is
// then cleared.
TEST_F(PackageEntryAccessTest, StatusPaneOnlyFromTheMainThread) {
  fakes_.ui.SetHasMainWindow(true);
  PubManagerTestAccess::ProgressLargeFiles(*manager_) = true;
  ASSERT_FALSE(manager_->ExtractEntryToTempFile("pages/page.htm", false).empty());
  EXPECT_EQ(fakes_.ui.status_history(), (std::vector<std::string>{"Loading...", ""}));

  const std::string path = (temp_folder_ / "other.htm").string();
  // Extraction to a file target from another thread succeeds but adds nothing to the status pane.
  std::thread([&] {
    FileTarget file(path);
    EXPECT_TRUE(manager_->ExtractPackageEntry("index.htm", file));
    // Closes the target before the file is read back on the main thread.
    file.Close();
  }).join();
  EXPECT_EQ(ReadTextFile(path), "home");
  EXPECT_EQ(fakes_.ui.status_history().size(), 2u);
}

}  // namespace
}  // namespace kestrune
