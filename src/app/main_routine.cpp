// The main routine: start-up in its fixed order, the message loop and the close.
#include "app/main_routine.h"

#include <exception>
#include <iostream>
#include <optional>

#include "app/desktop_ui_hooks.h"
#include "app/engine_extension_files.h"
#include "app/engine_setup.h"
#include "app/other_instance_inbox.h"
#include "app/package_cache_mark.h"
#include "app/single_instance.h"
#include "app/startup_progress.h"
#include "base/error.h"
#include "base/internal_host.h"
#include "platform/ui/image.h"
#include "publication/command_line.h"
#include "publication/program_runtime_options.h"
#include "publication/runtime_options.h"
#include "publication/settings_reader.h"
#include "resources/program_resources.h"
#include "resources/program_strings.h"
#include "windows/html_dialog.h"

namespace kestrune {
namespace {

// Ids passed to LoadProgramString for the texts this routine shows.
constexpr uint32_t kStringError = 1;
constexpr uint32_t kStringProgressText = 7;
constexpr uint32_t kStringInstanceName = 8;
constexpr uint32_t kStringNewerSystem = 9;
constexpr uint32_t kStringEngineFilesMissing = 23;
// When the progress text string equals this value, no progress dialog is shown.
constexpr const char* kNoProgressDialog = "FALSE";
constexpr const char* kMainWindowName = "main";

bool NeedsQuotes(const std::string& argument) {
  // Empty arguments and those holding any byte up to 32 (space and control characters) are quoted,
  // so CommandLineText keeps each of them as one piece.
  if (argument.empty()) return true;
  for (unsigned char c : argument) {
    if (c <= 32) return true;
  }
  return false;
}

std::string FolderOf(const std::string& path) {
  // Keeps the trailing slash: "/opt/app/shell" gives "/opt/app/", and a bare name gives "./".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The build's version text, e.g. "(0.1.0)"; empty when the resource block has none.
std::string VersionText() {
  const auto resources = ProgramResources();
  const std::string* text = resources ? resources->Find(ResourceType::kVersion, "VERSION") : nullptr;
  return text ? *text : std::string();
}

std::optional<ui::Image> ProgramIcon() {
  const auto resources = ProgramResources();
  const std::string* bytes = resources ? resources->Find(ResourceType::kIcon, "MAINICON") : nullptr;
  // nullopt when there is no resource block or no MAINICON entry; otherwise whatever DecodeImage
  // returns.
  if (bytes == nullptr) return std::nullopt;
  return ui::DecodeImage(*bytes);
}

class MainRoutine {
 public:
  // errors_ falls back to std::cerr and version_ to system_version_. system_version_ is declared
  // before version_, so it is already constructed when version_ binds to it.
  explicit MainRoutine(MainRoutineLayers layers)
      : layers_(std::move(layers)),
        errors_(layers_.errors ? *layers_.errors : std::cerr),
        version_(layers_.version ? *layers_.version : system_version_) {}

  int Run();

 private:
  // The UI back end, made when first needed; null when it cannot be made (no display), the
  // reason in *problem.
  ui::Application* Application(std::string* problem = nullptr);
  // An error box without owner; on standard error when no box can be shown.
  void ShowErrorBox(const std::string& text, const std::string& caption);
  // True when the system version is accepted; otherwise it shows an error box and returns false.
  bool PassesVersionGate();
  // Steps 2 to 5: nullopt to go on as the main process, else the exit code.
  std::optional<int> RunEarlySteps(const std::string& command_line, bool sub_process);
  int RunMainProcess(const std::string& command_line);
  int RunPublication(TZVPubManager& manager, ui::Application& app);
  // Steps 14 to 19, once the publication has started.
  int RunStartedPublication(TZVPubManager& manager, ui::Application& app);
  void StartEngine(TZVPubManager& manager, ui::Application& app);
  void FailStart(TZVPubManager& manager, const std::exception& error, bool engine_files_missing);
  void Shutdown(TZVPubManager& manager, ui::Application& app);
  void FreeEngine();
  void ClosePublication(TZVPubManager& manager, bool end_events) const;
  // The same, its failure going to the debug log.
  void ClosePublicationQuietly(TZVPubManager& manager, bool end_events);

  MainRoutineLayers layers_;
  std::ostream& errors_;
  os::SystemVersionProvider system_version_;
  const os::VersionProvider& version_;
  // Shared with the layers that made it, and made on first use by Application().
  std::shared_ptr<ui::Application> application_;
  // Declared before the guard, whose listener hands it lines, so that it outlives the listener.
  OtherInstanceInbox inbox_;
  std::optional<SingleInstanceGuard> guard_;
  // Problems to log that came before the debug log could be open.
  std::vector<std::string> early_problems_;
  xml::Document runtime_options_ = NewRuntimeOptions();
  std::shared_ptr<engine::EngineApplication> engine_;  // GlobalCEFApp
  // Holds the profile folder's lock for the rest of the run; empty when the profile is in memory
  // or could not be locked.
  std::optional<os::InstanceLock> profile_lock_;
  std::unique_ptr<MainRoutineWindow> main_window_;
  std::unique_ptr<ShellForm> input_box_;
};

ui::Application* MainRoutine::Application(std::string* problem) {
  // Only a success is cached; after a failure application_ stays null and the next call tries
  // again.
  if (application_) return application_.get();
  if (!layers_.create_application) {
    if (problem) *problem = "no user interface";
    return nullptr;
  }
  try {
    application_ = layers_.create_application();
  } catch (const std::exception& error) {
    if (problem) *problem = error.what();
    return nullptr;
  }
  // A create_application that returns null without throwing is also reported as "no user
  // interface".
  if (!application_ && problem) *problem = "no user interface";
  return application_.get();
}

void MainRoutine::ShowErrorBox(const std::string& text, const std::string& caption) {
  // This can create the UI back end itself. With no UI, or when the box throws, the text goes to
  // errors_ instead; for example, caption "Error" and text "x" give the line "Error: x".
  if (ui::Application* app = Application()) {
    ui::MessageBoxRequest request;
    request.text = text;
    request.caption = caption;
    request.kind = ui::MessageKind::kError;
    request.buttons = ui::MessageButtons::kOk;
    try {
      app->ShowMessageBox(request);
      return;
    } catch (const std::exception&) {
      // Falls back to the error stream below.
    }
  }
  errors_ << (caption.empty() ? std::string() : caption + ": ") << text << "\n";
  errors_.flush();
}

bool MainRoutine::PassesVersionGate() {
  const os::OsVersion version = version_.Version();
  const char* refusal = nullptr;
  // refusal names the runtime option that holds the message. Versions below 6.1 are always
  // refused; "win10min" also refuses any major version below 10.
  if (!version.AtLeast(6, 1)) {
    refusal = "strwin7min";
  } else if (ReadRuntimeOptionBool(runtime_options_, "win10min", false) && version.major < 10) {
    refusal = "strwin10min";
  }
  if (refusal == nullptr) return true;
  std::string text = ReadRuntimeOptionText(runtime_options_, refusal, "");
  // When the option holds no text, program string 9 is used.
  if (text.empty()) text = LoadProgramString(kStringNewerSystem);
  ShowErrorBox(text, LoadProgramString(kStringError));
  return false;
}

std::optional<int> MainRoutine::RunEarlySteps(const std::string& command_line, bool sub_process) {
  // Only the main process runs the single-instance guard. When the guard says this instance should
  // end, the routine exits with 0 before any options are read.
  if (!sub_process) {
    SingleInstanceGuard::Settings settings;
    settings.instance_name = LoadProgramString(kStringInstanceName);
    settings.command_line = command_line;
    settings.runtime_folder = layers_.instance_folder;
    // Lines from later instances go to inbox_, which RunStartedPublication opens once the
    // publication is running.
    settings.on_other_instance = [this](std::string line) { inbox_.Receive(std::move(line)); };
    guard_.emplace(SingleInstanceGuard::Run(std::move(settings)));
    if (guard_->ShouldEnd()) return 0;
    if (!guard_->problem().empty()) early_problems_.push_back(guard_->problem());
  }

  std::string problem;
  // The options are read before the version gate, because the gate reads "win10min" and the
  // refusal texts from them.
  runtime_options_ =
      layers_.load_runtime_options ? layers_.load_runtime_options(&problem) : LoadProgramRuntimeOptions(&problem);
  // Kept in early_problems_ until the debug log exists; FailStart prints them instead if the start
  // fails.
  if (!problem.empty()) early_problems_.push_back("Runtime options unreadable: " + problem);

  if (!PassesVersionGate()) return 1;

  if (sub_process) {
    // WebKit starts its helper processes from its own programs, never from this one; an
    // assembly whose engine does gives the runner.
    if (!layers_.run_engine_sub_process || !layers_.create_engine) return 0;
    std::string no_ui;
    ui::Application* app = Application(&no_ui);
    if (app == nullptr) throw Error("The user interface cannot start: " + no_ui);
    engine_ = layers_.create_engine(*app);
    EngineSetupInputs inputs;
    inputs.runtime_options = &runtime_options_;
    inputs.executable_folder = FolderOf(layers_.executable_path);
    const engine::EngineSettings settings = SetupCEFApp(inputs);
    // A false result frees the engine and exits with 0. A true result falls through to nullopt, so
    // the sub process goes on into RunMainProcess.
    if (!layers_.run_engine_sub_process(*engine_, settings)) {
      FreeEngine();
      return 0;
    }
  }
  return std::nullopt;
}

int MainRoutine::Run() {
  const std::string command_line = CommandLineText(layers_.arguments);
  // Whether this is an engine sub process is decided from the joined command line text.
  const bool sub_process = IsEngineSubProcessCommandLine(command_line);
  try {
    if (std::optional<int> exit_code = RunEarlySteps(command_line, sub_process)) return *exit_code;
  } catch (const std::exception& error) {
    const std::string version = VersionText();
    // Failures in the early steps, such as a sub process whose UI cannot start, show their text
    // with the build version on a new line and no caption.
    ShowErrorBox(std::string(error.what()) + (version.empty() ? "" : "\r\n" + version), "");
    return 1;
  }
  return RunMainProcess(command_line);
}

int MainRoutine::RunMainProcess(const std::string& command_line) {
  SetCurrentCommandLine(command_line);

  std::string no_ui;
  ui::Application* app = Application(&no_ui);
  // Without a UI no error box is possible, so the message goes only to errors_.
  if (app == nullptr) {
    errors_ << "Error: the user interface cannot start: " << no_ui << "\n";
    errors_.flush();
    return 1;
  }
  StartupDisplay display(*app, layers_.pause);
  // The display is a local, so every return below clears it first and no one keeps a dangling
  // pointer.
  SetCurrentStartupDisplay(&display);
  const std::string progress_text = LoadProgramString(kStringProgressText);
  if (progress_text != kNoProgressDialog) display.ShowDialog(progress_text, ProgramIcon());
  SetStartupProgress(10);
  // Lets the progress dialog paint before the long start-up steps.
  app->ProcessPendingWork();

  DesktopUiHooks hooks(*app);
  // The publication's restore from the task bar brings an open HTML dialog back with the window.
  hooks.SetHtmlDialogActivator(ActivateCurrentHtmlDialog);
  int exit_code = 1;
  {
    PubManagerServices services;
    try {
      // The run folder and the layers on it: without them there is nothing to run in.
      if (layers_.manager_services) services = layers_.manager_services();
    } catch (const std::exception& error) {
      ShowErrorBox(error.what(), LoadProgramString(kStringError));
      SetCurrentStartupDisplay(nullptr);
      return 1;
    }
    // These point to this routine and its locals, replacing anything manager_services set in those
    // fields.
    services.ui = &hooks;
    services.version = &version_;
    services.runtime_options = &runtime_options_;
    std::unique_ptr<TZVPubManager> manager;
    try {
      manager = std::make_unique<TZVPubManager>(std::move(services));
    } catch (const std::exception& error) {
      ShowErrorBox(error.what(), LoadProgramString(kStringError));
      SetCurrentStartupDisplay(nullptr);
      return 1;
    }
    // The global is set for code that reaches the manager through it, and cleared before the
    // manager is destroyed at the end of the block.
    PubManager = manager.get();
    // Errors of events and timers are shown as the application shows exceptions.
    app->SetErrorHandler([&hooks](const std::string& message) { hooks.ShowException(message); });
    exit_code = RunPublication(*manager, *app);
    // The handler captures hooks by reference, so it is removed before hooks goes out of scope.
    app->SetErrorHandler(nullptr);
    hooks.SetMainWindow(nullptr);
    PubManager = nullptr;
  }
  SetCurrentStartupDisplay(nullptr);
  return exit_code;
}

void MainRoutine::StartEngine(TZVPubManager& manager, ui::Application& app) {
  // This Error reaches FailStart as an ordinary failure, not as missing engine files.
  if (!layers_.create_engine) throw Error("No browser engine is available");
  engine_ = layers_.create_engine(app);
  EngineSetupInputs inputs;
  inputs.runtime_options = &runtime_options_;
  inputs.folders = manager.services().folders;
  inputs.executable_folder = FolderOf(layers_.executable_path);
  inputs.publication_id = manager.GeneralSetting("PubID", "");
  inputs.environment = &manager.environment();
  engine::EngineSettings settings = SetupCEFApp(inputs);
  std::string problem;
  profile_lock_ = ClaimProfileFolder(settings, &problem);
  // The problem is logged once the debug log exists; the lock itself stays in profile_lock_.
  if (!problem.empty()) early_problems_.push_back(problem);
  // A re-packed publication must not get the older package's answers from the cache.
  if (!settings.cache_folder.empty() &&
      CacheIsFromAnotherPackage(settings.cache_folder, PackageIdentity(layers_.executable_path)))
    settings.delete_cache = true;
  // This must come before Start, since the engine loads its extension from this folder; a failure
  // throws EngineFilesMissing.
  WriteEngineExtensions(*ProgramResources(), settings.engine_files_folder);

  try {
    // An exception from Start is only recorded, and the status check decides. kInitialized or
    // kInitializing goes on; any other status throws with its number.
    engine_->Start(settings);
  } catch (const std::exception& error) {
    early_problems_.push_back(std::string("Engine start failed: ") + error.what());
  }
  const engine::EngineStatus status = engine_->Status();
  if (status != engine::EngineStatus::kInitialized && status != engine::EngineStatus::kInitializing)
    throw Error("Unexpected launch error code " + std::to_string(static_cast<int>(status)));
}

void MainRoutine::FailStart(TZVPubManager& manager, const std::exception& error, bool engine_files_missing) {
  // The debug log is not open yet: what went wrong on the way goes to the error stream.
  for (const std::string& problem : early_problems_) errors_ << "kestrune: " << problem << "\n";
  errors_.flush();
  // Cleared so that these problems are not written a second time later.
  early_problems_.clear();
  try {
    manager.ui().HideStartupProgress();
  } catch (const std::exception& hide_error) {
    manager.WriteDebugLog(std::string("Start-up progress not hidden: ") + hide_error.what());
  }
  // engine_ is set at the top of StartEngine, before WriteEngineExtensions, so the box shows
  // program string 23, a space, then the error's text.
  if (engine_files_missing && engine_) {
    ShowErrorBox(LoadProgramString(kStringEngineFilesMissing) + " " + error.what(), LoadProgramString(kStringError));
  } else {
    manager.ui().ShowException(error.what());
  }
  // end_events is false, so the publication closes without its end events; the engine is freed
  // after the close.
  ClosePublicationQuietly(manager, false);
  FreeEngine();
}

void MainRoutine::ClosePublication(TZVPubManager& manager, bool end_events) const {
  // A layer can replace the manager's own close.
  if (layers_.close_publication) {
    layers_.close_publication(manager, end_events);
  } else {
    manager.ClosePublication(end_events);
  }
}

void MainRoutine::ClosePublicationQuietly(TZVPubManager& manager, bool end_events) {
  try {
    ClosePublication(manager, end_events);
  } catch (const std::exception& error) {
    manager.WriteDebugLog(std::string("Closing the publication: ") + error.what());
  }
}

int MainRoutine::RunPublication(TZVPubManager& manager, ui::Application& app) {
  try {
    // The package is opened first, then the engine starts, then the settings load; progress
    // reaches 60 once the engine is up.
    manager.OpenPackage(layers_.executable_path);
    StartEngine(manager, app);
    SetStartupProgress(60);
    if (layers_.load_publication_settings) {
      layers_.load_publication_settings(manager);
    } else {
      manager.LoadPublicationSettings();
    }
    // The settings decide whether there is a debug log; what happened before goes there now.
    for (const std::string& problem : early_problems_) manager.WriteDebugLog(problem);
    early_problems_.clear();
    // Styled tooltips, menus and system dialogs ("nosysskn") have no counterpart with GTK.
  } catch (const EngineFilesMissing& error) {
    FailStart(manager, error, true);
    return 1;
  } catch (const std::exception& error) {
    FailStart(manager, error, false);
    return 1;
  }

  try {
    // Once the publication has started, an error is shown and the full Shutdown runs, giving exit
    // code 1.
    return RunStartedPublication(manager, app);
  } catch (const std::exception& error) {
    manager.ui().ShowException(error.what());
    Shutdown(manager, app);
    return 1;
  }
}

int MainRoutine::RunStartedPublication(TZVPubManager& manager, ui::Application& app) {
  // When the start events refuse, the publication closes without end events and the run exits with
  // 0, with no window shown.
  if (layers_.run_start_events && !layers_.run_start_events(manager)) {
    ClosePublicationQuietly(manager, false);
    FreeEngine();
    return 0;
  }

  // The main window and the input box exist only when the layers provide factories for them.
  if (layers_.create_main_window) main_window_ = layers_.create_main_window(manager, app, *engine_);
  if (layers_.create_input_box) input_box_ = layers_.create_input_box(manager, app);
  SetStartupProgress(100);
  if (main_window_) {
    main_window_->SetWindowName(kMainWindowName);
    manager.SetMainForm(&main_window_->Runtime());
    manager.ui().SetMainWindow(&main_window_->Form());
    // NoWinResize gives the window a fixed border; the stay-on-top setting is applied as well.
    if (manager.NoWinResize()) main_window_->Form().SetBorder(ui::BorderStyle::kFixed);
    if (manager.Settings().stay_on_top) main_window_->Form().SetStayOnTop(true);
  }

  if (layers_.load_user_interface) layers_.load_user_interface(manager);
  // The show timer starts only when the runtime does not already need to close.
  if (main_window_ && !main_window_->Runtime().NeedsToBeClosed()) main_window_->StartShowTimer();
  // The progress dialog goes away only after the user interface has loaded.
  if (StartupDisplay* display = CurrentStartupDisplay()) display->DestroyDialog();

  if (layers_.create_scheme_handler) {
    // A null handler registers neither the scheme nor the internal host.
    if (std::shared_ptr<engine::ResourceHandler> handler = layers_.create_scheme_handler(manager)) {
      engine_->RegisterScheme("tzv", handler);
      // http and https on the internal host: the engine's endpoint answers https with the run's
      // own certificate, which the engine trusts for that host alone.
      engine_->ServeInternalHost(std::string(kInternalHost), handler);
    }
  }

  // Command lines of later instances are handled from here on, those that came during the
  // start first.
  inbox_.Open([&app](std::function<void()> work) { app.Post(std::move(work)); },
              [this, &manager](const std::string& line) {
                // Handling another instance's line can bring the main window to the front, when
                // there is one.
                OnOtherInstanceMessage(line, PublicationOtherInstanceHooks(manager, [this] {
                                         if (main_window_) main_window_->Form().BringToFront();
                                       }));
              });
  // Without a main window no message loop runs, and the routine shuts down at once with exit code
  // 0.
  if (main_window_) app.Run();
  Shutdown(manager, app);
  return 0;
}

void MainRoutine::Shutdown(TZVPubManager& manager, ui::Application& app) {
  // The inbox is closed first, so no line from a later instance reaches a publication that is
  // closing.
  inbox_.Close();
  try {
    // Unlike the failure paths, this close runs the end events.
    ClosePublication(manager, true);
    if (layers_.stop_local_server) layers_.stop_local_server(manager);
    // Pending work is processed before and after the two environment options are turned off.
    app.ProcessPendingWork();
    manager.environment().EnableOption(5, false);
    manager.environment().EnableOption(3, false);
    app.ProcessPendingWork();
  } catch (const std::exception& error) {
    // A failure here skips the rest of the block, but the engine shutdown and the release of the
    // windows below still run.
    manager.WriteDebugLog(std::string("Error while closing: ") + error.what());
  }
  // The browsers close before the forms that hold them go.
  if (engine_) {
    try {
      engine_->Shutdown();
    } catch (const std::exception& error) {
      manager.WriteDebugLog(std::string("Engine shutdown: ") + error.what());
    }
  }
  // The manager and the hooks drop their pointers to the main form before the window objects are
  // destroyed.
  manager.SetMainForm(nullptr);
  manager.ui().SetMainWindow(nullptr);
  // The input box goes first, then the main window, and the engine is released last.
  input_box_.reset();
  main_window_.reset();
  engine_.reset();
}

void MainRoutine::FreeEngine() {
  // engine_ is emptied before Shutdown, so it is null even when Shutdown throws.
  std::shared_ptr<engine::EngineApplication> engine = std::move(engine_);
  engine_.reset();
  if (!engine) return;
  try {
    engine->Shutdown();
  } catch (const std::exception&) {
    // Being freed anyway.
  }
}

}  // namespace

// Joins the arguments with single spaces, quoting where NeedsQuotes says so; for example
// {"/a/shell", "x y", ""} gives: /a/shell "x y" "".
std::string CommandLineText(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    if (NeedsQuotes(argument)) {
      text += '"' + argument + '"';
    } else {
      text += argument;
    }
  }
  return text;
}

int RunMainRoutine(MainRoutineLayers layers) {
  // The routine lives only for this call, so its members, including the profile lock, are released
  // when Run returns.
  MainRoutine routine(std::move(layers));
  return routine.Run();
}

}  // namespace kestrune
