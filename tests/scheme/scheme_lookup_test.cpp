#include "scheme/scheme_page_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scheme/scheme_dialog_page.h"
#include "support/scheme_test_fakes.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class SchemeLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = scratch_.path() / "app" / "Data";
    exe_ = scratch_.path() / "app";
    fs::create_directories(data_);
    publication_.data_folder = data_.string();
    publication_.executable_folder = exe_.string();
    archive_.Add("zvintsys\\errormsg.htm", "error page");
  }
  // found, body bytes
  std::pair<bool, std::string> Lookup(const std::string& path) {
    PageResource page = GetPageResource(path, context_);
    EXPECT_NE(page.body, nullptr) << path;
    return {page.found, ReadAll(page.body.get())};
  }

  testing::ScratchFolder scratch_;
  fs::path data_, exe_;
  testing::FakePublication publication_;
  testing::FakeSiteArchive archive_;
  testing::FakePhpRunner php_;
  testing::InlineQueue queue_;
  HtmlDialogPageSlot dialog_;
  SchemeContext context_{publication_, archive_, nullptr, &dialog_, php_, queue_, queue_};
};

TEST_F(SchemeLookupTest, LooksInDialogArchiveDataFolderThenExecutableFolder) {
  archive_.Add("both.htm", "from archive");
  WriteFile(data_ / "both.htm", "from data folder");
  WriteFile(data_ / "sub" / "d.htm", "data only");
  WriteFile(data_ / "hidden.htm", "");
  WriteFile(exe_ / "hidden.htm", "beside the executable");
  WriteFile(exe_ / "exe.htm", "exe only");
  struct Case {
    std::string path;
    bool found;
    std::string body;
  };
  const Case cases[] = {
      {"both.htm", true, "from archive"},
      {"BOTH.HTM", true, "from archive"},
      {"sub\\d.htm", true, "data only"},
      {"hidden.htm", true, ""},  // an empty file is a found page
      {"exe.htm", true, "exe only"},
      {"zvintsys\\dlg.htm", true, ""},  // no dialog open, no such file: an empty page
      {"Docs\\ZVInstSys.htm", true, "error page"},
      {"missing.htm", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(c.path), std::make_pair(c.found, c.body)) << c.path;

  dialog_.Open("\xEF\xBB\xBF<p>dialog</p>\r\n");
  EXPECT_EQ(Lookup("ZVINTSYS\\DLG.HTM"), std::make_pair(true, std::string("\xEF\xBB\xBF<p>dialog</p>\r\n")));
  dialog_.Close();
  WriteFile(data_ / "zvintsys" / "dlg.htm", "dialog file");
  EXPECT_EQ(Lookup("zvintsys\\dlg.htm"), std::make_pair(true, std::string("dialog file")));
}

TEST_F(SchemeLookupTest, AMissingPageSetsTheErrorVariables) {
  EXPECT_FALSE(Lookup("x.html").first);
  EXPECT_EQ(publication_.GetPubVariable("requestedfile"), "x.html");
  EXPECT_EQ(publication_.GetPubVariable("zvlasterrormessage"), "File not found: x.html");
  const auto log = publication_.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "404 ERROR: x.html"), log.end());
}

TEST_F(SchemeLookupTest, NeverServesTheShellsOwnFilesOrFilesOutsideTheRoots) {
  WriteFile(exe_ / "state.kvs", "secret state");
  WriteFile(exe_ / "debug.log", "log");
  WriteFile(scratch_.path() / "outside.htm", "outside");
  WriteFile(data_ / "real.htm", "real");
  fs::create_symlink(scratch_.path() / "outside.htm", data_ / "link.htm");
  fs::create_symlink(data_ / "real.htm", data_ / "inner-link.htm");
  fs::create_symlink(exe_ / "state.kvs", data_ / "state-link.kvs");
  publication_.own_files = {(exe_ / "state.kvs").string(), (exe_ / "debug.log").string()};
  for (const char* path : {"state.kvs", "debug.log", "link.htm", "state-link.kvs", "..\\outside.htm",
                           "..\\..\\outside.htm", "sub\\..\\..\\outside.htm"}) {
    EXPECT_FALSE(Lookup(path).first) << path;
  }
  EXPECT_EQ(Lookup("inner-link.htm"), std::make_pair(true, std::string("real")));
}

// The program's folder is wherever the user put the program (a home folder, a download folder):
// its dot-files and dot-folders, and those of the data folder, are never pages, nor is the
// site's top php.ini. The package's own entries are served as packed.
TEST_F(SchemeLookupTest, NeverServesThePhpIniNorNamesBeginningWithADotFromTheFolders) {
  archive_.Add("php.ini", "[PHP] package");
  archive_.Add("conf\\php.ini", "packed ini");
  archive_.Add(".well-known\\t.txt", "packed dot-folder");
  WriteFile(data_ / "PHP.INI", "[PHP] data");
  WriteFile(data_ / ".env", "secret");
  WriteFile(data_ / "cache" / ".session", "secret");
  WriteFile(exe_ / ".ssh" / "id_rsa", "secret");
  WriteFile(exe_ / ".bashrc", "secret");
  WriteFile(exe_ / ".secret" / "page.htm", "secret");
  WriteFile(exe_ / "a.b" / "page.htm", "dotted name inside");
  fs::create_symlink(exe_ / ".secret" / "page.htm", exe_ / "visible.htm");
  fs::create_symlink(exe_ / ".secret", exe_ / "visible");
  fs::create_symlink(exe_ / "a.b" / "page.htm", exe_ / ".dotlink.htm");
  for (const char* path :
       {"php.ini", "PHP.ini", ".env", "cache\\.session", "cache/.session", ".ssh\\id_rsa", ".bashrc",
        ".secret\\page.htm", "visible.htm", "visible\\page.htm", ".dotlink.htm", "a.b\\..\\.bashrc"}) {
    const auto [found, body] = Lookup(path);
    EXPECT_FALSE(found) << path;
    EXPECT_EQ(body, "") << path;
  }
  EXPECT_EQ(Lookup("conf\\php.ini"), std::make_pair(true, std::string("packed ini")));
  EXPECT_EQ(Lookup(".well-known\\t.txt"), std::make_pair(true, std::string("packed dot-folder")));
  EXPECT_EQ(Lookup("a.b\\page.htm"), std::make_pair(true, std::string("dotted name inside")));
  EXPECT_FALSE(GetPageResourceAtOnce("php.ini", context_)) << "never answered without the full lookup";
}

TEST_F(SchemeLookupTest, ACorruptArchiveEntryIsAnError) {
  archive_.AddCorrupt("broken.htm");
  EXPECT_THROW(GetPageResource("broken.htm", context_), Error);
}

}  // namespace
}  // namespace kestrune
