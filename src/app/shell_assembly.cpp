// The program's assembly: which real layer stands behind each interface of the main routine.
#include "app/shell_assembly.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/main_routine.h"
#include "app/shell_scheme.h"
#include "app/shell_script_publication.h"
#include "app/shell_termination.h"
#include "app/shell_window_host.h"
#include "base/scope_guard.h"
#include "php/publication_php_services.h"
#include "platform/engine/webkit_engine.h"
#include "platform/os/desktop/desktop_launcher.h"
#include "platform/os/desktop/notifications.h"
#include "platform/os/desktop/session_end.h"
#include "platform/os/files/run_folder.h"
#include "platform/os/files/special_folders.h"
#include "platform/os/registry/registry_store_file.h"
#include "platform/os/system/process_info.h"
#include "platform/ui/gtk_ui.h"
#include "platform/virt/disk_virtual_environment.h"
#include "publication/program_runtime_options.h"
#include "publication/pub_manager.h"
#include "resources/program_resources.h"
#include "script/component_binding.h"
#include "script/start_events.h"
#include "script/zv_library.h"
#include "server/local_server.h"
#include "windows/main_window/main_window.h"
#include "windows/tray_icon.h"
#include "windows/url_launcher.h"

namespace kestrune {
namespace {

constexpr const char* kApplicationName = "Kestrune";

// The os layer's launcher as the runtime and the windows start programs through it.
class ShellUrlLauncher final : public UrlLauncher {
 public:
  void OpenWithDefaultProgram(const std::string& target) override { launcher_.OpenWithDefaultProgram(target); }
  void StartProgram(const std::string& program, const std::vector<std::string>& arguments) override {
    launcher_.Start(program, arguments);
  }

 private:
  os::DesktopLauncher launcher_;
};

// The layers the manager works through. They are made when the main routine first asks for the
// manager's services (a browser-engine sub-process never does) and outlive the main routine.
class ShellPlatform {
 public:
  ~ShellPlatform() { Close(); }

  PubManagerServices Services() {
    run_.emplace(os::RunFolder::Create(os::UserRuntimeFolder(), &virt::DiskVirtualEnvironment::RecoverCrashedRun));
    environment_ = std::make_unique<virt::DiskVirtualEnvironment>(run_->path());
    registry_ = std::make_unique<os::RegistryStoreFile>(os::RegistryStoreFile::DefaultPath());

    PubManagerServices services;
    services.virtual_environment = environment_.get();
    services.registry = registry_.get();
    services.connect_notifications = [] { return os::ConnectNotificationCentre(kApplicationName); };
    services.find_resource = ProgramResourceLookup();
    services.folders = os::FolderEnvironment::FromProcess();
    // The run-time check always finds its run-time on Linux, so its dialog never comes up; were
    // it asked, its text goes to the error stream and counts as dismissed.
    services.show_dialog = [](const TaskDialogContent& content) -> std::optional<int> {
      std::cerr << content.title << "\n" << content.text << "\n";
      return std::nullopt;
    };
    services.open_url = [this](const std::string& url) {
      try {
        launcher_.OpenWithDefaultProgram(url);
        return true;
      } catch (const std::exception& error) {
        std::cerr << "Cannot open " << url << ": " << error.what() << "\n";
        return false;
      }
    };
    InstallScriptServices(services);
    PhpServicesOptions php;
    php.run_folder = run_->path();
    InstallPhpServices(services, std::move(php));
    return services;
  }

  UrlLauncher& launcher() { return launcher_; }

  // Removes the virtual files and the per-run folder; safe to call twice.
  void Close() {
    if (environment_) environment_->Close();
    environment_.reset();
    registry_.reset();
    if (run_) run_->Remove();
    run_.reset();
  }

 private:
  ShellUrlLauncher launcher_;
  std::optional<os::RunFolder> run_;
  std::unique_ptr<virt::DiskVirtualEnvironment> environment_;
  std::unique_ptr<os::RegistryStoreFile> registry_;
};

// The program's own icon (its "MAINICON" resource): what the tray icon shows first.
std::optional<ui::Image> ProgramIconPicture() {
  const auto resources = ProgramResources();
  const std::string* bytes = resources ? resources->Find(ResourceType::kIcon, "MAINICON") : nullptr;
  return bytes ? ui::DecodeIconImage(*bytes) : std::nullopt;
}

// What the script library's methods and the components' script events reach.
void ConnectWindowToScripts(Tfview& window, TZVPubManager& manager, WindowHost& window_host) {
  ZvHost& host = TheZvHost();
  host.main_window = &window;
  host.window_host = &window_host;
  host.application = &window.application();
  SetComponentEventErrorHandler([&manager](const std::string& message) { manager.ui().ShowException(message); });
  SetComponentFileReader([&manager](const std::string& path) -> std::string {
    std::error_code error;
    if (!path.empty() && std::filesystem::is_regular_file(path, error)) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return manager.ExtractPackageEntryToMemory(path).value_or(std::string());
  });
}

void DisconnectWindowFromScripts(Tfview& window) {
  ZvHost& host = TheZvHost();
  if (host.main_window == &window) host.main_window = nullptr;
  SetComponentEventErrorHandler(nullptr);
  SetComponentFileReader(nullptr);
}

// Tfview as the main routine drives it (the window ends the main loop itself once it has closed).
class ShellMainWindow final : public MainRoutineWindow {
 public:
  ShellMainWindow(std::unique_ptr<Tfview> window, TZVPubManager& manager, WindowHost& window_host,
                  ShellTermination& termination, ui::Application& application)
      : window_(std::move(window)),
        termination_(termination),
        tray_(std::make_unique<TNewTrayIcon>(application, SessionTrayBackend("kestrune"))) {
    termination_.SetMainWindow(window_.get());
    ConnectWindowToScripts(*window_, manager, window_host);
    // Registers with the desktop's tray only once the icon is to be shown.
    window_->AttachTrayIcon(tray_.get());
    Tfview* shown = window_.get();
    session_end_ =
        os::WatchDesktopSessionEnd("kestrune", {[shown] { shown->QueryEndSession(); }, [shown] { shown->EndSession(); },
                                                [shown] { shown->CancelEndSession(); }});
  }
  ~ShellMainWindow() override {
    session_end_.reset();
    DisconnectWindowFromScripts(*window_);
    termination_.SetMainWindow(nullptr);
    window_->AttachTrayIcon(nullptr);
  }

  MainWindow& Runtime() override { return *window_; }
  ui::Window& Form() override { return window_->Form(); }
  void SetWindowName(const std::string& name) override { window_->SetWindowName(name); }
  void StartShowTimer() override { window_->StartFirstDisplay(); }

 private:
  std::unique_ptr<Tfview> window_;
  ShellTermination& termination_;
  std::unique_ptr<TNewTrayIcon> tray_;
  // The desktop's end of the session, where a session manager announces it.
  std::unique_ptr<os::SessionEndWatch> session_end_;
};

}  // namespace

int RunAssembledShell(std::vector<std::string> arguments) {
  ShellPlatform platform;
  ShellTermination termination;
  // The publication as the script library's methods see it, from its settings to its close.
  std::unique_ptr<ShellScriptPublication> script_publication;
  int exit_code = 1;
  {
    // The windows' view of the manager: made for the first that needs it, kept until the routine
    // has destroyed every window.
    std::optional<ShellWindowHost> window_host;
    auto window_host_of = [&window_host](TZVPubManager& manager) -> ShellWindowHost& {
      if (!window_host) window_host.emplace(manager);
      return *window_host;
    };
    MainRoutineLayers layers;
    layers.arguments = std::move(arguments);
    layers.executable_path = os::ExecutablePath().string();
    layers.create_application = [&termination]() -> std::shared_ptr<ui::Application> {
      std::shared_ptr<ui::Application> application = ui::CreateGtkApplication();
      // The program's icon, for the window, its popups and dialogs (the tray takes it too).
      if (std::optional<ui::Image> icon = ProgramIconPicture(); icon && application) application->SetProgramIcon(*icon);
      termination.Watch(*application);
      TheZvHost().application = application.get();
      return application;
    };
    layers.create_engine = [](ui::Application& application) -> std::shared_ptr<engine::EngineApplication> {
      return engine::CreateWebKitEngine(application);
    };
    // WebKit starts its helper processes from its own programs, never from this executable, so
    // a "--type=" command line has no sub-process to run.
    layers.manager_services = [&platform] { return platform.Services(); };
    layers.create_main_window = [&termination, &platform, &window_host_of](
                                    TZVPubManager& manager, ui::Application& application,
                                    engine::EngineApplication& engine) -> std::unique_ptr<MainRoutineWindow> {
      MainWindowHooks hooks;
      hooks.hide_startup_progress = [&manager] { manager.ui().HideStartupProgress(); };
      hooks.launcher = &platform.launcher();
      ShellWindowHost& window_host = window_host_of(manager);
      return std::make_unique<ShellMainWindow>(CreateMainWindow(application, engine, window_host, std::move(hooks)),
                                               manager, window_host, termination, application);
    };
    layers.run_start_events = [](TZVPubManager& manager) {
      ShellScriptPublication publication(manager);
      return RunStartEvents(publication);
    };
    layers.load_user_interface = [](TZVPubManager& manager) {
      ShellScriptPublication publication(manager);
      Tfview* window = TheZvHost().main_window;
      LoadUserInterface(publication, window ? MainWindowInterfaceSteps(*window, publication, ProgramIconPicture())
                                            : UserInterfaceWindowSteps{});
    };
    layers.create_scheme_handler = [](TZVPubManager& manager) -> std::shared_ptr<engine::ResourceHandler> {
      return CreateShellSchemeHandler(manager);
    };
    layers.load_publication_settings = [&platform, &termination, &script_publication,
                                        &window_host_of](TZVPubManager& manager) {
      script_publication = std::make_unique<ShellScriptPublication>(manager);
      TheZvHost().publication = script_publication.get();
      TheZvHost().window_host = &window_host_of(manager);
      TheZvHost().launcher = &platform.launcher();
      termination.SetPublication(&manager);
      manager.LoadPublicationSettings();
    };
    layers.close_publication = [&termination, &script_publication](TZVPubManager& manager, bool end_events) {
      // The end events still reach the library's methods; nothing after them does.
      ScopeExit forget([&termination, &script_publication] {
        TheZvHost().publication = nullptr;
        script_publication.reset();
        TheZvHost().window_host = nullptr;
        termination.SetPublication(nullptr);
      });
      manager.ClosePublication(end_events);
    };
    layers.stop_local_server = [](TZVPubManager&) { StopLocalServer(); };
    exit_code = RunMainRoutine(std::move(layers));
  }
  TheZvHost() = ZvHost{};
  platform.Close();
  return exit_code;
}

}  // namespace kestrune
