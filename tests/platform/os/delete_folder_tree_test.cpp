/*
 * Tests deleting a folder tree by path. Read-only files and folders inside are removed, and links
 * inside are removed without touching what they point to. The call returns false for an empty
 * path, a link to a folder, a missing path or a file. When part of the tree cannot go, it deletes
 * what it can and returns false, which the last test sets up with a holding folder that cannot be
 * written, from another user's child process when run as root.
 */
#include "platform/os/files/delete_folder_tree.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_folder.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;

// Writes one byte, creating the file if needed.
void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(DeleteFolderTreeTest, DeletesReadOnlyFilesAndFoldersInside) {
  testing::ScratchFolder scratch;
  const fs::path root = scratch.path() / "tree";
  fs::create_directories(root / "sub" / "deeper");
  Touch(root / "a.txt");
  Touch(root / "sub" / "read-only.txt");
  Touch(root / "sub" / "deeper" / "b.txt");
  // Removing entries from sub and deeper needs write permission on them, which these modes take
  // away, so success means the deletion gets past read-only folders.
  fs::permissions(root / "sub" / "read-only.txt", fs::perms::owner_read);
  fs::permissions(root / "sub" / "deeper", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(root / "sub", fs::perms::owner_read | fs::perms::owner_exec);

  // A trailing slash on the root path is accepted.
  EXPECT_TRUE(DeleteFolderTree(root.string() + "/"));
  EXPECT_FALSE(fs::exists(root));
  // Only the named tree is removed, not the folder that holds it.
  EXPECT_TRUE(fs::exists(scratch.path()));
}

TEST(DeleteFolderTreeTest, RemovesLinksWithoutFollowingThem) {
  testing::ScratchFolder scratch;
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(outside / "kept");
  Touch(outside / "keep.txt");
  const fs::path root = scratch.path() / "tree";
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(outside, root / "folder-link");
  fs::create_symlink(outside / "keep.txt", root / "sub" / "file-link");
  // A dangling link is included to show that links are removed whatever they point at.
  fs::create_symlink(scratch.path() / "nowhere", root / "dangling");

  EXPECT_TRUE(DeleteFolderTree(root.string()));
  // symlink_status keeps a leftover link at the root from being followed, so it would still count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "kept"));
}

TEST(DeleteFolderTreeTest, RefusesAnEmptyPathAndALinkedFolder) {
  testing::ScratchFolder scratch;
  const fs::path target = scratch.path() / "target";
  fs::create_directories(target);
  Touch(target / "keep.txt");
  fs::create_directory_symlink(target, scratch.path() / "link");

  EXPECT_FALSE(DeleteFolderTree(""));
  // With or without a trailing slash, a link to a folder is refused rather than followed, and both
  // the link and the target's file remain.
  EXPECT_FALSE(DeleteFolderTree((scratch.path() / "link").string()));
  EXPECT_FALSE(DeleteFolderTree((scratch.path() / "link").string() + "/"));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(scratch.path() / "link"));
  // A missing path and a plain file are refused as well.
  EXPECT_FALSE(DeleteFolderTree((scratch.path() / "missing").string()));
  EXPECT_FALSE(DeleteFolderTree((target / "keep.txt").string()));
}

TEST(DeleteFolderTreeTest, ReportsWhatItCouldNotDelete) {
  testing::ScratchFolder scratch;
  const fs::path root = scratch.path() / "tree";
  fs::create_directories(root / "sub");
  Touch(root / "sub" / "a.txt");
  Touch(root / "b.txt");
  // The folder holding the tree cannot be changed, so the tree's root cannot go.
  if (geteuid() == 0) {
    // Permissions do not bind root (how CI runs): the deletion runs in a child that is another
    // user, owning the tree but not the folder that holds it.
    constexpr uid_t kNobody = 65534;
    // lchown changes each link itself rather than its target, so the other user owns everything in
    // the tree and can empty it.
    for (const auto& entry : fs::recursive_directory_iterator(root))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::lchown(root.c_str(), kNobody, kNobody), 0);
    // The holding folder lets others read and search it so the child can reach the tree, but not
    // write it, so the tree's root cannot be unlinked.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is changed first, because after setuid the process could no longer change its
      // group.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      ::_exit(DeleteFolderTree(root.string()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as deleted, 3: could not become another user";
  } else {
    // Without write on the holding folder, the tree's root cannot be unlinked, while everything
    // inside it can still be deleted.
    fs::permissions(scratch.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(DeleteFolderTree(root.string()));
  }
  // Write is given back so the scratch folder can be removed when the test ends.
  fs::permissions(scratch.path(), fs::perms::owner_all);
  // The root remains, but everything inside it was deleted even though the call reported failure.
  EXPECT_TRUE(fs::exists(root));
  EXPECT_FALSE(fs::exists(root / "sub"));
  EXPECT_FALSE(fs::exists(root / "b.txt"));
}

}  // namespace
}  // namespace kestrune::os
