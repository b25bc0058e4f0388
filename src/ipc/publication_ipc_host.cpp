// The IPC commands' host over the publication manager.
#include "ipc/publication_ipc_host.h"

#include "base/error.h"
#include "base/log_text.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "ipc/ipc_paths.h"
#include "ipc/script_url_call.h"
#include "package/cipher_modes.h"
#include "publication/package_entry_access.h"
#include "publication/pub_manager.h"
#include "publication/virtual_file_target.h"

namespace kestrune {
namespace {

// Admits one command that reads the archives or runs a script: the close releases those only
// once every admitted command has finished, and admits none once it has begun.
RequestGate::Token Admit(TZVPubManager& manager) {
  // An empty token means the close has begun. The token is held to the end of the calling
  // command's scope.
  RequestGate::Token token = manager.BeginRequest();
  if (!token) throw Error("IPC: refused, the publication is closing");
  return token;
}

}  // namespace

PublicationIpcHost::PublicationIpcHost(TZVPubManager& manager, PublicationIpcSettings settings)
    : manager_(manager), settings_(std::move(settings)) {}

// Throws when unset. Trailing slashes are stripped but a lone "/" is kept: "/srv/data//" becomes
// "/srv/data".
std::string PublicationIpcHost::DataFolder() {
  if (manager_.DataFolder().empty()) throw Error("IPC: the data folder is not set");
  std::string folder = manager_.environment().MapPath(manager_.DataFolder()).string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string PublicationIpcHost::StorageFolder() {
  // Unlike DataFolder, an unset storage folder yields an empty string rather than an error.
  if (manager_.StorageFolder().empty()) return {};
  std::string folder = manager_.environment().MapPath(manager_.StorageFolder()).string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool PublicationIpcHost::IsClosing() { return manager_.Closing(); }

std::string PublicationIpcHost::GetPubVariable(std::string_view name, std::string_view default_value) {
  return manager_.Variables().GetPubVariable(name, default_value);
}

void PublicationIpcHost::SetPubVariable(std::string_view name, std::string_view value, bool stored) {
  manager_.Variables().SetPubVariable(name, value, stored);
}

const PublicationSettings& PublicationIpcHost::Settings() { return manager_.Settings(); }

std::string PublicationIpcHost::DecipherProtectedString(std::string_view stored) {
  return manager_.DecipherProtectedString(stored);
}

std::string PublicationIpcHost::DecipherText(std::string_view bytes) {
  std::string text(bytes);
  // The key is the PubID followed by settings_.text_key, with a fixed initialisation value on
  // every call.
  DecryptString(text, manager_.PubID() + settings_.text_key, kIpcTextIvLow, kIpcTextIvHigh);
  return text;
}

std::string PublicationIpcHost::GetLocalString(std::string_view name) { return manager_.GetLocalString(name); }

// Gives up once StopScriptCalls has been called or the manager is closing, and otherwise after
// script_call_limit.
std::string PublicationIpcHost::OnMainThread(std::function<std::string()> work) {
  // The main thread serves posted work whenever it waits itself, so this returns even while it
  // sits inside the PHP call that sent the command.
  return manager_.ui().main_thread().Call(std::move(work),
                                          {.bound = settings_.script_call_limit,
                                           .give_up = [this] { return stopped_.load() || manager_.Closing(); },
                                           .what = "Script call",
                                           .give_up_reason = "the publication is closing"});
}

void PublicationIpcHost::ExecuteScriptUrl(std::string_view url) {
  // The token is held across the whole main-thread wait, so the close cannot release the scripts
  // while the call is pending.
  const auto token = Admit(manager_);
  TZVPubManager& manager = manager_;
  // The lambda captures the manager itself and a copy of the url, not the caller's frame, which
  // may be gone when an abandoned call runs.
  OnMainThread([&manager, text = std::string(url)]() -> std::string {
    // Rechecked on the main thread, because the close may have begun while the call sat in the
    // queue.
    if (manager.Closing()) throw Error("Script call dropped: the publication is closing");
    // The main window runs it with its default scripts; before it exists, the main engine does.
    if (manager.MainForm() && manager.MainForm()->ExecuteScriptUrl(text)) return {};
    if (manager.Scripts()) RunScriptUrl(*manager.Scripts(), ParseScriptUrl(text));
    return {};
  });
}

std::string PublicationIpcHost::CallScriptLineFunc(std::string_view unit, std::string_view call_line,
                                                   std::string_view default_value) {
  const auto token = Admit(manager_);
  TZVPubManager& manager = manager_;
  return OnMainThread([&manager, unit = std::string(unit), line = std::string(call_line),
                       fallback = std::string(default_value)]() -> std::string {
    if (manager.Closing()) throw Error("Script call dropped: the publication is closing");
    // With no script engine, the caller's default is the answer.
    if (!manager.Scripts()) return fallback;
    return manager.Scripts()->CallLineFuncInUnit(unit, line, fallback);
  });
}

bool PublicationIpcHost::FindPackageEntry(std::string_view package_path) {
  const auto token = Admit(manager_);
  // Unlike the writers below, this one checks nothing about the path before admitting it.
  return manager_.FindPackageEntry(package_path) != nullptr;
}

void PublicationIpcHost::WriteVirtualFile(std::string_view package_path) {
  // The internal archive holds the shell's own entries (scripts, settings, dialogs); PHP reads
  // site files, and the file specification it may read comes through command 15.
  if (IsInternalEntry(package_path))
    throw Error("IPC: refused to write the internal entry \"" + std::string(package_path) + "\"");
  // Forward slashes are applied before the path is resolved against the data folder; DataFolder
  // throws when that folder is unset.
  if (!ResolveTargetInsideFolder(DataFolder(), WithForwardSlashes(package_path)))
    throw Error("IPC: refused package path \"" + std::string(package_path) + "\": it leads outside the data folder");
  const auto token = Admit(manager_);
  manager_.WriteVirtualFile(package_path);  // logs why when nothing is written
}

bool PublicationIpcHost::ExtractPackageEntryToFile(std::string_view package_path, const std::string& target_path) {
  if (IsInternalEntry(package_path))
    throw Error("IPC: refused to write the internal entry \"" + std::string(package_path) + "\"");
  // FindPackageEntry takes and releases its own token before this one is taken.
  if (!FindPackageEntry(package_path)) throw Error("IPC: no package entry \"" + std::string(package_path) + "\"");
  const auto token = Admit(manager_);
  // Held for the whole create, extract and close.
  std::lock_guard lock(VirtualFileLock());
  virt::VirtualEnvironment& environment = manager_.environment();
  auto writer = environment.CreateVirtualFile(target_path);
  if (writer == nullptr) {
    manager_.WriteDebugLog("IPC: file could not be created: " + EscapeControlCharacters(target_path));
    return false;
  }
  // The writer is reset before the delete, so the file is no longer open when it is removed.
  OnFailure remove_partial([&] {
    writer.reset();
    environment.DeleteVirtualFile(target_path);
  });
  VirtualFileTarget into(*writer);
  manager_.ExtractPackageEntry(package_path, into);
  writer->Close();
  return true;
}

std::string PublicationIpcHost::ReadPackageEntry(std::string_view package_path) {
  const auto token = Admit(manager_);
  // An empty result means the entry does not exist.
  auto bytes = manager_.ExtractPackageEntryToMemory(package_path);
  if (!bytes) throw Error("IPC: no package entry \"" + std::string(package_path) + "\"");
  return std::move(*bytes);
}

std::vector<std::string> PublicationIpcHost::SiteArchiveEntryNames() {
  const auto token = Admit(manager_);
  if (!manager_.SiteArchive()) throw Error("IPC: the site archive is not open");
  std::vector<std::string> names;
  // Names are read by index from 0 to count-1, and the vector is reserved once up front.
  const int64_t count = manager_.SiteArchive()->GetFileCount();
  names.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) names.push_back(manager_.SiteArchive()->GetFileName(i));
  return names;
}

std::string PublicationIpcHost::PhpScriptFolder() { return manager_.PHPScriptFolder(); }

}  // namespace kestrune
