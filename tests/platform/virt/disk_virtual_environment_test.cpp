/*
 * Exercises the environment that writes a program's files to disk. A file goes to its real path
 * when its folder exists and is writable. It goes below the run folder when it lies in a virtual
 * folder or in a folder that cannot take it. MapPath tells a child process where to read each
 * file, Close removes all that was made, and files or folders the user owns are never replaced or
 * removed. A journal in the run folder lets the next RunFolder::Create, given RecoverCrashedRun,
 * remove what a killed run left. Journal replay and the virtual-path normal form are tested on
 * their own at the end.
 */
#include "platform/virt/disk_virtual_environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/files/run_folder.h"
#include "platform/virt/virtual_journal.h"
#include "support/scratch_folder.h"
#include "support/wait_until.h"

namespace kestrune::virt {
namespace {

namespace fs = std::filesystem;
using testing::ModeBits;
using testing::ReadTextFile;
using testing::ScratchFolder;
using testing::WriteTextFile;

// Init accepts these four bytes; it refuses an empty span and a lone 'Z'.
constexpr uint8_t kImage[] = {'M', 'Z', 0, 0};

// What a child process reads at a path (through /bin/cat), or "<missing>".
std::string ReadInChild(const fs::path& path) {
  // The printf runs only when cat fails, so a missing file reads as "<missing>" while an existing
  // empty file reads as "".
  std::string command = "/bin/cat '" + path.string() + "' 2>/dev/null || printf '<missing>'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  pclose(pipe);
  return out;
}

class DiskVirtualEnvironmentTest : public ::testing::Test {
 protected:
  // Each test gets a fresh runtime folder restricted to its owner, an empty app folder standing
  // for the program's own folder, and a started environment in a new run folder.
  void SetUp() override {
    runtime_ = scratch_ / "runtime";
    fs::create_directory(runtime_);
    chmod(runtime_.c_str(), 0700);
    app_ = scratch_ / "app";
    fs::create_directory(app_);
    // Passing RecoverCrashedRun makes creation clean up leftovers of runs that died, which
    // TheNextStartRemovesWhatAKilledRunLeft relies on.
    run_.emplace(os::RunFolder::Create(runtime_, &DiskVirtualEnvironment::RecoverCrashedRun));
    environment_.emplace(run_->path());
    ASSERT_TRUE(environment_->Init(kImage));
  }

  // The second option field is the executable flag. With false, a real file gets mode 0600; with
  // true, as in ExecutableFilesAndRecordedCalls, it gets 0700.
  bool Write(const fs::path& path, const std::string& text, Disposition disposition = Disposition::kCreateAlways) {
    return WriteVirtualFile(*environment_, path,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                            {disposition, false});
  }

  ScratchFolder scratch_;
  fs::path runtime_;
  fs::path app_;
  // Held in optionals so that SetUp can build them once scratch_ has its folders.
  std::optional<os::RunFolder> run_;
  std::optional<DiskVirtualEnvironment> environment_;
};

TEST_F(DiskVirtualEnvironmentTest, FilesInRealAndVirtualFoldersReachAChildAndGoAtClose) {
  // A writable folder that exists: the file is a real file there, readable by the user only.
  fs::path beside = app_ / "php-cgi-fcgi.ini";
  ASSERT_TRUE(Write(beside, "ini"));
  EXPECT_EQ(environment_->MapPath(beside), beside);
  EXPECT_EQ(ModeBits(beside), 0600u);
  EXPECT_EQ(ReadInChild(environment_->MapPath(beside)), "ini");

  // A folder that does not exist: it lives in the run folder, and so does everything below it.
  fs::path data = app_ / "Data";
  ASSERT_TRUE(environment_->CreateVirtualDirectory(data));
  EXPECT_FALSE(fs::exists(data)) << "nothing is made at the virtual path itself";
  ASSERT_TRUE(environment_->CreateVirtualDirectory(data / "ext"));
  fs::path page = data / "ext" / "page.php";
  ASSERT_TRUE(Write(page, "<?php"));
  fs::path mapped = environment_->MapPath(page);
  EXPECT_NE(mapped, page);
  // rfind with position 0 can only match at the start, so this checks that the mapped path lies
  // inside the run folder.
  EXPECT_EQ(mapped.string().rfind(run_->path().string(), 0), 0u) << mapped;
  EXPECT_EQ(ReadInChild(mapped), "<?php");
  // Paths are compared after normalizing, so "ext/../ext" reaches the same mapped file.
  EXPECT_EQ(environment_->MapPath(data / "ext" / ".." / "ext" / "page.php"), mapped);
  // A name not yet written under a virtual folder maps below that folder's mapped path by
  // appending its name.
  EXPECT_EQ(environment_->MapPath(data / "later.txt"), environment_->MapPath(data) / "later.txt");
  // Everything below a virtual folder counts as virtual, even names never written.
  for (const fs::path& p : {beside, data, data / "ext", page, data / "anything"})
    EXPECT_TRUE(environment_->IsVirtual(p)) << p;
  EXPECT_FALSE(environment_->IsVirtual(app_ / "other"));

  environment_->Close();
  EXPECT_EQ(ReadInChild(beside), "<missing>");
  EXPECT_EQ(ReadInChild(mapped), "<missing>");
  // Close removes the real file it wrote beside the program and leaves no trace at the virtual
  // path.
  EXPECT_TRUE(fs::is_empty(app_));
  EXPECT_FALSE(fs::exists(run_->path() / DiskVirtualEnvironment::kAreaName));
}

TEST_F(DiskVirtualEnvironmentTest, ARealFileWinsAndIsNeverTouched) {
  fs::path real = app_ / "tskin.vsf";
  WriteTextFile(real, "the user's own");
  // A file that existed before the environment wrote it is refused for writing and for deleting.
  EXPECT_FALSE(Write(real, "virtual"));
  EXPECT_FALSE(environment_->DeleteVirtualFile(real));
  EXPECT_FALSE(environment_->IsVirtual(real));
  fs::create_directory(app_ / "Data");
  // An existing real folder satisfies CreateVirtualDirectory without becoming virtual, so Close
  // leaves it.
  EXPECT_TRUE(environment_->CreateVirtualDirectory(app_ / "Data")) << "an existing folder counts as made";
  EXPECT_FALSE(environment_->IsVirtual(app_ / "Data"));
  environment_->Close();
  EXPECT_EQ(ReadTextFile(real), "the user's own");
  EXPECT_TRUE(fs::is_directory(app_ / "Data"));
}

TEST_F(DiskVirtualEnvironmentTest, CreateNewAndCreateAlways) {
  struct Step {
    const char* name;
    fs::path path;
    Disposition disposition;
    bool created;
    std::string content_after;
  };
  fs::path exchange = app_ / "kvr-echange.dat";
  fs::path mapped_dir = app_ / "Virtual";
  ASSERT_TRUE(environment_->CreateVirtualDirectory(mapped_dir));
  fs::path inside = mapped_dir / "f.txt";
  const Step steps[] = {
      {"new on nothing", exchange, Disposition::kCreateNew, true, "1"},
      {"new on a virtual file", exchange, Disposition::kCreateNew, false, "1"},
      {"always on a virtual file", exchange, Disposition::kCreateAlways, true, "3"},
      {"new in a virtual folder", inside, Disposition::kCreateNew, true, "4"},
      {"new again there", inside, Disposition::kCreateNew, false, "4"},
      {"always there", inside, Disposition::kCreateAlways, true, "6"},
  };
  // n is the step number written as the content. A refused create-new leaves the previous text:
  // step 2 fails, so the file still reads "1", and step 3, create-always, makes it "3".
  int n = 0;
  for (const auto& s : steps) {
    ++n;
    EXPECT_EQ(Write(s.path, std::to_string(n), s.disposition), s.created) << s.name;
    EXPECT_EQ(ReadTextFile(environment_->MapPath(s.path)), s.content_after) << s.name;
  }
  // Deleting a virtual file removes its real copy and forgets it, so create-new succeeds on the
  // same path afterwards.
  ASSERT_TRUE(environment_->DeleteVirtualFile(exchange));
  EXPECT_FALSE(fs::exists(exchange));
  EXPECT_TRUE(Write(exchange, "again", Disposition::kCreateNew)) << "a deleted file can be made anew";
}

TEST_F(DiskVirtualEnvironmentTest, AStreamIsCopiedWhole) {
  std::string content;
  // Builds a text of over 200000 bytes, larger than any single read buffer is likely to be, to
  // check that the stream is copied to its end.
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  std::istringstream source(content);
  ASSERT_TRUE(WriteVirtualFile(*environment_, app_ / "runtime.pak", source));
  EXPECT_EQ(ReadTextFile(app_ / "runtime.pak"), content);
}

TEST_F(DiskVirtualEnvironmentTest, RefusesPathsWithoutAFolder) {
  // A file is refused when its folder is missing or its path is relative, and a folder is refused
  // when a plain file holds its name.
  EXPECT_EQ(environment_->CreateVirtualFile(app_ / "missing" / "x.txt"), nullptr);
  EXPECT_EQ(environment_->CreateVirtualFile("relative/x.txt"), nullptr);
  EXPECT_FALSE(environment_->CreateVirtualDirectory("relative"));
  WriteTextFile(app_ / "plain", "");
  EXPECT_FALSE(environment_->CreateVirtualDirectory(app_ / "plain"));

  // An environment whose Init was never called refuses every create, and Init itself refuses an
  // empty or unrecognised image.
  DiskVirtualEnvironment not_started(run_->path());
  EXPECT_EQ(not_started.CreateVirtualFile(app_ / "x"), nullptr);
  EXPECT_FALSE(not_started.CreateVirtualDirectory(app_ / "y"));
  EXPECT_FALSE(not_started.Init({}));
  const uint8_t not_an_image[] = {'Z'};
  EXPECT_FALSE(not_started.Init(not_an_image));
}

TEST_F(DiskVirtualEnvironmentTest, InitRefusesARunFolderOthersCanEnter) {
  // A run folder that others can enter makes Init fail. The mode is put back to 0700 afterwards so
  // the fixture's run folder is as SetUp made it.
  chmod(run_->path().c_str(), 0755);
  DiskVirtualEnvironment other(run_->path());
  EXPECT_FALSE(other.Init(kImage));
  chmod(run_->path().c_str(), 0700);
}

TEST_F(DiskVirtualEnvironmentTest, AFileReplacedByTheUserIsLeftAtClose) {
  fs::path file = app_ / "x.txt";
  ASSERT_TRUE(Write(file, "ours"));
  struct statx ours {};
  // The birth time is what tells the environment's file apart from a later one that may reuse its
  // inode.
  ASSERT_EQ(statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &ours), 0);
  fs::remove(file);
  // The new file usually gets the same inode; its birth time tells them apart, once the clock
  // the kernel stamps files with has moved past the first one's.
  ASSERT_TRUE(testing::WaitUntil([&] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > ours.stx_btime.tv_sec ||
           (now.tv_sec == ours.stx_btime.tv_sec && now.tv_nsec > static_cast<long>(ours.stx_btime.tv_nsec));
  }));
  WriteTextFile(file, "theirs");
  // The user's replacement is recognised as not the environment's: it is neither overwritten nor
  // removed at Close.
  EXPECT_FALSE(Write(file, "ours again")) << "the user's file now wins";
  environment_->Close();
  EXPECT_EQ(ReadTextFile(file), "theirs");
}

// Keeps a folder from taking new files for the test's length, even for root (which passes over
// permission bits): by its mode for other users, by the immutable flag for root.
class LockedFolder {
 public:
  // Mode 0500 is enough for an ordinary user. If the folder is still writable, as it is for root,
  // the immutable flag is set, and immutable_ remembers that it must be cleared.
  explicit LockedFolder(const fs::path& path) : path_(path) {
    fs::create_directory(path);
    chmod(path.c_str(), 0500);
    if (access(path.c_str(), W_OK) != 0) return;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) close(fd);
  }
  // Clears the immutable flag it set, so the scratch folder can be removed after the test.
  ~LockedFolder() {
    if (!immutable_) return;
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
  }
  // Asks the kernel whether this process can still write there, which covers both the mode and the
  // flag.
  bool locked() const { return access(path_.c_str(), W_OK) != 0; }

 private:
  fs::path path_;
  bool immutable_ = false;
};

// A folder that exists but cannot take the file gets it mapped below the run folder under its own
// file name, and nothing is written in the folder itself.
TEST_F(DiskVirtualEnvironmentTest, AFolderThatCannotTakeTheFileGetsItMapped) {
  fs::path folder = app_ / "locked";
  LockedFolder locked(folder);
  if (!locked.locked()) GTEST_SKIP() << "no way to keep this user from writing into a folder";
  ASSERT_TRUE(Write(folder / "a.dll", "lib"));
  EXPECT_FALSE(fs::exists(folder / "a.dll"));
  fs::path mapped = environment_->MapPath(folder / "a.dll");
  EXPECT_EQ(mapped.filename(), "a.dll");
  EXPECT_EQ(ReadInChild(mapped), "lib");
  EXPECT_TRUE(environment_->IsVirtual(folder / "a.dll"));
  environment_->Close();
  EXPECT_FALSE(fs::exists(mapped));
}

TEST_F(DiskVirtualEnvironmentTest, ExecutableFilesAndRecordedCalls) {
  ASSERT_TRUE(WriteVirtualFile(*environment_, app_ / "php-cgi.dat", std::span<const uint8_t>(kImage),
                               {Disposition::kCreateNew, true}));
  EXPECT_EQ(ModeBits(app_ / "php-cgi.dat"), 0700u);

  environment_->SetHidden(app_ / "php-cgi.dat", true);
  EXPECT_TRUE(environment_->IsHidden(app_ / "php-cgi.dat"));
  // Enabling and then disabling option 1 must leave it off, so the last call for an option
  // decides.
  environment_->EnableOption(1, true);
  environment_->EnableOption(1, false);
  environment_->EnableOption(6, true);
  EXPECT_FALSE(environment_->IsOptionEnabled(1));
  EXPECT_TRUE(environment_->IsOptionEnabled(6));
  // The hook gets a non-zero handle, and HasOriginalFunction answers true only for that handle.
  uint32_t hook = environment_->HookFunction("kernel32", "CreateProcessW", true);
  EXPECT_NE(hook, 0u);
  EXPECT_TRUE(environment_->HasOriginalFunction(hook));
  EXPECT_FALSE(environment_->HasOriginalFunction(hook + 1));
  EXPECT_FALSE(environment_->IsAttachedProcess(4242));
  EXPECT_TRUE(environment_->AttachToProcess(4242));
  EXPECT_TRUE(environment_->IsAttachedProcess(4242));
  EXPECT_TRUE(environment_->DetachFromProcess(4242));
  EXPECT_FALSE(environment_->IsAttachedProcess(4242));
  EXPECT_EQ(environment_->RegisterComLibrary(app_ / "x.ocx"), 0);

  auto key = environment_->CreateVirtualRegistryKey(os::RegistryRoot::kCurrentUser, "Software\\App");
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->WriteValue("Flag", os::RegistryValue::DWord(1)));
  // The value written as "Flag" is read back as "FLAG", so value names are matched without regard
  // to case.
  EXPECT_EQ(key->ReadValue("FLAG"), os::RegistryValue::DWord(1));
}

// Eight threads race to create-new the same path, and exactly one of them may report success.
TEST_F(DiskVirtualEnvironmentTest, OverlappingCreateNewCallsLetExactlyOneWrite) {
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (Write(app_ / "kvr-echange.dat", "thread " + std::to_string(i), Disposition::kCreateNew)) ++created;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
}

// A run killed while its virtual files exist: the next run's start removes them.
TEST_F(DiskVirtualEnvironmentTest, TheNextStartRemovesWhatAKilledRunLeft) {
  fs::path real_folder = scratch_ / "shared";
  fs::create_directory(real_folder);
  fs::path replaced = real_folder / "replaced.txt";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child starts its own run, writes three files and a folder into a shared real folder,
  // reports through the pipe, and waits. SIGKILL then ends it without Close, leaving its files and
  // journal as a crash would.
  pid_t child = fork();
  if (child == 0) {
    os::RunFolder run = os::RunFolder::Create(runtime_);
    DiskVirtualEnvironment environment(run.path());
    bool ok = environment.Init(kImage);
    for (const char* name : {"a.txt", "b.dll", "replaced.txt"})
      ok = ok && WriteVirtualFile(environment, real_folder / name, std::span<const uint8_t>(kImage));
    ok = ok && environment.CreateVirtualDirectory(real_folder / "Data");
    ok = ok && WriteVirtualFile(environment, real_folder / "Data" / "c.php", std::span<const uint8_t>(kImage));
    char answer = ok ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  ASSERT_EQ(answer, 'y');
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  ASSERT_TRUE(fs::exists(real_folder / "a.txt"));
  // The user replaces one of the dead run's files after the crash; recovery must leave that new
  // file alone.
  fs::remove(replaced);
  WriteTextFile(replaced, "the user's file, made after the crash");

  // Find the dead run's journal and cut its last record short, as a crash during a write would.
  fs::path dead_run;
  // The fixture's live run and the killed run are the only entries in runtime_, so the entry that
  // is not the live one is the dead run.
  for (const auto& entry : fs::directory_iterator(runtime_))
    if (entry.path() != run_->path()) dead_run = entry.path();
  ASSERT_FALSE(dead_run.empty());
  // Appends three bytes that end the journal in the middle of a record; replay must still act on
  // the whole records before them.
  std::ofstream(dead_run / DiskVirtualEnvironment::kAreaName / DiskVirtualEnvironment::kJournalName,
                std::ios::app | std::ios::binary)
      << std::string("I\x01\x02", 3);

  // Recovery must report no problems, remove the dead run's files and its run folder, and keep
  // both the user's replacement and the live run's folder.
  os::RunFolder next = os::RunFolder::Create(runtime_, &DiskVirtualEnvironment::RecoverCrashedRun);
  EXPECT_TRUE(next.stale_run_problems().empty());
  EXPECT_FALSE(fs::exists(real_folder / "a.txt"));
  EXPECT_FALSE(fs::exists(real_folder / "b.dll"));
  EXPECT_EQ(ReadTextFile(replaced), "the user's file, made after the crash");
  EXPECT_FALSE(fs::exists(dead_run));
  EXPECT_TRUE(fs::exists(run_->path())) << "a live run's folder stays";
}

TEST(VirtualJournalTest, AnAnnouncedFileIsRemovedOnlyWhileEmptyAndOurs) {
  ScratchFolder scratch;
  fs::path journal_file = scratch / "journal";
  {
    VirtualJournal journal(journal_file);
    // Intents are recorded for three files, and one of them is then marked removed, so replay must
    // skip it.
    journal.RecordIntent(scratch / "empty");
    journal.RecordIntent(scratch / "filled");
    journal.RecordIntent(scratch / "given-up");
    journal.RecordRemoved(scratch / "given-up");
  }
  // The journal is closed when the block ends; the file it leaves is readable and writable by the
  // owner only.
  EXPECT_EQ(ModeBits(journal_file), 0600u);
  WriteTextFile(scratch / "empty", "");
  WriteTextFile(scratch / "filled", "someone's data");
  WriteTextFile(scratch / "given-up", "");
  // Of the three files, only "empty" is both still empty and not marked removed. Replay removes
  // it, returns a count of 1, and keeps "filled" because it has content. A missing journal yields
  // 0.
  EXPECT_EQ(VirtualJournal::Replay(journal_file), 1u);
  EXPECT_FALSE(fs::exists(scratch / "empty"));
  EXPECT_TRUE(fs::exists(scratch / "filled"));
  EXPECT_TRUE(fs::exists(scratch / "given-up"));
  EXPECT_EQ(VirtualJournal::Replay(scratch / "no-journal"), 0u);
}

}  // namespace
// The quick test for paths in normal form must never take one that normalizing would change.
TEST(VirtualPaths, OnlyPathsInNormalFormSkipNormalizing) {
  struct Case {
    const char* path;
    bool normal;
  };
  // Normal form, as these cases show, is absolute, with no empty, "." or ".." component and no
  // trailing slash. A lone "/" is not normal, but names merely starting with dots, such as
  // ".hidden" and "..x", are.
  const Case cases[] = {
      {"/data/a/b.php", true}, {"/a", true},        {"/data/.hidden", true}, {"/data/..x", true},   {"/", false},
      {"//data", false},       {"/data//a", false}, {"/data/./a", false},    {"/data/../a", false}, {"/data/a/", false},
      {"/data/.", false},      {"/data/..", false}, {"data/a", false},       {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsNormalVirtualPath(c.path), c.normal);
    // For every path the quick test accepts, normalizing must return it unchanged, so skipping
    // normalization never alters a path.
    if (c.normal) {
      EXPECT_EQ(NormalizeVirtualPath(c.path).native(), c.path);
    }
  }
  EXPECT_EQ(NormalizeVirtualPath("/data/./a/../b/").native(), "/data/b");
  // A relative path has no normal form; normalizing it yields an empty path.
  EXPECT_TRUE(NormalizeVirtualPath("data/a").empty());
}

}  // namespace kestrune::virt
