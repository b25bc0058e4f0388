/*
 * Checks the test double of the virtual environment. It refuses work before Init and keeps written
 * content so that FileContent can read it back. It treats differently spelled paths to one file as
 * the same file, can be made to fail chosen creates or Init, and logs every call, including
 * refused ones, in order.
 */
#include "support/platform/virt/fake_virtual_environment.h"

#include <gtest/gtest.h>

namespace kestrune::virt {
namespace {

constexpr uint8_t kImage[] = {'M'};

TEST(FakeVirtualEnvironmentTest, KeepsFilesLikeTheRealOneAndLogsEveryCall) {
  FakeVirtualEnvironment environment;
  // This refused call is still logged, with the default disposition "always".
  EXPECT_EQ(environment.CreateVirtualFile("/d/x"), nullptr) << "nothing works before Init";
  ASSERT_TRUE(environment.Init(kImage));
  ASSERT_TRUE(WriteVirtualFile(environment, "/d/x", std::span<const uint8_t>(kImage), {Disposition::kCreateNew}));
  // "/d/./x" names the file already created, so create-new is refused; the log keeps the path as
  // it was given.
  EXPECT_FALSE(WriteVirtualFile(environment, "/d/./x", std::span<const uint8_t>(kImage), {Disposition::kCreateNew}));
  EXPECT_EQ(environment.FileContent("/d/x"), "M");
  // Any path in fail_create makes CreateVirtualFile return null.
  environment.fail_create.insert("/d/y");
  EXPECT_EQ(environment.CreateVirtualFile("/d/y"), nullptr);
  EXPECT_TRUE(environment.CreateVirtualDirectory("/d/sub/"));
  EXPECT_TRUE(environment.IsVirtual("/d/sub/file"));
  EXPECT_EQ(environment.calls(),
            (std::vector<std::string>{"CreateVirtualFile(/d/x,always)", "Init", "CreateVirtualFile(/d/x,new)",
                                      "CreateVirtualFile(/d/./x,new)", "CreateVirtualFile(/d/y,always)",
                                      "CreateVirtualDirectory(/d/sub/)"}));
}

TEST(FakeVirtualEnvironmentTest, InitCanBeMadeToFail) {
  FakeVirtualEnvironment environment;
  // With fail_init set, Init fails and the environment never becomes ready.
  environment.fail_init = true;
  EXPECT_FALSE(environment.Init(kImage));
  EXPECT_FALSE(environment.IsReady());
}

}  // namespace
}  // namespace kestrune::virt
