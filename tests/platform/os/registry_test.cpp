/*
 * Tests the registry emulation in layers. Name folding must ignore case across scripts. Key paths
 * are normalized up to a 255-character limit. A RegistryTree serializes to bytes and must reject
 * cut or padded input. RegistryStoreFile keeps the current user's keys in a file, sees saves made
 * by another store on the same file, moves a damaged file aside and refuses writes to other roots.
 * FakeRegistry must seed any root and fail writes on demand.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/error.h"
#include "platform/os/registry/registry_store_file.h"
#include "platform/os/registry/registry_tree.h"
#include "support/platform/os/fake_registry.h"
#include "support/scratch_folder.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
using testing::ModeBits;
using testing::ScratchFolder;
using testing::WriteTextFile;

TEST(RegistryNamesTest, NamesFoldTheSameInEveryLocale) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Software\\Kestrune", "SOFTWARE\\kestrune", true},
      {"Installed", "installed", true},
      {"\xC3\xA4pfel", "\xC3\x84PFEL", true},  // äpfel / ÄPFEL
      {"\xC3\xBF", "\xC5\xB8", true},          // ÿ / Ÿ
      {"\xC5\x82"
       "odz",
       "\xC5\x81"
       "ODZ",
       true},                                          // łodz / ŁODZ (odd capitals)
      {"\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90", true},  // да / ДА
      {"file", "FILE", true},
      {"i", "\xC4\xB0", false},  // dotted capital I is not i's capital
      {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldRegistryName(c.a) == FoldRegistryName(c.b), c.same) << c.a << " / " << c.b;
}

TEST(RegistryNamesTest, KeyPathsAreTidiedOrRefused) {
  struct Case {
    const char* path;
    std::optional<std::string> normalized;
  };
  // Leading and trailing backslashes are dropped and an empty path stays empty, but an empty
  // segment between two backslashes makes the whole path invalid (nullopt).
  const Case cases[] = {
      {"Software\\App", "Software\\App"},
      {"\\Software\\App\\", "Software\\App"},
      {"", ""},
      {"a/b", "a/b"},  // "/" is an ordinary character in key names
      {"a\\\\b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeKeyPath(c.path), c.normalized) << c.path;
  // A path of 255 characters is the longest accepted; one more character is refused.
  EXPECT_FALSE(NormalizeKeyPath(std::string(256, 'k')).has_value());
  EXPECT_TRUE(NormalizeKeyPath(std::string(255, 'k')).has_value());
}

TEST(RegistryTreeTest, ByteFormRoundTripsAndEveryCutIsRefused) {
  RegistryTree tree;
  tree.WriteValue(RegistryRoot::kCurrentUser, "Software\\App", "Name", RegistryValue::String("v\xC3\xA4lue"));
  tree.WriteValue(RegistryRoot::kCurrentUser, "Software\\App", "", RegistryValue::DWord(7));
  tree.WriteValue(RegistryRoot::kLocalMachine, "X", "Blob", RegistryValue::Binary(std::string("\0\1", 2)));
  const std::string bytes = tree.Serialize();
  EXPECT_EQ(RegistryTree::Parse(bytes), tree);
  // Every strict prefix of the bytes, the empty one included, must throw FormatError, so no cut
  // leaves something that parses as a shorter tree; a single trailing byte is refused too.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_THROW(RegistryTree::Parse(bytes.substr(0, cut)), FormatError) << "cut at " << cut;
  EXPECT_THROW(RegistryTree::Parse(bytes + "x"), FormatError);
  std::string bad_type = bytes;
  bad_type[bad_type.size() - 4 - 2 - 1] = 9;  // the last value's type byte (binary of 2 bytes)
  // Counting back from the end: 2 bytes of data, 4 bytes before them, then the type byte at size
  // minus 7; setting it to 9 must make Parse throw even though every length still fits.
  EXPECT_THROW(RegistryTree::Parse(bad_type), FormatError);
}

class RegistryStoreFileTest : public ::testing::Test {
 protected:
  // The store file sits in a config folder that does not exist yet, so saving must create that
  // folder.
  fs::path file() const { return scratch_ / "config" / "registry.store"; }
  ScratchFolder scratch_;
};

TEST_F(RegistryStoreFileTest, UserValuesPersistAndCompareWithoutCase) {
  {
    RegistryStoreFile store(file());
    EXPECT_EQ(store.OpenKey(RegistryRoot::kCurrentUser, "Software\\App"), nullptr);
    auto key = store.CreateKey(RegistryRoot::kCurrentUser, "Software\\App");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->WriteValue("Greeting", RegistryValue::String("hello")));
    EXPECT_TRUE(key->WriteValue("Count", RegistryValue::DWord(3)));
    // COUNT names the same value as Count, so this write replaces 3 with 4, as the read of "count"
    // after reopening shows.
    EXPECT_TRUE(key->WriteValue("COUNT", RegistryValue::DWord(4)));
  }
  // The saved file has mode 0600, and nothing from saving is left in the folder besides the two
  // files counted next.
  EXPECT_EQ(ModeBits(file()), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 2)
      << "only the store and its lock file remain";

  RegistryStoreFile reopened(file());
  auto key = reopened.OpenKey(RegistryRoot::kCurrentUser, "software\\APP");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->ReadValue("greeting"), RegistryValue::String("hello"));
  EXPECT_EQ(key->ReadValue("count"), RegistryValue::DWord(4));
  EXPECT_EQ(key->ReadValue("missing"), std::nullopt);
  EXPECT_FALSE(key->WriteValue("x", RegistryValue::DWord(1))) << "opened for reading only";
  EXPECT_NE(reopened.OpenKey(RegistryRoot::kCurrentUser, "Software"), nullptr) << "parents exist";
}

TEST_F(RegistryStoreFileTest, OnlyTheUsersRootCanBeWrittenAndTheRuntimeCountsAsPresent) {
  RegistryStoreFile store(file());
  // Each of the five roots other than the current user's returns nullptr from CreateKey.
  for (RegistryRoot root : {RegistryRoot::kClassesRoot, RegistryRoot::kCurrentConfig, RegistryRoot::kDynData,
                            RegistryRoot::kLocalMachine, RegistryRoot::kUsers})
    EXPECT_EQ(store.CreateKey(root, "Software\\App"), nullptr) << static_cast<int>(root);
  // This runtime key under the local machine root is present with Installed = 1 without any write,
  // and reading it must not create the store file.
  auto runtime =
      store.OpenKey(RegistryRoot::kLocalMachine, "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x86");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->ReadValue("Installed"), RegistryValue::DWord(1));
  EXPECT_FALSE(fs::exists(file())) << "reading creates no file";
}

TEST_F(RegistryStoreFileTest, TwoStoresOnOneFileDoNotLoseEachOthersWrites) {
  RegistryStoreFile first(file());
  RegistryStoreFile second(file());
  // Each write reaches the file, and first's later OpenKey sees second's value, so a store does
  // not save over the file from a stale copy.
  ASSERT_TRUE(first.CreateKey(RegistryRoot::kCurrentUser, "A")->WriteValue("one", RegistryValue::DWord(1)));
  ASSERT_TRUE(second.CreateKey(RegistryRoot::kCurrentUser, "A")->WriteValue("two", RegistryValue::DWord(2)));
  auto key = first.OpenKey(RegistryRoot::kCurrentUser, "A");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->ReadValue("one"), RegistryValue::DWord(1));
  EXPECT_EQ(key->ReadValue("two"), RegistryValue::DWord(2)) << "the other store's save is seen";
}

TEST_F(RegistryStoreFileTest, ADamagedStoreIsMovedAsideNotOverwritten) {
  fs::create_directories(file().parent_path());
  const std::string damaged("KSRG\x01\x00\x00\x00\x05", 9);  // says keys follow; none do
  WriteTextFile(file(), damaged);
  // Opening finds the damage, reports it through damage_report and moves the bytes unchanged to
  // registry.store.damaged, then starts empty.
  RegistryStoreFile store(file());
  EXPECT_EQ(store.OpenKey(RegistryRoot::kCurrentUser, "A"), nullptr);
  ASSERT_TRUE(store.damage_report().has_value());
  fs::path aside = file();
  aside += ".damaged";
  EXPECT_EQ(testing::ReadTextFile(aside), damaged);
  // After that, writes succeed again and a fresh store on the same path finds the key.
  ASSERT_TRUE(store.CreateKey(RegistryRoot::kCurrentUser, "A")->WriteValue("v", RegistryValue::DWord(1)));
  EXPECT_NE(RegistryStoreFile(file()).OpenKey(RegistryRoot::kCurrentUser, "A"), nullptr);
}

TEST_F(RegistryStoreFileTest, AStoreThatCannotBeSavedReportsTheWriteAsFailed) {
  // A plain file stands where the config folder should be, so saving fails and CreateKey returns
  // nullptr instead of a key that was never stored.
  WriteTextFile(scratch_ / "config", "a file where the folder should be");
  RegistryStoreFile store(file());
  EXPECT_EQ(store.CreateKey(RegistryRoot::kCurrentUser, "A"), nullptr);
}

TEST(FakeRegistryTest, SeedsAnyRootAndFailsWritesOnRequest) {
  FakeRegistry registry;
  registry.Seed(RegistryRoot::kLocalMachine, "K", "Installed", RegistryValue::String("1"));
  EXPECT_EQ(registry.OpenKey(RegistryRoot::kLocalMachine, "k")->ReadValue("installed"), RegistryValue::String("1"));
  // Seed can fill the local machine root, yet CreateKey there still returns nullptr.
  EXPECT_EQ(registry.CreateKey(RegistryRoot::kLocalMachine, "K"), nullptr);
  auto key = registry.CreateKey(RegistryRoot::kCurrentUser, "K");
  ASSERT_NE(key, nullptr);
  // Once FailWrites(true) is set, even a key created before that returns false from WriteValue.
  registry.FailWrites(true);
  EXPECT_FALSE(key->WriteValue("v", RegistryValue::DWord(1)));
}

}  // namespace
}  // namespace kestrune::os
