// What the publication manager is given from outside: the platform layers it works through
// and the interfaces of the parts that other layers fill in (script engines, windows, PHP and
// IPC services). Until a layer provides one, the manager's field for it stays empty.
#pragma once

#include <functional>
#include <memory>
#include <sys/types.h>

#include "package/virtualizer_image.h"
#include "platform/os/notifications.h"
#include "platform/os/registry.h"
#include "platform/os/special_folders.h"
#include "platform/os/version.h"
#include "platform/virt/virtual_environment.h"
#include "platform/xml/document.h"
#include "runtime/ui_hooks.h"
#include "runtime/vc_runtime_check.h"

namespace kestrune {

// A compiled-script engine; the script layer implements it.
class ScriptEngine {
 public:
  virtual ~ScriptEngine() = default;
};

// The main window, the splash window and its parts; the window layer implements them.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
};
class SplashWindow {
 public:
  virtual ~SplashWindow() = default;
};
class Picture {
 public:
  virtual ~Picture() = default;
};
class SplashProgressPainter {
 public:
  virtual ~SplashProgressPainter() = default;
};

// The FastCGI process pool, the IPC server answering the PHP extension and the browser engine's
// cookie manager; their layers implement them.
class PhpProcessPool {
 public:
  virtual ~PhpProcessPool() = default;
};
class IpcServer {
 public:
  virtual ~IpcServer() = default;
};
class EngineCookieManager {
 public:
  virtual ~EngineCookieManager() = default;
};

// The splash window's close timer, as the window layer is to set it up.
struct SplashTimerSettings {
  bool enabled = false;
  int interval_ms = 3000;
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
};

}  // namespace kestrune
