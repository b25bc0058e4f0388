// The saved window placement across two runs, the position rule, security profiles and the
// message pump, through the script methods on the fake UI.
#include <gtest/gtest.h>

#include <map>

#include "platform/ui/components.h"
#include "script/interface_helpers.h"
#include "script/publication_scripts_engines.h"
#include "script/script_calls.h"
#include "script/window_methods.h"
#include "script/zv_library.h"
#include "support/fake_script_publication.h"
#include "support/platform/ui/fake_ui.h"
#include "support/zv_host_publication.h"
#include "unit_writer/unit_writer.h"
#include "windows/main_window_fixture.h"

namespace kestrune {
namespace {

using scripter::Engine;
using scripter::Variant;

// Builds the state-place inputs under the shared scratch folder with a fixed publication id. Two
// PublicationRun objects made from the same services therefore use the same state file, which lets
// a second run read what the first saved.
StatePlaceInputs StateInputs(testing::FakeServices& services) {
  StatePlaceInputs inputs;
  inputs.local_app_data = services.scratch.path() / "appdata";
  inputs.pub_id = "WINPUB";
  inputs.executable = services.scratch.path() / "pub.bin";
  return inputs;
}

// One run of the publication: a manager with its state file and a main window.
struct PublicationRun {
  // Order matters: the state file is set up and loaded (or, on a first run where loading fails,
  // its storage folder made) before the window exists. The global host is then reset and pointed
  // at this run's manager, window host, application and window, so script methods reach them.
  PublicationRun(testing::FakeServices& services, ui::FakeApplication& app, engine::FakeEngine& engine)
      : manager(std::make_unique<TZVPubManager>(services.Make())), window_host(*manager) {
    manager->SetUpStateFile(StateInputs(services), {});
    if (!manager->LoadStateFile()) manager->State()->CreateStorageFolder();
    window = CreateMainWindow(app, engine, window_host);
    // Cleared first so nothing left by an earlier run or test remains in the shared host.
    TheZvHost() = ZvHost{};
    testing::HostZvPublication(manager.get());
    TheZvHost().window_host = &window_host;
    TheZvHost().application = &app;
    TheZvHost().main_window = window.get();
  }
  // The host is cleared before the window is released, so no script method keeps a pointer to the
  // destroyed window.
  ~PublicationRun() {
    TheZvHost() = ZvHost{};
    window.reset();
  }
  // Each call compiles and runs the source in a fresh engine. State survives between calls only
  // through the manager's variables and the window.
  void Script(const std::string& source) {
    Engine e;
    SetupScripter(e);
    e.main_script().SetSourceUtf8(source);
    e.Compile();
    e.Execute();
  }
  // A missing variable reads as "(unset)", so its absence shows plainly in a failed expectation.
  std::string Var(const std::string& name) { return manager->Variables().GetPubVariable(name, "(unset)"); }

  // The manager must stay declared before window_host: members are built in declaration order, and
  // window_host is constructed from *manager.
  std::unique_ptr<TZVPubManager> manager;
  ShellWindowHost window_host;
  std::unique_ptr<Tfview> window;
};

class WindowMethodsTest : public ::testing::Test {
 protected:
  // Runs before every test. One test re-registers ZV with an extra routine and puts this plain
  // registration back at its end.
  WindowMethodsTest() {
    RegisterShellScriptLibraries();
    scripter::LibraryRegistry::Default().Register("ZV", InstallZvLibrary);
    engine_.Start({});
  }
  testing::FakeServices services_;
  ui::FakeApplication app_;
  engine::FakeEngine engine_;
};

TEST_F(WindowMethodsTest, AMaximizedWindowKeepsItsNormalSizeAcrossTwoRuns) {
  {
    PublicationRun first(services_, app_, engine_);
    // First start: nothing stored, the window is centred on the primary monitor.
    first.window->Form().SetBounds(ui::Rect{0, 0, 800, 600});
    first.Script("begin RestoreWindowState; end.");
    // Centred: (1280 - 800) / 2 = 240 and (1024 - 600) / 2 = 212, matching the 1280 x 1024 bounds
    // the maximized window is given below.
    EXPECT_EQ(first.window->Form().Bounds(), (ui::Rect{240, 212, 800, 600}));
    EXPECT_EQ(first.Var("ZVMaxWinState"), "0");
    // The user makes it 900 x 700 at (100, 50), then maximizes it.
    first.window->Form().SetBounds(ui::Rect{100, 50, 900, 700});
    first.Script("begin SaveWindowState; end.");
    first.window->FormComponent().SetWindowState(ui::WindowStateKind::kMaximized);
    first.window->Form().SetBounds(ui::Rect{0, 0, 1280, 1024});
    first.Script("begin SaveWindowState; end.");
    EXPECT_EQ(first.Var("ZVMainWindowMaximized"), "TRUE");
    // Saved while maximized, only the flag changes; right and bottom keep the normal bounds, 100 +
    // 900 = 1000 and 50 + 700 = 750.
    EXPECT_EQ(first.Var("ZVMainWindowRight"), "1000");
    EXPECT_EQ(first.Var("ZVMainWindowBottom"), "750");
    // Written to disk so the second run, with a new manager and window, reads it back.
    first.manager->SaveStateFile();
  }
  PublicationRun second(services_, app_, engine_);
  second.Script("begin RestoreWindowState; end.");
  EXPECT_EQ(second.window->Form().Bounds(), (ui::Rect{100, 50, 900, 700}));
  EXPECT_EQ(second.window->FormComponent().normal_bounds, (ui::Rect{100, 50, 900, 700}));
  // The size comes from the stored left, top, right and bottom, and the stored maximized flag
  // turns into ZVMaxWinState 1.
  EXPECT_EQ(second.Var("ZVMaxWinState"), "1");
}

TEST_F(WindowMethodsTest, StoredPlacesOffEveryMonitorAndFixedBordersAndBadValues) {
  PublicationRun run(services_, app_, engine_);
  run.manager->Variables().SetPubVariable("ZVMainWindowLeft", "-5000", true);
  run.manager->Variables().SetPubVariable("ZVMainWindowTop", "40", true);
  run.manager->Variables().SetPubVariable("ZVMainWindowRight", "-4000", true);
  run.manager->Variables().SetPubVariable("ZVMainWindowBottom", "640", true);
  run.manager->Variables().SetPubVariable("ZVInitialMaxWinState", "true", false);
  run.Script("begin RestoreWindowState; end.");
  // The stored rectangle lies left of every monitor, so only its size is kept, -4000 - -5000 =
  // 1000 by 640 - 40 = 600, placed at 0,0.
  EXPECT_EQ(run.window->Form().Bounds(), (ui::Rect{0, 0, 1000, 600}));
  EXPECT_EQ(run.Var("ZVMaxWinState"), "1");  // nothing saved: the initial state decides

  // A fixed border keeps the window's size; texts that are not numbers keep its place.
  run.window->Form().SetBorder(ui::BorderStyle::kFixed);
  run.window->Form().SetBounds(ui::Rect{10, 20, 640, 480});
  run.manager->Variables().SetPubVariable("ZVMainWindowLeft", "300", true);
  run.manager->Variables().SetPubVariable("ZVMainWindowTop", "wide", true);
  run.Script("begin RestoreWindowState; end.");
  // Top is no number, so only left 300 applies; the fixed border keeps 640 x 480 and top stays 20.
  EXPECT_EQ(run.window->Form().Bounds(), (ui::Rect{300, 20, 640, 480}));

  // Inside-out stored rectangles keep the size instead of giving a window of no size.
  run.window->Form().SetBorder(ui::BorderStyle::kSizeable);
  run.manager->Variables().SetPubVariable("ZVMainWindowTop", "100", true);
  run.manager->Variables().SetPubVariable("ZVMainWindowRight", "200", true);
  run.Script("begin RestoreWindowState; end.");
  // Right 200 lies left of left 300, so the stored width would be negative; the current 640 x 480
  // is kept at 300,100.
  EXPECT_EQ(run.window->Form().Bounds(), (ui::Rect{300, 100, 640, 480}));
}

TEST_F(WindowMethodsTest, ApplyWindowPositionCentresUnlessMaximized) {
  PublicationRun run(services_, app_, engine_);
  run.window->Form().SetBounds(ui::Rect{5, 5, 400, 300});
  run.Script("begin ApplyWindowPosition(1); end.");
  // Centred as on first start: (1280 - 400) / 2 = 440 and (1024 - 300) / 2 = 362.
  EXPECT_EQ(run.window->Form().Bounds(), (ui::Rect{440, 362, 400, 300}));
  run.window->FormComponent().SetWindowState(ui::WindowStateKind::kMaximized);
  run.window->Form().SetBounds(ui::Rect{5, 5, 400, 300});
  run.Script("begin ApplyWindowPosition(2); end.");
  // A maximized window is left exactly where it is.
  EXPECT_EQ(run.window->Form().Bounds(), (ui::Rect{5, 5, 400, 300}));
}

// Serves package entries from the map, giving the empty text for an unknown path. It has no main
// form and drops shown exceptions.
class FakePublication : public testing::FakeScriptPublication {
 public:
  std::map<std::string, std::string> entries;
  std::string ExtractPackageEntry(const std::string& path) override {
    auto it = entries.find(path);
    return it == entries.end() ? std::string() : it->second;
  }
  std::shared_ptr<scripter::FormObject> MainForm() override { return nullptr; }
  void ShowException(const std::string&) override {}
};

// The Note routine appends each text plus a bar here; the test clears it before the script runs.
std::string g_calls;

TEST_F(WindowMethodsTest, SecurityProfilesRunTheirRoutinesUnlessAlreadyCurrent) {
  scripter::LibraryRegistry::Default().Register("ZV", [](Engine& e) {
    InstallZvLibrary(e);
    e.AddFunction("Note", 1, 1, [](scripter::CallContext&, scripter::Args& a) {
      g_calls += a[0].ToUtf8() + "|";
      return Variant();
    });
  });
  auto publication = std::make_unique<FakePublication>();
  // The compiled unit is stored under the backslash path that LoadCompiledScript resolves for
  // main.zvx.
  publication->entries["tzvint\\pc\\main.zvx"] = tools::CompileToUnit(
      "main.zvx",
      "procedure RestoreAllUserRights(Action: Integer); begin Note('restore ' + IntToStr(Action)); end;\n"
      "function OnProfilRightsGuest(Action: Integer): Boolean; begin Note('guest'); Result := False; end;\n");
  EnginePublicationScripts scripts(std::move(publication));
  scripts.LoadCompiledScript(ScriptUnit::kMain, "main.zvx");
  PublicationRun run(services_, app_, engine_);
  TheZvHost().scripts = &scripts;
  g_calls.clear();
  run.Script(R"(
    begin
      if not RunSecurityProfile('Gu est', False, 3) then Note('refused');
      if RunSecurityProfile('GUEST', False, 4) then Note('current');
      RunSecurityProfile('guest', True, 5);
      if RunSecurityProfile('Admin', False, 6) then Note('no routine: allowed');
    end.)");
  // Traced: 'Gu est' runs RestoreAllUserRights(3) and then the guest routine, whose False makes
  // the call fail. 'GUEST' then counts as current, so nothing runs and the call succeeds. True
  // forces both routines again. 'Admin' has no routine, so after the restore it is allowed and
  // becomes current.
  EXPECT_EQ(g_calls, "restore 3|guest|refused|current|restore 5|guest|restore 6|no routine: allowed|");
  EXPECT_EQ(run.window->CurSecurProfil(), "Admin");
  // Puts the plain library back so later tests do not see Note.
  scripter::LibraryRegistry::Default().Register("ZV", InstallZvLibrary);
}

TEST_F(WindowMethodsTest, DialogsNeedTheMainWindowAndFileDialogsTakeFiltersAndExtensions) {
  constexpr uint32_t kYesNo = 3;
  // Without a main window the box is not shown and the answer is 2.
  EXPECT_EQ(ShowMessageDlg(&app_, false, "m", "t", ui::MessageKind::kQuestion, kYesNo), 2);
  EXPECT_TRUE(app_.choice_boxes().empty());
  app_.QueueChoiceBoxAnswer(6);
  EXPECT_EQ(ShowMessageDlg(&app_, true, "m", "t", ui::MessageKind::kQuestion, kYesNo), 6);
  PublicationRun run(services_, app_, engine_);
  // With no owner the save dialog gives the empty text.
  EXPECT_EQ(RunFileDialog(&app_, nullptr, ui::FileDialogKind::kSave, "Save", "", "", "", ""), "");
  app_.QueueFileDialogAnswer(std::string("/tmp/report"));
  EXPECT_EQ(RunFileDialog(&app_, &run.window->Form(), ui::FileDialogKind::kSave, "Save it", "report", "txt", "/tmp",
                          "Text files|*.txt;*.log|All|*.*"),
            "/tmp/report.txt");
  ASSERT_FALSE(app_.file_dialogs().empty());
  const ui::FileDialogOptions& options = app_.file_dialogs().back().options;
  EXPECT_EQ(options.title, "Save it");
  ASSERT_EQ(options.filters.size(), 2u);
  EXPECT_EQ(options.filters[0].patterns, (std::vector<std::string>{"*.txt", "*.log"}));
  EXPECT_TRUE(options.overwrite_prompt);
}

TEST_F(WindowMethodsTest, AQuitRequestedWhilePumpingStillEndsTheProgram) {
  // Posted, so the quit happens inside PumpMessages; the application must still end up
  // terminating.
  app_.Post([this] { app_.Quit(); });
  PumpMessages(app_);
  EXPECT_TRUE(app_.IsTerminating());
}

TEST(InterfaceHelpersTest, CaptionsPathsAndNames) {
  auto lookup = [](std::string_view key) { return "[" + std::string(key) + "]"; };
  // Between percent signs the key loses its ampersand. A lone percent sign looks up the empty key,
  // and an unclosed one is left as written.
  EXPECT_EQ(LocalizeCaption("%S&Print%", lookup), "[SPrint]");
  EXPECT_EQ(LocalizeCaption("%", lookup), "[]");
  EXPECT_EQ(LocalizeCaption("%SBack", lookup), "%SBack");
  EXPECT_EQ(LocalizeCaption("Plain", lookup), "Plain");
  // Blanks around the path are trimmed, blanks inside it add quotes, and text already quoted stays
  // as it is.
  EXPECT_EQ(QuoteIfBlanks("  /usr/bin/tool "), "/usr/bin/tool");
  EXPECT_EQ(QuoteIfBlanks("/opt/my tool"), "\"/opt/my tool\"");
  EXPECT_EQ(QuoteIfBlanks("\"/opt/my tool\""), "\"/opt/my tool\"");
  EXPECT_TRUE(TextToBool("true"));
  EXPECT_FALSE(TextToBool("yes"));
  // Zero gives the default 96; 1.25 gives 96 x 1.25 = 120.
  EXPECT_EQ(PixelsPerInchFor(0), 96);
  struct Mask {
    const char* text;
    const char* mask;
    bool matches;
  };
  // The mask may match anywhere in the text: '#' takes a digit, '_' took a letter in these cases,
  // and '.' and '(' are literal. A lone '[' or an empty mask never matches.
  for (const Mask& m : {Mask{"ref 123-ab end", "###-__", true}, Mask{"ref 12-ab", "###-__", false},
                        Mask{"a.b", "a.b", true}, Mask{"axb", "a.b", false}, Mask{"(x)", "(*)", true},
                        Mask{"anything", "[", false}, Mask{"", "", false}, Mask{"a1", "_#", true}})
    EXPECT_EQ(MatchMaskPattern(m.text, m.mask), m.matches) << m.text << " / " << m.mask;
  EXPECT_EQ(PixelsPerInchFor(1.25), 120);

  auto form = ui::CreateFormComponent({}, nullptr, "Tfview", "main");
  auto ok = ui::ComponentRegistry::Default().Create("TscButton", form.get());
  ok->SetName("btnOK");
  // Names compare without case, the root form itself counts, and a null root finds nothing.
  EXPECT_EQ(FindUIComponent(form.get(), "MaIn"), form.get());
  EXPECT_EQ(FindUIComponent(form.get(), "BTNOK"), ok.get());
  EXPECT_EQ(FindUIComponent(form.get(), "nothing"), nullptr);
  EXPECT_EQ(FindUIComponent(nullptr, "main"), nullptr);
}

}  // namespace
}  // namespace kestrune
