// The publication manager's creation and destruction, debug log, localized strings,
// notifications and state file.
#include "publication/pub_manager.h"

#include <algorithm>

#include "base/error.h"
#include "base/text.h"
#include "package/protected_string.h"
#include "platform/os/system/process_info.h"
#include "platform/os/system/random.h"
#include "publication/debug_log.h"
#include "publication/local_strings.h"
#include "publication/settings_reader.h"

namespace kestrune {

// Starts null; nothing in this file assigns it.
TZVPubManager* PubManager = nullptr;

TZVPubManager::TZVPubManager(PubManagerServices services) : services_(std::move(services)) {
  // Each required service is checked once here, so the other methods use them without null tests;
  // connect_notifications is optional.
  if (services_.virtual_environment == nullptr || services_.registry == nullptr || services_.ui == nullptr ||
      services_.version == nullptr || services_.runtime_options == nullptr)
    throw Error("The publication manager needs its platform services");

  // Until the package opens, every node is the settings root, so settings reads give defaults.
  xml::Node* root = settings_.Root();
  general_node_ = local_node_ = propfich_node_ = toc_node_ = temp_fich_node_ = root;

  // Notifications exist from Windows 6.2 on; this platform reports a version that has them.
  if (services_.version->Version().AtLeast(6, 2) && services_.connect_notifications) {
    // Any exception from connecting is swallowed, so a failing service never stops construction.
    try {
      notification_center_ = services_.connect_notifications();
    } catch (...) {
      // No centre: notifications are then dropped, as on systems without the service.
      notification_center_.reset();
    }
  }
}

TZVPubManager::~TZVPubManager() {
  // The explicit resets fix the order of release: scripts first, the notification centre last.
  scripts_.reset();
  virtualizer_image_.clear();
  php_cgi_image_.clear();
  ipc_server_.reset();
  notification_center_.reset();
}

void TZVPubManager::ApplicationRestore() const { ui().ActivateCurrentHtmlDialog(); }

void TZVPubManager::StartPhpProcesses() {
  // Does nothing without a PHP manager or once closing has begun.
  if (php_manager_ && !Closing()) php_manager_->StartProcesses();
}

void TZVPubManager::WriteDebugLog(std::string_view text) noexcept {
  // An empty log file name turns logging off; since the method is noexcept, a throw from appending
  // would end the program.
  if (debug_log_file_.empty()) return;
  AppendDebugLogLine(debug_log_file_, text);
}

void TZVPubManager::LogEnvironmentNotices() {
  // Each notice the environment returns becomes one log line.
  for (const std::string& notice : environment().TakeNotices()) WriteDebugLog(notice);
}

std::string TZVPubManager::GetLocalString(std::string_view id) const {
  return kestrune::GetLocalString(local_node_, id);
}

std::string TZVPubManager::GeneralSetting(std::string_view key, std::string_view default_value) const {
  return ReadTextSetting(general_node_, key, default_value);
}

std::string TZVPubManager::PageProperty(std::string_view path, std::string_view key,
                                        std::string_view default_value) const {
  const xml::Node* entry = FindElementWithAttribute(propfich_node_, "file", "path", path);
  // A page with no "file" element whose "path" matches gets the default.
  return entry ? ReadTextSetting(entry, key, default_value) : std::string(default_value);
}

std::string TZVPubManager::LocalizeCaption(std::string_view caption) const {
  return kestrune::LocalizeCaption(local_node_, caption);
}

void TZVPubManager::ShowNotification(const std::string& title, const std::string& body) {
  // Checked before posting and again in the posted task, since the centre may have been reset by
  // the time the main thread runs it; title and body are copied into the task.
  if (!services_.version->Version().AtLeast(6, 2) || notification_center_ == nullptr) return;
  ui().main_thread().Post([this, title, body] {
    if (notification_center_ == nullptr) return;
    os::Notification notification;
    // A new GUID on each call gives every notification a different name.
    notification.name = "KVR" + os::Guid::New().ToLowerHex();
    notification.title = title;
    notification.body = body;
    notification_center_->Present(notification);
  });
}

std::string TZVPubManager::DecipherProtectedString(std::string_view text) const {
  return kestrune::DecipherProtectedString(text, string_key_);
}

void TZVPubManager::SetUpStateFile(StatePlaceInputs inputs, StateFileOptions options) {
  // Replaces any earlier state file; storage_folder_ always gets a trailing slash, while
  // state_file_name_ is taken as given.
  state_ = std::make_unique<StateFile>(variables_, std::move(inputs), options);
  const StatePlace place = state_->place();
  storage_folder_ = WithTrailingSlash(place.storage_folder.string());
  state_file_name_ = place.state_file.string();
}

bool TZVPubManager::LoadStateFile(std::string* problem) {
  if (state_ == nullptr) throw Error("The state file has no place yet");
  std::string why;
  // Leftovers of a save are cleared before the load reads the file.
  state_->RemoveSaveLeftovers();
  const StateFile::LoadResult result = state_->Load(&why);
  if (problem != nullptr) *problem = why;
  if (result != StateFile::LoadResult::kLoaded) WriteDebugLog("State file not loaded: " + why);
  // Any result but kRefused counts as a load that ran; only kLoaded returns true.
  if (result != StateFile::LoadResult::kRefused) {
    state_file_load_ran_ = true;
    return result == StateFile::LoadResult::kLoaded;
  }
  // The user's stored variables are in that file: it is never replaced by this run's state.
  const std::filesystem::path aside = state_->SetAside();
  // After a refusal the load counts as run only when the file could be set aside.
  state_file_load_ran_ = !aside.empty();
  // The dialog appears once per manager, however often loading is refused.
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
  if (state_ == nullptr) throw Error("The state file has no place yet");
  state_->SaveStateFile();
}

void TZVPubManager::SynchronizeVariables() {
  SaveStateFile();
  // Set only after the save returns; a throwing save leaves the flag unchanged.
  variables_synchronized_ = true;
}

std::string TZVPubManager::PHPScriptFolder() const {
  // These PHP fields are read and written under php_fields_mutex_, and each getter returns a copy
  // made under it.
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

std::optional<uint64_t> TZVPubManager::PhpPostMaxSize() const {
  std::lock_guard lock(php_fields_mutex_);
  return php_post_max_size_;
}

void TZVPubManager::SetPhpPostMaxSize(std::optional<uint64_t> size) {
  std::lock_guard lock(php_fields_mutex_);
  php_post_max_size_ = size;
}

void TZVPubManager::TrackPHPProcess(os::ProcessId pid, bool running) {
  std::lock_guard lock(php_processes_lock_);
  if (running) {
    // A pid already listed is not added again, so each pid appears once; removing an unlisted pid
    // does nothing.
    if (std::find(php_processes_.begin(), php_processes_.end(), pid) == php_processes_.end())
      php_processes_.push_back(pid);
  } else {
    std::erase(php_processes_, pid);
  }
}

bool TZVPubManager::IsPHPProcess(os::ProcessId pid) const {
  std::lock_guard lock(php_processes_lock_);
  return std::find(php_processes_.begin(), php_processes_.end(), pid) != php_processes_.end();
}

std::vector<os::ProcessId> TZVPubManager::PHPProcesses() const {
  std::lock_guard lock(php_processes_lock_);
  return php_processes_;
}

void TZVPubManager::KillPHPProcesses() const {
  std::lock_guard lock(php_processes_lock_);
  // Each request then fails at once, and the pool's close stops waiting for it.
  // Each leads the group of the processes it forked.
  for (const os::ProcessId pid : php_processes_) {
    // The group is killed before its leader, and the list lock is held, so no pid is added or
    // removed during the loop.
    os::KillProcessGroup(pid);
    os::KillProcess(pid);
  }
}

}  // namespace kestrune
