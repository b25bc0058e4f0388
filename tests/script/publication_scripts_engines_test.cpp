// The script-call interface over real engines and real compiled units: events by name, call
// lines in other units, errors as Error, pooled engines released, the start events, the
// building of the interface scripts, and the engines a publication manager gets.
#include "script/publication_scripts_engines.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_script_publication.h"
#include "platform/scripter/debug_log.h"
#include "platform/scripter/errors.h"
#include "script/script_calls.h"
#include "script/start_events.h"
#include "script/zv_support.h"
#include "support/fake_publication_scripts.h"
#include "support/fake_script_publication.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "unit_writer/unit_writer.h"

namespace kestrune {
namespace {

using scripter::Engine;
using scripter::Variant;

// Scripts report through Out(text); Hook(n) lets a test act while a routine runs.
std::string g_out;
// Left empty by default, so Hook does nothing. RestoreShellLibrary clears it, so a hook that
// captures a test's locals is not called after that test ends.
std::function<void(int)> g_hook;

// Registers the shell libraries first, then replaces the "ZV" library with one that adds Out and
// Hook. Engines built afterwards get both routines, so this must run before Scripts() creates any
// engine.
void RegisterTestLibrary() {
  RegisterShellScriptLibraries();
  scripter::LibraryRegistry::Default().Register("ZV", [](Engine& e) {
    // Each call appends its text and a bar, so expected output reads as a list: two calls with
    // 'init' and 'x' give "init|x|".
    e.AddFunction("Out", 1, 1, [](scripter::CallContext&, scripter::Args& a) {
      g_out += a[0].ToUtf8() + "|";
      return Variant();
    });
    // Passes the script's integer to the test's hook. With no hook set the call is a no-op and the
    // routine goes on to its next statement.
    e.AddFunction("Hook", 1, 1, [](scripter::CallContext&, scripter::Args& a) {
      if (g_hook) g_hook(a[0].ToInt32());
      return Variant();
    });
  });
}

// Re-registers "ZV" with an empty setup, so engines built after this test no longer write into
// these globals.
void RestoreShellLibrary() {
  g_hook = nullptr;
  scripter::LibraryRegistry::Default().Register("ZV", [](Engine&) {});
}

const char* const kMainUnit =
    "function InitOfPublication(s: string): Boolean; begin Out('init'); Result := True; end;\n"
    "function OnPostCreateWindow(name: string): Boolean; begin Result := name = 'main'; end;\n"
    "procedure OnStartOtherInstance(line: string); begin Out('main:' + line + '/' + IntToStr(Length(line))); end;\n"
    "procedure Fail(s: string); begin raise Exception.Create('failed: ' + s); end;\n"
    "function Maybe: Variant; begin Result := 'maybe'; end;\n";
// Both parameters default to 'none', so a call line with fewer fields shows which arguments were
// filled and which took their default.
const char* const kUserUnit =
    "procedure OnStartOtherInstance(line: string); begin Out('user:' + line); end;\n"
    "function Calc(a: string = 'none'; b: string = 'none'): string; begin Result := 'user ' + a + ',' + b; end;\n";
// Nest calls Hook before Out, so a hook can nest calls or release engines while the routine is
// still running. Calc's 'local' prefix tells its answer apart from the user unit's.
const char* const kLocalUnit =
    "procedure LocalizeBrowserWindow(name: string); begin Out('localize ' + name); end;\n"
    "procedure Nest(n: Integer); begin Hook(n); Out('after hook'); end;\n"
    "function Calc(a: string = 'none'; b: string = 'none'): string; begin Result := 'local ' + a + ',' + b; end;\n";

// A package held in memory, keyed by full entry path, with the messages the engines ask it to
// display.
class MemoryPublication : public testing::FakeScriptPublication {
 public:
  std::map<std::string, std::string> entries;
  std::vector<std::string> shown;
  // An unknown path gives an empty string, which the tests treat as a unit the package does not
  // ship.
  std::string ExtractPackageEntry(const std::string& path) override {
    auto it = entries.find(path);
    return it == entries.end() ? std::string() : it->second;
  }
  // Returns no main window, so new engines get no window or component names.
  std::shared_ptr<scripter::FormObject> MainForm() override { return nullptr; }
  // Displayed errors are collected instead of shown, so a test can check that nothing, or exactly
  // one message, was displayed.
  void ShowException(const std::string& message) override { shown.push_back(message); }
  void AddUnit(const std::string& file, const std::string& source) {
    // Compiles the source now and stores it under the "tzvint\\pc\\" prefix, the path the engines
    // request.
    entries["tzvint\\pc\\" + file] = tools::CompileToUnit(file, source);
  }
};

class PublicationScriptsTest : public ::testing::Test {
 protected:
  // Only records the three sources. Nothing is compiled until Scripts(), so a test can change
  // entries_ first.
  void SetUp() override {
    RegisterTestLibrary();
    g_out.clear();
    AddUnit("main.zvx", kMainUnit);
    AddUnit("usermain.zvx", kUserUnit);
    AddUnit("local.zvx", kLocalUnit);
  }
  // The engines are destroyed before the test library is replaced and the hook cleared.
  void TearDown() override {
    scripts_.reset();
    RestoreShellLibrary();
  }
  // Keyed by file name. A later call with the same name replaces the earlier source.
  void AddUnit(const std::string& file, const std::string& source) { entries_[file] = source; }
  // Engines over the units added so far, main.zvx and usermain.zvx loaded.
  EnginePublicationScripts& Scripts() {
    // Every call builds a new publication and new engines. Assigning scripts_ destroys the
    // previous ones.
    auto publication = std::make_unique<MemoryPublication>();
    for (const auto& [file, source] : entries_) publication->AddUnit(file, source);
    // The raw pointer is taken before ownership moves into the scripts, so tests can still reach
    // entries and shown.
    publication_ = publication.get();
    scripts_ = std::make_unique<EnginePublicationScripts>(std::move(publication));
    // local.zvx and any other unit is not loaded here. It is reached by name through the pooled
    // engines.
    scripts_->LoadCompiledScript(ScriptUnit::kMain, "main.zvx");
    scripts_->LoadCompiledScript(ScriptUnit::kUser, "usermain.zvx");
    return *scripts_;
  }

  // File name to Pascal source, compiled into the publication on each Scripts() call.
  std::map<std::string, std::string> entries_;
  // Points into the publication owned by scripts_ and is valid only while scripts_ is.
  MemoryPublication* publication_ = nullptr;
  std::unique_ptr<EnginePublicationScripts> scripts_;
};

TEST_F(PublicationScriptsTest, EventsRunInTheirEngineWithTextArguments) {
  auto& scripts = Scripts();
  // The handed-over command line reaches both engines as a string (21 UTF-16 units).
  const std::string line = "apiid 0 page caf\xC3\xA9.htm";
  scripts.CallProc(ScriptUnit::kMain, "OnStartOtherInstance", {line}, false);
  scripts.CallProc(ScriptUnit::kUser, "OnStartOtherInstance", {line}, false);
  // Length counts 21 because é is one UTF-16 unit but two UTF-8 bytes, so the 22-byte line arrives
  // as text rather than as raw bytes.
  EXPECT_EQ(g_out, "main:" + line + "/21|user:" + line + "|");

  // The last argument is the default. 'other' yields False even with a default of true, so both
  // results come from the script.
  EXPECT_TRUE(scripts.CallBoolFunc(ScriptUnit::kMain, "OnPostCreateWindow", {"main"}, false, false));
  EXPECT_FALSE(scripts.CallBoolFunc(ScriptUnit::kMain, "OnPostCreateWindow", {"other"}, false, true));
  EXPECT_EQ(scripts.CallFunc(ScriptUnit::kUser, "Calc", {"1", "2"}, false, "-"), "user 1,2");
  // The lowercase name is found, so the lookup ignores case. The user unit does not define the
  // routine.
  EXPECT_TRUE(scripts.DefinesRoutine(ScriptUnit::kMain, "onpostcreatewindow"));
  EXPECT_FALSE(scripts.DefinesRoutine(ScriptUnit::kUser, "OnPostCreateWindow"));
}

TEST_F(PublicationScriptsTest, UndefinedRoutinesRunNothingAndAnswerTheirDefault) {
  auto& scripts = Scripts();
  // A routine the unit lacks is no error: nothing runs and nothing is displayed.
  EXPECT_NO_THROW(scripts.CallProc(ScriptUnit::kUser, "OnPostCreateWindow", {"main"}, false));
  // The given default, true, is returned because the user unit has no OnPostCreateWindow.
  EXPECT_TRUE(scripts.CallBoolFunc(ScriptUnit::kUser, "OnPostCreateWindow", {"main"}, false, true));
  // The interface engine has no unit loaded, so any name answers the default.
  EXPECT_EQ(scripts.CallFunc(ScriptUnit::kUI, "Anything", {}, false, "dflt"), "dflt");
  // Forced: the engine has nothing to run either, so the default stands.
  EXPECT_EQ(scripts.CallFunc(ScriptUnit::kUser, "Missing", {}, true, "forced"), "forced");
  // A unit the package lacks is skipped as quietly as a missing routine.
  EXPECT_NO_THROW(scripts.CallProcInUnit("absent.zvx", "Anything", {}));
  EXPECT_EQ(g_out, "");
  EXPECT_TRUE(publication_->shown.empty());
}

// The caller (a box, PHP's exception) gets where the routine failed, "unit(line,column): message",
// and so do the debug log and standard error, whoever catches the error.
TEST_F(PublicationScriptsTest, ScriptErrorsReachTheCallerAsErrorWithTheirPlace) {
  auto& scripts = Scripts();
  std::vector<std::string> logged;
  // The sink collects debug-log lines, so each call's single log line can be compared with the
  // thrown message.
  scripter::SetDebugLogSink([&logged](std::string_view line) { logged.emplace_back(line); });
  // One lambda per entry point. Each passes a different word to Fail, so the message shows which
  // path raised.
  const std::function<void()> calls[] = {
      [&] { scripts.CallProc(ScriptUnit::kMain, "Fail", {"proc"}, false); },
      [&] { scripts.CallFunc(ScriptUnit::kMain, "Fail", {"func"}, false, ""); },
      [&] { scripts.CallBoolFunc(ScriptUnit::kMain, "Fail", {"bool"}, false, false); },
      [&] { scripts.CallLineFuncInUnit("main.zvx", "Fail|line", ""); },
  };
  const char* expected[] = {"failed: proc", "failed: func", "failed: bool", "failed: line"};
  for (size_t i = 0; i < std::size(calls); ++i) {
    // Cleared on each pass so the size check counts only the current call's log lines.
    logged.clear();
    ::testing::internal::CaptureStderr();
    std::string message;
    try {
      calls[i]();
      ADD_FAILURE() << "no error for " << expected[i];
    } catch (const scripter::ScriptError&) {
      ADD_FAILURE() << "the engine's own error type leaked for " << expected[i];
    } catch (const Error& e) {
      message = e.what();
    }
    // Capturing ends before the checks, so gtest's own failure output is not swallowed into
    // error_stream.
    const std::string error_stream = ::testing::internal::GetCapturedStderr();
    // Line 4 of the main unit raises.
    EXPECT_TRUE(message.starts_with("main")) << message;
    // Only the line is fixed. The column depends on where the raise statement starts.
    EXPECT_NE(message.find("(4,"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(std::string("): ") + expected[i])) << message;
    // Exactly one log line per error, so the layers the error passes through do not each log it
    // again.
    ASSERT_EQ(logged.size(), 1u) << expected[i];
    EXPECT_NE(logged[0].find(message), std::string::npos) << logged[0];
    EXPECT_NE(error_stream.find(message), std::string::npos) << error_stream;
  }
  scripter::SetDebugLogSink({});
  // After every error the resident main engine has stopped running and can serve the next call.
  EXPECT_FALSE(scripts.engines().MainScripter()->running());
  // A Boolean event whose result is no Boolean is an error too, not a silent false.
  EXPECT_THROW(scripts.CallBoolFunc(ScriptUnit::kMain, "Maybe", {}, false, true), Error);
}

TEST_F(PublicationScriptsTest, CallLinesInUnits) {
  auto& scripts = Scripts();
  // unit is the file name with or without .zvx, or empty for the user engine. line is the routine
  // name and its arguments separated by "|".
  const struct {
    const char* unit;
    const char* line;
    const char* result;
  } cases[] = {
      {"", "Calc|1|2", "user 1,2"},  // empty: the user engine
      {"local.zvx", "Calc|a", "local a,none"},
      {"local", "Calc||", "local ,"},
      {"usermain.zvx", "Calc", "user none,none"},
      {"local.zvx", "Undefined|1", "default"},
      {"absent", "Calc|1", "default"},
      {"", "", "default"},
  };
  // "Calc||" passes two empty strings and "Calc" alone uses both defaults. An undefined routine,
  // an absent unit or an empty line answers "default".
  for (const auto& c : cases)
    EXPECT_EQ(scripts.CallLineFuncInUnit(c.unit, c.line, "default"), c.result) << c.unit << " " << c.line;
  // local.zvx was never loaded by Scripts(). The call by unit name loads it into a pooled engine.
  scripts.CallProcInUnit("local.zvx", "LocalizeBrowserWindow", {"main"});
  EXPECT_EQ(g_out, "localize main|");
}

TEST_F(PublicationScriptsTest, ReleaseScriptersFreesPooledEngines) {
  auto& scripts = Scripts();
  // Each call nests the next, so every level needs an engine of its own.
  g_hook = [&](int n) {
    // Each level calls Nest in the same unit while the outer call still runs. Starting at "2"
    // gives levels 2, 1 and 0, hence three pooled engines.
    if (n > 0) scripts.CallProcInUnit("local.zvx", "Nest", {std::to_string(n - 1)});
  };
  scripts.CallProcInUnit("local.zvx", "Nest", {"2"});
  ASSERT_EQ(scripts.engines().ScripterPool().size(), 3u);
  const ScripterRef first = scripts.engines().ScripterPool()[0];
  // false keeps the first pooled engine and frees the rest. true, below, empties the pool.
  scripts.ReleaseScripters(false);
  ASSERT_EQ(scripts.engines().ScripterPool().size(), 1u);
  EXPECT_EQ(scripts.engines().ScripterPool()[0], first);

  // Released from inside its own routine: the engine is halted, the call returns normally,
  // and the engine stays alive until it has.
  g_out.clear();
  // The hook runs inside Nest, so the pool is emptied while that engine is mid-call.
  g_hook = [&](int) {
    scripts.ReleaseScripters(true);
    EXPECT_TRUE(scripts.engines().ScripterPool().empty());
  };
  EXPECT_NO_THROW(scripts.CallProcInUnit("local.zvx", "Nest", {"0"}));
  // Out('after hook') never runs: the engine is halted as soon as Hook returns.
  EXPECT_EQ(g_out, "");
  g_hook = nullptr;
  // After the full release a new engine serves the call, so the unit still runs normally.
  scripts.CallProcInUnit("local.zvx", "LocalizeBrowserWindow", {"again"});
  EXPECT_EQ(g_out, "localize again|");
}

TEST_F(PublicationScriptsTest, FreedUserAndUIEnginesAnswerDefaults) {
  auto& scripts = Scripts();
  // Both engines are dropped. Until a new one exists, calls on the user engine answer their
  // defaults.
  scripts.FreeUserAndUIScripters();
  EXPECT_FALSE(scripts.DefinesRoutine(ScriptUnit::kUser, "Calc"));
  EXPECT_EQ(scripts.CallFunc(ScriptUnit::kUser, "Calc", {}, false, "gone"), "gone");
  EXPECT_EQ(scripts.CallLineFuncInUnit("", "Calc|1", "gone"), "gone");
  scripts.LoadCompiledScript(ScriptUnit::kUser, "usermain.zvx");
  // The test expects that loading the unit again after the free does not bring Calc back, even
  // when the call is forced.
  EXPECT_EQ(scripts.CallFunc(ScriptUnit::kUser, "Calc", {}, true, "still gone"), "still gone");
  // The main engine is untouched by the free.
  EXPECT_TRUE(scripts.CallBoolFunc(ScriptUnit::kMain, "OnPostCreateWindow", {"main"}, false, false));
}

TEST_F(PublicationScriptsTest, StartEventsDecideWhetherTheStartGoesOn) {
  const struct {
    const char* name;
    // main_unit and user_unit are sources. goes_on is RunStartEvents' answer and out is the
    // expected Out text.
    const char* main_unit;  // nullptr: no main.zvx in the package
    const char* user_unit;
    bool goes_on;
    const char* out;
  } cases[] = {
      {"both default", kMainUnit, kUserUnit, true, "init|"},
      {"init refuses",
       "function InitOfPublication(s: string): Boolean; begin Out('init'); Result := False; end;\n"
       "function OnPubLoaded(s: string): Boolean; begin Out('never'); end;",
       "function OnPubLoaded(s: string): Boolean; begin Out('never'); Result := False; end;", false, "init|"},
      {"loaded refuses", kMainUnit,
       "function OnPubLoaded(s: string): Boolean; begin Out('loaded ' + s + '.'); Result := True; end;", false,
       "init|loaded .|"},
      {"loaded lets it go on", kMainUnit, "function OnPubLoaded(s: string): Boolean; begin Result := False; end;", true,
       "init|"},
      {"main lacks the forced event", "procedure Other; begin end;", kUserUnit, true, ""},
      {"no main unit", nullptr, kUserUnit, true, ""},
  };
  // Each case rebuilds the package from nothing, so one case's units never reach the next.
  for (const auto& c : cases) {
    entries_.clear();
    if (c.main_unit) AddUnit("main.zvx", c.main_unit);
    AddUnit("usermain.zvx", c.user_unit);
    g_out.clear();
    // Traced through the cases: InitOfPublication returning False stops the start before any
    // OnPubLoaded runs ('never' is absent). OnPubLoaded returning True stops it, and is called
    // with an empty string ("loaded ."). A main unit without InitOfPublication lets the start go
    // on with no output.
    EXPECT_EQ(RunStartEvents(Scripts()), c.goes_on) << c.name;
    EXPECT_EQ(g_out, c.out) << c.name;
  }
}

class UserInterfaceTest : public PublicationScriptsTest {
 protected:
  void SetUp() override {
    PublicationScriptsTest::SetUp();
    // The compiled interface unit holds LoadUIMainForm. AssociateUIMainForm comes from the source
    // text stored as mainformui.zvsc.
    AddUnit("mainformui.zvx", "procedure LoadUIMainForm(s: string); begin Out('load ui' + s); end;");
    // Greeting is what the interface source reaches through "uses Global".
    AddUnit("global.zvx", "function Greeting: string; begin Result := 'hello'; end;");
  }
  void SetSource(const std::string& source) { source_ = source; }
  // Written after Scripts(), because Scripts() builds a new publication. The source is stored as
  // text under the .zvsc name, not compiled.
  EnginePublicationScripts& ScriptsWithSource() {
    auto& scripts = Scripts();
    if (!source_.empty()) publication_->entries["tzvint\\pc\\mainformui.zvsc"] = source_;
    return scripts;
  }
  // The expected output shows that the first step runs before LoadUIMainForm and the second after
  // AssociateUIMainForm.
  UserInterfaceWindowSteps Steps() {
    return {[] { g_out += "tray|"; }, [] { g_out += "captions|"; }};
  }
  std::string source_ =
      "uses Global;\n"
      "procedure AssociateUIMainForm(s: string); begin Out('associate ' + Global.Greeting + s); end;\n";
};

TEST_F(UserInterfaceTest, BuildsTheInterfaceEngineInOrder) {
  auto& scripts = ScriptsWithSource();
  LoadUserInterface(scripts, Steps());
  // Order: tray step, LoadUIMainForm with an empty argument, AssociateUIMainForm using Global's
  // Greeting, caption step.
  EXPECT_EQ(g_out, "tray|load ui|associate hello|captions|");
  Engine& ui = *scripts.engines().UIScripter();
  // The interface engine holds its own compiled source and, at index 1, the Global unit it uses.
  ASSERT_EQ(ui.script_count(), 2u);
  EXPECT_EQ(ui.script(1).unit_name(), "Global");
  // The interface routines stay callable through the interface afterwards.
  g_out.clear();
  scripts.CallProc(ScriptUnit::kUI, "AssociateUIMainForm", {"!"}, false);
  EXPECT_EQ(g_out, "associate hello!|");
}

TEST_F(UserInterfaceTest, MissingOrBrokenInterfaceScriptsFail) {
  const struct {
    const char* name;
    bool drop_global;
    const char* source;  // empty: none in the package
    const char* message;
  } cases[] = {
      {"no global unit", true, "procedure AssociateUIMainForm(s: string); begin end;",
       "Compiled script not found: global"},
      {"no interface source", false, "", "Script not found: mainformui"},
      {"source does not compile", false, "procedure AssociateUIMainForm(s: string); begin Out('x' end;",
       "mainformui(1,57): ')' expected"},
  };
  // Only the first case removes global.zvx. The later cases add it back, so each fails for its own
  // reason.
  for (const auto& c : cases) {
    if (c.drop_global)
      entries_.erase("global.zvx");
    else
      AddUnit("global.zvx", "function Greeting: string; begin Result := 'hello'; end;");
    SetSource(c.source);
    auto& scripts = ScriptsWithSource();
    if (!*c.source) publication_->entries.erase("tzvint\\pc\\mainformui.zvsc");
    g_out.clear();
    try {
      LoadUserInterface(scripts, Steps());
      ADD_FAILURE() << "no error: " << c.name;
    } catch (const scripter::ScriptError&) {
      ADD_FAILURE() << "the engine's own error type leaked: " << c.name;
    } catch (const Error& e) {
      // Matched as a substring, since the message may carry more text around the expected part.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    // LoadUIMainForm ran before the failure; AssociateUIMainForm and the captions did not.
    EXPECT_EQ(g_out, "tray|load ui|") << c.name;
  }
}

TEST(UserInterfaceOnOtherScriptsTest, OnlyTheTwoEventsAreCalled) {
  testing::FakePublicationScripts fake;
  LoadUserInterface(fake);
  // The fake records each call as "unit:Routine(arguments)". Without window steps, only these two
  // calls reach the scripts, in this order.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"mainformui.zvx:LoadUIMainForm()", "ui:AssociateUIMainForm()"}));
}

// The engines a publication manager gets from the program's assembly, over a real package.
TEST(ManagerScriptsTest, TheManagerGetsEnginesOverItsPackage) {
  RegisterTestLibrary();
  g_out.clear();
  testing::FakeServices fakes;
  // A package whose main unit starts normally and whose user unit has only a routine that raises.
  testing::TestPackage package;
  package.internal = {
      {"pc\\main.zvx", tools::CompileToUnit("main.zvx", kMainUnit)},
      {"pc\\usermain.zvx",
       tools::CompileToUnit("usermain.zvx", "procedure Boom; begin raise Exception.Create('boom'); end;")},
  };
  // Writes the package through the fakes and returns its path for OpenPackage.
  const std::string path = testing::WriteTestPublication(fakes, package);
  PubManagerServices services = fakes.Make();
  // Must fill create_scripts before the manager is constructed from these services.
  InstallScriptServices(services);
  ASSERT_TRUE(services.create_scripts);
  auto manager = std::make_unique<TZVPubManager>(services);
  manager->OpenPackage(path);
  ShellScriptPublication publication(*manager);
  // The manager has no script interface yet, so the start events have nothing to run or refuse.
  EXPECT_TRUE(RunStartEvents(publication));  // no engines yet: nothing refuses the start

  // The test-access hook sets the manager's interface from the installed factory, which the
  // manager did not do on opening.
  PubManagerTestAccess::Scripts(*manager) = manager->services().create_scripts(*manager);
  manager->Scripts()->LoadCompiledScript(ScriptUnit::kMain, "main.zvx");
  // The name without .zvx resolves to the same usermain.zvx entry.
  manager->Scripts()->LoadCompiledScript(ScriptUnit::kUser, "usermain");
  EXPECT_TRUE(RunStartEvents(publication));
  // Only 'init' is output, because this user unit has no OnPubLoaded.
  EXPECT_EQ(g_out, "init|");
  EXPECT_THROW(manager->Scripts()->CallProc(ScriptUnit::kUser, "Boom", {}, false), Error);
  // Source text shown through the manager's exception display.
  // The engines are the script library's host's.
  EnginePublicationScripts* engines = ZvScripts();
  // The library's host resolves to the very interface the manager holds.
  ASSERT_EQ(engines, manager->Scripts());
  EXPECT_FALSE(engines->engines().RunScriptText("begin raise Exception.Create('shown'); end.", false));
  EXPECT_EQ(fakes.ui.exceptions(), std::vector<std::string>{"RunDODudizuCode(1,7): shown"});
  // The manager goes before the library is restored, so its engines are destroyed while "ZV" is
  // still the test version.
  manager.reset();
  RestoreShellLibrary();
}

}  // namespace
}  // namespace kestrune
