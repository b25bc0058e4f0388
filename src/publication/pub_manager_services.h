// What the publication manager is given from outside: the platform layers it works through
// and the interfaces of the parts that other layers fill in (script engines, windows, PHP and
// IPC services). Until a layer provides one, the manager's field for it stays empty.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "package/virtualizer_image.h"
#include "platform/os/desktop/notifications.h"
#include "platform/os/files/special_folders.h"
#include "platform/os/registry/registry.h"
#include "platform/os/system/version.h"
#include "platform/virt/virtual_environment.h"
#include "platform/xml/document.h"
#include "publication/task_dialog.h"
#include "publication/ui_hooks.h"

namespace kestrune {

class TZVPubManager;
class PublicationScripts;
class TALPhpRunnerEngine;

namespace ui {
class Component;
}

// The main window as the runtime sees it; the window layer implements it. Main thread only.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // The window is to close without asking scripts.
  virtual bool NeedsToBeClosed() const = 0;
  virtual void SetNeedsToBeClosed(bool value) = 0;
  // Starts the timer that, once it ticks, sets FileCantBeDeleted (temporary files that
  // resist deletion at close are retried until then).
  virtual void StartFilesTimer() = 0;
  virtual bool FileCantBeDeleted() const = 0;
  // Runs a script URL ("dodudizu://...") the way the page bridge and the IPC server ask for it;
  // false when this window cannot (the caller then runs it in the main engine).
  virtual bool ExecuteScriptUrl(const std::string& url) { return false; }
  // The form the scripts see as the main form; null when this window has none.
  virtual ui::Component* ScriptForm() { return nullptr; }
};

// The FastCGI process pool. Destroying it waits for running requests and ends its processes.
class PhpProcessPool {
 public:
  virtual ~PhpProcessPool() = default;
  // The FastCGI runner that serves the pool's requests; null for a pool that runs none.
  virtual TALPhpRunnerEngine* Runner() { return nullptr; }
  // Called once PHP's configuration and folders are in place: a pool may start its processes
  // ahead of the first request from here on.
  virtual void StartProcesses() {}
};
// The sizes come from the PHP side of the start (PublicationPhpSide::PoolSettings).
struct PhpPoolSettings {
  std::string interpreter_path;  // the data folder's "php-cgi.dat" as a real path
  int pool_size = 0;             // idle php-cgi processes kept
  int requests_per_process = 0;  // requests one process serves before a fresh one replaces it
  int timeout_ms = 0;
};

// The IPC server answering the PHP extension.
class IpcServer {
 public:
  virtual ~IpcServer() = default;
  // Stops listening and ends its connections; safe to call twice.
  virtual void Stop() = 0;
};

// The browser engine's global cookie manager.
class EngineCookieManager {
 public:
  virtual ~EngineCookieManager() = default;
};

struct PubManagerServices;

// The PHP side of opening and starting a publication, which the PHP layer gives
// (InstallPhpServices). Main thread only.
class PublicationPhpSide {
 public:
  virtual ~PublicationPhpSide() = default;
  // While the package opens: raises Error when the run-time PHP needs is missing and the user
  // does not choose to go on.
  virtual void CheckRuntime(const PubManagerServices& services) = 0;
  // A new name for the IPC server that the PHP processes reach.
  virtual std::string NewIpcServerName() = 0;
  // The FastCGI pool's sizes; the start adds the interpreter's path.
  virtual PhpPoolSettings PoolSettings() = 0;
  // php.ini and the shell's PHP library, with the folders as php-cgi reaches them (the
  // executable's folder with its trailing "/").
  virtual void WriteConfiguration(TZVPubManager& manager, const std::string& executable_folder) = 0;
};

struct PubManagerServices {
  virt::VirtualEnvironment* virtual_environment = nullptr;
  os::Registry* registry = nullptr;
  UiHooks* ui = nullptr;
  const os::VersionProvider* version = nullptr;
  // The runtime options document (loaded from the executable's resources at start).
  const xml::Document* runtime_options = nullptr;
  // Connects the notification centre; may be empty or answer nullptr (no centre).
  std::function<std::unique_ptr<os::NotificationCentre>()> connect_notifications;
  // The executable's data resources ("BAP", "BAPO").
  ResourceLookup find_resource;
  os::FolderEnvironment folders = os::FolderEnvironment::FromProcess();
  // The run-time check's dialog and the opener of its download address.
  TaskDialogRunner show_dialog;
  UrlOpener open_url;

  // The layers above the runtime, given by the program's assembly; each may be empty (tests,
  // or a start that never gets that far), and the step that needs it then does without.
  // The publication's script engines.
  std::function<std::unique_ptr<PublicationScripts>(TZVPubManager&)> create_scripts;
  // The FastCGI pool; no PHP process starts until the first request.
  std::function<std::unique_ptr<PhpProcessPool>(TZVPubManager&, const PhpPoolSettings&)> create_php_pool;
  // Creates and starts the IPC server named server_name, answering for the manager.
  std::function<std::unique_ptr<IpcServer>(TZVPubManager&, const std::string& server_name)> create_ipc_server;
  std::function<std::unique_ptr<EngineCookieManager>()> cookie_manager;
  // The PHP side of the start; without it the run-time check and php.ini are left out, the IPC
  // server gets an empty name and the pool no sizes.
  std::shared_ptr<PublicationPhpSide> php_side;
};

}  // namespace kestrune
