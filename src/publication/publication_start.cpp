// The publication's start, step by step: settings into the manager's fields, its folders,
// scripts and state file, the start-up variables, the PHP side (extensions, IPC server, FastCGI
// pool and, through the PHP layer, php.ini) and the site archive's virtual folders and marked
// files in the data folder.
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/internal_host.h"
#include "base/text.h"
#include "platform/os/files/special_folders.h"
#include "platform/os/files/temp_files.h"
#include "publication/folders.h"
#include "publication/package_entry_access.h"
#include "publication/pub_manager.h"
#include "publication/publication_start.h"
#include "publication/runtime_options.h"
#include "publication/settings_reader.h"
#include "resources/program_strings.h"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

std::string FolderOfFile(const std::string& file) {
  std::error_code error;
  fs::path path = fs::absolute(file, error);
  if (error) path = file;
  return WithTrailingSlash(path.parent_path().string());
}

std::string FormatWithFolder(std::string text, const std::string& folder) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, folder);
  return text;
}

bool FolderExists(const virt::VirtualEnvironment& environment, const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(environment.MapPath(folder), error);
}

}  // namespace

bool EnsureVirtualFolders(virt::VirtualEnvironment& environment, const fs::path& top, const fs::path& folder,
                          bool hidden, std::set<fs::path>* made) {
  const fs::path stop = virt::NormalizeVirtualPath(top);
  std::vector<fs::path> missing;
  for (fs::path at = virt::NormalizeVirtualPath(folder); !at.empty() && at != stop && at != at.root_path();
       at = at.parent_path()) {
    if ((made && made->count(at)) || FolderExists(environment, at)) break;
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!environment.CreateVirtualDirectory(*it)) return false;
    if (made) made->insert(*it);
    if (hidden) environment.SetHidden(*it, true);
  }
  return true;
}

std::string DebugLogPathFor(const std::string& executable) { return executable + ".log"; }

std::string PackageFolderPart(std::string_view entry_name) {
  const size_t slash = entry_name.find_last_of('\\');
  return slash == std::string_view::npos ? std::string() : std::string(entry_name.substr(0, slash + 1));
}

std::vector<std::string> SplitCommaText(std::string_view text) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    std::string item;
    if (at < text.size() && text[at] == '"') {
      // A quoted item: "" inside stands for one quote; text after the closing quote up to the
      // next comma belongs to the item too.
      ++at;
      while (at < text.size()) {
        if (text[at] == '"') {
          if (at + 1 < text.size() && text[at + 1] == '"') {
            item += '"';
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        item += text[at++];
      }
      while (at < text.size() && text[at] != ',') item += text[at++];
    } else {
      while (at < text.size() && text[at] != ',') item += text[at++];
      while (!item.empty() && item.back() == ' ') item.pop_back();
    }
    if (!item.empty()) items.push_back(item);
    if (at < text.size() && text[at] == ',') ++at;
  }
  return items;
}

void TZVPubManager::LoadPublicationSettings() {
  ui().main_thread().Require();
  ui().ProcessMessages();
  // The program's small icon is the window layer's business here: the executable carries no
  // icon resources that a handle could be taken from, so SmallIcon stays 0.
  small_icon_ = 0;
  CreatePublicationTempFolder();
  ReadStartSettings();
  // What the environment met when the package was opened, now that the debug log is known.
  LogEnvironmentNotices();
  const std::string executable_folder = FolderOfFile(publication_file_);
  PlaceStorageAndStateFile();
  CreateVirtualTempFolder(executable_folder);
  CreateScripts();
  LoadStateFile();
  ui().ReportStartupProgress(70);
  ReadPageSettings();
  SetRunVariables();
  VirtualizePhpExtensions();
  HookKioskPrint();
  StartPhpServices();
  ui().ReportStartupProgress(80);
  WritePhpConfiguration(executable_folder);
  for (const std::string& library : SplitCommaText(ReadTextSetting(general_node_, "dependlist", "")))
    VirtualizeExtDll(*this, library);
  ui().ReportStartupProgress(85);
  ui().ProcessMessages();
  if (services_.cookie_manager) cookie_manager_ = services_.cookie_manager();
  ui().ReportStartupProgress(90);
  VirtualizeSiteFolders();
  // What an older package wrote into the data folder and this one does not ship goes before any
  // PHP process starts.
  environment().RemoveOtherPackagesFiles();
  LogEnvironmentNotices();
  // Everything a PHP process reads at its start is in place now; PHP starts once the first page
  // has been shown (StartPhpProcesses) or the first PHP request comes, whichever is first, so
  // that it takes nothing from a first page that needs none.
  ui().ReportStartupProgress(98);
}

// A new private folder, never one that exists already.
void TZVPubManager::CreatePublicationTempFolder() {
  std::string base = GetTempFolderPath(services_.folders);
  if (base.empty()) base = WithTrailingSlash(os::LocalAppDataFolder(services_.folders));
  std::error_code ignored;
  fs::create_directories(base, ignored);
  try {
    // No folder known at all: never a temporary folder in whatever the working folder is.
    if (base.empty()) throw Error("no folder for temporary files");
    publication_temp_folder_ = WithTrailingSlash(os::CreateTempFolder(base, "zvg"));
  } catch (const Error&) {
    throw Error(FormatWithFolder(ProgramStringText(kStringCannotCreateTempFolder), base + "zvg"));
  }
}

void TZVPubManager::ReadStartSettings() {
  const xml::Node* general = general_node_;
  application_title_ = ReadTextSetting(general, "Title", "Application");
  pub_id_ = ReadTextSetting(general, "PubID", "");
  if (pub_id_.empty()) throw Error("Invalid application GUID");

  progress_large_files_ = ReadBoolSetting(general, "ProgressLargeFiles", false);
  portable_storage_ = ReadBoolSetting(general, "enablepob", false);
  static_on_new_thread_ = ReadBoolSetting(general, "mmutti", static_on_new_thread_.load());
  router_enabled_ = ReadBoolSetting(general, "rrouter", false);
  php_header_override_ = ReadBoolSetting(general, "phpover", false);
  php_extension_flag_ = 1;
  default_home_.clear();
  if (ReadBoolSetting(general, "rer", false)) default_home_ = ReadTextSetting(general, "defhome", "");
  // Only the file name changes: a folder whose name holds ".exe" is never touched.
  if (ReadBoolSetting(general, "dbe", false)) debug_log_file_ = DebugLogPathFor(publication_file_);
  no_win_resize_ = ReadBoolSetting(general, "NoWinResize", false);
  runtime_version_ = ReadIntegerSetting(general, "RuntimeVersion", 10000);
  internal_base_url_ =
      (ReadBoolSetting(general, "SecureProtoco", false) ? "https://" : "http://") + std::string(kInternalHost) + "/";
}

// Below the local application data, or beside the executable in portable mode when a file can
// be made there.
void TZVPubManager::PlaceStorageAndStateFile() {
  const xml::Node* general = general_node_;
  StatePlaceInputs inputs;
  inputs.local_app_data = os::LocalAppDataFolder(services_.folders);
  inputs.upref_folder = ReadTextSetting(general, "UPrefFolder", "Kestrune\\UserApplication");
  inputs.pub_id = pub_id_;
  inputs.executable = publication_file_;
  const bool virtual_storage = ReadBoolSetting(general, "VirtStora", false);
  if (virtual_storage) {
    const fs::path local = LocalStatePlace(inputs).storage_folder;
    if (!environment().CreateVirtualDirectory(local))
      WriteDebugLog("Storage folder could not be made virtual: " + local.string());
  }
  StateFileOptions state_options;
  state_options.portable = portable_storage_;
  state_options.store_cookies = ReadBoolSetting(general, "storcok", false);
  SetUpStateFile(std::move(inputs), state_options);
  if (portable_storage_ && !state_->place().portable)
    WriteDebugLog("Portable storage not possible, the executable's folder cannot be written");
  if (!virtual_storage && !state_->place().portable && !state_->CreateStorageFolder())
    WriteDebugLog("Storage folder could not be created: " + storage_folder_);
}

void TZVPubManager::CreateVirtualTempFolder(const std::string& executable_folder) {
  virtual_temp_folder_ = executable_folder + "KvrTemp";
  if (environment().CreateVirtualDirectory(virtual_temp_folder_))
    environment().SetHidden(virtual_temp_folder_, true);
  else
    WriteDebugLog("Virtual temporary folder could not be made: " + virtual_temp_folder_);
}

void TZVPubManager::CreateScripts() {
  if (!services_.create_scripts) return;
  scripts_ = services_.create_scripts(*this);
  if (scripts_) {
    scripts_->LoadCompiledScript(ScriptUnit::kMain, "main.zvx");
    scripts_->LoadCompiledScript(ScriptUnit::kUser, "usermain.zvx");
  }
}

void TZVPubManager::ReadPageSettings() {
  default_charset_ = ReadTextSetting(general_node_, "defcharset", "");
  php_extension_list_ += ReadTextSetting(general_node_, "morephpext", "");
}

// The folder PHP runs in: the data folder where it is real, the run's own folder that stands
// for it where it is virtual (the name beside the program does not exist then).
std::string TZVPubManager::PhpDataFolder() const {
  std::string folder = environment().MapPath(WithoutTrailingSlash(data_folder_)).string();
  return data_folder_.ends_with('/') ? WithTrailingSlash(folder) : folder;
}

// Variables of this run only: never stored.
void TZVPubManager::SetRunVariables() {
  std::error_code error;
  const std::string current = fs::current_path(error).string();
  variables_.SetPubVariable("ZVStartCurrentDirectory", current, false);
  variables_.SetPubVariable("ZVPubStorageLocation", storage_folder_, false);
  variables_.SetPubVariable("ZVPubTempPath", publication_temp_folder_, false);
  variables_.SetPubVariable("ZVPublicationFile", publication_file_, false);
  variables_.SetPubVariable("ZVPHPDataPath", PhpDataFolder(), false);
  variables_.SetPubVariable("ZVMyDocDirectory", WithoutTrailingSlash(GetMyDocumentsFolder(services_.folders)), false);
  variables_.SetPubVariable("ZVRuntimeVersion", std::to_string(runtime_version_), false);
}

// The package's PHP extension and the extension libraries its settings ask for, where the PHP
// side expects them.
void TZVPubManager::VirtualizePhpExtensions() {
  const xml::Node* general = general_node_;
  if (WriteLastingVirtualFile("kvrphpext.dll")) environment().SetHidden(data_folder_ + "kvrphpext.dll", true);

  // Libraries are never looked up in the data folder (which PHP code can write): php-cgi loads
  // its extensions by the paths of its ini file, and the shell loads none from there.
  WriteDebugLog("Library search folder left unchanged: extensions load by full path");

  const bool no_opcache = ReadBoolSetting(general, "noopca", false);
  if (!no_opcache && EqualsIgnoreAsciiCase(ReadTextSetting(general, "phpver", "5.4"), "5.4"))
    VirtualizeExtDll(*this, "php_opcache.dll");
  const std::string extra_extension = ReadTextSetting(general, "phpkvrintdll", "");
  if (!extra_extension.empty()) {
    VirtualizeExtDll(*this, extra_extension);
    if (!EnsureVirtualFolders(environment(), data_folder_, data_folder_ + "ext", hide_virtual_files_))
      WriteDebugLog("Virtual folder could not be made: " + data_folder_ + "ext");
    WriteLastingVirtualFile("ext\\" + extra_extension, data_folder_ + "ext/php_kvr8int.dll");
    if (!no_opcache) WriteLastingVirtualFile("ext\\php_opcache.dll", data_folder_ + "ext/php_opcache.dll");
  }
}

// The print dialog's hook: the print code asks the kiosk policy; the hook is recorded.
void TZVPubManager::HookKioskPrint() {
  if (!ReadRuntimeOptionBool(*services_.runtime_options, "EnableKioskPrint", false)) return;
  kiosk_print_hook_handle_ = environment().HookFunction("Comdlg32", "PrintDlgExW", true);
  if (kiosk_print_hook_handle_ == 0) throw Error(kKioskPrintNotHookedText);
  if (!environment().HasOriginalFunction(kiosk_print_hook_handle_)) throw Error(kKioskPrintNoOriginalText);
}

// The IPC server, then the FastCGI pool; its processes start once the settings are all written.
void TZVPubManager::StartPhpServices() {
  if (services_.php_side) ipc_server_name_ = services_.php_side->NewIpcServerName();
  if (services_.create_ipc_server) ipc_server_ = services_.create_ipc_server(*this, ipc_server_name_);

  // The PHP library has no role of its own here: php-cgi carries it.
  WriteDebugLog("PHP library: carried by php-cgi, nothing to load");

  if (services_.create_php_pool) {
    PhpPoolSettings pool = services_.php_side ? services_.php_side->PoolSettings() : PhpPoolSettings{};
    pool.interpreter_path = environment().MapPath(data_folder_ + "php-cgi.dat").string();
    php_manager_ = services_.create_php_pool(*this, pool);
  }
}

void TZVPubManager::WritePhpConfiguration(const std::string& executable_folder) {
  if (services_.php_side) services_.php_side->WriteConfiguration(*this, executable_folder);
}

// One virtual folder per folder of the site archive that the data folder lacks, with the
// folders above it, then the entries the package marks for the data folder.
void TZVPubManager::VirtualizeSiteFolders() {
  if (!site_archive_) return;
  const int64_t count = site_archive_->GetFileCount();
  std::string previous;
  std::set<fs::path> made;
  for (int64_t i = 0; i < count; ++i) {
    const std::string folder = PackageFolderPart(site_archive_->GetEntry(i)->Name);
    if (folder.empty() || folder == previous) continue;
    previous = folder;
    const auto target = JoinInsideFolder(data_folder_, folder.substr(0, folder.size() - 1));
    if (!target) {
      WriteDebugLog("Site folder refused, its name leaves the data folder: " + folder);
      continue;
    }
    if (!EnsureVirtualFolders(environment(), data_folder_, *target, hide_virtual_files_, &made))
      WriteDebugLog("Virtual folder could not be made: " + target->string());
  }
  for (int64_t i = 0; i < count; ++i) {
    const TMyZVAFile* entry = site_archive_->GetEntry(i);
    if (entry->Kind == kKindVirtualFile) WriteLastingSiteFile(*entry);
  }
}

}  // namespace kestrune
