// Reaching the package's entries through the publication manager: lookup and extraction by
// package path, virtual files, PHP extension libraries and tracked temporary files.
#include "publication/package_entry_access.h"

#include <system_error>

#include "base/error.h"
#include "base/log_text.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "platform/os/files/temp_files.h"
#include "publication/local_strings.h"
#include "publication/pub_manager.h"
#include "publication/virtual_file_target.h"
#include "resources/program_strings.h"

namespace kestrune {

// Maps package paths onto two archives and writes their entries out. ParsePackagePath picks the
// internal archive (a "tzvint\" prefix) or the site archive, and FindPackageEntry and
// ExtractPackageEntry act on the one it picks; the internal one is only read under
// internal_archive_lock_. WriteVirtualFileWith holds VirtualFileLock for a whole write: it first
// lets the virtualization engine reuse a file from an earlier start, and otherwise creates the
// file and streams the entry into it. Temporary files are real files, recorded under the settings'
// "tempfiles" node so that each entry is extracted once.
std::recursive_mutex& VirtualFileLock() {
  static std::recursive_mutex lock;
  return lock;
}
namespace {

// Switches engine option 3 off for its lifetime (real files are written while it is off).
class OptionOff {
 public:
  // The option is turned off on construction and back on in the destructor, so it comes back on
  // even when the extraction in between throws; it is switched on at the end whatever state it had
  // before.
  OptionOff(virt::VirtualEnvironment& environment, uint32_t option) : environment_(environment), option_(option) {
    environment_.EnableOption(option_, false);
  }
  ~OptionOff() { environment_.EnableOption(option_, true); }

 private:
  virt::VirtualEnvironment& environment_;
  uint32_t option_;
};

// Only the first "%s" is replaced; text without one comes back unchanged and the path is then left
// out of the message.
std::string FormatWithPath(std::string text, const std::string& path) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// The error_code overload keeps a missing or unreadable path from throwing: either gives false.
bool HasFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Larger entries are written, never held whole in memory to be compared.
constexpr uint64_t kLargestComparedEntry = 8 * 1024 * 1024;

// The entry's decoded bytes, for a file left by another package that has their size: a small
// entry decodes in far less time than its file takes to write. Nothing for a damaged entry,
// which the write that follows then reports. The answer refers to name, which must outlive it
// (a large site's start makes one for every file: it is kept small enough to allocate nothing).
virt::ExpectedBytes EntryBytes(TZVPubManager& manager, const std::string_view& name) {
  // Called with the size of the file already present; manager and name are captured by reference,
  // so the answer must be used before either ends. Example: a 3,000-byte file for a 3,000-byte
  // entry is decoded and compared; a 3,001-byte file, or any size above 8 MiB, gives nothing
  // without decoding.
  return [&manager, &name](uint64_t found) -> std::optional<std::string> {
    const TMyZVAFile* entry = manager.FindPackageEntry(name);
    if (entry == nullptr || static_cast<uint64_t>(entry->OriginalSize) != found || found > kLargestComparedEntry)
      return std::nullopt;
    // Only Error is turned into nothing; other exceptions leave the lambda.
    try {
      return manager.ExtractPackageEntryToMemory(name);
    } catch (const Error&) {
      return std::nullopt;
    }
  };
}

}  // namespace

bool NamesInternalEntry(std::string_view path) {
  // folder is the prefix without its trailing backslash, so "tzvint\x" and "TZVINT/x" both match;
  // the size test makes sure path[folder.size()] exists. The bare "tzvint" is too short and names
  // a site entry.
  const std::string_view folder = kInternalPrefix.substr(0, kInternalPrefix.size() - 1);
  return path.size() >= kInternalPrefix.size() && StartsWithIgnoreAsciiCase(path, folder) &&
         (path[folder.size()] == '\\' || path[folder.size()] == '/');
}

PackagePath ParsePackagePath(std::string_view path) {
  std::string name(path);
  // Separators are made the same before the prefix test, so the entry name given to an archive
  // always uses "\".
  for (char& c : name)
    if (c == '/') c = '\\';
  PackagePath result;
  if (NamesInternalEntry(name)) {
    result.internal = true;
    // The prefix is cut by its length, which works in any letter case; "tzvint\" on its own gives
    // an empty entry name.
    result.entry_name = name.substr(kInternalPrefix.size());
  } else {
    result.entry_name = std::move(name);
  }
  return result;
}

std::optional<std::filesystem::path> JoinInsideFolder(const std::filesystem::path& folder, std::string_view name) {
  auto joined = JoinInsideFolderText(folder.native(), name);
  if (!joined) return std::nullopt;
  return std::filesystem::path(std::move(*joined));
}

std::optional<std::string> JoinInsideFolderText(const std::string& folder, std::string_view name) {
  // A leading separator would make the result absolute or root-relative, so it is refused before
  // any part is looked at.
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::string result = folder;
  result.reserve(result.size() + name.size() + 1);
  size_t start = 0;
  // The condition uses <=, so the part after the last separator is taken too; a trailing separator
  // therefore gives an empty last part and the name is refused. Example: folder "C:/d/" and
  // "a\b.txt" give "C:/d/a/b.txt"; "a\..\b" and "a\" give nullopt.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != '\\' && name[end] != '/') ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    // A "/" is added only when the text does not already end with one, and never to an empty
    // folder, whose result stays relative.
    if (!result.empty() && result.back() != '/') result += '/';
    result += part;
    start = end + 1;
  }
  return result;
}

std::string PackageFileName(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  // A name without separators is returned whole; one ending in a separator gives an empty name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const TMyZVAFile* TZVPubManager::FindPackageEntry(std::string_view path) {
  const PackagePath parsed = ParsePackagePath(path);
  if (parsed.internal) {
    // Only the internal archive is guarded: its pointer and lookup are read under
    // internal_archive_lock_, the site archive's without a lock.
    std::lock_guard lock(internal_archive_lock_);
    return internal_archive_ ? internal_archive_->FindEntry(parsed.entry_name) : nullptr;
  }
  return site_archive_ ? site_archive_->FindEntry(parsed.entry_name) : nullptr;
}

bool TZVPubManager::ExtractPackageEntry(std::string_view path, ExtractTarget& dest) {
  const PackagePath parsed = ParsePackagePath(path);
  if (parsed.internal) {
    std::lock_guard lock(internal_archive_lock_);
    if (!internal_archive_) return false;
    const TMyZVAFile* entry = internal_archive_->FindEntry(parsed.entry_name);
    if (entry == nullptr) return false;
    // Internal entries are extracted while the lock is held and are never announced in the status
    // pane.
    internal_archive_->ExtractEntry(entry, dest);
    return true;
  }
  if (!site_archive_) return false;
  const TMyZVAFile* entry = site_archive_->FindEntry(parsed.entry_name);
  if (entry == nullptr) return false;

  // A large document extracted into a file is announced in the status pane, by the main thread
  // only: other threads extract without touching the window.
  const bool announce = dynamic_cast<FileTarget*>(&dest) != nullptr && progress_large_files_ &&
                        ui().main_thread().IsCurrent() && ui().HasMainWindow() && ui().StatusPaneText().empty();
  // The status pane must be empty, so text already shown there is neither replaced nor wiped by
  // the clearing below.
  if (!announce) {
    site_archive_->ExtractEntry(entry, dest);
    return true;
  }
  ui().SetStatusPaneText(GetLocalString("SLoadingDoc"));
  // Clears the pane when the scope ends, also when ExtractEntry throws, so the loading text never
  // stays behind.
  const ScopeExit clear_status([this] { ui().SetStatusPaneText(""); });
  site_archive_->ExtractEntry(entry, dest);
  return true;
}

std::optional<std::string> TZVPubManager::ExtractPackageEntryToMemory(std::string_view path) {
  MemoryTarget target;
  // A false result (no archive or no entry) becomes nullopt; an exception from the extraction is
  // not caught here.
  if (!ExtractPackageEntry(path, target)) return std::nullopt;
  return target.Take();
}

bool TZVPubManager::WriteVirtualFile(std::string_view name, const std::string* source, const std::string& target) {
  // An empty target puts the file in the data folder under name.
  return WriteVirtualFileWith(name, source, target, {});
}

bool TZVPubManager::WriteLastingVirtualFile(std::string_view name, const std::string& target) {
  virt::VirtualFileOptions options;
  options.lasting_key = name;
  return WriteVirtualFileWith(name, nullptr, target, options);
}

bool TZVPubManager::WriteLastingSiteFile(const TMyZVAFile& entry) {
  virt::VirtualFileOptions options;
  options.lasting_key = entry.Name;
  // The site archive's own entry needs no looking up, but for a name that sends a look-up to
  // the internal archive.
  return WriteVirtualFileWith(entry.Name, nullptr, {}, options, !NamesInternalEntry(entry.Name));
}

bool TZVPubManager::WriteVirtualFileWith(std::string_view name, const std::string* source, const std::string& target,
                                         const virt::VirtualFileOptions& options, bool entry_known) {
  // Taken before FindPackageEntry can take the internal archive lock, keeping the order the header
  // states; being recursive, it lets a write start another one on the same thread.
  std::lock_guard virtual_lock(VirtualFileLock());
  std::string path_text;
  // With no target the file is placed in the data folder under name, and a name that would leave
  // that folder is refused.
  if (target.empty()) {
    auto joined = JoinInsideFolderText(data_folder_, name);
    if (!joined) {
      WriteDebugLog("Virtual file refused, name leaves the data folder: " + EscapeControlCharacters(name));
      return false;
    }
    path_text = std::move(*joined);
  } else {
    path_text = target;
  }
  // With a given source nothing is looked up; with entry_known the caller vouches for the entry,
  // which saves a lookup per file.
  if (source == nullptr && !entry_known && FindPackageEntry(name) == nullptr) {
    WriteDebugLog("Virtual file not written, no such entry: " + EscapeControlCharacters(name));
    return false;
  }
  // Bytes to compare are offered only for package content; for a given source the reuse check gets
  // an empty ExpectedBytes.
  const virt::ExpectedBytes expected = source == nullptr ? EntryBytes(*this, name) : virt::ExpectedBytes{};
  // Most files of a later start are there as written: the path is made only for the others.
  if (environment().ReuseVirtualFile(path_text, options, expected)) {
    // A reused file is hidden as well, so the setting also covers files from earlier starts.
    if (hide_virtual_files_) environment().SetHidden(path_text, true);
    return true;
  }
  const std::filesystem::path path(std::move(path_text));
  auto writer = environment().CreateVirtualFile(path, options);
  if (writer == nullptr) {
    LogEnvironmentNotices();
    std::error_code error;
    // MapPath gives where the virtual path lands on disk; a regular file there means creation
    // failed because a file is already in place, and that file is left untouched.
    if (std::filesystem::is_regular_file(environment().MapPath(path), error))
      WriteDebugLog("Virtual file not written, the file already there is kept (the user's file wins): " +
                    EscapeControlCharacters(path.string()));
    else
      WriteDebugLog("Virtual file could not be created: " + EscapeControlCharacters(path.string()));
    return false;
  }
  {
    // Undoes a half-written file: the writer is released first, then the virtual file is deleted.
    OnFailure remove_partial([&] {
      writer.reset();
      environment().DeleteVirtualFile(path);
    });
    if (source != nullptr) {
      writer->Write(*source);
    } else {
      VirtualFileTarget into(*writer);
      ExtractPackageEntry(name, into);
    }
    // Close runs inside the guarded block, so a throw from it is handled like a failed write.
    writer->Close();
  }
  if (hide_virtual_files_) environment().SetHidden(path, true);
  return true;
}

bool VirtualizeExtDll(TZVPubManager& manager, std::string_view name) {
  // The entry is looked for in the site archive's "ext" folder but written to the data folder's
  // root under the bare name. Example: "x.dll" reads "ext\x.dll" and writes data folder + "x.dll".
  const std::string path = "ext\\" + std::string(name);
  if (manager.FindPackageEntry(path) == nullptr) return false;
  const auto target = JoinInsideFolder(manager.DataFolder(), name);
  if (!target) {
    manager.WriteDebugLog("Extension library refused, name leaves the data folder: " + std::string(name));
    return false;
  }
  virt::VirtualFileOptions options;
  // kCreateNew makes creation fail when a file is already there, which keeps the existing file.
  options.disposition = virt::Disposition::kCreateNew;
  options.lasting_key = path;
  const std::string_view entry_name = path;
  // entry_name lives until the function returns, as the captured reference in EntryBytes requires.
  if (manager.environment().ReuseVirtualFile(*target, options, EntryBytes(manager, entry_name))) {
    manager.environment().SetHidden(*target, true);
    return true;
  }
  auto writer = manager.environment().CreateVirtualFile(*target, options);
  manager.environment().SetHidden(*target, true);
  if (writer == nullptr) return false;
  OnFailure remove_partial([&] {
    writer.reset();
    manager.environment().DeleteVirtualFile(*target);
  });
  VirtualFileTarget into(*writer);
  manager.ExtractPackageEntry(path, into);
  writer->Close();
  return true;
}

std::string TZVPubManager::ExtractEntryToTempFile(std::string_view name, bool keep_name) {
  std::string created_file;
  std::string created_folder;
  try {
    // Throws when called off the main thread; the catch below then posts the message to the main
    // thread.
    ui().main_thread().Require();
    // When no node is set, a "tempfiles" element is appended to the settings root.
    if (temp_fich_node_ == nullptr) temp_fich_node_ = &settings_.Root()->AppendElement("tempfiles");

    // One record per entry: names that differ only in case or separators name the same entry.
    const auto fold = [](std::string_view path) {
      const PackagePath parsed = ParsePackagePath(path);
      // Example: "tzvint/Img/A.PNG" and "TZVINT\img\a.png" both fold to "1img\a.png"; the site
      // entry "img\a.png" folds to "0img\a.png" and stays apart.
      return (parsed.internal ? "1" : "0") + UnicodeLower(parsed.entry_name);
    };
    const std::string folded = fold(name);
    for (const xml::Node* child : temp_fich_node_->Elements()) {
      if (child->name() != "file" || fold(child->AttributeValue("fname")) != folded) continue;
      const std::string path = child->ReadValue("path", "");
      // A recorded file that has since gone is an error, not a reason to extract again.
      if (!HasFile(path)) throw Error(FormatWithPath(ProgramStringText(kStringTempResourceMissing), path));
      return path;
    }

    if (FindPackageEntry(name) == nullptr) {
      WriteDebugLog("Temporary file not made, no such entry: " + std::string(name));
      return {};
    }
    // Checked only after the lookups, so a missing entry gives a logged empty result rather than
    // an error.
    if (publication_temp_folder_.empty()) throw Error("The publication's temporary folder is not set");

    const std::string file_name = PackageFileName(name);
    std::filesystem::path result;
    if (keep_name) {
      // Each entry gets a folder of its own, so entries of one file name in different package
      // folders never share a file.
      created_folder = os::CreateTempFolder(publication_temp_folder_, "zvk");
      const auto joined = JoinInsideFolder(created_folder, file_name);
      if (!joined) throw Error("Invalid temporary file name: " + std::string(name));
      result = *joined;
    } else {
      // Any file at the returned name is removed before the name is changed. Example: "zvf1A.tmp"
      // for "docs\guide.pdf" becomes "zvf1A.pdf"; an entry without a dot just loses ".tmp"; a name
      // not ending in ".tmp" is kept.
      std::string temp = os::CreateTempFileName(publication_temp_folder_, "zvf", 0);
      std::filesystem::remove(temp);
      const size_t dot = file_name.find_last_of('.');
      const std::string extension = dot == std::string::npos ? "" : file_name.substr(dot);
      if (EndsWithIgnoreAsciiCase(temp, ".tmp")) temp.replace(temp.size() - 4, 4, extension);
      result = temp;
    }
    // Set before writing so that the catch can remove a partial file.
    created_file = result.string();
    {
      // With option 3 off for this scope only, the entry is written as a real file.
      OptionOff real_files(environment(), 3);
      FileTarget file(created_file);
      ExtractPackageEntry(name, file);
      file.Close();
    }

    // Recorded only once the file is complete, so a failed extraction leaves no record pointing at
    // it.
    xml::Node& record = temp_fich_node_->AppendElement("file");
    record.SetAttribute("fname", name);
    record.AppendElement("path").SetValue(created_file);
    temp_files_.push_back(created_file);
    if (!created_folder.empty()) temp_files_.push_back(created_folder);
    return created_file;
  } catch (const std::exception& error) {
    std::error_code ignored;
    // Removes only what this call made; the error_code keeps the cleanup from throwing inside the
    // handler. Removing a folder only works once it is empty.
    if (!created_file.empty()) std::filesystem::remove(created_file, ignored);
    if (!created_folder.empty()) std::filesystem::remove(created_folder, ignored);
    WriteDebugLog(std::string("Temporary file failed: ") + error.what());
    // Off the main thread the message is copied into the posted task, because error ends with the
    // handler.
    if (ui().main_thread().IsCurrent()) {
      ui().ShowException(error.what());
    } else {
      const std::string message = error.what();
      ui().main_thread().Post([this, message] { ui().ShowException(message); });
    }
    // Every failure returns an empty string, the same as a missing entry.
    return {};
  }
}

}  // namespace kestrune
