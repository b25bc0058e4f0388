// Opening the package: header, archive readers, settings document, named streams, the virtual
// environment, the run-time check, the data folder and the runtime archive's files.
#include "publication/open_package.h"

#include <algorithm>
#include <iostream>
#include <span>
#include <system_error>

#include "base/error.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "package/package_identity.h"
#include "package/package_locator.h"
#include "platform/os/system/random.h"
#include "publication/folders.h"
#include "publication/package_entry_access.h"
#include "publication/pub_manager.h"
#include "publication/publication_start.h"
#include "publication/runtime_options.h"
#include "publication/settings_reader.h"
#include "publication/virtual_file_target.h"
#include "resources/program_strings.h"

namespace kestrune {
namespace {

// Looks the message up by string id and throws it as Error; it never returns.
[[noreturn]] void FailWithString(uint32_t id) { throw Error(ProgramStringText(id)); }

// Zeroes the bytes before releasing them, so extracted entry data does not stay readable in freed
// memory; shrink_to_fit then gives the emptied buffer back.
void Wipe(std::string& bytes) {
  std::fill(bytes.begin(), bytes.end(), '\0');
  bytes.clear();
  bytes.shrink_to_fit();
}

// Matches regardless of ASCII case, lowering the whole text again before each search. what.size()
// is the replaced length because ASCII lowering keeps lengths. The search resumes after the
// inserted text, so a with that contains what is not replaced again.
std::string ReplaceAllIgnoringCase(std::string text, std::string_view what, std::string_view with) {
  const std::string lower_what = AsciiLower(what);
  size_t at = 0;
  while ((at = AsciiLower(text).find(lower_what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

// Falls back to the path as given when it cannot be made absolute; the folder part always gets a
// trailing slash.
std::string ExecutableFolder(const std::string& publication_file) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(publication_file, error);
  if (error) path = publication_file;
  return WithTrailingSlash(path.parent_path().string());
}

inline constexpr std::string_view kPartialSuffix = ".part";

// Removes what an interrupted start left while writing target under a temporary name.
void RemovePartialFiles(const std::filesystem::path& target) {
  // Stale files are the target's name plus ".part" plus anything after it. Paths are collected
  // first and removed afterwards, so the folder is not changed while it is being iterated. An
  // error ends the walk or skips a removal without being reported.
  std::error_code error;
  const std::string prefix = target.filename().string() + std::string(kPartialSuffix);
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(target.parent_path(), error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename().string().starts_with(prefix) && !it->is_directory(error)) stale.push_back(it->path());
  for (const auto& path : stale) std::filesystem::remove(path, error);
}

// Creates virtual folders for every missing folder from the top down to folder.
void EnsureVirtualFolders(virt::VirtualEnvironment& environment, const std::filesystem::path& folder) {
  // Walks up until a real or virtual folder (or the root) is found, then creates the missing
  // folders in reverse. With /a real, /a/b/c creates /a/b and then /a/b/c, so each parent exists
  // before its child.
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (std::filesystem::path at = folder; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    if (std::filesystem::is_directory(at, error) || environment.IsVirtual(at)) break;
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) environment.CreateVirtualDirectory(*it);
}

}  // namespace

void TZVPubManager::ReportSettingsFault(const std::string& cause) {
  // The user sees the message box only; whoever packed the publication needs the cause.
  std::cerr << "kestrune: the publication cannot start: " << cause << "\n";
  WriteDebugLog("Publication cannot start: " + cause);
}

// The checks run in this order. The default name gives Data beside the executable, and an absolute
// name is used as is. A name holding %EXEDIR% in any case has it replaced by the executable folder
// without its trailing slash. Any other name is taken relative to that folder. With exe folder
// /opt/app/, "%exedir%/../D" gives /opt/app/../D/. Every result ends with a slash.
std::string ResolveDataFolder(std::string_view exe_folder, std::string_view sub_folder_name) {
  std::string folder;
  std::string name(sub_folder_name);
  std::replace(name.begin(), name.end(), '\\', '/');
  const std::string exe = WithTrailingSlash(exe_folder);
  if (sub_folder_name == kDefaultSubFolderName) {
    folder = exe + "Data/";
  } else if (IsAbsolutePath(name)) {
    folder = name;
  } else if (AsciiLower(name).find("%exedir%") != std::string::npos) {
    folder = ReplaceAllIgnoringCase(name, "%EXEDIR%", exe.empty() ? exe : exe.substr(0, exe.size() - 1));
    // "%EXEDIR%" alone for a publication at the root: the root, not "no folder".
    if (folder.empty()) folder = exe;
  } else {
    folder = exe + name;
  }
  return WithTrailingSlash(folder);
}

// Built once on the first call and returned by reference; all three values share one key.
const std::array<VirtualRegistryValue, 3>& PublicationRegistryValues() {
  static const std::array<VirtualRegistryValue, 3> values{{
      {"Software\\Kestrune\\Runtime", "Restricted"},
      {"Software\\Kestrune\\Runtime", "Virtualized"},
      {"Software\\Kestrune\\Runtime", "Started"},
  }};
  return values;
}

void TZVPubManager::OpenPackage(const std::string& publication_file) {
  publication_file_ = publication_file;
  LocatedPackage located =
      LocatePackage(publication_file, [this](int percent) { ui().ReportStartupProgress(percent); });
  const PackageHeader& header = located.header;

  // Each archive reader gets its own stream on the publication file, starting at the offset the
  // locator found, and is keyed from the header.
  internal_archive_stream_ = os::RandomAccessFile::Open(publication_file);
  internal_archive_ = std::make_unique<TZVDeCompressor>(*internal_archive_stream_, located.internal.offset);
  internal_archive_->SetKey(header.ArchiveKey, header.IVLow, header.IVHigh);
  std::string failure;
  // An internal archive without readable files ends the start; the reader's stated cause goes only
  // to the debug log.
  if (!ArchiveHasFiles(*internal_archive_, &failure)) {
    WriteDebugLog("Internal archive unusable: " + failure);
    FailWithString(kStringCannotReadAttachedData);
  }

  site_archive_stream_ = os::RandomAccessFile::Open(publication_file);
  site_archive_ = std::make_unique<TZVDeCompressor>(*site_archive_stream_, located.site.offset);
  site_archive_->SetKey(header.ArchiveKey, header.IVLow, header.IVHigh);
  site_archive_->SetFileName(publication_file);
  SiteArchiveOffset.store(located.site.offset);
  if (!ArchiveHasFiles(*site_archive_, &failure)) {
    WriteDebugLog("Site archive unusable: " + failure);
    FailWithString(kStringUnpackError);
  }
  // The locator's stream is no longer needed once both readers are open.
  located.stream.reset();

  string_key_ = header.StringKey;
  ui().ReportStartupProgress(30);

  // The settings document.
  {
    std::string bytes = ExtractPackageEntryToMemory(kSettingsEntryPath).value_or(std::string());
    try {
      xml::Document loaded;
      loaded.Load(bytes);
      // The document is loaded into a local first, so settings_ is replaced only when Load
      // succeeds.
      settings_ = std::move(loaded);
    } catch (const FormatError& error) {
      // FailWithString throws, so the bytes are wiped here as well as after the try block.
      Wipe(bytes);
      ReportSettingsFault(std::string("the settings document tzvint/zvsettings.xml cannot be read: ") + error.what());
      FailWithString(kStringRuntimeModuleCorrupted);
    }
    Wipe(bytes);
  }
  xml::Node* root = settings_.Root();
  if (root == nullptr) {
    ReportSettingsFault("the package holds no settings document tzvint/zvsettings.xml");
    FailWithString(kStringRuntimeModuleCorrupted);
  }
  general_node_ = root->FindElement("general");
  local_node_ = root->FindElement("local");
  if (general_node_ == nullptr || local_node_ == nullptr) {
    // The debug log is known only once "general" is: when it is there, its "dbe" counts.
    if (general_node_ != nullptr && ReadBoolSetting(general_node_, "dbe", false))
      debug_log_file_ = DebugLogPathFor(publication_file_);
    // The log path is set before this report, which also writes the debug log.
    ReportSettingsFault(std::string("the settings document tzvint/zvsettings.xml has no element <") +
                        (general_node_ == nullptr ? "general" : "local") + "> below its root");
    // Before throwing, every node pointer is set to root rather than left null.
    general_node_ = local_node_ = propfich_node_ = toc_node_ = temp_fich_node_ = root;
    FailWithString(kStringRuntimeModuleCorrupted);
  }
  // propfich and toc are reused when present and created otherwise; a new tempfich element is
  // appended on every open.
  propfich_node_ = &root->FindOrCreateElement("propfich");
  toc_node_ = &root->FindOrCreateElement("toc");
  temp_fich_node_ = &root->AppendElement("tempfich");
  typed_settings_ = ReadPublicationSettings(general_node_);

  // The file of named streams.
  {
    std::string bytes = ExtractPackageEntryToMemory(kNamedStreamsEntryPath).value_or(std::string());
    // The guard wipes the bytes on every exit, including when LoadFromStream throws; an empty
    // entry is not loaded at all.
    const ScopeExit wipe([&bytes] { Wipe(bytes); });
    if (!bytes.empty()) named_streams_.LoadFromStream(bytes);
  }

  // The virtual environment.
  const os::OsVersion version = services_.version->Version();
  // Without a resource lookup, the fallback finds nothing for any name.
  const ResourceLookup find_resource =
      services_.find_resource ? services_.find_resource
                              : ResourceLookup([](std::string_view) { return std::optional<std::string>(); });
  virtualizer_image_ = LoadVirtualizerImage(
      VirtualizerSideFilePath(publication_file),
      WindowsVersion{static_cast<int>(version.major), static_cast<int>(version.minor)}, find_resource);
  const auto* image = reinterpret_cast<const uint8_t*>(virtualizer_image_.data());
  if (!environment().Init(std::span<const uint8_t>(image, virtualizer_image_.size())))
    FailWithString(kStringVirtualizationFailed);
  environment().EnableOption(8, true);
  environment().EnableOption(5, false);
  environment().EnableOption(6, true);
  environment().EnableOption(1, true);
  environment().EnableOption(1, false);
  if (ReadBoolSetting(general_node_, "phpmemenom", false)) environment().AddStubCandidate(publication_file);
  const xml::Document& options = *services_.runtime_options;
  const bool nocefcac = ReadRuntimeOptionBool(options, "nocefcac", false);
  // With nocefcac on, CreateProcessW in kernel32 is hooked. A zero hook or a hook without its
  // original function ends the start with an Error.
  if (nocefcac) {
    const uint32_t hook = environment().HookFunction("kernel32", "CreateProcessW", true);
    if (hook == 0) throw Error("Unexpected function hooking error");
    if (!environment().HasOriginalFunction(hook)) throw Error("Kernel function hooking failed");
  }
  CreateVirtualRegistryValues(environment(), PublicationRegistryValues());
  ui().ReportStartupProgress(40);

  // The run-time check runs only when a PHP side is present, and receives the full service set.
  if (services_.php_side) services_.php_side->CheckRuntime(services_);

  // The data folder.
  hide_virtual_files_ = ReadBoolSetting(general_node_, "vcach", false);
  sub_folder_name_ = ReadTextSetting(general_node_, "subfoldername", kDefaultSubFolderName);
  data_folder_ = ResolveDataFolder(ExecutableFolder(publication_file), sub_folder_name_);
  std::error_code error;
  // A missing data folder is created as a virtual folder, hidden when vcach is on; an existing
  // real one is shared under the package's identity. Either failure is only logged.
  if (!std::filesystem::is_directory(data_folder_, error)) {
    if (!environment().CreateVirtualDirectory(data_folder_))
      WriteDebugLog("Data folder could not be made virtual: " + data_folder_);
    else if (hide_virtual_files_)
      environment().SetHidden(data_folder_, true);
  } else if (!environment().ShareFolder(data_folder_, PackageIdentity(publication_file_))) {
    // Another run of the publication may use a real data folder at the same time; without the
    // record beside its files each run keeps them to itself.
    WriteDebugLog("Data folder not shared with other runs: " + data_folder_);
  }

  // Skins have no counterpart on this platform: the setting is read and has no effect.
  if (!ReadBoolSetting(general_node_, "noski", false) && FindPackageEntry("tzvint\\tskin.vsf") != nullptr)
    WriteDebugLog("Skin entry present; skins are not applied on this platform");

  // This is read from the runtime options, not from the publication settings.
  download_filter_ = ReadRuntimeOptionText(options, kDownloadFilterOption, "");
  php_dll_name_ = ReadTextSetting(general_node_, "phpdllname", "php5.dll");
  if (ReadBoolSetting(general_node_, "SScreen", false)) ui().CreateSplash();

  // Real engine files are allowed only when nocefcac is off; any entry that could be placed
  // nowhere fails the start.
  if (!ExtractRuntimeArchive(!nocefcac, located.runtime.offset)) FailWithString(kStringEngineInitFailed);
}

// Places every runtime archive entry: the PHP library in the data folder, php-cgi.exe in memory,
// and every other entry below the engine folder. Each target is tried first as a real file written
// under a .part name and then renamed, then as a hidden virtual file. Returns false when any entry
// could be placed nowhere.
bool TZVPubManager::ExtractRuntimeArchive(bool real_files, int64_t offset) {
  // The reader uses its own stream, starting at the runtime archive's offset.
  auto stream = os::RandomAccessFile::Open(publication_file_);
  TZVDeCompressor reader(*stream, offset);
  if (!ArchiveHasFiles(reader)) throw Error("Corrupted runtime archive");

  const xml::Document& options = *services_.runtime_options;
  EngineFolderOptions folder_options;
  folder_options.nocefcac = ReadRuntimeOptionBool(options, "nocefcac", false);
  folder_options.cefcacfol = ReadRuntimeOptionText(options, "cefcacfol", "");
  const std::string engine_folder = GetCefCacheFolder(folder_options, services_.folders);

  const int64_t count = reader.GetFileCount();
  bool all_written = true;
  for (int64_t i = 0; i < count; ++i) {
    const TMyZVAFile* entry = reader.GetEntry(i);
    const std::string& name = entry->Name;
    bool php_library = false;
    std::optional<std::filesystem::path> target;
    // Names are compared ignoring ASCII case, using the backslash separator the archive's names
    // carry.
    if (EqualsIgnoreAsciiCase(name, "data\\" + php_dll_name_)) {
      php_library = true;
      target = JoinInsideFolder(data_folder_, php_dll_name_);
    } else if (EqualsIgnoreAsciiCase(name, "data\\php-cgi.exe")) {
      // php-cgi.exe is kept only as bytes in php_cgi_image_ and is never written to a folder.
      php_cgi_image_ = reader.ExtractToMemory(entry);
      continue;
    } else if (!engine_folder.empty()) {
      target = JoinInsideFolder(engine_folder, name);
    }
    // Without a target (JoinInsideFolder gave none, or the engine folder is empty), the entry
    // counts as not written.
    if (!target) {
      WriteDebugLog("Runtime entry refused, its name leaves its folder: " + name);
      all_written = false;
      continue;
    }

    bool written = false;
    // The PHP library is never written as a real file; it always goes to the virtual environment.
    if (real_files && !php_library) {
      std::error_code error;
      // A file of the entry's size is one an earlier start finished: files are written under a
      // temporary name and only renamed once complete.
      if (std::filesystem::is_regular_file(*target, error) &&
          static_cast<int64_t>(std::filesystem::file_size(*target, error)) == entry->OriginalSize && !error) {
        written = true;
      } else {
        // A random number ends the temporary name, so two starts writing the same target use
        // different files.
        const std::string partial = target->string() + std::string(kPartialSuffix) + std::to_string(os::RandomU32());
        try {
          std::filesystem::create_directories(target->parent_path());
          // Leftovers from an interrupted start are removed first; this start's partial file does
          // not exist yet, so it is not among them.
          RemovePartialFiles(*target);
          FileTarget file(partial);
          reader.ExtractEntry(entry, file);
          file.Close();
          std::filesystem::rename(partial, *target);
          written = true;
        } catch (const std::exception& failure) {
          // On failure the partial file is removed and the entry falls through to the virtual
          // attempt.
          std::filesystem::remove(partial, error);
          WriteDebugLog("Engine file not written, trying a virtual file: " + target->string() + ": " + failure.what());
        }
      }
    }
    if (!written) {
      try {
        EnsureVirtualFolders(environment(), target->parent_path());
        auto writer = environment().CreateVirtualFile(*target);
        // A null writer leaves the entry unwritten without raising an exception.
        if (writer != nullptr) {
          VirtualFileTarget into(*writer);
          reader.ExtractEntry(entry, into);
          writer->Close();
          environment().SetHidden(*target, true);
          written = true;
        }
      } catch (const std::exception& failure) {
        // A failed virtual write deletes whatever virtual file it had begun.
        environment().DeleteVirtualFile(*target);
        WriteDebugLog("Virtual engine file failed: " + target->string() + ": " + failure.what());
      }
    }
    if (!written) {
      WriteDebugLog("Runtime entry could be written nowhere: " + target->string());
      all_written = false;
    }
    // Progress moves from 40 toward 60: with 10 entries, entry 9 reports 40 + 180 / 10 = 58. With
    // count at 0 the loop never runs, so there is no division by zero.
    ui().ReportStartupProgress(40 + static_cast<int>(20 * i / count));
    // Pending UI messages are handled between entries.
    ui().ProcessMessages();
  }
  return all_written;
}

}  // namespace kestrune
