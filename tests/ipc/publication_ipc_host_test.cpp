// The IPC commands against a real publication manager opened on a test package: the manager's
// variables, settings, strings and entries, files kept inside the data folder, and script calls
// carried to the main thread.
#include "ipc/publication_ipc_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "ipc/ipc_commands.h"
#include "ipc/script_url_call.h"
#include "package/cipher_modes.h"
#include "package_writer/protected_text.h"
#include "php/publication_php_pool.h"
#include "support/fake_publication_scripts.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/wait_until.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// One request as the tests send it: c is the command number, p1 and p2 its two text parameters,
// and p3 a flag that goes into the request only when true.
struct Call {
  int c;
  std::string p1 = {};
  std::string p2 = {};
  bool p3 = false;
};

// Builds the storage that the handler reads. For command 6, p1 is written as raw bytes, because
// that parameter carries an enciphered buffer that is not valid UTF-8. Every other command gets p1
// converted from UTF-8 to UTF-16. When p3 is false the field is left out entirely rather than
// written as false.
TStreamStorage Request(const Call& call) {
  TStreamStorage request;
  request.WriteInteger(u"c", call.c);
  if (call.c == 6)
    request.WriteBytes(u"p1", call.p1);
  else
    request.WriteText(u"p1", Utf8ToUtf16(call.p1));
  request.WriteText(u"p2", Utf8ToUtf16(call.p2));
  if (call.p3) request.WriteBoolean(u"p3", true);
  return request;
}

// Each test gets a fresh manager opened on a package it writes itself. The package has a protected
// "db" string, a local "sloadingdoc" text, six site entries and two internal entries. It also gets
// a data folder that holds a symbolic link pointing outside it.
class PublicationIpcHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The site entries mix letter case, a non-ASCII name and a DLL under ext. They also include
    // link\x.htm, whose extraction path would pass through the symbolic link made below.
    testing::TestPackage package;
    package.settings = "<zvpub><general><PubID>T1</PubID><prochai><group><str name=\"db\" val=\"" +
                       package_writer::ProtectText("s3cret", "TestStringKey") +
                       "\"/></group></prochai></general><local><sloadingdoc>Loading...</sloadingdoc></local></zvpub>";
    package.site = {{"Index.php", "<?php"},         {"pages\\page.htm", "a page"},   {"pages\\other.htm", "other"},
                    {"PAGES\\Ärger.HTM", "umlaut"}, {"ext\\php_x.dll", "extension"}, {"link\\x.htm", "through a link"}};
    package.internal = {{"fichspec.dat", std::string("spec\0bytes", 10)}, {"docs\\info.txt", "internal"}};
    const std::string path = testing::WriteTestPublication(fakes_, package);
    // The data folder sits under the scratch folder that the fakes own, so the manager's
    // extraction targets land in the test's own area.
    data_ = fakes_.scratch.path() / "pub" / "Data";
    std::filesystem::create_directories(data_ / "pages");
    std::filesystem::create_directories(fakes_.scratch.path() / "outside");
    // The link lives in the data folder and points at the sibling folder "outside". Later tests
    // check that nothing is written through it.
    std::filesystem::create_directory_symlink(fakes_.scratch.path() / "outside", data_ / "link");
    manager_ = std::make_unique<TZVPubManager>(fakes_.Make());
    manager_->OpenPackage(path);
    // Command 6 deciphers with a key built from the PubID followed by kDefaultIpcTextKey, so the
    // ID is pinned to "T1" to match the buffer enciphered in the first test.
    PubManagerTestAccess::PubID(*manager_) = "T1";
    host_ = std::make_unique<PublicationIpcHost>(*manager_);
    handler_ = std::make_unique<IpcCommandHandler>(*host_);
  }

  // The reply's "r" as bytes; nullopt when the command ended the connection (it threw).
  std::optional<std::string> Send(const Call& call) {
    // The reply is read as bytes because some replies hold a NUL or a single raw byte that text
    // could not carry.
    TStreamStorage reply;
    try {
      handler_->HandleIpcRequest(Request(call), reply);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return reply.ReadBytes(u"r");
  }

  // Counts file creations that the fake environment saw, so a test can show that a refused command
  // never even attempted one.
  size_t CreateCalls() const {
    size_t count = 0;
    for (const std::string& call : fakes_.environment.calls())
      if (call.starts_with("CreateVirtualFile")) ++count;
    return count;
  }

  testing::FakeServices fakes_;
  std::filesystem::path data_;
  std::unique_ptr<TZVPubManager> manager_;
  std::unique_ptr<PublicationIpcHost> host_;
  std::unique_ptr<IpcCommandHandler> handler_;
};

TEST_F(PublicationIpcHostTest, AnswersFromThePublication) {
  // Eleven bytes of text plus five bytes of 0x05 make 16 bytes. The expected reply holds only the
  // eleven, so command 6 drops that tail after deciphering.
  std::string enciphered = "plain bytes\x05\x05\x05\x05\x05";
  EncryptBuffer(enciphered.data(), enciphered.size(), std::string("T1") + kDefaultIpcTextKey, kIpcTextIvLow,
                kIpcTextIvHigh);
  // Command 14 is expected to return this folder unchanged.
  manager_->SetPHPScriptFolder("/srv/data/pages/");

  // Command 8 stores a variable. The manager then finds it under an upper-case name, so names are
  // matched without regard to case. The second store below has p3 false and is still readable.
  EXPECT_EQ(Send({8, "Colour", "grün", true}), "");
  EXPECT_EQ(manager_->Variables().GetPubVariable("COLOUR", ""), "grün");
  EXPECT_EQ(Send({8, "Mood", "calm", false}), "");

  // For command 4, p2 is the default returned when the name is unknown. Command 5 returns the
  // unprotected string, or empty when the name is unknown. Command 7 returns the local text, or
  // the name itself when none exists. Command 15 returns the internal fichspec.dat with its NUL
  // intact. Command 16 returns a UTF-8 BOM followed by every site entry, lower-cased, each ending
  // in CRLF, and leaves out the internal entries. Command 2 and the unknown 99 both get an empty
  // reply.
  const struct {
    Call call;
    std::optional<std::string> reply;
  } cases[] = {
      {{4, "colour", "none"}, "grün"},
      {{4, "mood", ""}, "calm"},
      {{4, "absent", "fallback"}, "fallback"},
      {{4, "IsAppTerminated"}, "0"},
      {{5, "db"}, "s3cret"},
      {{5, "unknown"}, ""},
      {{6, enciphered}, "plain bytes"},
      {{7, "sloadingdoc"}, "Loading..."},
      {{7, "SNoSuchText"}, "SNoSuchText"},
      {{13}, std::string(1, '\0')},
      {{14}, "/srv/data/pages/"},
      {{15}, std::string("spec\0bytes", 10)},
      {{16},
       "\xEF\xBB\xBFindex.php\r\npages\\page.htm\r\npages\\other.htm\r\npages\\ärger.htm\r\n"
       "ext\\php_x.dll\r\nlink\\x.htm\r\n"},
      {{2, "ignored"}, ""},
      {{99}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Send(c.call), c.reply) << "command " << c.call.c << " " << c.call.p1;

  // The closing flag is set directly, with no real close, so that only the commands' own checks of
  // it are exercised.
  PubManagerTestAccess::Closing(*manager_) = true;
  EXPECT_EQ(Send({13}), std::string(1, '\1'));
  EXPECT_EQ(Send({4, "ISAPPTERMINATED"}), "1");
  // Once the close has begun, nothing more reads the archives it is about to release.
  EXPECT_EQ(Send({16}), "");
  // Once closing has started, an extraction command ends the connection instead of answering.
  EXPECT_EQ(Send({3, "pages\\page.htm"}), std::nullopt);
}

TEST_F(PublicationIpcHostTest, FilesAreWrittenOnlyInsideTheDataFolder) {
  const std::string data = data_.string();
  // Command 3 writes a site entry to the same relative path under the data folder and replies with
  // nothing.
  EXPECT_EQ(Send({3, "pages\\page.htm"}), "");
  EXPECT_EQ(fakes_.environment.FileContent(data_ / "pages/page.htm"), "a page");
  // Command 1 takes a bare file name, and the file lands under ext.
  EXPECT_EQ(Send({1, "php_x.dll"}), "");
  EXPECT_EQ(fakes_.environment.FileContent(data_ / "ext/php_x.dll"), "extension");
  // Command 10 replies with the full target path, using forward slashes. Without p2 it keeps the
  // entry's own path; with p2 it writes to that name instead.
  EXPECT_EQ(Send({10, "pages/other.htm"}), data + "/pages/other.htm");
  EXPECT_EQ(fakes_.environment.FileContent(data_ / "pages/other.htm"), "other");
  EXPECT_EQ(Send({10, "pages/page.htm", "pages\\copy.htm"}), data + "/pages/copy.htm");
  EXPECT_EQ(fakes_.environment.FileContent(data_ / "pages/copy.htm"), "a page");
  // The wildcard is matched without regard to case, and the file keeps the entry's own case and
  // letters.
  EXPECT_EQ(Send({12, "PAGES\\*.htm"}), "");
  EXPECT_EQ(fakes_.environment.FileContent(data_ / "PAGES/Ärger.HTM"), "umlaut");

  // A file that cannot be made still answers its path; nothing is extracted.
  fakes_.environment.fail_create.insert(data_ / "pages/refused.htm");
  EXPECT_EQ(Send({10, "pages/page.htm", "pages/refused.htm"}), data + "/pages/refused.htm");
  EXPECT_EQ(fakes_.environment.FileContent(data_ / "pages/refused.htm"), std::nullopt);

  const size_t before = CreateCalls();
  // Each call here must end the connection. They cover internal entries with either separator, a
  // parent-folder step, the symbolic link, an absolute path outside the folder, and a missing
  // source entry.
  const Call refused[] = {
      {3, "tzvint\\docs\\info.txt"},  // internal entries never become files
      {3, "TZVINT/fichspec.dat"},
      {3, "..\\pages\\page.htm"},
      {3, "link\\x.htm"},  // a symbolic link out of the data folder
      {10, "tzvint/docs/info.txt", "info.txt"},
      {10, "pages/page.htm", "../escaped.htm"},
      {10, "pages/page.htm", (fakes_.scratch.path() / "outside/abs.htm").string()},
      {10, "pages/page.htm", "link/x.htm"},
      {10, "pages/missing.htm", "missing.htm"},  // no such entry: nothing is created
  };
  for (const Call& call : refused)
    EXPECT_EQ(Send(call), std::nullopt) << "command " << call.c << " " << call.p1 << " " << call.p2;
  // No creation was attempted for any refused call, and the linked folder outside stays empty.
  EXPECT_EQ(CreateCalls(), before);
  EXPECT_TRUE(std::filesystem::is_empty(fakes_.scratch.path() / "outside"));
}

TEST_F(PublicationIpcHostTest, ScriptCallsRunOnTheMainThreadWhileItWaits) {
  auto scripts = std::make_unique<testing::FakePublicationScripts>();
  testing::FakePublicationScripts& fake = *scripts;
  const auto main_thread = std::this_thread::get_id();
  std::atomic<int> off_main{0};
  // Any script call made off the test's thread is counted, so a count of zero proves every call
  // ran on it.
  auto on_main = [&] {
    if (std::this_thread::get_id() != main_thread) ++off_main;
  };
  fake.SetResult("tools:Calc", "3");
  fake.OnCall("tools:Calc", on_main);
  fake.OnCall("tools:Proc", on_main);
  fake.OnCall("main:Proc1", on_main);
  PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);

  std::vector<std::optional<std::string>> replies;
  std::atomic<bool> done{false};
  // The requests are sent from a second thread, the way the IPC server sends them. That thread
  // blocks until the main thread runs the posted call.
  std::thread ipc([&] {
    // The unit ends at the first dot: a dot in an argument stays with it.
    for (const Call& call :
         {Call{11, "tools.Calc|1|2", "d"}, Call{11, "tools.Calc|1.5|2", "d"}, Call{11, "Missing|x", "dflt"},
          Call{11, "", "empty line"}, Call{9, "tools.Proc|a|b"}, Call{9, "Proc1/"}})
      replies.push_back(Send(call));
    done = true;
  });
  // The main thread waits as it would inside a PHP call of its own: serving posted work.
  testing::WaitUntil([&] {
    fakes_.ui.ProcessMessages();
    return done.load();
  });
  ipc.join();

  // An unknown function returns p2 as its default, and so does an empty p1, which makes no call at
  // all. Procedures reply with nothing.
  EXPECT_EQ(replies, (std::vector<std::optional<std::string>>{"3", "3", "dflt", "empty line", "", ""}));
  // A function receives its routine name and arguments as one string, while a procedure gets its
  // arguments split apart. With no unit given, the function went to "user" and the procedure went
  // to "main".
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"tools:Calc(Calc|1|2)", "tools:Calc(Calc|1.5|2)",
                                                    "user:Missing(Missing|x)", "tools:Proc(a,b)", "main:Proc1()"}));
  EXPECT_EQ(off_main, 0);
}

// A main window that records the script URLs it is given.
class RecordingMainWindow final : public MainWindow {
 public:
  bool NeedsToBeClosed() const override { return false; }
  void SetNeedsToBeClosed(bool) override {}
  void StartFilesTimer() override {}
  bool FileCantBeDeleted() const override { return false; }
  // Records the URL and reports it as handled, so the manager does not fall back to running the
  // script itself.
  bool ExecuteScriptUrl(const std::string& url) override {
    urls.push_back(url);
    return true;
  }
  std::vector<std::string> urls;
};

TEST_F(PublicationIpcHostTest, ScriptUrlsGoThroughTheMainWindowOnceItExists) {
  auto scripts = std::make_unique<testing::FakePublicationScripts>();
  testing::FakePublicationScripts& fake = *scripts;
  PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);
  RecordingMainWindow window;
  manager_->SetMainForm(&window);
  std::atomic<bool> done{false};
  std::thread ipc([&] {
    // With a main window set, command 9 is handed to the window as a URL instead of going to the
    // script engine.
    Send(Call{9, "tools.Proc|a|b"});
    done = true;
  });
  testing::WaitUntil([&] {
    fakes_.ui.ProcessMessages();
    return done.load();
  });
  ipc.join();
  // Cleared before the stack window goes out of scope, so the manager is left holding no pointer
  // to it.
  manager_->SetMainForm(nullptr);
  // The URL is the scheme followed by p1 exactly as sent.
  EXPECT_EQ(window.urls, std::vector<std::string>{"dodudizu://tools.Proc|a|b"});
  EXPECT_TRUE(fake.calls().empty()) << "the window chose the engine";
}

TEST_F(PublicationIpcHostTest, AWaitingScriptCallEndsWhenThePublicationCloses) {
  auto scripts = std::make_unique<testing::FakePublicationScripts>();
  testing::FakePublicationScripts& fake = *scripts;
  fake.SetResult("user:Late", "ran");
  PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);

  // Each round releases a waiting call in one of two ways: by setting the closing flag, or by
  // stopping script calls on the host.
  for (const bool by_stop : {false, true}) {
    PubManagerTestAccess::Closing(*manager_) = false;
    // Starts with a non-null value, so it only becomes nullopt if Send itself returns nullopt.
    std::optional<std::string> reply = "unset";
    std::thread ipc([&] { reply = Send({11, "Late", "d"}); });
    // Waits until the call has been posted but never processes it, so the IPC thread is still
    // blocked when the release comes.
    EXPECT_TRUE(testing::WaitUntil([&] { return fakes_.ui.pending() > 0; }));
    // The main thread is busy elsewhere; the close (or the server's stop) releases the caller.
    if (by_stop)
      host_->StopScriptCalls();
    else
      PubManagerTestAccess::Closing(*manager_) = true;
    ipc.join();
    EXPECT_EQ(reply, std::nullopt) << (by_stop ? "stop" : "close");
    // Closing is cleared before the queue is processed, so that the dropped call would have run
    // here if it were still live.
    PubManagerTestAccess::Closing(*manager_) = false;
    fakes_.ui.ProcessMessages();  // the dropped call never runs
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(PublicationIpcHostTest, PhpErrorsAreReportedOnTheMainThreadUnlessClosing) {
  auto scripts = std::make_unique<testing::FakePublicationScripts>();
  testing::FakePublicationScripts& fake = *scripts;
  const auto main_thread = std::this_thread::get_id();
  bool on_main = true;
  fake.OnCall("user:OnPHPErrorMessage", [&] { on_main = on_main && std::this_thread::get_id() == main_thread; });
  PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);
  PublicationPhpRunHost run_host(*manager_);

  // Reported from another thread: the last error is stored at once, but the script handlers wait
  // for the main thread's queue.
  std::thread([&] { run_host.ReportPHPError("failed once"); }).join();
  EXPECT_EQ(manager_->LastPHPError(), "failed once");
  EXPECT_TRUE(fake.calls().empty());
  fakes_.ui.ProcessMessages();
  // Both units get the error, main first, and both run on the main thread.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"main:OnPHPErrorMessage(failed once)", "user:OnPHPErrorMessage(failed once)"}));
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(fakes_.ui.exceptions().empty());  // the page shows the error; no message box

  // Reported before the close began but handled after it, or reported during it: stored only.
  std::thread([&] { run_host.ReportPHPError("late"); }).join();
  PubManagerTestAccess::Closing(*manager_) = true;
  run_host.ReportPHPError("while closing");
  fakes_.ui.ProcessMessages();
  EXPECT_EQ(manager_->LastPHPError(), "while closing");
  EXPECT_EQ(fake.calls().size(), 2u);
}

TEST(ScriptUrlTest, SplitsUnitRoutineAndArguments) {
  const struct {
    const char* url;
    const char* unit;
    const char* routine;
    ScriptCallArgs args;
  } cases[] = {
      {"dodudizu://Proc1/", "", "Proc1", {""}},
      {"dodudizu://tools.Proc2|a|b", "tools", "Proc2", {"a", "b"}},
      // The unit ends at the first dot; later dots belong to the routine and the arguments.
      {"dodudizu://tools.Sub.Proc|1.5|2.5", "tools", "Sub.Proc", {"1.5", "2.5"}},
      {"dodudizu://Proc|1.5", "", "Proc", {"1.5"}},
      {"dodudizu://a.b.c", "a", "b.c", {""}},
      {"dodudizu://Proc3|x/y", "", "Proc3", {"x"}},
      {"DODUDIZU://Proc4|a%20b|", "", "Proc4", {"a b", ""}},
      {"dodudizu://Go|tzv://page/x.htm", "", "Go", {"tzv://page/x.htm"}},
      {"dodudizu://", "", "", {""}},
  };
  for (const auto& c : cases) {
    const ScriptUrlCall call = ParseScriptUrl(c.url);
    EXPECT_EQ(call.unit, c.unit) << c.url;
    EXPECT_EQ(call.routine, c.routine) << c.url;
    EXPECT_EQ(call.args, c.args) << c.url;
  }
}

}  // namespace
}  // namespace kestrune
