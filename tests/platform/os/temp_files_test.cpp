/*
 * Checks temporary file and folder creation against a scratch folder. Names are built as the
 * folder, the prefix cut to three characters, a number in uppercase hex without padding, and
 * ".tmp". With number 0, CreateTempFileName picks a unique name and creates an empty file of mode
 * 0600; with a fixed number, it only builds the name. Failures raise Error carrying the path and
 * the system message.
 */
#include "platform/os/files/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/error.h"
#include "support/scratch_folder.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;

// lstat checks the path itself rather than a link target, and masking with 07777 keeps the
// permission and special bits but drops the file type bits.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(CreateTempFileNameTest, CreatesNewPrivateEmptyFilesWithUniqueNames) {
  testing::ScratchFolder scratch;
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    // "zvgextra" shows the prefix cut down to "zvg"; each of the fifty calls must yield a new
    // file.
    const std::string path = CreateTempFileName(scratch.path().string(), "zvgextra", 0);
    EXPECT_TRUE(names.insert(path).second) << path;
    const fs::path file(path);
    EXPECT_EQ(file.parent_path(), scratch.path());
    EXPECT_TRUE(file.filename().string().starts_with("zvg")) << path;
    EXPECT_EQ(file.extension(), ".tmp");
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(ModeOf(path), 0600u) << path;
  }
}

TEST(CreateTempFileNameTest, PrefixIsCutAtThreeCharactersNotBytes) {
  testing::ScratchFolder scratch;
  const std::string path = CreateTempFileName(scratch.path().string() + "/", "\xC3\xA9t\xC3\xA9x", 0);
  // The expected start keeps the first three characters whole, whatever their byte length, and the
  // next check shows the fourth is dropped.
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("\xC3\xA9t\xC3\xA9")) << path;
  EXPECT_FALSE(fs::path(path).filename().string().starts_with("\xC3\xA9t\xC3\xA9x")) << path;
}

TEST(CreateTempFileNameTest, FixedNumberOnlyBuildsTheName) {
  // 0x1ABCD gives "ABCD" and 0xF gives "F", so only the low four hex digits appear, without zero
  // padding. A trailing slash on the folder is not doubled, and nothing is created on disk.
  EXPECT_EQ(CreateTempFileName("/no/such/folder", "zvf", 0x1ABCD), "/no/such/folder/zvfABCD.tmp");
  EXPECT_EQ(CreateTempFileName("/no/such/folder/", "ab", 0xF), "/no/such/folder/abF.tmp");
  EXPECT_FALSE(fs::exists("/no/such/folder"));
}

TEST(CreateTempFileNameTest, MissingFolderRaisesThePathAndTheSystemMessage) {
  try {
    CreateTempFileName("/no/such/folder", "zvf", 0);
    FAIL() << "no error";
  } catch (const Error& e) {
    const std::string message = e.what();
    // The message is "Cannot create", the full attempted name, then the system's error text.
    EXPECT_TRUE(message.starts_with("Cannot create /no/such/folder/zvf")) << message;
    EXPECT_TRUE(message.ends_with(".tmp: No such file or directory")) << message;
  }
}

TEST(CreateTempFileNameTest, AnEmptyFolderMeansTheWorkingFolderNeverTheRoot) {
  // An empty folder yields a bare relative name, not one starting with "/".
  EXPECT_EQ(CreateTempFileName("", "zvf", 0x12), "zvf12.tmp");
}

TEST(CreateTempFolderTest, CreatesAPrivateFolder) {
  testing::ScratchFolder scratch;
  const std::string first = CreateTempFolder(scratch.path().string(), "zvg");
  const std::string second = CreateTempFolder(scratch.path().string(), "zvg");
  EXPECT_NE(first, second);
  for (const auto& folder : {first, second}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with("zvg"));
  }
  // A missing parent folder raises Error instead of creating the parent.
  EXPECT_THROW(CreateTempFolder(scratch.path().string() + "/missing", "zvg"), Error);
}

}  // namespace
}  // namespace kestrune::os
