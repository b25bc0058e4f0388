// The publication manager: one object per process through which every subsystem reaches the
// publication: its settings, state document, archive readers, folders, flags and services.
// Its methods live in pub_manager.cpp (creation, debug log, localized strings, notifications,
// state), package_entry_access.cpp (package paths) and open_package.cpp (opening the package).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/request_gate.h"
#include "package/archive_reader.h"
#include "package/extract_target.h"
#include "package/named_stream_file.h"
#include "platform/os/files/random_access_file.h"
#include "platform/os/system/process_id.h"
#include "platform/xml/document.h"
#include "publication/pub_manager_services.h"
#include "publication/pub_variables.h"
#include "publication/publication_scripts.h"
#include "publication/publication_settings.h"
#include "publication/state_file.h"

namespace kestrune {

// Names of the internal entries the package writer and the shell agree on.
inline constexpr std::string_view kSettingsEntryPath = "tzvint\\zvsettings.xml";
inline constexpr std::string_view kNamedStreamsEntryPath = "tzvint\\streams.dat";
// The runtime option holding the download filter.
inline constexpr std::string_view kDownloadFilterOption = "dlfilter";

// The time limits of closing a publication and the clock they are measured on (tests give
// their own clock and pause).
struct CloseTiming {
  // How long the close waits for requests that were running when it began.
  std::chrono::milliseconds request_drain_limit{20000};
  // How long temporary files that resist deletion are retried, from the first retry of the run.
  std::chrono::milliseconds temp_file_retry_limit{4000};
  // The pause between two tries.
  std::chrono::milliseconds retry_pause{25};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the calling thread sleeps
};

class TZVPubManager {
 public:
  explicit TZVPubManager(PubManagerServices services);
  ~TZVPubManager();
  TZVPubManager(const TZVPubManager&) = delete;
  TZVPubManager& operator=(const TZVPubManager&) = delete;

  // Handler of the program's restore from the taskbar: brings the current HTML dialog back.
  void ApplicationRestore() const;
  // Starts the PHP pool's processes ahead of the first PHP request (once; later calls and a
  // publication without PHP do nothing).
  void StartPhpProcesses();

  // Debug log, localized strings, notifications (pub_manager.cpp).
  void WriteDebugLog(std::string_view text) noexcept;
  std::string GetLocalString(std::string_view id) const;
  std::string LocalizeCaption(std::string_view caption) const;
  // Returns at once; the notification is presented later on the main thread. Nothing happens
  // without a notification centre.
  void ShowNotification(const std::string& title, const std::string& body);
  std::string DecipherProtectedString(std::string_view text) const;

  // The state component: places the state file (StorageFolder and StateFileName follow) and
  // loads or saves it. StateDocument is reached only through Variables once threads run.
  void SetUpStateFile(StatePlaceInputs inputs, StateFileOptions options);
  bool LoadStateFile(std::string* problem = nullptr);
  void SaveStateFile();
  // Saves the state file at a script's request and records it (VariablesSynchronized).
  void SynchronizeVariables();

  // Package entries (package_entry_access.cpp). A package path uses "\" or "/"; one beginning
  // "tzvint\" (any case) names an entry of the internal archive, every other one the site's.
  const TMyZVAFile* FindPackageEntry(std::string_view path);
  // Writes the entry into dest (rewound at the end); false, with nothing written, when the path
  // names no entry. Decoding errors pass through.
  bool ExtractPackageEntry(std::string_view path, ExtractTarget& dest);
  std::optional<std::string> ExtractPackageEntryToMemory(std::string_view path);
  // Writes the entry name (or source, when given) as a virtual file at target (DataFolder +
  // name when empty). False, creating nothing, when the entry does not exist, the name would
  // leave the data folder, or the environment refuses the file.
  bool WriteVirtualFile(std::string_view name, const std::string* source = nullptr, const std::string& target = {});
  // The same for an entry every start writes (the site's files): in a real data folder it stays
  // for the package's next run, which finds it written and uses it as it is.
  bool WriteLastingVirtualFile(std::string_view name, const std::string& target = {});
  // Extracts the entry once per run into a real file of the publication's temporary folder and
  // returns its path; empty on failure (shown through the exception display) or when the entry
  // does not exist. Main thread only.
  std::string ExtractEntryToTempFile(std::string_view name, bool keep_name);

  // Opening the package (open_package.cpp): raises Error on failure.
  void OpenPackage(const std::string& publication_file);
  // Unpacks the runtime archive at offset: engine files into the engine-files folder (real
  // files when real_files, else virtual), the PHP library as a virtual file in the data folder,
  // the PHP interpreter into PHPCgiImage. False when an entry could be written nowhere.
  bool ExtractRuntimeArchive(bool real_files, int64_t offset);
  // Why the settings document cannot be used, on the error stream and in the debug log (the
  // message box the user sees names no cause).
  void ReportSettingsFault(const std::string& cause);

  // Publication start (publication_start.cpp): settings into fields, the publication's
  // folders, scripts and state file, start-up variables, the PHP side (extension, IPC server,
  // FastCGI pool, php.ini) and the site archive's virtual folders and files. Raises Error on
  // failure. Main thread only.
  void LoadPublicationSettings();
  // Publication close (publication_close.cpp). Sets Closing first; runs the end events only
  // with run_end_events. Every step runs even when an earlier one failed; the first failure
  // of a step other than an end event is raised at the end. Main thread only.
  void ClosePublication(bool run_end_events);
  // Admits one request that uses the archive readers, the PHP pool or the scripts (a page
  // request, an IPC command). Empty once the publication closes; ClosePublication waits for
  // every admitted token (bounded by CloseTimings) before it releases what they use. Any thread.
  RequestGate::Token BeginRequest();

  const PubManagerServices& services() const { return services_; }
  virt::VirtualEnvironment& environment() const { return *services_.virtual_environment; }
  UiHooks& ui() const { return *services_.ui; }

  // Written by the threads of PHP requests; the last writer wins.
  std::string PHPScriptFolder() const;
  void SetPHPScriptFolder(std::string folder);
  std::string LastPHPError() const;
  void SetLastPHPError(std::string message);
  // The largest request body the publication's PHP takes (its php.ini's post_max_size), set when
  // the start writes that file; nullopt: no limit known.
  std::optional<uint64_t> PhpPostMaxSize() const;
  void SetPhpPostMaxSize(std::optional<uint64_t> size);

  // The internal archive (the "tzvint\" entries): fn runs with the reader, null before the
  // package opens and after the close, while no other thread can use it.
  template <typename Fn>
  decltype(auto) WithInternalArchive(Fn&& fn) {
    std::lock_guard lock(internal_archive_lock_);
    return std::forward<Fn>(fn)(internal_archive_.get());
  }

  // The php-cgi processes the pool runs; changed by PHP request threads.
  void TrackPHPProcess(os::ProcessId pid, bool running);
  bool IsPHPProcess(os::ProcessId pid) const;
  std::vector<os::ProcessId> PHPProcesses() const;
  // Kills every listed process without waiting for it (the program's emergency end).
  void KillPHPProcesses() const;

  // Read-only once the publication has started; any thread.
  const std::string& DebugLogFile() const { return debug_log_file_; }
  bool ProgressLargeFiles() const { return progress_large_files_; }
  TZVDeCompressor* SiteArchive() const { return site_archive_.get(); }
  os::RandomAccessFile* SiteArchiveStream() const { return site_archive_stream_.get(); }
  const std::vector<std::string>& VirtualizedMasks() const { return virtualized_masks_; }
  const std::string& StringKey() const { return string_key_; }
  os::NotificationCentre* NotificationCenter() const { return notification_center_.get(); }
  bool RouterEnabled() const { return router_enabled_; }
  const std::string& SubFolderName() const { return sub_folder_name_; }
  const std::string& DownloadFilter() const { return download_filter_; }
  // Ends with "/".
  const std::string& DataFolder() const { return data_folder_; }
  const std::string& IPCServerName() const { return ipc_server_name_; }
  const std::string& VirtualTempFolder() const { return virtual_temp_folder_; }
  uintptr_t SmallIcon() const { return small_icon_; }
  // The typed settings the rooms above read, read when the package opens.
  const PublicationSettings& Settings() const { return typed_settings_; }
  // A setting of "general" by name, for the scripts that ask for any setting; the default when
  // it is missing.
  std::string GeneralSetting(std::string_view key, std::string_view default_value) const;
  // A property of a page of the package (its "propfich" entry, path with "/"); the default when
  // the page has no entry or the entry no such property.
  std::string PageProperty(std::string_view path, std::string_view key, std::string_view default_value) const;
  const std::string& PHPDllName() const { return php_dll_name_; }
  const std::string& PublicationFile() const { return publication_file_; }
  const std::string& PubID() const { return pub_id_; }
  const std::string& DefaultHome() const { return default_home_; }
  // The main, user and UI script engines and the pool of extra engines.
  PublicationScripts* Scripts() const { return scripts_.get(); }
  const std::string& StorageFolder() const { return storage_folder_; }
  const std::string& StateFileName() const { return state_file_name_; }
  uint8_t PHPExtensionFlag() const { return php_extension_flag_; }
  int32_t RuntimeVersion() const { return runtime_version_; }
  EngineCookieManager* CookieManager() const { return cookie_manager_.get(); }
  PhpProcessPool* PHPManager() const { return php_manager_.get(); }
  IpcServer* IPCServer() const { return ipc_server_.get(); }
  const std::string& PHPCgiImage() const { return php_cgi_image_; }
  bool PortableStorage() const { return portable_storage_; }
  bool NoWinResize() const { return no_win_resize_; }
  bool HideVirtualFiles() const { return hide_virtual_files_; }
  bool PHPHeaderOverride() const { return php_header_override_; }
  // Ends with "/" once set.
  const std::string& PublicationTempFolder() const { return publication_temp_folder_; }
  const std::string& VirtualizerImage() const { return virtualizer_image_; }
  const TNamedStreamFile& NamedStreams() const { return named_streams_; }
  const std::string& ApplicationTitle() const { return application_title_; }
  const std::string& InternalBaseUrl() const { return internal_base_url_; }
  const std::string& DefaultCharset() const { return default_charset_; }
  const std::string& PhpExtensionList() const { return php_extension_list_; }
  const CloseTiming& CloseTimings() const { return close_timings_; }

  // The publication's variables: any thread (they keep their own lock).
  PubVariables& Variables() { return variables_; }
  const PubVariables& Variables() const { return variables_; }

  // Any thread.
  bool Closing() const { return closing_.load(); }
  bool StaticOnNewThread() const { return static_on_new_thread_.load(); }

  // Main thread only: each checks that it runs there.
  MainWindow* MainForm() const {
    ui().main_thread().Require();
    return main_form_;
  }
  void SetMainForm(MainWindow* form) {
    ui().main_thread().Require();
    main_form_ = form;
  }
  const std::vector<std::string>& TempFiles() const {
    ui().main_thread().Require();
    return temp_files_;
  }
  // The state document itself; once threads run it is reached only through Variables.
  const xml::Document& StateDocument() const {
    ui().main_thread().Require();
    return state_document_;
  }
  StateFile* State() const {
    ui().main_thread().Require();
    return state_.get();
  }
  bool VariablesSynchronized() const {
    ui().main_thread().Require();
    return variables_synchronized_;
  }
  bool StateFileLoadRan() const {
    ui().main_thread().Require();
    return state_file_load_ran_;
  }
  uint32_t KioskPrintHookHandle() const {
    ui().main_thread().Require();
    return kiosk_print_hook_handle_;
  }
  bool PublicationClosed() const {
    ui().main_thread().Require();
    return publication_closed_;
  }

 private:
  // The steps of LoadPublicationSettings, in their order (publication_start.cpp).
  void CreatePublicationTempFolder();
  void ReadStartSettings();
  void PlaceStorageAndStateFile();
  void CreateVirtualTempFolder(const std::string& executable_folder);
  void CreateScripts();
  void ReadPageSettings();
  void SetRunVariables();
  std::string PhpDataFolder() const;
  void VirtualizePhpExtensions();
  void HookKioskPrint();
  void StartPhpServices();
  void WritePhpConfiguration(const std::string& executable_folder);
  void VirtualizeSiteFolders();
  // Writes what the virtual environment has to say about the data folder into the debug log.
  void LogEnvironmentNotices();
  // entry_known: name is the site archive's entry, not to be looked up again.
  bool WriteVirtualFileWith(std::string_view name, const std::string* source, const std::string& target,
                            const virt::VirtualFileOptions& options, bool entry_known = false);
  // WriteLastingVirtualFile for an entry of the site archive.
  bool WriteLastingSiteFile(const TMyZVAFile& entry);

  friend struct PubManagerTestAccess;  // defined in tests/support only

  PubManagerServices services_;

  // Any thread, under internal_archive_lock_.
  mutable std::mutex internal_archive_lock_;
  std::unique_ptr<os::RandomAccessFile> internal_archive_stream_;
  std::unique_ptr<TZVDeCompressor> internal_archive_;

  // Any thread, under php_processes_lock_.
  mutable std::mutex php_processes_lock_;
  std::vector<os::ProcessId> php_processes_;

  // Any thread, under php_fields_mutex_.
  mutable std::mutex php_fields_mutex_;
  std::string php_script_folder_;
  std::string last_php_error_;
  std::optional<uint64_t> php_post_max_size_;

  // Any thread: atomics.
  std::atomic<bool> closing_{false};
  std::atomic<bool> static_on_new_thread_{true};  // setting "mmutti"

  // Main thread only.
  MainWindow* main_form_ = nullptr;
  std::vector<std::string> temp_files_;
  xml::Document state_document_{"zvpub"};
  bool variables_synchronized_ = false;
  uint32_t kiosk_print_hook_handle_ = 0;  // runtime option "EnableKioskPrint"
  // The state file was loaded, or there was none, or a refused one was moved aside: only then is
  // the state saved at close, so that no run overwrites stored variables it could not read.
  bool state_file_load_ran_ = false;
  bool publication_closed_ = false;  // ClosePublication has run; a second call does nothing
  bool state_problem_told_ = false;  // a state file that could not be read is reported once

  // Any thread: the variables keep their own lock. Declared after the state document they
  // wrap and before the state file that holds them.
  PubVariables variables_{state_document_};

  // Main thread only.
  std::unique_ptr<StateFile> state_;

  // Set during the start on the main thread (OpenPackage, LoadPublicationSettings), read-only
  // afterwards from any thread. The archive readers and services are released by the close
  // only after every admitted request has ended.
  std::string debug_log_file_;
  bool progress_large_files_ = false;
  std::unique_ptr<os::RandomAccessFile> site_archive_stream_;
  std::unique_ptr<TZVDeCompressor> site_archive_;
  std::vector<std::string> virtualized_masks_;
  std::string string_key_;
  std::unique_ptr<os::NotificationCentre> notification_center_;
  bool router_enabled_ = false;
  std::string sub_folder_name_;
  std::string download_filter_;
  std::string data_folder_;
  std::string ipc_server_name_;
  std::string virtual_temp_folder_;
  uintptr_t small_icon_ = 0;
  xml::Document settings_{"zvpub"};
  xml::Node* general_node_ = nullptr;
  xml::Node* local_node_ = nullptr;
  xml::Node* propfich_node_ = nullptr;
  xml::Node* toc_node_ = nullptr;
  xml::Node* temp_fich_node_ = nullptr;
  PublicationSettings typed_settings_;
  std::string php_dll_name_ = "php5.dll";
  std::string publication_file_;
  std::string pub_id_;
  std::string default_home_;
  std::unique_ptr<PublicationScripts> scripts_;
  std::string storage_folder_;
  std::string state_file_name_;
  uint8_t php_extension_flag_ = 0;
  int32_t runtime_version_ = 0;
  std::unique_ptr<EngineCookieManager> cookie_manager_;
  std::unique_ptr<PhpProcessPool> php_manager_;
  std::unique_ptr<IpcServer> ipc_server_;
  std::string php_cgi_image_;
  bool portable_storage_ = false;
  bool no_win_resize_ = false;
  bool hide_virtual_files_ = false;
  bool php_header_override_ = false;
  std::string publication_temp_folder_;
  std::string virtualizer_image_;
  TNamedStreamFile named_streams_;
  std::string application_title_ = "Application";  // setting "Title"
  std::string internal_base_url_;                  // "http://<internal host>/" or "https://..."
  std::string default_charset_;                    // setting "defcharset"
  std::string php_extension_list_ = ".PHP;.PHP5;.INC";
  CloseTiming close_timings_;

  // Any thread: admits requests until the close; the last member, so that it outlives
  // everything an admitted request uses.
  RequestGate requests_;
};

// The one manager of the process; null until the main routine creates it.
extern TZVPubManager* PubManager;

}  // namespace kestrune
