// Start-up and close of the shell process on the real platform layers.
#include "runtime/shell_startup.h"

#include <exception>
#include <optional>
#include <ostream>
#include <string>

#include "platform/os/notifications.h"
#include "platform/os/process_info.h"
#include "platform/os/registry_store_file.h"
#include "platform/os/run_folder.h"
#include "platform/os/special_folders.h"
#include "platform/os/version.h"
#include "platform/virt/disk_virtual_environment.h"
#include "runtime/program_runtime_options.h"
#include "runtime/pub_manager.h"
#include "runtime/ui_hooks.h"

namespace kestrune {
namespace {

constexpr const char* kApplicationName = "Kestrune";

void ReportStartupError(std::ostream& errors, const std::string& message) {
  errors << "Error: " << message << "\n";
  errors.flush();
}

// Creates the manager on the given layers, opens the package and releases the manager; the
// layers outlive it. False after a start-up error, which has then been reported.
bool OpenOwnPackage(virt::VirtualEnvironment& environment, os::Registry& registry,
                    const xml::Document& runtime_options, const std::string& options_problem,
                    std::ostream& errors) {
  HeadlessUiHooks ui;
  os::SystemVersionProvider version;
  PubManagerServices services;
  services.virtual_environment = &environment;
  services.registry = &registry;
  services.ui = &ui;
  services.version = &version;
  services.runtime_options = &runtime_options;
  services.connect_notifications = [] { return os::ConnectNotificationCentre(kApplicationName); };
  services.find_resource = ProgramResourceLookup();
  services.folders = os::FolderEnvironment::FromProcess();
  // Without a desktop the run-time dialog cannot be answered: its text goes to the error
  // stream and the answer counts as a dismissal.
  services.show_dialog = [&errors](const TaskDialogContent& content) -> std::optional<int> {
    errors << content.title << "\n" << content.text << "\n";
    return std::nullopt;
  };
  services.open_url = [](const std::string&) { return false; };

  TZVPubManager manager(std::move(services));
  PubManager = &manager;
  bool opened = true;
  try {
    if (!options_problem.empty()) manager.WriteDebugLog("Runtime options unreadable: " + options_problem);
    manager.OpenPackage(os::ExecutablePath().string());
  } catch (const std::exception& error) {
    ReportStartupError(errors, error.what());
    opened = false;
  }
  PubManager = nullptr;
  return opened;
}

}  // namespace

int RunShell(std::ostream& errors) {
  try {
    std::string options_problem;
    const xml::Document runtime_options = LoadProgramRuntimeOptions(&options_problem);
    os::RunFolder run =
        os::RunFolder::Create(os::UserRuntimeFolder(), &virt::DiskVirtualEnvironment::RecoverCrashedRun);
    bool opened = false;
    {
      virt::DiskVirtualEnvironment environment(run.path());
      os::RegistryStoreFile registry(os::RegistryStoreFile::DefaultPath());
      opened = OpenOwnPackage(environment, registry, runtime_options, options_problem, errors);
      environment.Close();
    }
    run.Remove();
    return opened ? 0 : 1;
  } catch (const std::exception& error) {
    ReportStartupError(errors, error.what());
    return 1;
  }
}

}  // namespace kestrune
