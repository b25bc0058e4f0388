// Engine choice, the pool, loading units, calls by name and by call line, RunScriptText, and
// calls carried to the main thread.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/scripter/debug_log.h"
#include "platform/scripter/errors.h"
#include "script/script_calls.h"
#include "script/script_engines.h"
#include "support/fake_script_publication.h"
#include "support/other_thread.h"
#include "unit_writer/unit_writer.h"

namespace kestrune {
namespace {

using scripter::Engine;
using scripter::Variant;

// A package in memory that also counts requests per path, so tests can check a unit was read only
// once.
class FakePublication : public testing::FakeScriptPublication {
 public:
  std::map<std::string, std::string> entries;
  std::vector<std::string> shown;
  std::string ExtractPackageEntry(const std::string& path) override {
    // Counts every request, including paths that are not in entries.
    ++extractions[path];
    auto it = entries.find(path);
    return it == entries.end() ? std::string() : it->second;
  }
  // Empty until a test sets main_form, so engines normally get no window names.
  std::shared_ptr<scripter::FormObject> MainForm() override { return main_form; }
  std::shared_ptr<scripter::FormObject> main_form;
  void ShowException(const std::string& message) override { shown.push_back(message); }
  void AddUnit(const std::string& file, const std::string& source) {
    entries["tzvint\\pc\\" + file] = tools::CompileToUnit(file, source);
  }
  std::map<std::string, int> extractions;
};

// Scripts reach the test through Hook(n), a routine of the "ZV" library in these tests.
std::function<Variant(Engine&, int)> g_hook;
std::string g_out;

class ScriptEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterShellScriptLibraries();
    scripter::LibraryRegistry::Default().Register("ZV", [](Engine& e) {
      e.AddFunction("Hook", 1, 1, [](scripter::CallContext& ctx, scripter::Args& a) {
        // Hands the hook the engine running the script, so a test can inspect or drive that
        // engine.
        return g_hook ? g_hook(ctx.engine, a[0].ToInt32()) : Variant();
      });
      e.AddFunction("Out", 1, 1, [](scripter::CallContext&, scripter::Args& a) {
        g_out += a[0].ToUtf8() + "|";
        return Variant();
      });
    });
    g_out.clear();
    g_hook = nullptr;
    // Calls is a unit-level variable, so Next's count shows whether the same loaded unit served
    // successive calls.
    const std::string unit =
        "var Calls: Integer;\n"
        "procedure Run(n: Integer); begin Hook(n); Out('ran'); end;\n"
        "function Next: Integer; begin Calls := Calls + 1; Result := Calls; end;\n"
        "function Calc(a: string = 'none'; b: string = 'none'): string; begin Result := a + ',' + b; end;\n";
    // The same source under six names. "Main.zvx" differs from "main.zvx" only in case.
    for (const char* name : {"main.zvx", "Main.zvx", "usermain.zvx", "a.zvx", "global.zvx", "dialog1.zvx"})
      pub.AddUnit(name, unit);
    engines = std::make_unique<ScriptEngines>(pub);
    // Only the main and user engines are loaded. The interface engine stays empty for the tests
    // that load it.
    LoadCompiledScript(*engines->MainScripter(), pub, "main.zvx");
    LoadCompiledScript(*engines->UserScripter(), pub, "usermain.zvx");
  }
  void TearDown() override {
    engines.reset();
    g_hook = nullptr;
    scripter::LibraryRegistry::Default().Register("ZV", [](Engine&) {});
  }

  // Fills the pool with `count` engines by nesting: each engine's routine acquires the next.
  void FillPool(size_t count) {
    // For count 3: the first engine runs Run(2), whose hook acquires a second engine for Run(1),
    // which acquires a third for Run(0). Each engine is busy while the next is acquired, so the
    // pool grows by one per level.
    g_hook = [this](Engine&, int n) {
      if (n > 0) {
        auto e = engines->AcquireScripter("a.zvx");
        const Variant next[] = {Variant(int32_t{n - 1})};
        CallScriptProc(*e, "Run", next, false);
      }
      return Variant();
    };
    auto first = engines->AcquireScripter("a.zvx");
    const Variant depth[] = {Variant(static_cast<int32_t>(count - 1))};
    CallScriptProc(*first, "Run", depth, false);
    // Cleared so the test's own calls to Run do not nest further.
    g_hook = nullptr;
    ASSERT_EQ(engines->ScripterPool().size(), count);
  }

  FakePublication pub;
  std::unique_ptr<ScriptEngines> engines;
};

// The engines belong to the main thread: from another thread every entry refuses before it
// runs or changes anything.
TEST_F(ScriptEnginesTest, OtherThreadsAreRefused) {
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"acquire", [this] { engines->AcquireScripter("a.zvx"); }},
      {"release", [this] { engines->ReleaseScripters(true); }},
      {"run text", [this] { engines->RunScriptText("begin Out('ran'); end.", true); }},
  };
  // The helper runs each call on another thread and reports whether it was refused.
  for (const auto& c : cases) EXPECT_TRUE(testing::RefusedOnAnotherThread(c.call)) << c.name;
  // The refused acquire left no engine in the pool.
  EXPECT_TRUE(engines->ScripterPool().empty());
  EXPECT_EQ(g_out, "");
  EXPECT_TRUE(pub.shown.empty());
}

TEST_F(ScriptEnginesTest, EngineChoiceByName) {
  struct Case {
    const char* name;
    bool resident;  // the idle resident engine itself
    const char* unit_after;
  } cases[] = {
      {"main.zvx", true, "main.zvx"},
      {"usermain.zvx", true, "usermain.zvx"},
      {"Main.zvx", false, "Main.zvx"},
      // Served by the same pooled engine: "main" means main.zvx, which folds to Main.zvx.
      {"main", false, "Main.zvx"},
  };
  for (const auto& c : cases) {
    auto e = engines->AcquireScripter(c.name);
    // Resident means one of the two long-lived engines rather than a pooled one.
    const bool resident = e == engines->MainScripter() || e == engines->UserScripter();
    EXPECT_EQ(resident, c.resident) << c.name;
    // After acquisition the engine's main unit carries the name as given, or its folded form.
    EXPECT_EQ(e->main_script().unit_name(), c.unit_after) << c.name;
    EXPECT_NE(e->RoutineByName("Calc"), nullptr) << c.name;
  }
}

TEST_F(ScriptEnginesTest, BusyMainEngineGivesAPooledCopy) {
  ScripterRef inner;
  // The hook runs while the main engine is still inside Run, so the main engine is busy.
  g_hook = [&](Engine&, int) {
    inner = engines->AcquireScripter("main.zvx");
    return Variant();
  };
  const Variant zero[] = {Variant(int32_t{0})};
  CallScriptProc(*engines->MainScripter(), "Run", zero, false);
  ASSERT_TRUE(inner);
  EXPECT_NE(inner, engines->MainScripter());
  EXPECT_EQ(inner->main_script().unit_name(), "main.zvx");
  // The busy engine's copy is the only pooled engine.
  EXPECT_EQ(engines->ScripterPool().size(), 1u);
  // A paused resident engine is not handed out either.
  engines->UserScripter()->SetPaused(true);
  // Pausing the user engine makes it unavailable, just as running does.
  EXPECT_NE(engines->AcquireScripter("usermain.zvx"), engines->UserScripter());
}

TEST_F(ScriptEnginesTest, LastIdlePooledEngineIsChosen) {
  FillPool(3);
  const auto pool = engines->ScripterPool();
  // With all three idle, the last one in the pool is chosen.
  EXPECT_EQ(engines->AcquireScripter("a.zvx"), pool[2]);
  ScripterRef inner;
  g_hook = [&](Engine&, int) {
    inner = engines->AcquireScripter("a.zvx");
    return Variant();
  };
  const Variant zero[] = {Variant(int32_t{0})};
  // While pool[2] runs, the next acquire takes pool[1]: the search moves back from the end to the
  // last idle engine.
  CallScriptProc(*pool[2], "Run", zero, false);
  EXPECT_EQ(inner, pool[1]);
}

TEST_F(ScriptEnginesTest, ReleaseScriptersKeepsTheFirstPooledEngine) {
  FillPool(1);
  // With one pooled engine, releasing with false keeps it. true then empties the pool before
  // FillPool(4).
  engines->ReleaseScripters(false);
  EXPECT_EQ(engines->ScripterPool().size(), 1u);
  engines->ReleaseScripters(true);
  FillPool(4);
  const ScripterRef first = engines->ScripterPool()[0];
  engines->ReleaseScripters(false);
  ASSERT_EQ(engines->ScripterPool().size(), 1u);
  EXPECT_EQ(engines->ScripterPool()[0], first);
}

TEST_F(ScriptEnginesTest, ReleasingAllHaltsARunningEngineAndFreesItAfterItsCall) {
  FillPool(1);
  g_out.clear();
  // The weak pointer watches the engine's lifetime without keeping it alive.
  std::weak_ptr<Engine> watched = engines->ScripterPool()[0];
  g_hook = [&](Engine& running, int) {
    engines->ReleaseScripters(true);
    EXPECT_TRUE(engines->ScripterPool().empty());
    EXPECT_FALSE(watched.expired());  // still alive under its own call
    EXPECT_TRUE(running.running());
    return Variant();
  };
  // The test holds no strong reference, so only the engines' own retention of the released engine
  // keeps it alive during the call.
  Engine* raw = watched.lock().get();
  const Variant zero[] = {Variant(int32_t{0})};
  CallScriptProc(*raw, "Run", zero, false);
  EXPECT_EQ(g_out, "");  // halted: the statement after Hook did not run
  // One engine was released while still running and is held until later.
  EXPECT_EQ(engines->retired_count(), 1u);
  // The next acquire frees the held engine, so the weak pointer expires.
  engines->AcquireScripter("a.zvx");
  EXPECT_EQ(engines->retired_count(), 0u);
  EXPECT_TRUE(watched.expired());
}

TEST_F(ScriptEnginesTest, NameWithoutExtensionLoadsTheUnitOnce) {
  // Next answers 1, 2 and 3, so "global", "global" and "GLOBAL.zvx" all reach one loaded unit,
  // which is read from the package once.
  EXPECT_EQ(CallScriptFunc(*engines->AcquireScripter("global"), "Next", {}, false, "-"), "1");
  EXPECT_EQ(CallScriptFunc(*engines->AcquireScripter("global"), "Next", {}, false, "-"), "2");
  EXPECT_EQ(CallScriptFunc(*engines->AcquireScripter("GLOBAL.zvx"), "Next", {}, false, "-"), "3");
  EXPECT_EQ(pub.extractions["tzvint\\pc\\global.zvx"], 1);
}

TEST_F(ScriptEnginesTest, LoadCompiledScriptNamesTheUnitAndClearsOnFailure) {
  Engine& e = *engines->UIScripter();
  // A name without extension gets ".zvx" for both the package path and the unit name.
  LoadCompiledScript(e, pub, "dialog1");
  EXPECT_EQ(e.main_script().unit_name(), "dialog1.zvx");
  EXPECT_EQ(pub.extractions["tzvint\\pc\\dialog1.zvx"], 1);
  EXPECT_EQ(CallScriptFunc(e, "Calc", {}, false, "-"), "none,none");
  // A missing unit leaves no routine of the previous unit to answer in its place.
  LoadCompiledScript(e, pub, "absent");
  EXPECT_EQ(e.main_script().unit_name(), "absent.zvx");
  EXPECT_EQ(CallScriptFunc(e, "Calc", {}, false, "default"), "default");
  EXPECT_TRUE(pub.shown.empty());
  // So does a unit whose bytes are damaged.
  pub.entries["tzvint\\pc\\broken.zvx"] = "KVRU garbage";
  // dialog1 is loaded first, so a leftover Calc would be visible if the damaged unit failed to
  // clear it.
  LoadCompiledScript(e, pub, "dialog1");
  LoadCompiledScript(e, pub, "broken.zvx");
  EXPECT_EQ(e.RoutineByName("Calc"), nullptr);
}

TEST_F(ScriptEnginesTest, CallLines) {
  Engine& e = *engines->MainScripter();
  const struct {
    const char* line;
    bool force;
    const char* result;
  } cases[] = {
      {"Calc|1|2", false, "1,2"},   {"Calc", false, "none,none"},      {"Calc||", false, ","},
      {"calc|x|y|z", false, "x,y"}, {"Undefined|1", false, "default"}, {"Undefined|1", true, "default"},
      {"", false, "default"},
  };
  // Names ignore case, and fields beyond the parameters are dropped: "calc|x|y|z" gives "x,y".
  // Forcing does not change the default for a routine that is absent.
  for (const auto& c : cases) EXPECT_EQ(CallScriptLineFunc(e, c.line, c.force, "default"), c.result) << c.line;
  EXPECT_NO_THROW(CallScriptLineProc(e, "Calc|1", false));
}

TEST_F(ScriptEnginesTest, CallsByNameReturnResultsDefaultsAndErrors) {
  Engine& e = *engines->MainScripter();
  // The integer 3 reaches Calc's string parameter as "3".
  const Variant args[] = {Variant(u"p"), Variant(int32_t{3})};
  EXPECT_EQ(CallScriptFunc(e, "Calc", args, false, "-"), "p,3");
  EXPECT_EQ(CallScriptFuncVariant(e, "Next", {}, false, Variant()).ToInt32(), 1);
  // A missing routine's default comes back as the Variant given.
  EXPECT_EQ(CallScriptFuncVariant(e, "Missing", {}, false, Variant(int32_t{7})).ToInt32(), 7);
  EXPECT_EQ(CallScriptFunc(e, "Missing", {}, true, "d"), "d");
  g_hook = [](Engine&, int) -> Variant { throw std::runtime_error("from the host"); };
  const Variant zero[] = {Variant(int32_t{0})};
  try {
    CallScriptProc(e, "Run", zero, false);
    FAIL() << "no error";
  } catch (const scripter::ScriptError& error) {
    EXPECT_EQ(std::string(error.what()), "from the host");
    EXPECT_EQ(error.line(), 2);
  }
  // The engine is no longer running after the error.
  EXPECT_FALSE(e.running());
}

TEST_F(ScriptEnginesTest, RunScriptText) {
  EXPECT_TRUE(engines->RunScriptText("begin Out('text ran'); end.", false));
  EXPECT_EQ(g_out, "text ran|");
  // With true the failure is not displayed. With false, below, exactly one message is shown.
  EXPECT_FALSE(engines->RunScriptText("begin Out('x' end.", true));
  EXPECT_TRUE(pub.shown.empty());
  EXPECT_FALSE(engines->RunScriptText("begin Out('x' end.", false));
  ASSERT_EQ(pub.shown.size(), 1u);
  EXPECT_NE(pub.shown[0].find("')' expected"), std::string::npos) << pub.shown[0];
  // Run-time errors are displayed as well, with the text's unit name, line and column.
  EXPECT_FALSE(engines->RunScriptText("begin raise Exception.Create('late'); end.", false));
  EXPECT_EQ(pub.shown.back(), "RunDODudizuCode(1,7): late");
}

// A unit that does not compile names itself, the line, the column and the cause where the author
// looks: standard error (the debug log may be off).
TEST_F(ScriptEnginesTest, UnitThatDoesNotCompileIsReportedOnStandardError) {
  pub.entries["tzvint\\pc\\bad.zvx"] =
      tools::WriteCompiledUnit("bad.zvx", "procedure Run;\nbegin\n  Out('a');\n  Ot('b');\nend;\n\nbegin\nend.\n");
  ::testing::internal::CaptureStderr();
  LoadCompiledScript(*engines->MainScripter(), pub, "bad");
  const std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find("bad(4,3): Undeclared identifier: 'Ot'"), std::string::npos) << error;
  // A unit that fails to compile leaves no routine behind.
  EXPECT_EQ(engines->MainScripter()->RoutineByName("Run"), nullptr);
  ::testing::internal::CaptureStderr();
  // Even with display off, the compile error of script text reaches standard error.
  EXPECT_FALSE(engines->RunScriptText("begin\n  Out('x');\n  Ot('y');\nend.", true));
  const std::string text_error = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text_error.find("RunDODudizuCode(3,3): Undeclared identifier: 'Ot'"), std::string::npos) << text_error;
  // An optional unit the package does not ship is no error: nothing runs, the debug log says so
  // and standard error stays quiet.
  std::vector<std::string> logged;
  scripter::SetDebugLogSink([&logged](std::string_view line) { logged.emplace_back(line); });
  ::testing::internal::CaptureStderr();
  LoadCompiledScript(*engines->MainScripter(), pub, "local");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  scripter::SetDebugLogSink({});
  EXPECT_EQ(logged, std::vector<std::string>{"script unit local.zvx is not in the package: nothing of it runs"});
  // The missing unit's name is still set on the engine, though it has no routines.
  EXPECT_EQ(engines->MainScripter()->main_script().unit_name(), "local.zvx");
  EXPECT_EQ(engines->MainScripter()->RoutineByName("Run"), nullptr);
}

TEST_F(ScriptEnginesTest, SetupLoadsLibrariesAndDefinesTheClasses) {
  Engine& e = *engines->MainScripter();
  // Setup allows external calls and registers form, browser and string-list classes in each
  // engine.
  EXPECT_TRUE(e.allow_external_calls());
  EXPECT_NE(e.FindClass("TForm"), nullptr);
  EXPECT_NE(e.FindClass("TChromium"), nullptr);
  EXPECT_NE(e.FindClass("TStringList"), nullptr);
  // Max and IntToStr come from the libraries setup loads, so a one-line text can use them.
  EXPECT_TRUE(engines->RunScriptText("begin Out(IntToStr(Max(2, 3))); end.", true));
  EXPECT_EQ(g_out, "3|");
}

// A window named "main" with one component, btnNext, of the browser class.
class FakeForm : public scripter::FormObject {
 public:
  FakeForm() : FormObject(&TFormClass()) {}
  std::u16string FormName() const override { return u"main"; }
  std::vector<std::pair<std::u16string, scripter::ObjectRef>> Components() const override { return components; }
  std::vector<std::pair<std::u16string, scripter::ObjectRef>> components = {
      {u"btnNext", std::make_shared<scripter::Object>(&TChromiumClass())}};
};

TEST_F(ScriptEnginesTest, TheMainWindowAndItsComponentsAreNamesInNewEngines) {
  auto form = std::make_shared<FakeForm>();
  pub.main_form = form;
  // "BtnNext" differs in case from the component's "btnNext", so names resolve regardless of case.
  EXPECT_TRUE(engines->RunScriptText("begin Out(main.ClassName); Out(BtnNext.ClassName); end.", true));
  EXPECT_EQ(g_out, "TForm|TChromium|");
  // A component merged into the window later is found when the script runs.
  form->components.emplace_back(u"lblLate", std::make_shared<scripter::Object>(&scripter::TObjectClass()));
  EXPECT_TRUE(
      engines->RunScriptText("begin if 1 = 2 then Out(lblNever.ClassName); Out(lblLate.ClassName); end.", true));
  EXPECT_EQ(g_out, "TForm|TChromium|TObject|");
  // Reached unconditionally, the unknown name fails and is displayed as an undeclared identifier.
  EXPECT_FALSE(engines->RunScriptText("begin Out(lblNever.ClassName); end.", false));
  EXPECT_NE(pub.shown.back().find("Undeclared identifier: 'lblNever'"), std::string::npos);
  // The resident engines were set up before the window existed.
  EXPECT_EQ(engines->MainScripter()->FindHostEntry(u"main"), nullptr);
}

}  // namespace
}  // namespace kestrune
