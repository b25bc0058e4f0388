#include "publication/folders.h"

#include <gtest/gtest.h>

#include "support/fake_folder_environment.h"

namespace kestrune {
namespace {

using testing::FakeFolderEnvironment;

TEST(FoldersTest, EngineFilesFolderFollowsTheRuntimeOptions) {
  FakeFolderEnvironment fake{{{"HOME", "/home/ann"}, {"XDG_CACHE_HOME", "/home/ann/.cache"}}};
  const auto env = fake.Get();
  // Plain texts in the table: GCC 12 at -O2 takes the strings of an array of aggregates for
  // uninitialised in its clean-up path.
  struct Case {
    bool nocefcac;
    const char* cefcacfol;
    const char* expected;
  };
  const Case cases[] = {
      {false, "", "/home/ann/.cache/TWK Software/Kestrune for PHP App Cache/CEF131350/"},
      {false, "Maker\\App\\", "/home/ann/.cache/Maker/App/CEF131350/"},
      {false, "\\Maker", "/home/ann/.cache/Maker/CEF131350/"},
      {true, "ignored", "/home/ann/.local/share/Kestrune/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCefCacheFolder({c.nocefcac, c.cefcacfol}, env), c.expected) << c.cefcacfol;
  }
}

TEST(FoldersTest, FoldersAreEmptyWhenThereIsNoHome) {
  const auto env = FakeFolderEnvironment{}.Get();
  EXPECT_EQ(GetCefCacheFolder({}, env), "");
  EXPECT_EQ(GetCefCacheFolder({true, ""}, env), "");
  EXPECT_EQ(GetMyDocumentsFolder(env), "");
  EXPECT_EQ(GetTempFolderPath(env), "/tmp/");  // the temporary folder needs no home
}

TEST(FoldersTest, TemporaryFolderEndsWithASlash) {
  EXPECT_EQ(GetTempFolderPath(FakeFolderEnvironment{{{"TMPDIR", "/run/t"}}}.Get()), "/run/t/");
  EXPECT_EQ(GetTempFolderPath(FakeFolderEnvironment{{{"TMPDIR", "/"}}}.Get()), "/");
}

}  // namespace
}  // namespace kestrune
