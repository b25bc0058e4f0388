// The main routine on the fake UI and engine with a packaged test publication: the start-up
// order and progress, the "--type=" branch, the version gates, the failures of the start and
// how they are shown, start events that refuse, a main window that asks to close while it is
// made, and the single-instance hand-over while the publication runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "app/main_routine.h"
#include "app/shell_window_host.h"
#include "app/single_instance.h"
#include "app/startup_progress.h"
#include "base/internal_host.h"
#include "publication/command_line.h"
#include "resources/default_strings.h"
#include "resources/program_resources.h"
#include "resources/program_strings.h"
#include "support/fake_publication_scripts.h"
#include "support/package_fixture.h"
#include "support/platform/engine/fake_engine.h"
#include "support/platform/ui/fake_ui.h"
#include "windows/html_dialog.h"

namespace kestrune {
namespace {

using Log = std::vector<std::string>;

// A main window that records what the main routine does to it; its show timer shows it, runs
// what the test asks, then closes it, which ends the message loop.
class FakeMainForm final : public MainRoutineWindow, public MainWindow, public ui::WindowEvents {
 public:
  // The window is created with this object as its event receiver, so the window's close reaches
  // OnClose.
  FakeMainForm(ui::FakeApplication& app, Log& log, std::function<void(FakeMainForm&)> while_shown)
      : app_(app), log_(log), while_shown_(std::move(while_shown)) {
    window_ = app.CreateWindow(*this, {});
  }
  // Runtime and Form both hand out parts of this one object.
  MainWindow& Runtime() override { return *this; }
  ui::Window& Form() override { return *window_; }
  void SetWindowName(const std::string& name) override { log_.push_back("window name " + name); }
  void StartShowTimer() override {
    log_.push_back("show timer");
    // Fires once after 20 ms: it stops itself so the callback runs only once, shows the window,
    // runs the test's code, then closes the window, which leads to OnClose.
    timer_ = app_.CreateTimer(20, [this] {
      timer_->Stop();
      window_->Show();
      log_.push_back("shown");
      if (while_shown_) while_shown_(*this);
      window_->Close();
    });
    timer_->Start();
  }
  // The tests set this flag during creation or during the user interface and then expect the
  // routine never to start the show timer.
  bool NeedsToBeClosed() const override { return needs_to_be_closed_; }
  void SetNeedsToBeClosed(bool value) override { needs_to_be_closed_ = value; }
  void StartFilesTimer() override {}
  bool FileCantBeDeleted() const override { return false; }
  // Quitting the fake application ends the message loop, so RunMainRoutine goes on to the
  // publication's close.
  void OnClose() override {
    log_.push_back("window closed");
    app_.Quit();
  }
  // Relies on the window having come from FakeApplication::CreateWindow; the cast gives access to
  // the window calls the fake records.
  ui::FakeWindow& fake() { return static_cast<ui::FakeWindow&>(*window_); }

 private:
  ui::FakeApplication& app_;
  Log& log_;
  std::function<void(FakeMainForm&)> while_shown_;
  std::unique_ptr<ui::Window> window_;
  std::unique_ptr<ui::Timer> timer_;
  bool needs_to_be_closed_ = false;
};

// The publication's scripts: a recording fake whose release at close is logged.
class LoggingScripts final : public PublicationScripts {
 public:
  explicit LoggingScripts(Log& log) : log_(log) {
    // "end events" is logged when the user unit's OnPubBeingClosed runs; the tests use it to tell
    // whether the end events ran.
    inner.OnCall("user:OnPubBeingClosed", [this] { log_.push_back("end events"); });
  }
  void LoadCompiledScript(ScriptUnit unit, const std::string& name) override { inner.LoadCompiledScript(unit, name); }
  bool DefinesRoutine(ScriptUnit unit, const std::string& name) override { return inner.DefinesRoutine(unit, name); }
  // Every call is forwarded unchanged to the recording fake; only the close-related calls also add
  // to the log.
  void CallProc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force) override {
    inner.CallProc(unit, name, args, force);
  }
  std::string CallFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force,
                       const std::string& default_result) override {
    return inner.CallFunc(unit, name, args, force, default_result);
  }
  bool CallBoolFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force,
                    bool default_result) override {
    return inner.CallBoolFunc(unit, name, args, force, default_result);
  }
  std::string CallLineFuncInUnit(const std::string& unit, const std::string& line, const std::string& def) override {
    return inner.CallLineFuncInUnit(unit, line, def);
  }
  void CallProcInUnit(const std::string& unit, const std::string& name, const ScriptCallArgs& args) override {
    inner.CallProcInUnit(unit, name, args);
  }
  // Only a full release is logged, as "closed"; it marks the point where the publication's scripts
  // are let go at the close.
  void ReleaseScripters(bool all) override {
    if (all) log_.push_back("closed");
    inner.ReleaseScripters(all);
  }
  void FreeUserAndUIScripters() override { inner.FreeUserAndUIScripters(); }

  // Public so the fixture can hand out a pointer to it and the test can register handlers on it.
  testing::FakePublicationScripts inner;

 private:
  Log& log_;
};

// A scheme handler that never completes a request; the tests only check that the routine asks for
// one.
class NoAnswer final : public engine::ResourceHandler {
 public:
  void StartRequest(engine::ResourceRequest, std::shared_ptr<engine::ResourceCompletion>) override {}
};

class MainRoutineTest : public ::testing::Test {
 protected:
  // The run folder holds the single-instance lock and socket. The application and engine are
  // shared, so the test can still inspect them after the routine returns.
  MainRoutineTest() {
    instance_folder_ = fakes_.scratch.path() / "run";
    mkdir(instance_folder_.c_str(), 0700);
    app_ = std::make_shared<ui::FakeApplication>();
    engine_ = std::make_shared<engine::FakeEngine>();
  }
  // Clearing the program resources keeps one test's string table from reaching the next test.
  ~MainRoutineTest() override {
    UseProgramResources(nullptr);
    // The close makes the executable's folder current; it goes with the scratch folder.
    std::filesystem::current_path(working_folder_);
  }

  // The program's string table with these entries changed.
  static void UseStrings(const std::map<uint32_t, std::string>& strings,
                         const std::function<void(ResourceBlock&)>& more = {}) {
    // Starts from the default table and fixes the version at "(9.8.7)"; `more` runs last, so it
    // can add or override entries.
    ResourceBlock block = DefaultResourceBlock();
    for (const auto& [id, text] : strings) block.SetString(id, text);
    block.Set(ResourceType::kVersion, "VERSION", "(9.8.7)");
    if (more) more(block);
    UseProgramResources(std::make_shared<ResourceBlock>(std::move(block)));
  }

  // Every layer logs its name, so log_ records the order in which the routine calls them.
  MainRoutineLayers Layers(const std::vector<std::string>& extra_arguments = {}) {
    // The test publication is written only at the first call, so package_ must be set before
    // Layers is first called.
    if (executable_.empty()) executable_ = testing::WriteTestPublication(fakes_, package_);
    MainRoutineLayers layers;
    layers.arguments = {executable_};
    layers.arguments.insert(layers.arguments.end(), extra_arguments.begin(), extra_arguments.end());
    layers.executable_path = executable_;
    layers.errors = &errors_;
    layers.create_application = [this] {
      log_.push_back("ui");
      return app_;
    };
    layers.create_engine = [this](ui::Application&) { return engine_; };
    layers.version = &version_;
    // Each load returns a new copy of runtime_options_, so a test can change the options between
    // runs.
    layers.load_runtime_options = [this](std::string*) { return xml::Document(runtime_options_); };
    layers.instance_folder = instance_folder_;
    // The pause is recorded rather than slept, so the 350 ms pause appears in the log without
    // delaying the test.
    layers.pause = [this](std::chrono::milliseconds pause) {
      log_.push_back("pause " + std::to_string(pause.count()));
    };
    layers.manager_services = [this] {
      log_.push_back("manager");
      PubManagerServices services = fakes_.Make();
      // scripts_ points into the scripts that the manager owns, so it is valid only while the
      // publication is open.
      services.create_scripts = [this](TZVPubManager& manager) -> std::unique_ptr<PublicationScripts> {
        log_.push_back("scripts");
        auto scripts = std::make_unique<LoggingScripts>(log_);
        scripts_ = &scripts->inner;
        if (scripts_setup_) scripts_setup_(*scripts_);
        return scripts;
      };
      // With ipc_failure_ set, the start fails after the scripts have been made, when the IPC
      // server is created.
      if (ipc_failure_) {
        services.create_ipc_server = [](TZVPubManager&, const std::string&) -> std::unique_ptr<IpcServer> {
          throw Error("the IPC server cannot listen");
        };
      }
      return services;
    };
    layers.create_main_window = [this](TZVPubManager& manager, ui::Application&, engine::EngineApplication&) {
      log_.push_back("main window");
      // while_shown_ is copied into the window when the window is made, so a test must set it
      // before RunMainRoutine.
      auto form = std::make_unique<FakeMainForm>(*app_, log_, while_shown_);
      form_ = form.get();
      // Setting the flag here means the routine sees a window that already asks to close when it
      // first gets it.
      if (close_while_created_) form->SetNeedsToBeClosed(true);
      return form;
    };
    layers.create_input_box = [this](TZVPubManager&, ui::Application&) {
      log_.push_back("input box");
      return std::make_unique<ShellForm>();
    };
    layers.run_start_events = [this](TZVPubManager& manager) {
      log_.push_back("start events");
      // The answer decides whether the publication goes on; false ends it before any window is
      // made.
      return start_events_answer_;
    };
    layers.load_user_interface = [this](TZVPubManager& manager) {
      // Records whether the manager already knows this main form, and whether the start-up dialog
      // is still up, at the moment the user interface loads.
      log_.push_back(std::string("user interface, main form ") + (manager.MainForm() == form_ ? "set" : "unset") +
                     ", dialog " + (CurrentStartupDisplay()->Dialog() ? "up" : "gone"));
      if (close_during_user_interface_) manager.MainForm()->SetNeedsToBeClosed(true);
    };
    layers.create_scheme_handler = [this](TZVPubManager&) {
      log_.push_back("scheme handler");
      return std::make_shared<NoAnswer>();
    };
    layers.stop_local_server = [this](TZVPubManager&) { log_.push_back("stop local server"); };
    return layers;
  }

  // Checks for an entry anywhere in the log, regardless of order.
  bool Logged(const std::string& entry) const { return std::find(log_.begin(), log_.end(), entry) != log_.end(); }
  std::vector<std::string> Boxes() const {
    std::vector<std::string> boxes;
    // Each box becomes "caption|text", so the expected value shows both parts.
    for (const auto& box : app_->message_boxes()) boxes.push_back(box.caption + "|" + box.text);
    return boxes;
  }

  // Captured when the fixture is built, so the destructor can leave the folder that the close made
  // current.
  const std::filesystem::path working_folder_ = std::filesystem::current_path();
  testing::FakeServices fakes_;
  testing::TestPackage package_;
  std::string executable_;
  std::filesystem::path instance_folder_;
  std::shared_ptr<ui::FakeApplication> app_;
  std::shared_ptr<engine::FakeEngine> engine_;
  // Version 10.0 by default, which passes both version gates.
  os::FixedVersionProvider version_{os::OsVersion{10, 0}};
  xml::Document runtime_options_ = NewRuntimeOptions();
  std::ostringstream errors_;
  Log log_;
  FakeMainForm* form_ = nullptr;
  testing::FakePublicationScripts* scripts_ = nullptr;
  std::function<void(testing::FakePublicationScripts&)> scripts_setup_;
  std::function<void(FakeMainForm&)> while_shown_;
  bool start_events_answer_ = true;
  bool close_while_created_ = false;
  bool close_during_user_interface_ = false;
  bool ipc_failure_ = false;
};

TEST_F(MainRoutineTest, StartsInOrderShowsTheWindowAndClosesWithEndEvents) {
  UseStrings({{7, "Starting the publication"}});
  std::vector<int> dialog_progress;
  while_shown_ = [&](FakeMainForm&) {
    // While the window is shown, the manager's main form is this window and the page argument is
    // readable as command-line parameter 2.
    EXPECT_EQ(PubManager->MainForm(), form_);
    EXPECT_EQ(GetCommandLineParam(2), "index.htm");
  };
  // The dialog is gone once the window exists; its bar is read just before.
  MainRoutineLayers layers = Layers({"page", "index.htm"});
  // Replaces the input-box layer to capture the progress bar's history at that moment, while the
  // dialog still exists.
  layers.create_input_box = [&](TZVPubManager&, ui::Application&) {
    log_.push_back("input box");
    dialog_progress = app_->progress_dialogs().at(0)->progress_history();
    return std::make_unique<ShellForm>();
  };

  EXPECT_EQ(RunMainRoutine(std::move(layers)), 0);
  // Start-up order: the interface, the manager and its scripts, the start events, the main window
  // and input box, then the pause. The window name and the user interface follow, with the dialog
  // still up, then the show timer and the scheme handler. After the close come the end events, the
  // full release and the local server stop.
  EXPECT_EQ(log_, (Log{"ui", "manager", "scripts", "start events", "main window", "input box", "pause 350",
                       "window name main", "user interface, main form set, dialog up", "show timer", "scheme handler",
                       "shown", "window closed", "end events", "closed", "stop local server"}));
  // The bar reaches 40 twice and ends at 98, and never shows 100 before the dialog goes.
  EXPECT_EQ(dialog_progress, (std::vector<int>{0, 10, 20, 30, 40, 40, 60, 70, 80, 85, 90, 98}));
  EXPECT_EQ(app_->progress_dialogs().size(), 1u);
  // After the return, the global manager and the start-up display are both cleared.
  EXPECT_EQ(PubManager, nullptr);
  EXPECT_EQ(CurrentStartupDisplay(), nullptr);
  EXPECT_TRUE(Boxes().empty()) << errors_.str();

  EXPECT_EQ(engine_->Status(), engine::EngineStatus::kShutDown);
  EXPECT_TRUE(engine_->schemes().count("tzv"));
  EXPECT_EQ(engine_->internal_host(), kInternalHost);
  // The test package's PubID, T1, names the profile folder.
  EXPECT_TRUE(engine_->Settings().cache_folder.ends_with("/T1/crm/")) << engine_->Settings().cache_folder;
  // Of the environment options checked, only 8 is enabled; 5 and 3 stay off.
  EXPECT_TRUE(fakes_.environment.IsOptionEnabled(8));
  EXPECT_FALSE(fakes_.environment.IsOptionEnabled(5));
  EXPECT_FALSE(fakes_.environment.IsOptionEnabled(3));
}

// The publication's restore (the window back from the task bar) reaches the desktop's HTML
// dialog through the hooks the main routine sets up.
TEST_F(MainRoutineTest, TheRestoreFromTheTaskBarBringsTheOpenHtmlDialogBack) {
  bool restored_without_dialog = true;
  bool dialog_back = false;
  // An optional, so the host can be built inside while_shown_ from the running manager and still
  // outlive the dialog that points to it.
  std::optional<ShellWindowHost> window_host;  // kept for as long as the dialog may be
  while_shown_ = [&](FakeMainForm&) {
    PubManager->ApplicationRestore();  // no dialog: nothing happens
    // A restore with no HTML dialog open must leave no current dialog behind.
    restored_without_dialog = HtmlDialogs().Current() == nullptr;
    HtmlDialogEnvironment environment;
    environment.application = app_.get();
    environment.engine = engine_.get();
    environment.host = &window_host.emplace(*PubManager);
    environment.page_url = "tzv://kestrune.invalid/zvintsys/dlg.htm";
    environment.read_entry = [](const std::string&) -> std::optional<std::string> { return "<p>ask</p>"; };
    // The dialog's page is served by read_entry, and the dialog appears only after its show delay.
    Tfhtm* dialog = Tfhtm::Open(environment, "ask", false);
    ASSERT_NE(dialog, nullptr);
    // Once the dialog is on screen (its browser made): hidden with its minimized owner, then the
    // publication is restored.
    engine_->set_on_create([&, dialog](engine::FakeBrowser&) {
      app_->Post([&, dialog] {
        dialog->Form().Hide();
        PubManager->ApplicationRestore();
        dialog_back = dialog->Form().IsVisible();
        HtmlDialogs().CloseCurrent();
      });
    });
    // Advancing the fake clock by the show delay makes the dialog create its browser, which fires
    // the hook above.
    app_->AdvanceTime(Tfhtm::kShowDelayMs);
    // The hook is cleared so later browsers do not run it.
    engine_->set_on_create(nullptr);
  };
  EXPECT_EQ(RunMainRoutine(Layers()), 0);
  EXPECT_TRUE(restored_without_dialog);
  EXPECT_TRUE(dialog_back);
  EXPECT_EQ(HtmlDialogs().Current(), nullptr);
}

TEST_F(MainRoutineTest, TheWindowGetsAFixedBorderAndStaysOnTopWhenTheSettingsSaySo) {
  package_.settings =
      "<zvpub><general><PubID>T1</PubID><staytop>True</staytop><NoWinResize>True</NoWinResize></general>"
      "<local></local></zvpub>";
  std::vector<std::string> calls;
  // The calls are taken while the window is shown, before its close adds any more.
  while_shown_ = [&](FakeMainForm& form) { calls = form.fake().calls(); };
  EXPECT_EQ(RunMainRoutine(Layers()), 0);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "border fixed"), calls.end()) << ::testing::PrintToString(calls);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "on-top yes"), calls.end()) << ::testing::PrintToString(calls);
}

TEST_F(MainRoutineTest, AnEngineSubProcessSkipsTheGuardTheDialogAndThePublication) {
  // In every case the renderer type is given in upper case and a --lang switch follows it. With no
  // runner, and with a runner that returns false, the process ends without the publication. Only a
  // runner that returns true lets the publication open.
  UseStrings({{7, "Starting"}, {8, "SubInstance"}});
  struct Case {
    const char* name;
    bool has_runner;
    bool runner_goes_on;
    bool opens;
  } cases[] = {
      {"no runner", false, false, false}, {"runner ends", true, false, false}, {"runner goes on", true, true, true}};
  for (const auto& c : cases) {
    log_.clear();
    // A new engine for each case, so the previous case's state does not count.
    engine_ = std::make_shared<engine::FakeEngine>();
    MainRoutineLayers layers = Layers({"--TYPE=renderer", "--lang=de"});
    int runs = 0;
    if (c.has_runner) {
      layers.run_engine_sub_process = [&](engine::EngineApplication&, const engine::EngineSettings& settings) {
        ++runs;
        // The runner is given settings whose engine files folder has already been filled in.
        EXPECT_FALSE(settings.engine_files_folder.empty());
        return c.runner_goes_on;
      };
    }
    EXPECT_EQ(RunMainRoutine(std::move(layers)), 0) << c.name;
    EXPECT_EQ(runs, c.has_runner ? 1 : 0) << c.name;
    EXPECT_EQ(Logged("manager"), c.opens) << c.name;
    // No case takes the single-instance guard, so the run folder stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(instance_folder_)) << c.name << ": no lock, no socket";
    // A progress dialog appears only when the publication opens.
    EXPECT_EQ(app_->progress_dialogs().empty(), !c.opens) << c.name;
  }
}

TEST_F(MainRoutineTest, TheVersionGates) {
  // Without win10min, 6.0 and 5.2 are refused with the strwin7min text and 6.1 passes. With
  // win10min, 6.3 is refused with the strwin10min text and 10.0 passes.
  struct Case {
    os::OsVersion version;
    bool win10min;
    std::string refusal;  // "" : passes
  } cases[] = {
      {{6, 0}, false, "old system"}, {{5, 2}, false, "old system"}, {{6, 1}, false, ""},
      {{6, 3}, true, "needs 10"},    {{10, 0}, true, ""},
  };
  for (const auto& c : cases) {
    log_.clear();
    // A new application for each case, so an earlier case's boxes do not count.
    app_ = std::make_shared<ui::FakeApplication>();
    engine_ = std::make_shared<engine::FakeEngine>();
    runtime_options_ = NewRuntimeOptions();
    // The refusal texts come from the runtime options, strwin7min and strwin10min.
    runtime_options_.Root()->AppendElement("strwin7min").SetValue("old system");
    runtime_options_.Root()->AppendElement("strwin10min").SetValue("needs 10");
    if (c.win10min) runtime_options_.Root()->AppendElement("win10min").SetValue("True");
    version_ = os::FixedVersionProvider(c.version);
    const std::string label = std::to_string(c.version.major) + "." + std::to_string(c.version.minor);
    const int exit_code = RunMainRoutine(Layers());
    if (c.refusal.empty()) {
      EXPECT_EQ(exit_code, 0) << label;
      EXPECT_TRUE(Logged("shown")) << label;
    } else {
      // A refusal gives exit code 1 and a single error box captioned "Error", shown before the
      // manager is made.
      EXPECT_EQ(exit_code, 1) << label;
      EXPECT_EQ(Boxes(), (std::vector<std::string>{"Error|" + c.refusal})) << label;
      EXPECT_EQ(app_->message_boxes().at(0).kind, ui::MessageKind::kError) << label;
      EXPECT_FALSE(Logged("manager")) << label;
    }
  }
}

TEST_F(MainRoutineTest, AFailedOpenIsShownAndClosedWithoutEndEvents) {
  // With a wrong signature the package is not recognised, so the open fails before any scripts
  // exist.
  package_.signature = "XXX";  // no package of ours
  EXPECT_EQ(RunMainRoutine(Layers()), 1);
  ASSERT_EQ(app_->message_boxes().size(), 1u);
  EXPECT_EQ(app_->message_boxes()[0].kind, ui::MessageKind::kError);
  EXPECT_FALSE(app_->message_boxes()[0].text.empty());
  EXPECT_FALSE(Logged("scripts"));
  EXPECT_FALSE(Logged("start events"));
  EXPECT_FALSE(Logged("main window"));
  EXPECT_EQ(PubManager, nullptr) << "the manager is destroyed on the way out";
}

TEST_F(MainRoutineTest, NoRunFolderIsAnErrorBoxAndExitCodeOne) {
  MainRoutineLayers layers = Layers();
  // A services layer that throws is reported in an error box with the exception's message.
  layers.manager_services = []() -> PubManagerServices {
    throw Error("The private folder /tmp/kestrune-1000 belongs to another user");
  };
  EXPECT_EQ(RunMainRoutine(std::move(layers)), 1);
  ASSERT_EQ(app_->message_boxes().size(), 1u);
  EXPECT_EQ(app_->message_boxes()[0].kind, ui::MessageKind::kError);
  EXPECT_NE(app_->message_boxes()[0].text.find("belongs to another user"), std::string::npos);
  EXPECT_EQ(PubManager, nullptr);
}

TEST_F(MainRoutineTest, AnEngineThatDoesNotStartGivesItsLaunchErrorCode) {
  // A failed engine start shows a fixed box with launch error code 3, while the engine's own
  // message goes to the error stream.
  engine_->set_start_error("no display for the web process");
  EXPECT_EQ(RunMainRoutine(Layers()), 1);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Application|Unexpected launch error code 3"}));
  EXPECT_NE(errors_.str().find("Engine start failed: no display for the web process"), std::string::npos)
      << "the engine's own words reach the error stream: " << errors_.str();
  EXPECT_FALSE(Logged("scripts"));
}

TEST_F(MainRoutineTest, AFailedPublicationStartIsShownAndClosedWithoutEndEvents) {
  ipc_failure_ = true;
  EXPECT_EQ(RunMainRoutine(Layers()), 1);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Application|the IPC server cannot listen"}));
  // The scripts are released ("closed") after the failed start, with no end events and no window.
  EXPECT_EQ(log_, (Log{"ui", "manager", "scripts", "closed"}));
  EXPECT_EQ(PubManager, nullptr);
}

TEST_F(MainRoutineTest, MissingEngineFilesShowString23) {
  UseStrings({}, [](ResourceBlock& block) { block.Set(ResourceType::kEngineExtension, "libbridge.so", "ELF"); });
  // The engine files folder lies below the cache folder, which a file is in the way of.
  fakes_.scratch.Write("cache", "not a folder");
  package_.runtime = {{"data\\php-cgi.exe", "interpreter"}};
  EXPECT_EQ(RunMainRoutine(Layers()), 1);
  ASSERT_EQ(app_->message_boxes().size(), 1u);
  EXPECT_EQ(app_->message_boxes()[0].caption, "Error");
  // String 23 begins the box text and is followed by a blank.
  EXPECT_TRUE(app_->message_boxes()[0].text.starts_with(ProgramStringText(23) + " ")) << app_->message_boxes()[0].text;
  EXPECT_FALSE(Logged("scripts"));
  // The engine is never started when its files could not be written.
  EXPECT_EQ(engine_->Status(), engine::EngineStatus::kNotStarted) << "the engine never starts without its files";
}

TEST_F(MainRoutineTest, TheExtensionIsWrittenBeforeTheEngineStarts) {
  UseStrings({}, [](ResourceBlock& block) { block.Set(ResourceType::kEngineExtension, "libbridge.so", "ELF bytes"); });
  // An engine that looks for its extension when it starts.
  class LookingEngine final : public engine::EngineApplication {
   public:
    explicit LookingEngine(std::string& seen) : seen_(seen) {}
    // Reads the extension before forwarding the start, so the module must already be on disk when
    // Start is called.
    void Start(const engine::EngineSettings& settings) override {
      seen_ = testing::ReadTextFile(std::filesystem::path(settings.engine_files_folder) / "libbridge.so");
      inner_.Start(settings);
    }
    engine::EngineStatus Status() const override { return inner_.Status(); }
    const engine::EngineSettings& Settings() const override { return inner_.Settings(); }
    void RegisterScheme(const std::string& scheme, std::shared_ptr<engine::ResourceHandler> handler) override {
      inner_.RegisterScheme(scheme, std::move(handler));
    }
    void ServeInternalHost(const std::string& host, std::shared_ptr<engine::ResourceHandler> handler) override {
      inner_.ServeInternalHost(host, std::move(handler));
    }
    engine::Browser* CreateBrowser(ui::HostArea& host, engine::BrowserClient& client, const std::string& url) override {
      return inner_.CreateBrowser(host, client, url);
    }
    engine::Browser* FindBrowser(int identifier) override { return inner_.FindBrowser(identifier); }
    void Shutdown() override { inner_.Shutdown(); }

   private:
    std::string& seen_;
    engine::FakeEngine inner_;
  };
  std::string seen_at_start;
  MainRoutineLayers layers = Layers();
  layers.create_engine = [&](ui::Application&) { return std::make_shared<LookingEngine>(seen_at_start); };
  EXPECT_EQ(RunMainRoutine(std::move(layers)), 0);
  EXPECT_EQ(seen_at_start, "ELF bytes");
}

TEST_F(MainRoutineTest, StartEventsThatRefuseEndBeforeAnyWindow) {
  // Refusing start events still exits with 0, and the scripts are released without end events, any
  // window or a scheme handler.
  start_events_answer_ = false;
  EXPECT_EQ(RunMainRoutine(Layers()), 0);
  EXPECT_TRUE(Logged("closed"));
  EXPECT_FALSE(Logged("end events"));
  EXPECT_FALSE(Logged("main window"));
  EXPECT_FALSE(Logged("scheme handler"));
}

TEST_F(MainRoutineTest, AWindowThatAsksToCloseWhileMadeIsNeverShown) {
  struct Case {
    const char* name;
    bool during_creation;
  } cases[] = {{"during creation", true}, {"during the user interface", false}};
  for (const auto& c : cases) {
    log_.clear();
    app_ = std::make_shared<ui::FakeApplication>();
    engine_ = std::make_shared<engine::FakeEngine>();
    // Exactly one of the two flags is set in each case. In both, the window is never shown, but
    // the end events still run because the publication did start.
    close_while_created_ = c.during_creation;
    close_during_user_interface_ = !c.during_creation;
    EXPECT_EQ(RunMainRoutine(Layers()), 0) << c.name;
    EXPECT_FALSE(Logged("show timer")) << c.name;
    EXPECT_FALSE(Logged("shown")) << c.name;
    EXPECT_TRUE(Logged("end events")) << c.name;
  }
}

TEST_F(MainRoutineTest, ASecondInstanceHandsItsCommandLineOverAndEnds) {
  UseStrings({{8, "Pub Instance"}});
  std::vector<std::string> received;
  std::mutex mutex;
  SingleInstanceGuard::Settings first;
  first.instance_name = "Pub Instance";
  first.command_line = "first";
  first.runtime_folder = instance_folder_;
  // The guard may call this from another thread, hence the mutex around `received`.
  first.on_other_instance = [&](std::string line) {
    std::lock_guard lock(mutex);
    received.push_back(line);
  };
  // The test itself holds the first role, so the routine below runs as the second instance.
  SingleInstanceGuard guard = SingleInstanceGuard::Run(first);
  ASSERT_EQ(guard.role(), SingleInstanceGuard::Role::kFirst);

  EXPECT_EQ(RunMainRoutine(Layers({"page", "a b.htm"})), 0);
  // The second instance hands its line over and ends before any layer runs, so nothing is logged.
  EXPECT_TRUE(log_.empty()) << "no interface, no manager: " << ::testing::PrintToString(log_);
  std::lock_guard lock(mutex);
  // The handed line is the executable followed by the arguments, with the blank-containing one
  // quoted.
  EXPECT_EQ(received, (std::vector<std::string>{executable_ + " page \"a b.htm\""}));
}

TEST_F(MainRoutineTest, AHandedOverLineIsCurrentWhileOnStartOtherInstanceRuns) {
  UseStrings({{8, "Running Pub"}});
  std::vector<std::string> seen;
  scripts_setup_ = [&](testing::FakePublicationScripts& scripts) {
    for (const char* key : {"main:OnStartOtherInstance", "user:OnStartOtherInstance"})
      scripts.OnCall(key, [&seen, key] { seen.push_back(std::string(key) + " " + CurrentCommandLine()); });
  };
  std::string after;
  std::vector<std::string> window_calls;
  while_shown_ = [&](FakeMainForm& form) {
    // Another instance starts while the window shows; its line reaches the main loop.
    std::thread second([&] {
      SingleInstanceGuard::Settings settings;
      settings.instance_name = "Running Pub";
      settings.command_line = "other page \"ü x.htm\"";
      settings.runtime_folder = instance_folder_;
      EXPECT_TRUE(SingleInstanceGuard::Run(settings).ShouldEnd());
    });
    second.join();
    // Runs the main loop until both events have been seen, or for at most 60 seconds.
    app_->RunUntil([&] { return seen.size() == 2; }, std::chrono::seconds(60));
    // Once the events are done, the routine's own command line is current again.
    after = CurrentCommandLine();
    window_calls = form.fake().calls();
  };
  EXPECT_EQ(RunMainRoutine(Layers({"own"})), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"main:OnStartOtherInstance other page \"ü x.htm\"",
                                            "user:OnStartOtherInstance other page \"ü x.htm\""}));
  EXPECT_EQ(after, executable_ + " own");
  // The last window call brings the window to the front.
  EXPECT_EQ(window_calls.back(), "front");
}

TEST(CommandLineTextTest, QuotesWhatABlankWouldSplit) {
  // An argument with a blank is quoted, and an empty argument becomes "", so neither would split
  // or vanish when the text is read back.
  EXPECT_EQ(CommandLineText({"/opt/app/shell", "page", "http://h/a b.htm", "", "main"}),
            "/opt/app/shell page \"http://h/a b.htm\" \"\" main");
  std::string token;
  // Each call returns the position after its token; the third call gives the quoted URL with its
  // quotes removed.
  size_t at = NextCommandLineToken("/opt/app/shell page \"http://h/a b.htm\"", 0, token);
  at = NextCommandLineToken("/opt/app/shell page \"http://h/a b.htm\"", at, token);
  NextCommandLineToken("/opt/app/shell page \"http://h/a b.htm\"", at, token);
  EXPECT_EQ(token, "http://h/a b.htm");
}

}  // namespace
}  // namespace kestrune
