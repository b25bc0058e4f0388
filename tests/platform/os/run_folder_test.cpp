/*
 * Tests RunFolder, a private per-run folder under a runtime folder whose owner file records the
 * pid and start time of the process that made it, together with CheckPrivateFolder and
 * UserRuntimeFolder. A folder is removed when its RunFolder closes, but not when a forked child
 * calls Remove. Create sweeps sibling folders of ended runs, including a pid now held by a process
 * with another start time, after a handler sees each one; live, ownerless and foreign folders
 * stay. UserRuntimeFolder must pass over an XDG_RUNTIME_DIR that is unsafe, relative or too long
 * and fall back to numbered folders under TMPDIR.
 */
#include "platform/os/files/run_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <utility>
#include <vector>

#include <cstdlib>

#include "base/error.h"
#include "platform/os/system/process_info.h"
#include "support/scratch_folder.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
using testing::ModeBits;
using testing::ReadTextFile;
using testing::ScratchFolder;
using testing::WriteTextFile;

// The identity of a process that has ended and been reaped.
ProcessIdentity DeadProcess() {
  // The child sits in pause so it is still running when FindProcess reads its identity; after
  // SIGKILL and waitpid, that pid and start time belong to no live process.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto identity = FindProcess(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return identity.value();
}

// Builds a folder named like a run folder at mode 0700; an empty owner writes no owner file, which
// is how a folder still being set up looks.
fs::path MakeRunFolder(const fs::path& runtime, const std::string& name, const std::string& owner) {
  fs::path folder = runtime / (std::string(RunFolder::kPrefix) + name);
  fs::create_directory(folder);
  chmod(folder.c_str(), 0700);
  if (!owner.empty()) WriteTextFile(folder / RunFolder::kOwnerFileName, owner);
  WriteTextFile(folder / "socket-stand-in", "x");
  return folder;
}

// Owner file text is the pid, a space, the start time and a newline; pid 42 started at 1000 gives
// "42 1000\n".
std::string OwnerText(const ProcessIdentity& identity) {
  return std::to_string(identity.pid) + " " + std::to_string(identity.start_time) + "\n";
}

class RunFolderTest : public ::testing::Test {
 protected:
  // Create refuses a base folder open to others, so the scratch folder is narrowed to 0700 before
  // any test runs.
  void SetUp() override { chmod(scratch_.path().c_str(), 0700); }
  ScratchFolder scratch_;
};

TEST_F(RunFolderTest, CreatesAPrivateFolderThatRecordsItsOwnerAndRemovesItAtClose) {
  fs::path path;
  {
    RunFolder folder = RunFolder::Create(scratch_.path());
    path = folder.path();
    EXPECT_EQ(path.parent_path(), scratch_.path());
    EXPECT_EQ(ModeBits(path), 0700u);
    EXPECT_EQ(ReadTextFile(path / RunFolder::kOwnerFileName), OwnerText(CurrentProcessIdentity()));
    WriteTextFile(path / "inside", "data");
    fs::create_directory(path / "sub");
    fs::create_symlink("/etc", path / "sub" / "link");  // removal must not follow it
  }
  // The whole tree is gone, and /etc/passwd still existing shows the symbolic link was removed as
  // a link, not followed.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(RunFolderTest, AForkedChildLeavesItsParentsFolderAlone) {
  RunFolder folder = RunFolder::Create(scratch_.path());
  pid_t child = fork();
  if (child == 0) {
    // The child runs Remove on its copy of the folder; the parent's folder must still exist after
    // the child has been reaped.
    folder.Remove();
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(fs::exists(folder.path()));
}

TEST_F(RunFolderTest, RemovesFoldersOfDeadRunsAndKeepsLiveOnes) {
  const ProcessIdentity self = CurrentProcessIdentity();
  // Same pid as this process but a start time one tick later: the pid is alive yet held by another
  // process, so that owner counts as ended.
  const ProcessIdentity reused_pid{self.pid, self.start_time + 1};
  fs::path dead = MakeRunFolder(scratch_.path(), "dead", OwnerText(DeadProcess()));
  fs::path reused = MakeRunFolder(scratch_.path(), "reused", OwnerText(reused_pid));
  fs::path live = MakeRunFolder(scratch_.path(), "live", OwnerText(self));
  fs::path starting = MakeRunFolder(scratch_.path(), "starting", "");  // no owner yet, just made
  fs::path stranger = scratch_.path() / "not-ours";
  fs::create_directory(stranger);

  std::vector<fs::path> handled;
  // Create calls the handler with each stale folder it removes; only dead and reused reach it.
  RunFolder folder = RunFolder::Create(scratch_.path(), [&](const fs::path& p) { handled.push_back(p); });

  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(reused)) << "a reused pid must not keep a dead run's folder";
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(starting));
  EXPECT_TRUE(fs::exists(stranger));
  // Sorted because the order in which the sweep visits the folders is not fixed.
  std::sort(handled.begin(), handled.end());
  EXPECT_EQ(handled, (std::vector<fs::path>{dead, reused}));
  EXPECT_TRUE(folder.stale_run_problems().empty());
}

TEST_F(RunFolderTest, KeepsADeadRunsFolderWhenItsHandlerFails) {
  fs::path dead = MakeRunFolder(scratch_.path(), "dead", OwnerText(DeadProcess()));
  // When the handler throws, the stale folder is kept and the error text lands in
  // stale_run_problems; Create itself still succeeds.
  RunFolder folder = RunFolder::Create(scratch_.path(), [](const fs::path&) { throw Error("journal unreadable"); });
  EXPECT_TRUE(fs::exists(dead));
  ASSERT_EQ(folder.stale_run_problems().size(), 1u);
  EXPECT_NE(folder.stale_run_problems()[0].find("journal unreadable"), std::string::npos);
}

TEST_F(RunFolderTest, RefusesFoldersThatAreNotPrivate) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    const char* message;
  };
  // Each case builds one unfit path; CheckPrivateFolder must throw with the given phrase, and
  // RunFolder::Create must refuse the same path.
  const Case cases[] = {
      {"open to others",
       [](const fs::path& base) {
         fs::create_directory(base / "open");
         chmod((base / "open").c_str(), 0755);
         return base / "open";
       },
       "open to other users"},
      {"symbolic link",
       [](const fs::path& base) {
         fs::create_directory(base / "target");
         chmod((base / "target").c_str(), 0700);
         // The link points to a 0700 folder, so the refusal comes from the link itself, not from
         // its target's mode.
         fs::create_directory_symlink(base / "target", base / "link");
         return base / "link";
       },
       "symbolic link"},
      {"plain file",
       [](const fs::path& base) {
         WriteTextFile(base / "file", "");
         return base / "file";
       },
       "not a folder"},
      {"missing", [](const fs::path& base) { return base / "missing"; }, "cannot be read"},
  };
  for (const auto& c : cases) {
    fs::path path = c.make(scratch_.path());
    try {
      CheckPrivateFolder(path);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_THROW(RunFolder::Create(path), Error) << c.name;
  }
}

TEST_F(RunFolderTest, RefusesAFolderOfAnotherUser) {
  // Handing a folder to uid 12345 needs root, so the test is skipped otherwise; a 0700 folder
  // owned by another user must still be refused.
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to give a folder away";
  fs::path other = scratch_ / "other";
  fs::create_directory(other);
  chmod(other.c_str(), 0700);
  ASSERT_EQ(chown(other.c_str(), 12345, 12345), 0);
  EXPECT_THROW(CheckPrivateFolder(other), Error);
  EXPECT_THROW(RunFolder::Create(other), Error);
}

// Sets XDG_RUNTIME_DIR and TMPDIR for one test and puts them back after it.
class RuntimeFolderEnvironment {
 public:
  // Records each variable's value, or that it was unset, so the destructor can restore or unset it
  // exactly.
  RuntimeFolderEnvironment() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~RuntimeFolderEnvironment() {
    for (const auto& [name, value] : saved_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  void Set(const fs::path& xdg, const fs::path& tmp) {
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A scratch folder with a short path, so that the folders below it stay within the length a
// runtime folder may have.
class ShortScratch {
 public:
  // mkdtemp fills in the XXXXXX in place, so pattern holds the created path afterwards.
  ShortScratch() {
    char pattern[] = "/tmp/krXXXXXX";
    if (mkdtemp(pattern) == nullptr) throw Error("cannot make a scratch folder");
    path_ = pattern;
  }
  ~ShortScratch() {
    std::error_code ignored;
    // Owner permissions are restored first so remove_all can get into folders a test left closed;
    // errors are ignored.
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST_F(RunFolderTest, UserRuntimeFolderPassesOverAnUnsafeXdgRuntimeDir) {
  ShortScratch scratch;
  fs::path unsafe = scratch.path() / "x";
  fs::create_directory(unsafe);
  chmod(unsafe.c_str(), 0777);
  fs::path tmp = scratch.path() / "t";
  fs::create_directory(tmp);
  RuntimeFolderEnvironment environment;

  environment.Set(unsafe, tmp);
  // With XDG_RUNTIME_DIR open to all (0777) it is passed over, and TMPDIR/kestrune-<euid> is made
  // at 0700.
  fs::path fallback = UserRuntimeFolder();
  EXPECT_EQ(fallback, tmp / ("kestrune-" + std::to_string(geteuid())));
  EXPECT_EQ(ModeBits(fallback), 0700u);

  chmod(unsafe.c_str(), 0700);
  // Once narrowed to 0700, XDG_RUNTIME_DIR itself is returned.
  EXPECT_EQ(UserRuntimeFolder(), unsafe);

  // A fallback folder that someone opened up is refused, not used: the next name is made private.
  environment.Set("relative", tmp);
  chmod(fallback.c_str(), 0755);
  // A relative XDG_RUNTIME_DIR is not used either, and the opened fallback is left at 0755 while
  // the name with suffix -1 is made instead.
  const fs::path next = UserRuntimeFolder();
  EXPECT_EQ(next, tmp / ("kestrune-" + std::to_string(geteuid()) + "-1"));
  EXPECT_EQ(ModeBits(next), 0700u);
  EXPECT_EQ(UserRuntimeFolder(), next) << "every run meets in the same folder";
  EXPECT_EQ(ModeBits(fallback), 0755u);
}

TEST_F(RunFolderTest, UserRuntimeFolderNeverUsesAFolderAnotherUserMadeFirst) {
  ShortScratch scratch;
  fs::path tmp = scratch.path() / "t";
  fs::create_directory(tmp);
  chmod(tmp.c_str(), 0777);
  RuntimeFolderEnvironment environment;
  environment.Set("relative", tmp);
  const std::string own = "kestrune-" + std::to_string(geteuid());
  fs::create_directory(tmp / own);
  chmod((tmp / own).c_str(), 0700);
  // The planted folder is made unfit either by giving it to uid 65534 as root or by opening it to
  // 0777 otherwise; either way the choice must move to the -1 name.
  if (geteuid() == 0) {
    // As root (how CI runs) the planted folder can belong to another user for real.
    ASSERT_EQ(chown((tmp / own).c_str(), 65534, 65534), 0);
  } else {
    chmod((tmp / own).c_str(), 0777);
  }
  const fs::path chosen = UserRuntimeFolder();
  EXPECT_EQ(chosen, tmp / (own + "-1"));
  EXPECT_NO_THROW(CheckPrivateFolder(chosen));
  EXPECT_NO_THROW(RunFolder::Create(chosen));

  // Nothing can be made at all (a folder where no one may write): an error that says where.
  chmod(tmp.c_str(), 0555);
  fs::remove(chosen);
  // Root can write into a 0555 folder anyway, so the failure is checked only for other users; the
  // message must name the TMPDIR path.
  if (geteuid() != 0) {
    try {
      UserRuntimeFolder();
      ADD_FAILURE() << "a folder was made";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(tmp.string()), std::string::npos) << e.what();
    }
  }
  // Write access comes back so ShortScratch can remove what lies below.
  chmod(tmp.c_str(), 0700);
}

TEST_F(RunFolderTest, UserRuntimeFolderPassesOverAFolderTooLongForTheRunsSockets) {
  ShortScratch scratch;
  // A 40-character name makes the private XDG_RUNTIME_DIR too long for the deepest socket path, so
  // TMPDIR is used.
  fs::path long_xdg = scratch.path() / std::string(40, 'x');
  fs::create_directory(long_xdg);
  chmod(long_xdg.c_str(), 0700);
  fs::path tmp = scratch.path() / "t";
  fs::create_directory(tmp);
  RuntimeFolderEnvironment environment;

  environment.Set(long_xdg, tmp);
  const fs::path chosen = UserRuntimeFolder();
  EXPECT_EQ(chosen, tmp / ("kestrune-" + std::to_string(geteuid())));

  // The longest socket of a run fits below the folder chosen.
  const std::string deepest =
      (chosen / ("kestrune-run-" + std::string(16, 'f')) / ("KVRShared" + std::string(36, '0'))).native();
  // The deepest path is the chosen folder, then kestrune-run- plus 16 characters, then KVRShared
  // plus 36 characters; at most 107 bytes leaves room for the terminating NUL in the 108-byte
  // sun_path of a Unix socket address.
  EXPECT_LE(deepest.size(), 107u);
}

}  // namespace
}  // namespace kestrune::os
