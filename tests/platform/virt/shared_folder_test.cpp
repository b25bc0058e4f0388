// Two runs of one publication with a real data folder: the files the shell writes there are
// kept while another run uses them, replaced when an older run left them, and cleared by the
// next run after a crash. The runs are environments with identities of real processes (a child
// that sleeps stands for a run that is still alive; killing it is the crash).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "platform/os/process_info.h"
#include "platform/os/run_folder.h"
#include "platform/virt/disk_virtual_environment.h"
#include "platform/virt/shared_folder_record.h"
#include "support/scratch_folder.h"

namespace kestrune::virt {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::ScratchFolder;
using testing::WriteTextFile;

constexpr uint8_t kImage[] = {'M', 'Z', 0, 0};

// A process that stands for another running shell until it is killed.
class OtherProcess {
 public:
  OtherProcess() {
    pid_ = fork();
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
    for (int i = 0; i < 200 && !identity_; ++i) {
      identity_ = os::FindProcess(pid_);
      if (!identity_) usleep(5000);
    }
  }
  ~OtherProcess() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  os::ProcessIdentity identity() const { return *identity_; }

 private:
  pid_t pid_ = -1;
  std::optional<os::ProcessIdentity> identity_;
};

class SharedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = scratch_ / "runtime";
    fs::create_directory(runtime_);
    chmod(runtime_.c_str(), 0700);
    data_ = scratch_ / "Data";
    fs::create_directories(data_ / "lib");
  }

  // A run of the shell: its own run folder, the data folder shared.
  struct Run {
    std::optional<os::RunFolder> folder;
    std::optional<DiskVirtualEnvironment> environment;
  };
  std::unique_ptr<Run> StartRun(std::optional<os::ProcessIdentity> identity) {
    auto run = std::make_unique<Run>();
    run->folder.emplace(os::RunFolder::Create(runtime_));
    if (identity) {
      run->environment.emplace(run->folder->path(), *identity);
    } else {
      run->environment.emplace(run->folder->path());
    }
    EXPECT_TRUE(run->environment->Init(kImage));
    EXPECT_TRUE(run->environment->ShareFolder(data_));
    return run;
  }
  static bool Write(Run& run, const fs::path& path, const std::string& text,
                    Disposition disposition = Disposition::kCreateAlways) {
    return WriteVirtualFile(*run.environment, path,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                            {disposition, false});
  }

  ScratchFolder scratch_;
  fs::path runtime_;
  fs::path data_;
};

TEST_F(SharedFolderTest, TheFilesStayUntilTheLastRunThatUsesThemCloses) {
  OtherProcess other;
  auto first = StartRun(other.identity());
  ASSERT_TRUE(Write(*first, data_ / "index.php", "old"));
  ASSERT_TRUE(Write(*first, data_ / "lib" / "a.php", "a"));
  EXPECT_TRUE(fs::exists(data_ / SharedFolderRecord::kFileName));

  // The second run finds the first one's files, replaces them whole (a newer package may be
  // running) and keeps a file of the user's alone.
  WriteTextFile(data_ / "users.db", "mine");
  auto second = StartRun(std::nullopt);
  ASSERT_TRUE(Write(*second, data_ / "index.php", "new"));
  EXPECT_EQ(ReadTextFile(data_ / "index.php"), "new");
  EXPECT_FALSE(Write(*second, data_ / "users.db", "shell"));
  EXPECT_EQ(ReadTextFile(data_ / "users.db"), "mine");
  EXPECT_FALSE(Write(*second, data_ / "lib" / "a.php", "x", Disposition::kCreateNew)) << "create-new keeps the first";

  // The first run closes: the second still uses the files.
  first->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "index.php"), "new");
  EXPECT_EQ(ReadTextFile(data_ / "lib" / "a.php"), "a");

  // A site folder the data folder lacks is made there for real, so PHP finds what is inside by
  // its path; one that PHP wrote into stays, with what PHP wrote.
  ASSERT_TRUE(second->environment->CreateVirtualDirectory(data_ / "templates"));
  ASSERT_TRUE(second->environment->CreateVirtualDirectory(data_ / "cache"));
  EXPECT_TRUE(fs::is_directory(data_ / "templates"));
  ASSERT_TRUE(Write(*second, data_ / "templates" / "page.tpl", "<p>{{x}}</p>"));
  EXPECT_EQ(second->environment->MapPath(data_ / "templates" / "page.tpl"), data_ / "templates" / "page.tpl");
  WriteTextFile(data_ / "cache" / "written-by-php", "data");

  // The last one removes all the shell wrote, its own and the first run's, and the record.
  second->environment->Close();
  EXPECT_FALSE(fs::exists(data_ / "templates"));
  EXPECT_EQ(ReadTextFile(data_ / "cache" / "written-by-php"), "data");
  EXPECT_FALSE(fs::exists(data_ / "index.php"));
  EXPECT_FALSE(fs::exists(data_ / "lib" / "a.php"));
  EXPECT_FALSE(fs::exists(data_ / SharedFolderRecord::kFileName));
  EXPECT_EQ(ReadTextFile(data_ / "users.db"), "mine");
  EXPECT_TRUE(fs::is_directory(data_ / "lib"));
}

TEST_F(SharedFolderTest, TheNextStartClearsWhatACrashedRunLeftAndNeverRunsItsFiles) {
  OtherProcess crashed;
  auto first = StartRun(crashed.identity());
  ASSERT_TRUE(Write(*first, data_ / "index.php", "old code"));
  ASSERT_TRUE(Write(*first, data_ / "lib" / "gone.php", "only in the old package"));
  ASSERT_TRUE(Write(*first, data_ / "edited.php", "shell"));
  // The user put a file of their own in its place: it is theirs now.
  WriteTextFile(data_ / "edited.new", "the user's own version");
  fs::rename(data_ / "edited.new", data_ / "edited.php");
  // The run dies without closing, and its run folder (with the journal) is lost, as when the
  // desktop empties the runtime folder at logout.
  crashed.Kill();
  first->environment.reset();
  first->folder->Remove();

  auto next = StartRun(std::nullopt);
  EXPECT_FALSE(fs::exists(data_ / "index.php")) << "cleared when the next run joined";
  EXPECT_FALSE(fs::exists(data_ / "lib" / "gone.php"));
  EXPECT_EQ(ReadTextFile(data_ / "edited.php"), "the user's own version");
  ASSERT_TRUE(Write(*next, data_ / "index.php", "new code"));
  EXPECT_EQ(ReadTextFile(data_ / "index.php"), "new code");
  next->environment->Close();
  EXPECT_FALSE(fs::exists(data_ / "index.php"));
}

TEST_F(SharedFolderTest, ADamagedRecordIsReadAsFarAsItMakesSense) {
  WriteTextFile(data_ / "victim.txt", "keep");
  WriteTextFile(data_ / SharedFolderRecord::kFileName,
                "kestrune-shell-files 7\nfile 1 2 3 4 ../outside\nfile x y\nrun -1 2\nfile 0 0 0 0 %ZZ\n"
                "file 1 1 1 1 victim.txt\nrun 1 1");
  auto run = StartRun(std::nullopt);
  EXPECT_EQ(ReadTextFile(data_ / "victim.txt"), "keep") << "an identity that does not match is not ours";
  run->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "victim.txt"), "keep");
}

// What an application does to save an edit: the file keeps its name, inode and birth time.
void RewriteInPlace(const fs::path& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

TEST_F(SharedFolderTest, AShippedFileTheApplicationRewroteInPlaceIsTheUsersFromThenOn) {
  auto first = StartRun(std::nullopt);
  ASSERT_TRUE(Write(*first, data_ / "page.txt", "shipped text"));
  ASSERT_TRUE(Write(*first, data_ / "lib" / "untouched.php", "code"));
  ASSERT_TRUE(Write(*first, data_ / "lib" / "appended.php", "code"));
  RewriteInPlace(data_ / "page.txt", "the user's edit of the page");
  {
    std::ofstream append(data_ / "lib" / "appended.php", std::ios::app);
    append << "// and a line more";
  }
  first->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "page.txt"), "the user's edit of the page");
  EXPECT_EQ(ReadTextFile(data_ / "lib" / "appended.php"), "code// and a line more");
  EXPECT_FALSE(fs::exists(data_ / "lib" / "untouched.php")) << "what nobody touched is the shell's";

  // The next start writes the site again: the edit is not overwritten with the shipped text.
  auto next = StartRun(std::nullopt);
  EXPECT_FALSE(Write(*next, data_ / "page.txt", "shipped text"));
  EXPECT_EQ(ReadTextFile(data_ / "page.txt"), "the user's edit of the page");
  ASSERT_TRUE(Write(*next, data_ / "lib" / "untouched.php", "code"));
  // The shell writing its own file again (a script's virtual file) keeps it the shell's.
  ASSERT_TRUE(Write(*next, data_ / "lib" / "untouched.php", "newer code"));
  next->environment->Close();
  EXPECT_FALSE(fs::exists(data_ / "lib" / "untouched.php"));
  EXPECT_EQ(ReadTextFile(data_ / "page.txt"), "the user's edit of the page");
}

TEST_F(SharedFolderTest, FilesListedWithoutTheirContentAreKeptUnlessStillEmpty) {
  // A record an older shell left (identities only), or one whose run died while writing: the
  // listed files match their identities, but whether anyone wrote to them since is unknown.
  WriteTextFile(data_ / "written.php", "maybe the user's");
  WriteTextFile(data_ / "empty.php", "");
  const auto written = RegularFileIdentity(data_ / "written.php");
  const auto empty = RegularFileIdentity(data_ / "empty.php");
  ASSERT_TRUE(written && empty);
  const auto line = [](const FileIdentity& identity, const char* name) {
    return "file " + std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " +
           std::to_string(identity.birth_seconds) + " " + std::to_string(identity.birth_nanoseconds) + " " + name +
           "\n";
  };
  WriteTextFile(data_ / SharedFolderRecord::kFileName,
                "kestrune-shell-files 7\n" + line(*written, "written.php") + line(*empty, "empty.php"));
  auto run = StartRun(std::nullopt);
  EXPECT_EQ(ReadTextFile(data_ / "written.php"), "maybe the user's");
  EXPECT_FALSE(fs::exists(data_ / "empty.php")) << "a file still as it was made is the shell's";
  EXPECT_FALSE(Write(*run, data_ / "written.php", "shipped"));
  run->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "written.php"), "maybe the user's");
}

TEST(SharedFolderRecordText, PathsSurviveTheirEncoding) {
  for (const std::string path : {"a b/c%d.php", "naïve\nname", "plain/x.php"})
    EXPECT_EQ(DecodeRecordPath(EncodeRecordPath(path)), path);
  EXPECT_EQ(DecodeRecordPath("%4"), std::nullopt);
  EXPECT_EQ(DecodeRecordPath("%00"), std::nullopt);
  EXPECT_EQ(DecodeRecordPath(""), std::nullopt);
}

}  // namespace
}  // namespace kestrune::virt
