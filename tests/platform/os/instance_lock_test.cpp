/*
 * Tests InstanceLock::TryAcquire, which returns a lock or nothing. It checks that there is only
 * one holder at a time, that a moved lock keeps holding until its last owner is destroyed, that a
 * holder's death frees the lock, and that a path that cannot be opened or is a symlink throws.
 */
#include "platform/os/files/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error.h"
#include "support/scratch_folder.h"

namespace kestrune::os {
namespace {

using testing::ScratchFolder;

TEST(InstanceLockTest, OneHolderAtATimeAndFreeAgainWhenReleased) {
  ScratchFolder scratch;
  auto path = scratch.path() / "a.lock";
  auto first = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(first.has_value());
  // A second acquire in the same process fails too, so the lock is exclusive even within one
  // process.
  EXPECT_FALSE(InstanceLock::TryAcquire(path).has_value());
  InstanceLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(InstanceLock::TryAcquire(path).has_value()) << "a moved-from lock must not release it";
  { InstanceLock gone = std::move(moved); }
  EXPECT_TRUE(InstanceLock::TryAcquire(path).has_value());
}

TEST(InstanceLockTest, AKilledHolderLeavesTheLockFree) {
  ScratchFolder scratch;
  auto path = scratch.path() / "a.lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto lock = InstanceLock::TryAcquire(path);
    // The child reports through the pipe whether it got the lock; pause keeps it holding the lock
    // until it is killed.
    char byte = lock ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_FALSE(InstanceLock::TryAcquire(path).has_value());
  // SIGKILL runs no cleanup code, so a later acquire that succeeds shows the lock ends with the
  // process itself.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(InstanceLock::TryAcquire(path).has_value());
}

TEST(InstanceLockTest, AFileThatCannotBeOpenedIsAnError) {
  ScratchFolder scratch;
  EXPECT_THROW(InstanceLock::TryAcquire(scratch.path() / "missing" / "a.lock"), Error);
  std::filesystem::create_symlink(scratch.path() / "elsewhere", scratch.path() / "link.lock");
  // A symlink at the lock path is refused, and its target is not created.
  EXPECT_THROW(InstanceLock::TryAcquire(scratch.path() / "link.lock"), Error);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "elsewhere"));
}

}  // namespace
}  // namespace kestrune::os
