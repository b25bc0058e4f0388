// The publication manager's creation and destruction, debug log, localized strings,
// notifications and state file.
#include "publication/pub_manager.h"

#include "base/error.h"
#include "base/text.h"
#include "package/protected_string.h"
#include "platform/os/random.h"
#include "publication/debug_log.h"
#include "publication/local_strings.h"

namespace kestrune {

TZVPubManager* PubManager = nullptr;

TZVPubManager::TZVPubManager(PubManagerServices services) : services_(std::move(services)) {
  if (services_.virtual_environment == nullptr || services_.registry == nullptr || services_.ui == nullptr ||
      services_.version == nullptr || services_.runtime_options == nullptr)
    throw Error("The publication manager needs its platform services");

  // Until the package opens, every node is the settings root, so settings reads give defaults.
  xml::Node* root = Settings.Root();
  GeneralNode = LocalNode = PropfichNode = TocNode = TempFichNode = root;

  // Notifications exist from Windows 6.2 on; this platform reports a version that has them.
  if (services_.version->Version().AtLeast(6, 2) && services_.connect_notifications) {
    try {
      NotificationCenter = services_.connect_notifications();
    } catch (...) {
      // No centre: notifications are then dropped, as on systems without the service.
      NotificationCenter.reset();
    }
  }
}

TZVPubManager::~TZVPubManager() {
  Scripts.reset();
  VirtualizerImage.clear();
  PHPCgiImage.clear();
  IPCServer.reset();
  NotificationCenter.reset();
}

void TZVPubManager::ApplicationRestore() { ui().ActivateCurrentHtmlDialog(); }

void TZVPubManager::WriteDebugLog(std::string_view text) noexcept {
  if (DebugLogFile.empty()) return;
  AppendDebugLogLine(DebugLogFile, text);
}

std::string TZVPubManager::GetLocalString(std::string_view id) const { return kestrune::GetLocalString(LocalNode, id); }

std::string TZVPubManager::LocalizeCaption(std::string_view caption) const {
  return kestrune::LocalizeCaption(LocalNode, caption);
}

void TZVPubManager::ShowNotification(const std::string& title, const std::string& body) {
  if (!services_.version->Version().AtLeast(6, 2) || NotificationCenter == nullptr) return;
  ui().main_thread().Post([this, title, body] {
    if (NotificationCenter == nullptr) return;
    os::Notification notification;
    notification.name = "KVR" + os::Guid::New().ToLowerHex();
    notification.title = title;
    notification.body = body;
    NotificationCenter->Present(notification);
  });
}

std::string TZVPubManager::DecipherProtectedString(std::string_view text) const {
  return kestrune::DecipherProtectedString(text, StringKey);
}

void TZVPubManager::SetUpStateFile(StatePlaceInputs inputs, StateFileOptions options) {
  State = std::make_unique<StateFile>(Variables, std::move(inputs), options);
  const StatePlace place = State->place();
  StorageFolder = WithTrailingSlash(place.storage_folder.string());
  StateFileName = place.state_file.string();
}

bool TZVPubManager::LoadStateFile(std::string* problem) {
  if (State == nullptr) throw Error("The state file has no place yet");
  std::string why;
  State->RemoveSaveLeftovers();
  const StateFile::LoadResult result = State->Load(&why);
  if (problem != nullptr) *problem = why;
  if (result != StateFile::LoadResult::kLoaded) WriteDebugLog("State file not loaded: " + why);
  if (result != StateFile::LoadResult::kRefused) {
    StateFileLoadRan = true;
    return result == StateFile::LoadResult::kLoaded;
  }
  // The user's stored variables are in that file: it is never replaced by this run's state.
  const std::filesystem::path aside = State->SetAside();
  StateFileLoadRan = !aside.empty();
  if (!state_problem_told_) {
    state_problem_told_ = true;
    ui().ShowException(aside.empty() ? "The stored state could not be read (" + why +
                                           "); it is left as it is and this run's stored variables will not be saved."
                                     : "The stored state could not be read (" + why + "); it was kept as " +
                                           aside.string() + " and the publication starts without it.");
  }
  return false;
}

void TZVPubManager::SaveStateFile() {
  if (State == nullptr) throw Error("The state file has no place yet");
  State->SaveStateFile();
}

std::string TZVPubManager::PHPScriptFolder() const {
  std::lock_guard lock(php_fields_mutex_);
  return php_script_folder_;
}

void TZVPubManager::SetPHPScriptFolder(std::string folder) {
  std::lock_guard lock(php_fields_mutex_);
  php_script_folder_ = std::move(folder);
}

std::string TZVPubManager::LastPHPError() const {
  std::lock_guard lock(php_fields_mutex_);
  return last_php_error_;
}

void TZVPubManager::SetLastPHPError(std::string message) {
  std::lock_guard lock(php_fields_mutex_);
  last_php_error_ = std::move(message);
}

}  // namespace kestrune
