// The engine's cache is emptied when, and only when, the package differs from the one that
// filled it.
#include "app/package_cache_mark.h"

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace kestrune {
namespace {

// Both files are about 200000 bytes and differ only in their trailing text, so the identity must
// depend on more than the size or the leading bytes.
TEST(PackageCacheMark, TheCacheIsEmptiedOnceForEachNewPackage) {
  testing::ScratchFolder scratch;
  const auto program = scratch / "program";
  const auto copy = scratch / "copy";
  const std::string shell(200000, 'x');
  testing::WriteTextFile(program, shell + "package one");
  testing::WriteTextFile(copy, shell + "package one");
  const std::string first = PackageIdentity(program.string());
  // The assertion stops the test here, because an empty identity would make the comparisons below
  // meaningless.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(PackageIdentity(copy.string()), first) << "a copy of the program is the same package";

  const std::string profile = (scratch / "profile").string();
  // The first call both reports a change and records the mark, so repeated calls with the same
  // identity report no change.
  EXPECT_TRUE(CacheIsFromAnotherPackage(profile, first)) << "a profile of unknown origin";
  EXPECT_FALSE(CacheIsFromAnotherPackage(profile, first));
  EXPECT_FALSE(CacheIsFromAnotherPackage(profile, first));

  testing::WriteTextFile(program, shell + "package two");  // re-packed: same size, other tables
  const std::string second = PackageIdentity(program.string());
  EXPECT_NE(second, first);
  EXPECT_TRUE(CacheIsFromAnotherPackage(profile, second));
  EXPECT_FALSE(CacheIsFromAnotherPackage(profile, second));

  // A file that cannot be read gives an empty identity instead of an error.
  EXPECT_EQ(PackageIdentity((scratch / "missing").string()), "");
  EXPECT_TRUE(CacheIsFromAnotherPackage(profile, "")) << "an unreadable program always empties the cache";
}

}  // namespace
}  // namespace kestrune
