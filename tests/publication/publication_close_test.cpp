// Closing a publication: the order of its steps, end events whose failures do not stop it,
// the state file saved only once it was loaded, running requests waited for before the
// archives and the pool go, time-bounded retries of temporary files, the temporary folder and
// PHP processes left over.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "publication/temp_file_removal.h"
#include "scheme/scheme.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/publication_test_fakes.h"
#include "support/scheme_test_fakes.h"
#include "support/wait_until.h"

// The process environment, which posix_spawn hands on to the spawned sleeper.
extern char** environ;

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestPackage;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Returns list.size() when the item is absent. A missing event therefore ranks after every present
// one, so an ordering check against a present event fails.
size_t IndexOf(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<size_t>(std::find(list.begin(), list.end(), item) - list.begin());
}

// Writes a test publication into scratch space, starts a manager on it, and holds the fakes whose
// event log and debug log the tests inspect.
class PublicationCloseTest : public ::testing::Test {
 protected:
  // The close makes the executable's folder the current folder; the test program's stays.
  void SetUp() override { cwd_ = fs::current_path(); }
  // TearDown runs even after a failed assertion, so the next test starts in the test program's
  // folder.
  void TearDown() override { fs::current_path(cwd_); }

  // Opens the package and runs the start. The debug log path is assigned both before and after
  // LoadPublicationSettings so that entries from the start and from the later close all go to
  // log_path().
  std::unique_ptr<TZVPubManager> Start(const TestPackage& package = {}) {
    path_ = testing::WriteTestPublication(fakes_, package);
    PubManagerServices services = fakes_.Make();
    // Puts the publication fakes, such as the scripts and the event log, into the services before
    // the manager receives them.
    publication_.Install(services);
    auto manager = std::make_unique<TZVPubManager>(services);
    manager->OpenPackage(path_);
    PubManagerTestAccess::DebugLogFile(*manager) = log_path();
    manager->LoadPublicationSettings();
    PubManagerTestAccess::DebugLogFile(*manager) = log_path();
    return manager;
  }
  // A script routine that writes its name into the event log when it runs.
  void Records(const std::string& key) {
    publication_.script_setup.OnCall(key, [this, key] { publication_.log.Add(key); });
  }
  std::string log_path() const { return fakes_.scratch.File("debug.log"); }
  std::string DebugLog() const { return testing::ReadTextFile(log_path()); }

  fs::path cwd_;
  testing::FakeServices fakes_;
  testing::PublicationFakes publication_;
  std::string path_;
};

// A close with end events runs the user close event first, then the two main end events, and only
// then frees the pool and stops IPC.
TEST_F(PublicationCloseTest, StepsRunInOrderAndReleaseEverything) {
  Records("main:ZVJustBeforeClosing");
  Records("main:EndOfPublication");
  TZVPubManager* seen = nullptr;
  bool refused_during_events = false;
  // From inside the close, the user event records whether Closing is already true and whether
  // BeginRequest refuses a new request.
  publication_.script_setup.OnCall("user:OnPubBeingClosed", [&] {
    publication_.log.Add("user:OnPubBeingClosed");
    refused_during_events = seen->Closing() && !seen->BeginRequest();
  });
  TestPackage package;
  package.site.push_back({"doc.pdf", "document"});
  auto manager = Start(package);
  seen = manager.get();
  // A temporary file extracted from the site archive. The close must delete it together with the
  // temporary folder.
  const std::string temp_file = manager->ExtractEntryToTempFile("doc.pdf", true);
  ASSERT_FALSE(temp_file.empty());
  const std::string temp_folder = manager->PublicationTempFolder();
  // A stored variable set before the close, which must be found in the state file read back below.
  manager->Variables().SetPubVariable("Answer", "42", true);

  manager->ClosePublication(true);

  const auto events = publication_.log.events();
  const std::vector<std::string> expected_tail{"user:OnPubBeingClosed", "main:ZVJustBeforeClosing",
                                               "main:EndOfPublication", "pool freed", "ipc stopped"};
  ASSERT_GE(events.size(), expected_tail.size());
  // Only the tail is compared because the start may log events of its own.
  EXPECT_EQ(std::vector<std::string>(events.end() - expected_tail.size(), events.end()), expected_tail);
  EXPECT_TRUE(refused_during_events) << "Closing is set before the end events";
  // The scripts are released once, with true, and the user and UI engines are freed once.
  EXPECT_EQ(publication_.scripts->releases(), std::vector<bool>{true});
  EXPECT_EQ(publication_.scripts->user_and_ui_frees(), 1);
  EXPECT_NE(manager->Scripts(), nullptr) << "the main engine stays with the manager";
  EXPECT_EQ(manager->SiteArchive(), nullptr);
  EXPECT_TRUE(manager->WithInternalArchive([](const TZVDeCompressor* archive) { return archive == nullptr; }));
  EXPECT_EQ(manager->SiteArchiveStream(), nullptr);
  EXPECT_EQ(PubManagerTestAccess::InternalArchiveStream(*manager), nullptr);
  EXPECT_EQ(manager->PHPManager(), nullptr);
  EXPECT_FALSE(fs::exists(temp_file));
  EXPECT_FALSE(fs::exists(temp_folder));
  // After the close, the publication's own folder is the current folder.
  EXPECT_EQ(fs::current_path(), fs::path(path_).parent_path());

  // The state was saved.
  xml::Document state{"zvpub"};
  // A separate StateFile over an empty document reads back what the close wrote. It finds the file
  // through the same data folder and the id T1.
  PubVariables variables(state);
  StatePlaceInputs inputs;
  inputs.local_app_data = fakes_.scratch.path() / "data";
  inputs.pub_id = "T1";
  StateFile file(variables, inputs, {});
  ASSERT_TRUE(file.LoadStateFile());
  EXPECT_EQ(variables.GetPubVariable("Answer", ""), "42");

  // A second close does nothing.
  manager->ClosePublication(true);
  // The count covers every event, so any step rerun by the second close would show up here.
  EXPECT_EQ(publication_.log.events().size(), events.size());
  EXPECT_EQ(fakes_.ui.splash_calls(), std::vector<std::string>{"destroy"}) << "the splash goes, once";
}

TEST_F(PublicationCloseTest, WithoutEndEventsNoScriptRuns) {
  Records("user:OnPubBeingClosed");
  auto manager = Start();
  // Passing false skips every end event, so the recorded user event must never run.
  manager->ClosePublication(false);
  for (const auto& call : publication_.scripts->calls()) ADD_FAILURE() << "script ran: " << call;
  EXPECT_TRUE(fs::exists(manager->StateFileName())) << "the state is saved all the same";
}

TEST_F(PublicationCloseTest, FailingEndEventsAreLoggedAndTheCloseGoesOn) {
  // All three end events throw. The close must log each failure and still save the state, free the
  // pool and stop IPC.
  publication_.script_setup.FailOn("user:OnPubBeingClosed", "user script broke");
  publication_.script_setup.FailOn("main:ZVJustBeforeClosing", "main script broke");
  publication_.script_setup.FailOn("main:EndOfPublication", "end broke");
  auto manager = Start();
  EXPECT_NO_THROW(manager->ClosePublication(true));
  // All three are still called, in order, even though the earlier ones failed.
  EXPECT_EQ(
      publication_.scripts->calls(),
      (std::vector<std::string>{"user:OnPubBeingClosed()", "main:ZVJustBeforeClosing()", "main:EndOfPublication()"}));
  EXPECT_TRUE(fs::exists(manager->StateFileName()));
  EXPECT_TRUE(Contains(publication_.log.events(), "pool freed"));
  EXPECT_TRUE(Contains(publication_.log.events(), "ipc stopped"));
  const std::string log = DebugLog();
  EXPECT_NE(log.find("end event OnPubBeingClosed failed: user script broke"), std::string::npos) << log;
  EXPECT_NE(log.find("end event EndOfPublication failed: end broke"), std::string::npos) << log;
}

TEST_F(PublicationCloseTest, StateIsSavedOnlyWhenItWasLoaded) {
  // A start that failed before the state file was read must not overwrite it.
  const std::string state_file = (fakes_.scratch.path() / "data/Kestrune/UserApplication/T1/state.zvd").string();
  fs::create_directories(fs::path(state_file).parent_path());
  fakes_.scratch.Write("data/Kestrune/UserApplication/T1/state.zvd", "user's stored state");
  {
    path_ = testing::WriteTestPublication(fakes_, TestPackage{});
    PubManagerServices services = fakes_.Make();
    // Making the scripts fails inside LoadPublicationSettings, after the state file's place is set
    // but before the file is read, as the next two checks confirm.
    services.create_scripts = [](TZVPubManager&) -> std::unique_ptr<PublicationScripts> {
      throw Error("scripts cannot be made");
    };
    TZVPubManager manager(services);
    manager.OpenPackage(path_);
    EXPECT_THROW(manager.LoadPublicationSettings(), Error);
    ASSERT_NE(manager.State(), nullptr) << "the state file had its place";
    EXPECT_FALSE(manager.StateFileLoadRan());
    // The close must not save here, since the document in memory never held the file's content.
    manager.ClosePublication(false);
  }
  EXPECT_EQ(testing::ReadTextFile(state_file), "user's stored state");

  // A first run without a state file saves one.
  fs::remove(state_file);
  // A missing file is not an unreadable one, so after a normal start the close writes a fresh
  // state file.
  auto manager = Start();
  manager->ClosePublication(false);
  EXPECT_TRUE(fs::exists(state_file));
}

TEST_F(PublicationCloseTest, RunningRequestsFinishBeforeTheirResourcesGo) {
  auto manager = Start();
  // The token counts the request as in flight until it is released.
  RequestGate::Token token = manager->BeginRequest();
  ASSERT_TRUE(token);
  std::atomic<bool> archive_present_at_end{false};
  std::thread request([&] {
    // Waits until the close has begun, so everything that follows happens during the close.
    testing::WaitUntil([&] { return PubManagerTestAccess::Closing(*manager).load(); });
    // The request needs the main thread once more (as a script call from PHP does).
    std::atomic<bool> served{false};
    // The close must keep serving main-thread messages while it waits for requests to drain, or
    // this post would never run and the test would hang.
    fakes_.ui.main_thread().Post([&] { served = true; });
    testing::WaitUntil([&] { return served.load(); });
    // The archive and the PHP manager are still present at the request's end because they are
    // freed only after the drain.
    archive_present_at_end = manager->SiteArchive() != nullptr && manager->PHPManager() != nullptr;
    publication_.log.Add("request done");
    token.Release();
  });
  manager->ClosePublication(false);
  request.join();
  EXPECT_TRUE(archive_present_at_end);
  const auto events = publication_.log.events();
  // The request finished before the pool was freed.
  EXPECT_LT(IndexOf(events, "request done"), IndexOf(events, "pool freed"));
  EXPECT_EQ(manager->SiteArchive(), nullptr);
  EXPECT_FALSE(manager->BeginRequest()) << "no request is admitted once closed";
}

TEST_F(PublicationCloseTest, ARequestThatNeverEndsKeepsTheReadersAndDoesNotHang) {
  auto manager = Start();
  // Shortens the drain wait to 50 ms so the test does not sit through the real limit.
  PubManagerTestAccess::CloseTimings(*manager).request_drain_limit = 50ms;
  // This token is never released, so the drain always runs out of time.
  RequestGate::Token stuck = manager->BeginRequest();
  manager->ClosePublication(false);
  EXPECT_NE(manager->SiteArchive(), nullptr) << "a reader in use is not freed under the request";
  // The timeout is logged with the number of requests still running, which is one here.
  EXPECT_NE(DebugLog().find("1 requests still running"), std::string::npos);
  EXPECT_EQ(manager->PHPManager(), nullptr) << "the pool ends its own requests";
}

// The scheme handler holds its admission from the start of a request until it is answered.
class GatedPublication final : public testing::FakePublication {
 public:
  explicit GatedPublication(RequestGate& gate) : gate_(gate) {}
  // Admission goes through the test's gate, so the test can read the in-flight count and close the
  // gate.
  RequestGate::Token BeginRequest() override { return gate_.TryEnter(); }

 private:
  RequestGate& gate_;
};

TEST(SchemeAdmission, ARequestIsCountedUntilAnsweredAndRefusedOnceClosed) {
  RequestGate gate;
  GatedPublication publication(gate);
  testing::FakeSiteArchive archive;
  testing::FakePhpRunner php;
  testing::InlineQueue queue;
  // The same inline queue is passed for both queue roles.
  SchemeContext context{publication, archive, nullptr, nullptr, php, queue, queue};
  SchemeRequestCore core(context);

  testing::AnswerCatcher php_answer;
  // A .php address is handed to the PHP runner. The runner keeps the run pending until the test
  // continues it, so the admission is still held at this point.
  core.StartRequest({"GET", "tzv://x/page.php", {}, ""}, php_answer.completion());
  auto runs = php.TakeRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(gate.in_flight(), 1u) << "the PHP request runs";
  // Answering the run ends the request and gives its admission back.
  runs[0].completion->Continue(SchemeAnswer{});
  EXPECT_EQ(gate.in_flight(), 0u);
  EXPECT_TRUE(php_answer.Wait().has_value());

  // After Close, TryEnter fails, so the next request is cancelled without ever reaching PHP.
  gate.Close();
  testing::AnswerCatcher refused;
  core.StartRequest({"GET", "tzv://x/page.php", {}, ""}, refused.completion());
  EXPECT_FALSE(refused.Wait().has_value()) << "cancelled";
  EXPECT_TRUE(php.TakeRuns().empty());
}

// A file system of stubborn files and a clock that the pauses move on.
struct StubbornFiles {
  // Fake time that only the sleep hook moves forward.
  std::chrono::steady_clock::time_point clock{};
  std::map<std::string, std::chrono::steady_clock::time_point> gone_at;  // deletable from then on
  // How many times each path was passed to remove.
  std::map<std::string, int> removes;

  TempFileRemoval Removal(MainWindow* window = nullptr) {
    TempFileRemoval how;
    how.now = [this] { return clock; };
    how.sleep = [this](std::chrono::milliseconds pause) { clock += pause; };
    how.process_messages = [] {};
    how.window = window;
    // A path exists until it is removed at or after its gone_at time. Paths that are not in the
    // map never exist.
    how.exists = [this](const std::string& path) { return gone_at.count(path) > 0; };
    how.remove = [this](const std::string& path) {
      ++removes[path];
      auto it = gone_at.find(path);
      // A removal before the path's time leaves it in place, which stands for a file that is still
      // held open.
      if (it != gone_at.end() && clock >= it->second) gone_at.erase(it);
    };
    return how;
  }
};

// The free file goes on the first attempt and the missing one is skipped. The late-free file
// resists at time 0 and goes on a retry after 1 s. The held-10s and held-too files outlast the
// roughly 4 s of retries and are returned.
TEST(TempFileRemovalTest, RetriesAreBoundedByTimeFromTheFirstRetry) {
  StubbornFiles files;
  const auto start = files.clock;
  files.gone_at = {{"held-10s", start + 10s}, {"held-too", start + 60s}, {"free", start}, {"late-free", start + 1s}};
  TempFileRemoval how = files.Removal();
  // In this case the files left come back in their input order.
  const auto left = DeleteTempFiles({"missing", "late-free", "held-10s", "free", "held-too"}, how);

  EXPECT_EQ(left, (std::vector<std::string>{"held-10s", "held-too"}));
  EXPECT_EQ(files.removes.count("missing"), 0u) << "a file already gone is skipped";
  EXPECT_EQ(files.removes["free"], 1);
  EXPECT_GT(files.removes["late-free"], 1) << "a file that resists is retried";
  // The clock moves only through sleep, so this elapsed time is the sum of all the pauses.
  EXPECT_GE(files.clock - start, 4s);
  EXPECT_LT(files.clock - start, 5s) << "about 4 seconds from the first retry, not until the file is free";
  EXPECT_EQ(files.removes["held-too"], 2) << "after the time is up, one retry only";
}

// Here the time limit is never reached. process_messages sets cant_be_deleted once the window's
// timer has started three times, and that flag stops the retries.
TEST(TempFileRemovalTest, TheMainWindowsTimerEndsTheRetries) {
  StubbornFiles files;
  files.gone_at = {{"held", files.clock + 60s}, {"next", files.clock + 60s}};
  testing::FakeMainWindow window;
  TempFileRemoval how = files.Removal(&window);
  how.process_messages = [&] {
    if (window.timer_starts >= 3) window.cant_be_deleted = true;
  };
  DeleteTempFiles({"held", "next"}, how);
  EXPECT_EQ(files.removes["held"], 4) << "first deletion and three retries until the timer ticked";
  // The next file gets only two removes, fewer than held, once the flag is set.
  EXPECT_EQ(files.removes["next"], 2);
  EXPECT_GE(window.timer_starts, 3);
}

// The real file system behind `exists` and `remove`: a link goes as a link (a dangling one too),
// an empty folder goes, a folder with something in it stays and is given back.
TEST(TempFileRemovalTest, TheFileSystemRemovesLinksAndEmptyFoldersButNotWhatLinksPointTo) {
  testing::ScratchFolder scratch;
  const std::string target = scratch.Write("target", "keep me");
  const std::string file = scratch.Write("file", "x");
  fs::create_directory(scratch / "empty");
  fs::create_directory(scratch / "full");
  scratch.Write("full/inside", "x");
  fs::create_symlink(target, scratch / "link");
  fs::create_symlink(scratch / "nowhere", scratch / "dangling");
  // A clock of the test's own: the retries of the full folder end without real waiting.
  std::chrono::steady_clock::time_point clock{};
  // Only the clock hooks are set, so exists and remove act on the real scratch folder.
  TempFileRemoval how;
  how.now = [&clock] { return clock; };
  how.sleep = [&clock](std::chrono::milliseconds pause) { clock += pause; };

  const std::vector<std::string> paths = {file,
                                          scratch.File("empty"),
                                          scratch.File("full"),
                                          scratch.File("link"),
                                          scratch.File("dangling"),
                                          scratch.File("missing")};
  // Only the folder with content is returned. The missing path is skipped and not reported.
  EXPECT_EQ(DeleteTempFiles(paths, how), (std::vector<std::string>{scratch.File("full")}));
  for (const char* gone : {"file", "empty", "link", "dangling"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / gone))) << gone;
  EXPECT_EQ(testing::ReadTextFile(target), "keep me");
  EXPECT_TRUE(fs::exists(scratch / "full/inside"));
}

TEST_F(PublicationCloseTest, TemporaryFolderIsRemovedOnlyWhenMadeAndNeverThroughALink) {
  // Replaced by a link after the start: what the link points to is left alone.
  const std::string outside = fakes_.scratch.Write("outside-file", "keep me");
  auto manager = Start();
  std::string folder = manager->PublicationTempFolder();
  // The temporary folder name ends in a separator. Dropping it leaves a path that can be replaced
  // by a link to the scratch folder holding outside-file.
  folder.pop_back();
  fs::remove_all(folder);
  fs::create_directory_symlink(fakes_.scratch.path(), folder);
  manager->ClosePublication(false);
  EXPECT_EQ(testing::ReadTextFile(outside), "keep me");
  // Removes the link if the close left it.
  fs::remove(folder);

  // A start that failed before its folder existed touches no folder.
  const std::string blocker = fakes_.scratch.Write("tmp-file", "not a folder");
  PubManagerServices services = fakes_.Make();
  // TMPDIR names a plain file, so no temporary folder can be made and the start throws.
  services.folders.variable = [blocker](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "TMPDIR") return blocker;
    return std::nullopt;
  };
  TZVPubManager failed(services);
  failed.OpenPackage(path_);
  EXPECT_THROW(failed.LoadPublicationSettings(), Error);
  // An empty folder name means nothing was made, so the close has no folder to remove.
  ASSERT_EQ(failed.PublicationTempFolder(), "");
  EXPECT_NO_THROW(failed.ClosePublication(false));
  EXPECT_EQ(testing::ReadTextFile(blocker), "not a folder");
}

// Starts a child process that sleeps for 30 seconds, and returns -1 when posix_spawn fails.
pid_t SpawnSleeper() {
  pid_t pid = 0;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

TEST_F(PublicationCloseTest, ListedPhpProcessesAreEndedAndReapedOthersLeftAlone) {
  auto manager = Start();
  const pid_t child = SpawnSleeper();
  ASSERT_GT(child, 0);
  // The test process's parent is alive but is not its child. It stands for a listed id that does
  // not belong to this process.
  const pid_t not_ours = getppid();
  PubManagerTestAccess::PHPProcesses(*manager) = {child, not_ours};
  manager->ClosePublication(false);

  int status = 0;
  // waitpid reports -1 with ECHILD because the close has already reaped the child.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), -1) << "the child was reaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(kill(not_ours, 0), 0) << "a process that is not our child is never signalled";
  EXPECT_TRUE(manager->PHPProcesses().empty());
  // Leftover PHP processes are reported in the debug log.
  EXPECT_NE(DebugLog().find("ERROR REMAINING ORPHEAN PHP PROCESSES"), std::string::npos);
}

TEST_F(PublicationCloseTest, NoPhpProcessesNothingLogged) {
  auto manager = Start();
  manager->ClosePublication(false);
  // With an empty process list, no orphan line is written.
  EXPECT_EQ(DebugLog().find("ORPHEAN"), std::string::npos);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// At the start a damaged state file is renamed to state.zvd.unreadable-1, and the user gets one
// message naming it. The load still counts as run, so the close saves a new state.zvd.
TEST_F(PublicationCloseTest, AStateFileThatCannotBeReadIsKeptAsideAndTheUserToldOnce) {
  const fs::path folder = fakes_.scratch.path() / "data/Kestrune/UserApplication/T1";
  fs::create_directories(folder);
  fakes_.scratch.Write("data/Kestrune/UserApplication/T1/state.zvd", "user's stored state, damaged");
  auto manager = Start();
  ASSERT_EQ(fakes_.ui.exceptions().size(), 1u);
  EXPECT_NE(fakes_.ui.exceptions()[0].find("state.zvd.unreadable-1"), std::string::npos) << fakes_.ui.exceptions()[0];
  EXPECT_TRUE(manager->StateFileLoadRan());
  manager->Variables().SetPubVariable("Answer", "42", true);
  manager->ClosePublication(false);
  EXPECT_EQ(testing::ReadTextFile((folder / "state.zvd.unreadable-1").string()), "user's stored state, damaged");
  EXPECT_TRUE(fs::exists(folder / "state.zvd"));
  // The close adds no further message.
  EXPECT_EQ(fakes_.ui.exceptions().size(), 1u);
}

// When an unreadable-1 file already exists, the new damaged file takes the next number, -2, and
// the earlier file is kept.
TEST_F(PublicationCloseTest, AnUnreadableStateFileNeverReplacesOneSetAsideBefore) {
  const fs::path folder = fakes_.scratch.path() / "data/Kestrune/UserApplication/T1";
  fs::create_directories(folder);
  fakes_.scratch.Write("data/Kestrune/UserApplication/T1/state.zvd.unreadable-1", "set aside by an earlier run");
  fakes_.scratch.Write("data/Kestrune/UserApplication/T1/state.zvd", "damaged again");
  auto manager = Start();
  ASSERT_EQ(fakes_.ui.exceptions().size(), 1u);
  EXPECT_NE(fakes_.ui.exceptions()[0].find("state.zvd.unreadable-2"), std::string::npos) << fakes_.ui.exceptions()[0];
  EXPECT_EQ(testing::ReadTextFile((folder / "state.zvd.unreadable-1").string()), "set aside by an earlier run");
  EXPECT_EQ(testing::ReadTextFile((folder / "state.zvd.unreadable-2").string()), "damaged again");
  manager->ClosePublication(false);
}

TEST_F(PublicationCloseTest, AStateSaveThatFailsIsShownToTheUserAndLeftoversGoAtTheNextStart) {
  const fs::path folder = fakes_.scratch.path() / "data/Kestrune/UserApplication/T1";
  {
    auto manager = Start();
    manager->Variables().SetPubVariable("Answer", "1", true);
    manager->ClosePublication(false);
  }
  // The content of a good save, used to check that the failing save leaves it untouched.
  const std::string previous = testing::ReadTextFile((folder / "state.zvd").string());
  // What a save killed part-way leaves, and a file of the same look that is not ours to remove.
  fakes_.scratch.Write("data/Kestrune/UserApplication/T1/.state.zvd.tmp-0123456789abcdef", "partial");
  fakes_.scratch.Write("data/Kestrune/UserApplication/T1/.state.zvd.tmp-notours", "kept");

  auto manager = Start();
  // At the start, only the leftover whose name matches the save's temporary-name pattern is
  // removed.
  EXPECT_FALSE(fs::exists(folder / ".state.zvd.tmp-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(folder / ".state.zvd.tmp-notours"));
  // More than the next start would load: refused whole, with a message, the old file kept.
  const std::string big(7'000'000, 'v');
  // Ten stored values of 7,000,000 characters each add up to about 70 MB.
  for (int i = 0; i < 10; ++i) manager->Variables().SetPubVariable("big" + std::to_string(i), big, true);
  // The save failure reaches the caller as an Error after the message has been shown.
  EXPECT_THROW(manager->ClosePublication(false), Error);
  ASSERT_EQ(fakes_.ui.exceptions().size(), 1u);
  EXPECT_NE(fakes_.ui.exceptions()[0].find("previous state file is kept"), std::string::npos)
      << fakes_.ui.exceptions()[0];
  // The earlier state file is unchanged.
  EXPECT_EQ(testing::ReadTextFile((folder / "state.zvd").string()), previous);
}

}  // namespace
}  // namespace kestrune
