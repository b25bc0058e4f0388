/*
 * Checks how the special-folder lookups turn an environment into paths, each case built from a
 * FakeFolderEnvironment of variables, optional file contents keyed by path, and, as a third value,
 * a home used when HOME is unset. The folder functions read only the view returned by Get(), so
 * every case is isolated from the real process environment. ParseUserDirsEntry is tested on its
 * own with single lines, and also through DocumentsFolder and DownloadsFolder, which read
 * user-dirs.dirs from the config folder.
 */
#include "platform/os/files/special_folders.h"

#include <gtest/gtest.h>

#include "support/fake_folder_environment.h"

namespace kestrune::os {
namespace {

using kestrune::testing::FakeFolderEnvironment;

TEST(SpecialFoldersTest, XdgVariablesWinAndDefaultsFollowTheHome) {
  struct Case {
    std::string name;
    FakeFolderEnvironment env;
    std::string local, common, temp;
  };
  // Trailing slashes are trimmed ("/d/" gives "/d", "/t//" gives "/t"), and a relative or empty
  // value falls back to the default. A HOME that is not absolute leaves local and common empty,
  // yet the temp folder is still "/tmp".
  const Case cases[] = {
      {"defaults", {{{"HOME", "/home/ann"}}}, "/home/ann/.local/share", "/home/ann/.cache", "/tmp"},
      {"variables",
       {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d/"}, {"XDG_CACHE_HOME", "/c"}, {"TMPDIR", "/t//"}}},
       "/d",
       "/c",
       "/t"},
      {"relative values are ignored",
       {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "d"}, {"XDG_CACHE_HOME", ""}, {"TMPDIR", "t"}}},
       "/home/ann/.local/share",
       "/home/ann/.cache",
       "/tmp"},
      {"home from the user database", {{}, {}, "/home/bob/"}, "/home/bob/.local/share", "/home/bob/.cache", "/tmp"},
      {"no home at all", {{{"HOME", "relative"}}}, "", "", "/tmp"},
  };
  for (const auto& c : cases) {
    const auto env = c.env.Get();
    EXPECT_EQ(LocalAppDataFolder(env), c.local) << c.name;
    EXPECT_EQ(CommonAppDataFolder(env), c.common) << c.name;
    EXPECT_EQ(TempFolder(env), c.temp) << c.name;
  }
}

TEST(SpecialFoldersTest, DocumentsComeFromUserDirsOrDefault) {
  struct Case {
    std::string name;
    FakeFolderEnvironment env;
    std::string expected;
  };
  const std::string home = "/home/ann";
  // user-dirs.dirs is looked for under XDG_CONFIG_HOME when it is set, else under HOME/.config.
  // "$HOME" is expanded, a trailing slash is dropped, and a missing key falls back to
  // HOME/Documents.
  const Case cases[] = {
      {"no file", {{{"HOME", home}}}, "/home/ann/Documents"},
      {"home relative",
       {{{"HOME", home}},
        {{"/home/ann/.config/user-dirs.dirs", "# made by hand\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"}}},
       "/home/ann/Dokumente"},
      {"XDG_CONFIG_HOME and an absolute value",
       {{{"HOME", home}, {"XDG_CONFIG_HOME", "/cfg"}}, {{"/cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/data/docs/\""}}},
       "/data/docs"},
      {"key absent",
       {{{"HOME", home}}, {{"/home/ann/.config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n"}}},
       "/home/ann/Documents"},
      {"no home", {{}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DocumentsFolder(c.env.Get()), c.expected) << c.name;
}

TEST(SpecialFoldersTest, DownloadsComeFromTheirOwnUserDirsKeyOrDefault) {
  struct Case {
    std::string name;
    FakeFolderEnvironment env;
    std::string expected;
  };
  // The file holds three keys, so the Downloads lookup must pick XDG_DOWNLOAD_DIR out from among
  // the others.
  const std::string dirs =
      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads-de\"\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  // A HOME of "/" gives "/Downloads", not "//Downloads", so the default join does not double the
  // slash.
  const Case cases[] = {
      {"no file", {{{"HOME", "/home/ann"}}}, "/home/ann/Downloads"},
      {"its key among others",
       {{{"HOME", "/home/ann"}}, {{"/home/ann/.config/user-dirs.dirs", dirs}}},
       "/home/ann/Downloads-de"},
      {"only the documents' key",
       {{{"HOME", "/home/ann"}}, {{"/home/ann/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/d\"\n"}}},
       "/home/ann/Downloads"},
      {"root's home", {{{"HOME", "/"}}}, "/Downloads"},
      {"no home", {{}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadsFolder(c.env.Get()), c.expected) << c.name;
}

TEST(SpecialFoldersTest, UserDirsLinesAreParsedLikeShellAssignments) {
  const std::string home = "/home/ann";
  // Accepted forms are escaped quotes inside the quotes, leading blanks, and a trailing CR; when a
  // key repeats, the last line wins. A relative value, an unclosed or missing quote, a comment, a
  // longer key name, or "$HOME" run into further letters all give nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"", "/home/ann/My \"Docs\""},
      {"  XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/ann"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"", "/home/ann/b"},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unclosed", std::nullopt},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted", std::nullopt},
      {"#XDG_DOCUMENTS_DIR=\"$HOME/x\"", std::nullopt},
      {"XDG_DOCUMENTS_DIRX=\"$HOME/x\"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOMEx\"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"/docs\"\r\n", "/docs"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseUserDirsEntry(text, "XDG_DOCUMENTS_DIR", home), expected) << text;
  }
}

}  // namespace
}  // namespace kestrune::os
