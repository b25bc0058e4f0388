// The browser engine's settings, taken from the runtime options before the engine starts: the
// engine files folder, the profile (cache) folder, log, locale, user agent and switches.
// docs/platform-engine.md says what each becomes on WebKitGTK.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine_settings.h"
#include "platform/os/files/instance_lock.h"
#include "platform/os/files/special_folders.h"
#include "platform/virt/virtual_environment.h"
#include "platform/xml/document.h"

namespace kestrune {

struct EngineSetupInputs {
  const xml::Document* runtime_options = nullptr;  // null: every option at its default
  os::FolderEnvironment folders = os::FolderEnvironment::FromProcess();
  std::string executable_folder;  // with a trailing "/"
  // The publication's PubID: names the profile folder when the option "cache" does not.
  std::string publication_id;
  // Makes a missing profile folder virtual with "vitportmod"; null: not done.
  virt::VirtualEnvironment* environment = nullptr;
};

// The name the profile folder gets without the option "cache".
inline constexpr const char* kFallbackCacheName = "Kestrune";

// Maps the runtime options onto the engine's settings. Never fails: a missing option gives its
// default. There is never a remote debugging port: DeveloperTools gives the in-process
// inspector and DevToolsPort is ignored.
engine::EngineSettings SetupCEFApp(const EngineSetupInputs& inputs);

// The engine switches the options ask for, in order ("--enable-media-stream", ...): those of
// the named options and each blank-separated piece of AdditionalChromiumArgs (empty pieces
// included).
std::vector<std::string> SetChromiumSwitches(const xml::Document& options);

// Takes the profile folder for this process: one engine profile is never shared by two running
// instances. When another instance holds it, the settings fall back to an in-memory profile
// and *problem says so. The lock lasts as long as the returned object.
std::optional<os::InstanceLock> ClaimProfileFolder(engine::EngineSettings& settings, std::string* problem);

}  // namespace kestrune
