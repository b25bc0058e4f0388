// The private-file writer: mode 0600, whole or nothing, no link followed, nothing left behind.
#include "platform/os/files/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "base/error.h"
#include "platform/os/files/unique_fd.h"
#include "support/scratch_folder.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
using testing::ModeBits;
using testing::ReadTextFile;
using testing::ScratchFolder;
using testing::WriteTextFile;

// Lists only direct entries, so a leftover temporary beside the target shows up as an extra name.
std::set<std::string> NamesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class PrivateFileTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
};

TEST_F(PrivateFileTest, WritesAPrivateFileWholeAndLeavesNoTemporary) {
  // The cases combine whether an old file exists with the create_new and durable options. Each
  // gets its own ScratchFolder, so a "create new" case never meets an earlier case's file.
  const struct {
    const char* name;
    bool existing;
    PrivateFileOptions options;
  } cases[] = {
      {"replace, no old file", false, {}},
      {"replace an old readable file", true, {}},
      {"replace, not durable", true, {.create_new = false, .durable = false}},
      {"create new", false, {.create_new = true}},
      {"create new, not durable", false, {.create_new = true, .durable = false}},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    const fs::path target = folder / "state.zvd";
    if (c.existing) {
      // The old content is longer than the new bytes and readable by others (0644), so a write
      // that kept the old file's size or mode would fail the checks.
      WriteTextFile(target, "old content that is longer than the new one");
      fs::permissions(target, fs::perms(0644));
    }
    // The embedded NUL and the length of 9 check that the bytes are written by length, not as a C
    // string.
    const std::string bytes("new\0bytes", 9);
    EXPECT_TRUE(WritePrivateFile(target, bytes, c.options)) << c.name;
    EXPECT_EQ(ReadTextFile(target), bytes) << c.name;
    EXPECT_EQ(ModeBits(target), 0600u) << c.name;
    // Only the target remains, so any temporary used along the way was renamed into place or
    // removed.
    EXPECT_EQ(NamesIn(folder.path()), std::set<std::string>{"state.zvd"}) << c.name;
  }
}

TEST_F(PrivateFileTest, ReplacesTheFileAgainAndAgain) {
  const fs::path target = scratch_ / "registry.store";
  // Twenty replacements in a row must leave one file with the last content and no temporaries.
  for (int i = 0; i < 20; ++i) WritePrivateFile(target, "round " + std::to_string(i));
  EXPECT_EQ(ReadTextFile(target), "round 19");
  EXPECT_EQ(NamesIn(scratch_.path()), std::set<std::string>{"registry.store"});
}

TEST_F(PrivateFileTest, CreateNewNeverTouchesAnExistingName) {
  WriteTextFile(scratch_ / "pointee", "secret of someone else");
  fs::create_directory(scratch_ / "folder");
  fs::create_symlink(scratch_ / "pointee", scratch_ / "live-link");
  fs::create_symlink(scratch_ / "not-there", scratch_ / "dangling-link");
  WriteTextFile(scratch_ / "file", "old");
  // create_new must return false, without throwing, for every existing name: a file, a folder, a
  // link to a file and a link to nothing.
  for (const char* name : {"file", "folder", "live-link", "dangling-link"}) {
    EXPECT_FALSE(WritePrivateFile(scratch_ / name, "new", {.create_new = true})) << name;
  }
  EXPECT_EQ(ReadTextFile(scratch_ / "file"), "old");
  EXPECT_EQ(ReadTextFile(scratch_ / "pointee"), "secret of someone else");
  // The dangling link's target must still be absent, so the link was not followed to create it.
  EXPECT_FALSE(fs::exists(scratch_ / "not-there")) << "a dangling link was followed";
  EXPECT_TRUE(fs::is_empty(scratch_ / "folder"));
}

TEST_F(PrivateFileTest, ReplacingALinkReplacesTheLinkNotWhatItPointsTo) {
  WriteTextFile(scratch_ / "pointee", "secret of someone else");
  fs::create_symlink(scratch_ / "pointee", scratch_ / "state.zvd");
  // In replace mode the link itself becomes a regular file, and the file it pointed to keeps its
  // content.
  WritePrivateFile(scratch_ / "state.zvd", "ours");
  EXPECT_EQ(ReadTextFile(scratch_ / "pointee"), "secret of someone else");
  EXPECT_FALSE(fs::is_symlink(scratch_ / "state.zvd"));
  EXPECT_EQ(ReadTextFile(scratch_ / "state.zvd"), "ours");
  EXPECT_EQ(ModeBits(scratch_ / "state.zvd"), 0600u);
}

TEST_F(PrivateFileTest, FailuresNameThePathWithTheSystemTextAndLeaveNothingBehind) {
  fs::create_directory(scratch_ / "a folder");
  WriteTextFile(scratch_ / "a folder" / "inside", "kept");
  const struct {
    const char* name;
    fs::path target;
    PrivateFileOptions options;
    std::string message;
  } cases[] = {
      {"target is a folder", scratch_ / "a folder", {}, "Cannot replace " + (scratch_ / "a folder").string() + ": "},
      {"missing folder",
       scratch_ / "missing" / "file",
       {},
       "Cannot write " + (scratch_ / "missing" / "file").string() + ": " + std::strerror(ENOENT)},
      {"missing folder, create new",
       scratch_ / "missing" / "file",
       {.create_new = true},
       "Cannot create " + (scratch_ / "missing" / "file").string() + ": " + std::strerror(ENOENT)},
      {"no file name", scratch_.path() / "", {}, "without a name"},
  };
  for (const auto& c : cases) {
    try {
      WritePrivateFile(c.target, "bytes", c.options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    // After each failure the scratch folder holds only "a folder", and the file inside it is
    // untouched.
    EXPECT_EQ(NamesIn(scratch_.path()), std::set<std::string>{"a folder"}) << c.name;
    EXPECT_EQ(ReadTextFile(scratch_ / "a folder" / "inside"), "kept") << c.name;
  }
}

// A write that fails half-way, made real by a file-size limit in a child process (the limit
// and the ignored SIGXFSZ never reach the test program itself). The death test forks, so the
// child writes in the parent's scratch folder.
void WriteOverTheSizeLimit(const fs::path& target, PrivateFileOptions options) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{1000, 1000};
  // The exit codes tell the outcomes apart for EXPECT_EXIT: 3 if the limit could not be set, 2 if
  // nothing was thrown, and 0 with the message on stderr after an Error.
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
  try {
    // 64 KiB is far beyond the 1000-byte limit, so the write fails part way through.
    WritePrivateFile(target, std::string(64 * 1024, 'x'), options);
  } catch (const Error& e) {
    std::cerr << e.what() << std::endl;
    ::_exit(0);
  }
  ::_exit(2);
}

TEST_F(PrivateFileTest, AWriteFailingHalfWayKeepsTheOldFileAndRemovesThePartOne) {
  const fs::path target = scratch_ / "state.zvd";
  WriteTextFile(target, "old state");
  const std::string expected = "Cannot write " + target.string() + ": " + std::strerror(EFBIG);
  // The child's stderr must name the target and carry the EFBIG text, while the parent then finds
  // the old content and no leftover.
  EXPECT_EXIT(WriteOverTheSizeLimit(target, {}), ::testing::ExitedWithCode(0), expected);
  EXPECT_EQ(ReadTextFile(target), "old state");
  EXPECT_EQ(NamesIn(scratch_.path()), std::set<std::string>{"state.zvd"});

  const fs::path fresh = scratch_ / "exchange";
  EXPECT_EXIT(WriteOverTheSizeLimit(fresh, {.create_new = true}), ::testing::ExitedWithCode(0),
              "Cannot write " + fresh.string());
  // With create_new, a failed write must remove the new name as well.
  EXPECT_FALSE(fs::exists(fresh)) << "a partly written new file was left";
  EXPECT_EQ(NamesIn(scratch_.path()), std::set<std::string>{"state.zvd"});
}

TEST(UniqueFdTest, ClosesOnceAndHandsOverOnMoveAndRelease) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // F_GETFD fails on a closed descriptor, so it tests whether a descriptor is open without
  // changing anything.
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    UniqueFd read_end(fds[0]);
    UniqueFd moved = std::move(read_end);
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    UniqueFd& same = moved;
    moved = std::move(same);  // a self-move keeps the descriptor
    EXPECT_TRUE(is_open(fds[0]));
    UniqueFd write_end(fds[1]);
    // Close returns 0 both when it closes a descriptor and when nothing is held.
    EXPECT_EQ(write_end.Close(), 0);
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_EQ(write_end.Close(), 0);  // nothing held: nothing closed twice
  }
  EXPECT_FALSE(is_open(fds[0]));

  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd owner(fds[0]);
    // Release returns the descriptor and gives up ownership, so at the end of scope Reset's fds[1]
    // is the only one closed.
    EXPECT_EQ(owner.Release(), fds[0]);
    owner.Reset(fds[1]);
  }
  EXPECT_TRUE(is_open(fds[0])) << "a released descriptor was closed";
  EXPECT_FALSE(is_open(fds[1]));
  ::close(fds[0]);
}

}  // namespace
}  // namespace kestrune::os
