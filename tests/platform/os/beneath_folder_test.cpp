// Opening below a folder that holds links to elsewhere, by openat2 and by the walk that stands
// in for it on kernels without: the same answers, and nothing outside is opened or made.
#include "platform/os/files/beneath_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "support/scratch_folder.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// Builds a folder "in" holding a file, nested folders and several links that lead out to its
// sibling "out", so every open below "in" can be checked for escaping.
class BeneathFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inside_ = scratch_.path() / "in";
    outside_ = scratch_.path() / "out";
    fs::create_directories(inside_ / "sub" / "deeper");
    fs::create_directories(outside_);
    scratch_.Write("in/sub/a.txt", "a");
    scratch_.Write("out/o.txt", "outside");
    // Relative link targets resolve from the link's own folder, so ../out from in and ../../out
    // from in/sub both reach out.
    fs::create_directory_symlink("../out", inside_ / "link");
    fs::create_directory_symlink("../../out", inside_ / "sub" / "link");
    fs::create_symlink("../out/o.txt", inside_ / "file-link");
    // This link has an absolute target that passes through /proc/self/root and still ends at the
    // outside file.
    fs::create_symlink("/proc/self/root/" + (outside_ / "o.txt").string(), inside_ / "magic");
  }

  ScratchFolder scratch_;
  fs::path inside_;
  fs::path outside_;
};

TEST_F(BeneathFolderTest, OpenStaysBelowTheFolderAndFollowsNoLink) {
  const BeneathFolder folder(inside_);
  // The same cases run through Open and through the walk used on kernels without openat2, and both
  // must give the same errno for each.
  const std::function<UniqueFd(std::string_view, int, mode_t)> opens[] = {
      [&](std::string_view relative, int flags, mode_t mode) { return folder.Open(relative, flags, mode); },
      [&](std::string_view relative, int flags, mode_t mode) {
        return OpenBeneathByWalk(folder.fd(), relative, flags, mode);
      },
  };
  const struct {
    const char* relative;
    int flags;
    int error;  // 0: opens
  } cases[] = {
      {"sub/a.txt", O_RDONLY, 0},
      {"sub/deeper", O_PATH | O_DIRECTORY, 0},
      {"link/o.txt", O_RDONLY, ELOOP},
      {"sub/link/o.txt", O_RDONLY, ELOOP},
      {"file-link", O_RDONLY, ELOOP},
      {"magic", O_RDONLY, ELOOP},
      {"link", O_PATH | O_DIRECTORY, ELOOP},
      {"link/made.txt", O_WRONLY | O_CREAT, ELOOP},
      {"sub/link/made.txt", O_WRONLY | O_CREAT | O_EXCL, ELOOP},
      {"file-link", O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
      {"../out/o.txt", O_RDONLY, EINVAL},
      {"sub/../link/o.txt", O_RDONLY, EINVAL},
      {"./sub/a.txt", O_RDONLY, EINVAL},
      {"sub//a.txt", O_RDONLY, EINVAL},
      {"/etc/passwd", O_RDONLY, EINVAL},
      {"", O_RDONLY, EINVAL},
      {"sub/a.txt/x", O_RDONLY, ENOTDIR},
      {"missing/x", O_RDONLY, ENOENT},
  };
  for (size_t way = 0; way < std::size(opens); ++way) {
    for (const auto& c : cases) {
      // errno is cleared first so a value left from an earlier call cannot show up as this case's
      // error.
      errno = 0;
      const UniqueFd fd = opens[way](c.relative, c.flags, 0600);
      const int error = fd.valid() ? 0 : errno;
      EXPECT_EQ(error, c.error) << (way == 0 ? "openat2 " : "walk ") << c.relative << ": " << std::strerror(error);
    }
  }
  // The cases that open through links with O_CREAT or O_TRUNC must have left the outside
  // untouched.
  EXPECT_EQ(testing::ReadTextFile(outside_ / "o.txt"), "outside") << "emptied through a link";
  EXPECT_FALSE(fs::exists(outside_ / "made.txt")) << "made through a link";
}

TEST_F(BeneathFolderTest, TheParentIsTheFolderThatHoldsTheLastPart) {
  const BeneathFolder folder(inside_);
  std::string_view name;
  UniqueFd parent = folder.OpenParent("sub/a.txt", &name);
  ASSERT_TRUE(parent.valid());
  EXPECT_EQ(name, "a.txt");
  struct stat held, sub;
  // Comparing inode numbers shows the returned folder is in/sub itself, not merely some folder
  // that has an a.txt.
  ASSERT_EQ(fstatat(parent.get(), "a.txt", &held, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(stat((inside_ / "sub" / "a.txt").c_str(), &sub), 0);
  EXPECT_EQ(held.st_ino, sub.st_ino);

  parent = folder.OpenParent("top.txt", &name);
  ASSERT_TRUE(parent.valid()) << "the folder itself holds a name without a folder part";
  EXPECT_EQ(name, "top.txt");
  ASSERT_EQ(mkdirat(parent.get(), name.data(), 0700), 0);
  EXPECT_TRUE(fs::is_directory(inside_ / "top.txt"));

  // A link anywhere in the folder part refuses the parent with ELOOP, including one with further
  // parts after it.
  EXPECT_FALSE(folder.OpenParent("link/o.txt", &name).valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(folder.OpenParent("sub/link/x/y", &name).valid());
  EXPECT_EQ(errno, ELOOP);
  // A path with ".." is refused with EINVAL before any parent is opened.
  EXPECT_FALSE(folder.OpenParent("../out/o.txt", &name).valid());
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace kestrune::os
