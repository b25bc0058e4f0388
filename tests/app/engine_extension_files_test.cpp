// The engine extension carried in the resource block: written into the engine files folder
// only when missing or different, never under a name that leaves the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/engine_extension_files.h"
#include "resources/program_resources.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// A resource block holding string 1 and one engine extension, stored under `name` with `data` as
// its bytes.
ResourceBlock BlockWith(const std::string& name, const std::string& data) {
  ResourceBlock block;
  block.SetString(1, "Error");
  block.Set(ResourceType::kEngineExtension, name, data);
  return block;
}

// Yields zero when stat fails, so a missing file never matches the inode of a real one.
ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(EngineExtensionFilesTest, WrittenWhenMissingOrDifferentAndLeftAloneWhenTheSame) {
  ScratchFolder scratch;
  const std::string folder = (scratch.path() / "engine" / "CEF").string() + "/";
  const fs::path module = fs::path(folder) / "libbridge.so";

  // The return value counts the files written: one for a module that is new or changed, zero when
  // the bytes on disk are already the same.
  EXPECT_EQ(WriteEngineExtensions(BlockWith("libbridge.so", "ELF one"), folder), 1);
  EXPECT_EQ(testing::ReadTextFile(module), "ELF one");
  const ino_t first = InodeOf(module);

  EXPECT_EQ(WriteEngineExtensions(BlockWith("libbridge.so", "ELF one"), folder), 0);
  // An unchanged inode shows the file was neither rewritten in place nor replaced.
  EXPECT_EQ(InodeOf(module), first) << "the same bytes are not written again";

  EXPECT_EQ(WriteEngineExtensions(BlockWith("libbridge.so", "ELF two, longer"), folder), 1);
  EXPECT_EQ(testing::ReadTextFile(module), "ELF two, longer");
  // A new inode shows that a fresh file took the name instead of the old file being overwritten.
  EXPECT_NE(InodeOf(module), first) << "replaced whole, so a loaded copy stays intact";
  // After the replacement, the folder holds only the module itself.
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename(), "libbridge.so") << "no partial file is left";
}

TEST(EngineExtensionFilesTest, RefusedNamesAndFolders) {
  ScratchFolder scratch;
  const std::string folder = scratch.path().string() + "/";
  // Each name is refused on its own account: a parent step, a subfolder, a leading dot, a suffix
  // other than .so, and a backslash.
  for (const char* name : {"../evil.so", "sub/x.so", ".hidden.so", "notes.txt", "a\\b.so"}) {
    EXPECT_THROW(WriteEngineExtensions(BlockWith(name, "x"), folder), EngineFilesMissing) << name;
  }
  // The scratch folder's parent is where "../evil.so" would have landed had the name been
  // accepted.
  EXPECT_FALSE(fs::exists(scratch.path().parent_path() / "evil.so"));
  // An empty folder path is refused whenever there is something to write.
  EXPECT_THROW(WriteEngineExtensions(BlockWith("libbridge.so", "x"), ""), EngineFilesMissing);

  testing::WriteTextFile(scratch.path() / "file", "in the way");
  // A folder below a regular file cannot be created, so the write fails with the same exception as
  // a refused name.
  EXPECT_THROW(WriteEngineExtensions(BlockWith("libbridge.so", "x"), (scratch.path() / "file" / "sub").string()),
               EngineFilesMissing);

  ResourceBlock none;
  none.SetString(1, "Error");
  // A block with no extension returns zero before the folder is looked at, so even an empty path
  // is accepted.
  EXPECT_EQ(WriteEngineExtensions(none, ""), 0) << "nothing to write needs no folder";
}

TEST(EngineExtensionFilesTest, TheBuiltShellCarriesTheExtensionAndItsVersion) {
  // Reads the resource block appended to the built shell and compares its module with the one
  // built into engine-files.
  const auto block = LoadExecutableResources(fs::path(KESTRUNE_BINARY_DIR) / "src" / "kestrune");
  ASSERT_TRUE(block);
  const std::string* module = block->Find(ResourceType::kEngineExtension, "libkestrune_web_extension.so");
  ASSERT_TRUE(module);
  EXPECT_EQ(*module,
            testing::ReadTextFile(fs::path(KESTRUNE_BINARY_DIR) / "engine-files" / "libkestrune_web_extension.so"));
  const std::string* version = block->Find(ResourceType::kVersion, "VERSION");
  ASSERT_TRUE(version);
  // Only the surrounding brackets are checked, not the version text inside them.
  EXPECT_EQ(version->front(), '(');
  EXPECT_EQ(version->back(), ')');
}

}  // namespace
}  // namespace kestrune
