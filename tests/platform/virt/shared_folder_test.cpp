// Two runs of one publication with a real data folder: the files the shell writes there are
// kept while another run uses them, replaced when an older run left them, and cleared by the
// next run after a crash. The runs are environments with identities of real processes (a child
// that sleeps stands for a run that is still alive; killing it is the crash).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "platform/os/files/run_folder.h"
#include "platform/os/system/process_info.h"
#include "platform/virt/disk_virtual_environment.h"
#include "platform/virt/shared_folder_record.h"
#include "support/scratch_folder.h"
#include "support/wait_until.h"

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
    testing::WaitUntil([&] { return (identity_ = os::FindProcess(pid_)).has_value(); });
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
  std::unique_ptr<Run> StartRun(std::optional<os::ProcessIdentity> identity, const std::string& package = {}) {
    auto run = std::make_unique<Run>();
    run->folder.emplace(os::RunFolder::Create(runtime_));
    if (identity) {
      run->environment.emplace(run->folder->path(), *identity);
    } else {
      run->environment.emplace(run->folder->path());
    }
    EXPECT_TRUE(run->environment->Init(kImage));
    EXPECT_TRUE(run->environment->ShareFolder(data_, package));
    return run;
  }
  static bool Write(Run& run, const fs::path& path, const std::string& text,
                    Disposition disposition = Disposition::kCreateAlways) {
    return WriteVirtualFile(*run.environment, path,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                            {disposition, false});
  }
  // What the start does with a site's file: uses the one a run of the package left, else writes
  // it under its key. Answers whether it was written.
  static VirtualFileOptions Lasting(const std::string& key) {
    VirtualFileOptions options;
    options.lasting_key = key;
    return options;
  }
  static bool WriteLasting(Run& run, const fs::path& path, const std::string& text) {
    const VirtualFileOptions options = Lasting(path.filename().string() + "-entry");
    if (run.environment->ReuseVirtualFile(path, options)) return false;
    return WriteWith(run, path, text, options);
  }
  // The same for a start that also takes what another package left when its bytes are the text.
  static bool WriteUpdated(Run& run, const fs::path& path, const std::string& text, bool executable = false) {
    VirtualFileOptions options = Lasting(path.filename().string() + "-entry");
    options.executable = executable;
    const ExpectedBytes expected = [&text](uint64_t size) -> std::optional<std::string> {
      if (size != text.size()) return std::nullopt;
      return text;
    };
    if (run.environment->ReuseVirtualFile(path, options, expected)) return false;
    return WriteWith(run, path, text, options);
  }
  static bool WriteWith(Run& run, const fs::path& path, const std::string& text, const VirtualFileOptions& options) {
    auto writer = run.environment->CreateVirtualFile(path, options);
    if (!writer) return false;
    writer->Write(text);
    writer->Close();
    return true;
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

// What changes when a file is written again: its identity (replaced whole) or its content stamp.
std::map<std::string, RegularFileState> StatesBelow(const fs::path& folder) {
  std::map<std::string, RegularFileState> states;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (const auto state = RegularFileStateOf(entry.path());
        state && entry.path().filename() != SharedFolderRecord::kFileName)
      states[entry.path().lexically_relative(folder).string()] = *state;
  return states;
}

bool SameStates(const std::map<std::string, RegularFileState>& a, const std::map<std::string, RegularFileState>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [path, state] : a) {
    const auto found = b.find(path);
    if (found == b.end() || found->second.identity != state.identity || found->second.content != state.content)
      return false;
  }
  return true;
}

TEST_F(SharedFolderTest, TheNextRunOfThePackageUsesWhatTheLastOneLeftAndWritesNothing) {
  constexpr int kFiles = 300;
  const auto site_file = [this](int i) { return data_ / "lib" / ("page" + std::to_string(i) + ".php"); };
  auto first = StartRun(std::nullopt, "package-1");
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(WriteLasting(*first, site_file(i), "page " + std::to_string(i)));
  ASSERT_TRUE(Write(*first, data_ / "settings.ini", "this run's own"));
  first->environment->Close();
  // The site stays for the next run; a file of the run's own goes.
  EXPECT_EQ(ReadTextFile(site_file(kFiles - 1)), "page " + std::to_string(kFiles - 1));
  EXPECT_FALSE(fs::exists(data_ / "settings.ini"));
  // The user edits a page in place, as an application saves it.
  RewriteInPlace(site_file(7), "the user's page");
  const auto before = StatesBelow(data_);

  auto second = StartRun(std::nullopt, "package-1");
  int written = 0;
  for (int i = 0; i < kFiles; ++i) written += WriteLasting(*second, site_file(i), "page " + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(SameStates(before, StatesBelow(data_))) << "a file of the site was written again";
  EXPECT_EQ(ReadTextFile(site_file(7)), "the user's page");
  EXPECT_FALSE(second->environment->ReuseVirtualFile(site_file(7), Lasting("page7.php-entry")))
      << "the user's file is not the shell's";
  // A used file is the run's own like a written one: the run may write it again.
  EXPECT_TRUE(second->environment->IsVirtual(site_file(3)));
  ASSERT_TRUE(Write(*second, site_file(3), "written again this run"));
  EXPECT_TRUE(second->environment->DeleteVirtualFile(site_file(4)));
  EXPECT_FALSE(fs::exists(site_file(4)));
  second->environment->Close();
  EXPECT_FALSE(fs::exists(site_file(3))) << "written without its key: this run's only";
  EXPECT_EQ(ReadTextFile(site_file(7)), "the user's page");
  EXPECT_EQ(ReadTextFile(site_file(8)), "page 8");

  // A run of the shell that keeps nothing (no package) clears the site of the package.
  auto plain = StartRun(std::nullopt);
  EXPECT_FALSE(fs::exists(site_file(8)));
  EXPECT_EQ(ReadTextFile(site_file(7)), "the user's page");
  plain->environment->Close();
  EXPECT_FALSE(fs::exists(data_ / SharedFolderRecord::kFileName));
}

TEST_F(SharedFolderTest, AnotherPackageRewritesTheSiteAndRemovesWhatItNoLongerShips) {
  auto first = StartRun(std::nullopt, "package-1");
  ASSERT_TRUE(first->environment->CreateVirtualDirectory(data_ / "old"));
  ASSERT_TRUE(WriteLasting(*first, data_ / "old" / "gone.php", "only in the first package"));
  ASSERT_TRUE(WriteLasting(*first, data_ / "index.php", "old code"));
  ASSERT_TRUE(WriteLasting(*first, data_ / "notes.txt", "shipped notes"));
  first->environment->Close();
  RewriteInPlace(data_ / "notes.txt", "the user's notes");

  auto second = StartRun(std::nullopt, "package-2");
  EXPECT_TRUE(WriteLasting(*second, data_ / "index.php", "new code"));
  EXPECT_EQ(ReadTextFile(data_ / "index.php"), "new code");
  EXPECT_FALSE(WriteLasting(*second, data_ / "notes.txt", "shipped notes"));
  // Once the run has written its files (before PHP starts), what the new package does not ship goes.
  second->environment->RemoveOtherPackagesFiles();
  EXPECT_FALSE(fs::exists(data_ / "old")) << "its folder goes with the only file in it";
  second->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "notes.txt"), "the user's notes");

  auto third = StartRun(std::nullopt, "package-2");
  EXPECT_FALSE(WriteLasting(*third, data_ / "index.php", "new code")) << "used as the second run left it";
  EXPECT_EQ(ReadTextFile(data_ / "index.php"), "new code");
  third->environment->Close();
}

TEST_F(SharedFolderTest, NamesAndPackagesTheRecordEncodesAreKnownAgainByTheNextRuns) {
  const std::vector<fs::path> files{data_ / "lib" / "a page.php", data_ / "lib" / "100%.php",
                                    data_ / "lib" /
                                        "\xC3\xBC"
                                        "ber.php",
                                    data_ / "index.php"};
  auto first = StartRun(std::nullopt, "package 1%");
  for (const auto& file : files) ASSERT_TRUE(WriteLasting(*first, file, file.filename().string())) << file;
  first->environment->Close();

  auto second = StartRun(std::nullopt, "package 1%");
  for (const auto& file : files) EXPECT_FALSE(WriteLasting(*second, file, file.filename().string())) << file;
  second->environment->Close();

  // An update takes them over as they are, then knows them as its own.
  auto update = StartRun(std::nullopt, "package 2%");
  for (const auto& file : files) EXPECT_FALSE(WriteUpdated(*update, file, file.filename().string())) << file;
  update->environment->RemoveOtherPackagesFiles();
  update->environment->Close();
  for (const auto& file : files) EXPECT_EQ(ReadTextFile(file), file.filename().string()) << file;

  auto later = StartRun(std::nullopt, "package 2%");
  for (const auto& file : files) EXPECT_FALSE(WriteLasting(*later, file, file.filename().string())) << file;
  later->environment->Close();
}

TEST_F(SharedFolderTest, AnUpdateWritesOnlyWhatChangedAndKeepsTheRestAsItWas) {
  constexpr int kFiles = 40;
  const auto site_file = [this](int i) { return data_ / "lib" / ("page" + std::to_string(i) + ".php"); };
  const auto first_text = [](int i) { return "page " + std::to_string(i); };
  // The new package changes one page keeping its size (the bytes are compared, not the sizes),
  // makes another longer, and ships a third with the same bytes as a program (another mode).
  const auto second_text = [&first_text](int i) {
    return i == 7 ? std::string("PAGE 7") : i == 9 ? std::string("page 9, longer") : first_text(i);
  };
  auto first = StartRun(std::nullopt, "package-1");
  ASSERT_TRUE(first->environment->CreateVirtualDirectory(data_ / "old"));
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(WriteLasting(*first, site_file(i), first_text(i)));
  ASSERT_TRUE(WriteLasting(*first, data_ / "old" / "gone.php", "only in the first package"));
  ASSERT_TRUE(WriteLasting(*first, data_ / "notes.txt", "shipped notes"));
  ASSERT_TRUE(WriteLasting(*first, data_ / "edited.php", "shipped code"));
  first->environment->Close();
  RewriteInPlace(data_ / "notes.txt", "the user's notes");
  // An edit that happens to leave the bytes as shipped is the user's all the same.
  RewriteInPlace(data_ / "edited.php", "shipped code");
  const auto before = StatesBelow(data_);

  auto second = StartRun(std::nullopt, "package-2");
  std::vector<int> written;
  for (int i = 0; i < kFiles; ++i)
    if (WriteUpdated(*second, site_file(i), second_text(i), i == 11)) written.push_back(i);
  EXPECT_EQ(written, (std::vector<int>{7, 9, 11}));
  EXPECT_FALSE(WriteUpdated(*second, data_ / "notes.txt", "shipped notes")) << "the user's: neither taken nor replaced";
  EXPECT_FALSE(WriteUpdated(*second, data_ / "edited.php", "shipped code"));
  EXPECT_TRUE(fs::exists(data_ / "old" / "gone.php")) << "removed once the run has written its files";
  second->environment->RemoveOtherPackagesFiles();
  EXPECT_FALSE(fs::exists(data_ / "old"));
  auto after = StatesBelow(data_);
  for (const int changed : {7, 9, 11}) {
    const std::string name = "lib/page" + std::to_string(changed) + ".php";
    EXPECT_NE(after.at(name).identity, before.at(name).identity) << name << " replaced whole";
    after.erase(name);
  }
  auto kept = before;
  for (const char* name : {"lib/page7.php", "lib/page9.php", "lib/page11.php", "old/gone.php"}) kept.erase(name);
  EXPECT_TRUE(SameStates(kept, after)) << "a file of the site that did not change was written again";
  EXPECT_EQ(ReadTextFile(site_file(7)), "PAGE 7");
  EXPECT_EQ(ReadTextFile(site_file(9)), "page 9, longer");
  EXPECT_EQ(fs::status(site_file(11)).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  second->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "notes.txt"), "the user's notes");
  EXPECT_EQ(ReadTextFile(data_ / "edited.php"), "shipped code");

  // The next run of the new package uses all of its site as it is, the files it took over too.
  auto third = StartRun(std::nullopt, "package-2");
  int rewritten = 0;
  for (int i = 0; i < kFiles; ++i) rewritten += WriteUpdated(*third, site_file(i), second_text(i), i == 11) ? 1 : 0;
  EXPECT_EQ(rewritten, 0);
  third->environment->RemoveOtherPackagesFiles();
  third->environment->Close();

  // Back to the first package: its own pages again, the rest taken back; the user's files stay.
  auto fourth = StartRun(std::nullopt, "package-1");
  written.clear();
  for (int i = 0; i < kFiles; ++i)
    if (WriteUpdated(*fourth, site_file(i), first_text(i))) written.push_back(i);
  EXPECT_EQ(written, (std::vector<int>{7, 9, 11}));
  EXPECT_EQ(ReadTextFile(site_file(7)), "page 7");
  fourth->environment->RemoveOtherPackagesFiles();
  fourth->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "notes.txt"), "the user's notes");
  EXPECT_EQ(ReadTextFile(data_ / "edited.php"), "shipped code");
}

TEST_F(SharedFolderTest, AnUpdateThatCrashedLeavesWhatItTookToBeComparedAgain) {
  auto first = StartRun(std::nullopt, "package-1");
  for (const char* name : {"a.php", "b.php"}) ASSERT_TRUE(WriteLasting(*first, data_ / name, name));
  first->environment->Close();
  const auto before = StatesBelow(data_);
  // A run of the newer package takes both files over and dies before it closes.
  const pid_t crashing = fork();
  if (crashing == 0) {
    auto update = StartRun(std::nullopt, "package-2");
    const bool taken =
        !WriteUpdated(*update, data_ / "a.php", "a.php") && !WriteUpdated(*update, data_ / "b.php", "b.php");
    _exit(taken ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(crashing, &status, 0), crashing);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the update did not take the files over";

  auto next = StartRun(std::nullopt, "package-2");
  EXPECT_FALSE(WriteUpdated(*next, data_ / "a.php", "a.php"));
  EXPECT_TRUE(WriteUpdated(*next, data_ / "b.php", "b.php, changed"));
  next->environment->RemoveOtherPackagesFiles();
  next->environment->Close();
  EXPECT_EQ(RegularFileIdentity(data_ / "a.php"), before.at("a.php").identity);
  EXPECT_EQ(ReadTextFile(data_ / "b.php"), "b.php, changed");
  auto last = StartRun(std::nullopt, "package-2");
  EXPECT_FALSE(WriteLasting(*last, data_ / "a.php", "a.php")) << "recorded as the newer package's at the close";
  last->environment->Close();
}

// A record line naming a file as written in the state it has now, then rest (path, package, key).
std::string WrittenLine(const RegularFileState& state, const std::string& rest) {
  const FileIdentity& id = state.identity;
  const FileContentStamp& c = state.content;
  return "written " + std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
         std::to_string(id.birth_seconds) + " " + std::to_string(id.birth_nanoseconds) + " " + std::to_string(c.size) +
         " " + std::to_string(c.modified_seconds) + " " + std::to_string(c.modified_nanoseconds) + " " +
         std::to_string(c.changed_seconds) + " " + std::to_string(c.changed_nanoseconds) + " " + rest + "\n";
}

TEST_F(SharedFolderTest, AFileAnOlderShellRecordedIsNeverTakenOverUnproven) {
  // An older shell listed its files without package and key; another left one whose size and
  // times no longer match. Their bytes are those the package ships: neither is taken over.
  WriteTextFile(data_ / "index.php", "the code");
  WriteTextFile(data_ / "later.php", "the code");
  const auto index = RegularFileStateOf(data_ / "index.php");
  auto later = RegularFileStateOf(data_ / "later.php");
  ASSERT_TRUE(index && later);
  later->content.modified_nanoseconds ^= 1;
  const auto line = WrittenLine;
  WriteTextFile(data_ / SharedFolderRecord::kFileName, "kestrune-shell-files 7\n" + line(*index, "index.php") +
                                                           line(*later, "later.php package-1 later.php-entry"));
  auto run = StartRun(std::nullopt, "package-2");
  EXPECT_TRUE(WriteUpdated(*run, data_ / "index.php", "the code"));
  EXPECT_NE(RegularFileIdentity(data_ / "index.php"), index->identity) << "written anew";
  EXPECT_FALSE(WriteUpdated(*run, data_ / "later.php", "the code")) << "someone wrote to it: theirs";
  run->environment->RemoveOtherPackagesFiles();
  run->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "index.php"), "the code");
  EXPECT_EQ(RegularFileIdentity(data_ / "later.php"), later->identity);
}

TEST_F(SharedFolderTest, RunsOfTwoPackagesAtOnceAndACrashInTheMiddleOfAWrite) {
  OtherProcess older;
  auto first = StartRun(older.identity(), "package-1");
  ASSERT_TRUE(WriteLasting(*first, data_ / "index.php", "old code"));
  ASSERT_TRUE(WriteLasting(*first, data_ / "only-old.php", "old"));
  // While the first runs, a run of a newer package replaces what it ships, and uses nothing
  // the older one wrote.
  auto second = StartRun(std::nullopt, "package-2");
  EXPECT_TRUE(WriteLasting(*second, data_ / "index.php", "new code"));
  EXPECT_EQ(ReadTextFile(data_ / "index.php"), "new code");
  EXPECT_EQ(ReadTextFile(data_ / "only-old.php"), "old") << "still the first run's";
  // A third run of the newer package, in a process of its own, uses what the second wrote, then
  // dies in the middle of writing a file of its own.
  const pid_t crashing = fork();
  if (crashing == 0) {
    auto third = StartRun(std::nullopt, "package-2");
    const bool reused = !WriteLasting(*third, data_ / "index.php", "new code");
    auto writer = third->environment->CreateVirtualFile(data_ / "half.php", Lasting("half.php-entry"));
    if (writer) writer->Write(std::string("half of it"));
    _exit(reused && writer ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(crashing, &status, 0), crashing);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the third run did not use the second's file";

  // The older run goes while the second still runs, then the second, the last, closes: the
  // newer package's site stays, the older one's goes, the half-written file is no one's.
  older.Kill();
  first->environment.reset();
  first->folder->Remove();
  EXPECT_EQ(ReadTextFile(data_ / "only-old.php"), "old") << "the second still runs";
  second->environment->Close();
  EXPECT_FALSE(fs::exists(data_ / "only-old.php"));
  EXPECT_EQ(ReadTextFile(data_ / "index.php"), "new code");
  EXPECT_EQ(ReadTextFile(data_ / "half.php"), "half of it");

  auto next = StartRun(std::nullopt, "package-2");
  EXPECT_FALSE(WriteLasting(*next, data_ / "index.php", "new code")) << "used as the second run left it";
  EXPECT_FALSE(next->environment->ReuseVirtualFile(data_ / "half.php", Lasting("half.php-entry")))
      << "not known as written: never used";
  EXPECT_FALSE(WriteLasting(*next, data_ / "half.php", "whole")) << "nor replaced";
  next->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "half.php"), "half of it");
}

bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != line.npos; });
}

// What another program or the user may leave in a data folder: links to a folder and a file
// elsewhere where a folder and a file of the site belong, and a folder the shell wrote into
// moved elsewhere with a link in its place. Nothing is written, listed or removed through them.
TEST_F(SharedFolderTest, LinksWhereTheSiteBelongsLeadNowhereElse) {
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);
  WriteTextFile(elsewhere / "victim.php", "someone's");
  fs::create_directory_symlink(elsewhere, data_ / "sub");
  fs::create_symlink(elsewhere / "victim.php", data_ / "page.php");
  auto run = StartRun(std::nullopt, "package-1");
  EXPECT_FALSE(run->environment->CreateVirtualDirectory(data_ / "sub"));
  EXPECT_FALSE(run->environment->CreateVirtualDirectory(data_ / "sub" / "deeper"));
  EXPECT_FALSE(WriteLasting(*run, data_ / "sub" / "a.txt", "a"));
  EXPECT_FALSE(Write(*run, data_ / "sub" / "b.txt", "b"));
  EXPECT_FALSE(WriteLasting(*run, data_ / "page.php", "code"));
  ASSERT_TRUE(Write(*run, data_ / "lib" / "x.php", "x"));
  ASSERT_TRUE(Write(*run, data_ / "lib" / "y.php", "y"));
  const auto notices = run->environment->TakeNotices();
  for (const char* name : {"sub", "sub/a.txt", "sub/b.txt", "page.php"})
    EXPECT_TRUE(AnyContains(notices, "link stands where") && AnyContains(notices, (data_ / name).string())) << name;
  const std::string record = ReadTextFile(data_ / SharedFolderRecord::kFileName);
  for (const char* name : {"sub", "page.php"}) EXPECT_EQ(record.find(name), std::string::npos) << name << " listed";

  fs::rename(data_ / "lib", elsewhere / "moved");
  fs::create_directory_symlink(elsewhere / "moved", data_ / "lib");
  EXPECT_FALSE(Write(*run, data_ / "lib" / "x.php", "through the link"));
  run->environment->DeleteVirtualFile(data_ / "lib" / "y.php");
  run->environment->Close();
  EXPECT_EQ(ReadTextFile(elsewhere / "moved" / "x.php"), "x");
  EXPECT_EQ(ReadTextFile(elsewhere / "moved" / "y.php"), "y");
  EXPECT_EQ(ReadTextFile(elsewhere / "victim.php"), "someone's");
  for (const char* name : {"a.txt", "b.txt", "deeper"}) EXPECT_FALSE(fs::exists(elsewhere / name)) << name;
  for (const char* name : {"sub", "page.php", "lib"}) EXPECT_TRUE(fs::is_symlink(data_ / name)) << name;
}

// A record another program wrote (or a damaged one) whose lines name, with their identities as
// they are, files and folders outside the folder: through "..", and through links in the folder.
TEST_F(SharedFolderTest, RecordLinesThatLeadOutsideTheFolderRemoveNothingThere) {
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere / "empty");
  WriteTextFile(scratch_ / "outside.txt", "outside");
  WriteTextFile(elsewhere / "victim.txt", "victim");
  WriteTextFile(data_ / "mine.txt", "the shell's");
  fs::create_directory_symlink(elsewhere, data_ / "link");
  fs::create_directory_symlink("../../elsewhere", data_ / "lib" / "up");
  const auto state = [](const fs::path& path) {
    const auto found = RegularFileStateOf(path);
    EXPECT_TRUE(found) << path;
    return found.value_or(RegularFileState{});
  };
  const RegularFileState outside = state(scratch_ / "outside.txt");
  const RegularFileState victim = state(elsewhere / "victim.txt");
  WriteTextFile(data_ / SharedFolderRecord::kFileName,
                "kestrune-shell-files 7\n" + WrittenLine(outside, "../outside.txt") +
                    WrittenLine(outside, "lib/../../outside.txt") + WrittenLine(outside, "%2E%2E/outside.txt") +
                    WrittenLine(victim, "link/victim.txt") + WrittenLine(victim, "lib/up/victim.txt") +
                    WrittenLine(state(data_ / "mine.txt"), "mine.txt") +
                    "dir link/empty\ndir lib/up/empty\ndir ../elsewhere/empty\n");
  auto run = StartRun(std::nullopt);
  EXPECT_FALSE(fs::exists(data_ / "mine.txt")) << "the file the record rightly names is cleared";
  run->environment->Close();
  EXPECT_EQ(ReadTextFile(scratch_ / "outside.txt"), "outside");
  EXPECT_EQ(ReadTextFile(elsewhere / "victim.txt"), "victim");
  EXPECT_TRUE(fs::is_directory(elsewhere / "empty"));
  EXPECT_TRUE(fs::is_symlink(data_ / "link"));
  EXPECT_TRUE(fs::is_symlink(data_ / "lib" / "up"));
}

// A record whose start was lost (a disk that zeroed its blocks): the next start of the package
// proves which files are the shell's by their bytes, so that an update still replaces them.
TEST_F(SharedFolderTest, AnUnreadableRecordIsRebuiltFromTheFilesThatHoldThePackagesBytes) {
  const std::map<std::string, std::string> first_package{
      {"index.php", "old code"}, {"lib/page.php", "page"}, {"notes.txt", "shipped notes"}, {"old.php", "old"}};
  auto first = StartRun(std::nullopt, "package-1");
  for (const auto& [name, text] : first_package) ASSERT_TRUE(WriteUpdated(*first, data_ / name, text)) << name;
  first->environment->Close();
  RewriteInPlace(data_ / "notes.txt", "the user's notes");
  const fs::path record = data_ / SharedFolderRecord::kFileName;
  WriteTextFile(record, std::string(fs::file_size(record), '\0'));

  auto again = StartRun(std::nullopt, "package-1");
  const auto notices = again->environment->TakeNotices();
  EXPECT_TRUE(AnyContains(notices, "could not be read")) << "the start says so";
  for (const auto& [name, text] : first_package)
    EXPECT_FALSE(WriteUpdated(*again, data_ / name, text)) << name << ": used as it is, or the user's";
  EXPECT_EQ(ReadTextFile(data_ / "notes.txt"), "the user's notes");
  again->environment->RemoveOtherPackagesFiles();
  again->environment->Close();
  EXPECT_TRUE(again->environment->TakeNotices().empty()) << "a record is rebuilt once";

  auto update = StartRun(std::nullopt, "package-2");
  EXPECT_TRUE(update->environment->TakeNotices().empty());
  EXPECT_TRUE(WriteUpdated(*update, data_ / "index.php", "new code"));
  EXPECT_FALSE(WriteUpdated(*update, data_ / "lib" / "page.php", "page")) << "unchanged: taken over";
  EXPECT_FALSE(WriteUpdated(*update, data_ / "notes.txt", "new shipped notes"));
  update->environment->RemoveOtherPackagesFiles();
  update->environment->Close();
  EXPECT_EQ(ReadTextFile(data_ / "index.php"), "new code");
  EXPECT_EQ(ReadTextFile(data_ / "lib" / "page.php"), "page");
  EXPECT_EQ(ReadTextFile(data_ / "notes.txt"), "the user's notes");
  EXPECT_FALSE(fs::exists(data_ / "old.php")) << "no longer shipped";
}

TEST(SharedFolderRecordText, PathsThatLeaveTheFolderOrDoNotDecodeNameNothing) {
  const struct {
    const char* encoded;
    std::optional<std::string> relative;
  } cases[] = {
      {"a/b.php", "a/b.php"},
      {"a/./b.php", "a/b.php"},
      {"a//b.php", "a/b.php"},
      {"a/c/../b.php", "a/b.php"},
      {"a%20b%25", "a b%"},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"%2E%2E/x", std::nullopt},
      {"a/%2E%2E/%2E%2E/x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"%2Fetc", std::nullopt},
      {"%G0", std::nullopt},
      {"%0G", std::nullopt},
      {"%:0", std::nullopt},
      {"%@0", std::nullopt},
      {"%/0", std::nullopt},
      {"a%4", std::nullopt},
      {"a%", std::nullopt},
      {"a%00b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordedRelativePath(c.encoded), c.relative) << c.encoded;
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
