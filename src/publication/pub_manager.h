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
#include <vector>

#include "package/archive_reader.h"
#include "package/extract_target.h"
#include "package/named_stream_file.h"
#include "platform/os/process_id.h"
#include "platform/os/random_access_file.h"
#include "platform/xml/document.h"
#include "publication/pub_manager_services.h"
#include "publication/pub_variables.h"
#include "publication/publication_scripts.h"
#include "publication/state_file.h"
#include "scheme/request_gate.h"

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
  void ApplicationRestore();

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

  // Fields, in the order other parts of the system know them.
  std::string DebugLogFile;
  bool ProgressLargeFiles = false;
  std::unique_ptr<os::RandomAccessFile> SiteArchiveStream;
  std::unique_ptr<os::RandomAccessFile> InternalArchiveStream;
  std::unique_ptr<TZVDeCompressor> InternalArchive;
  std::mutex InternalArchiveLock;
  std::vector<std::string> VirtualizedMasks;
  std::string StringKey;
  std::unique_ptr<os::NotificationCentre> NotificationCenter;
  std::unique_ptr<TZVDeCompressor> SiteArchive;
  // Process ids of the running php-cgi processes; changed by PHP request threads.
  std::vector<os::ProcessId> PHPProcesses;
  std::mutex PHPProcessesLock;
  bool RouterEnabled = false;
  std::string SubFolderName;
  std::string DownloadFilter;
  // Ends with "/".
  std::string DataFolder;
  std::string IPCServerName;
  std::string VirtualTempFolder;
  uintptr_t SmallIcon = 0;
  xml::Document StateDocument{"zvpub"};
  xml::Document Settings{"zvpub"};
  xml::Node* GeneralNode = nullptr;
  xml::Node* LocalNode = nullptr;
  xml::Node* PropfichNode = nullptr;
  xml::Node* TocNode = nullptr;
  xml::Node* TempFichNode = nullptr;
  std::string PHPDllName = "php5.dll";
  std::string PublicationFile;
  std::string PubID;
  std::string DefaultHome;
  // The main, user and UI script engines and the pool of extra engines.
  std::unique_ptr<PublicationScripts> Scripts;
  std::vector<std::string> TempFiles;
  MainWindow* MainForm = nullptr;
  std::string StorageFolder;
  std::string StateFileName;
  uint8_t PHPExtensionFlag = 0;
  std::atomic<bool> Closing{false};
  bool VariablesSynchronized = false;
  int32_t RuntimeVersion = 0;
  std::unique_ptr<EngineCookieManager> CookieManager;
  std::unique_ptr<PhpProcessPool> PHPManager;
  std::unique_ptr<IpcServer> IPCServer;
  std::string PHPCgiImage;
  bool PortableStorage = false;
  bool NoWinResize = false;
  bool HideVirtualFiles = false;
  bool PHPHeaderOverride = false;

  // Globals of the manager's unit, kept with it.
  std::string PublicationTempFolder;  // ends with "/" once set
  std::string VirtualizerImage;
  TNamedStreamFile NamedStreams;
  PubVariables Variables{StateDocument};
  std::unique_ptr<StateFile> State;

  // Set while the publication starts (publication_start.cpp).
  std::string ApplicationTitle = "Application";  // setting "Title"
  std::string InternalBaseUrl;                   // "http://<internal host>/" or "https://..."
  std::atomic<bool> StaticOnNewThread{true};     // setting "mmutti"
  std::string DefaultCharset;                    // setting "defcharset"
  std::string PhpExtensionList = ".PHP;.PHP5;.INC";
  uint32_t KioskPrintHookHandle = 0;  // runtime option "EnableKioskPrint"
  // The state file was loaded, or there was none, or a refused one was moved aside: only then is
  // the state saved at close, so that no run overwrites stored variables it could not read.
  bool StateFileLoadRan = false;

  // Closing (publication_close.cpp).
  CloseTiming CloseTimings;
  RequestGate Requests;
  bool PublicationClosed = false;  // ClosePublication has run; a second call does nothing

 private:
  // The steps of LoadPublicationSettings, in their order (publication_start.cpp).
  void CreatePublicationTempFolder();
  void ReadStartSettings();
  void PlaceStorageAndStateFile();
  void CreateVirtualTempFolder(const std::string& executable_folder);
  void CreateScripts();
  void ReadPageSettings();
  void SetRunVariables();
  void VirtualizePhpExtensions();
  void HookKioskPrint();
  void StartPhpServices();
  void WritePhpConfiguration(const std::string& executable_folder);
  void VirtualizeSiteFolders();

  PubManagerServices services_;
  mutable std::mutex php_fields_mutex_;
  bool state_problem_told_ = false;  // a state file that could not be read is reported once
  std::string php_script_folder_;
  std::string last_php_error_;
};

// The one manager of the process; null until the main routine creates it.
extern TZVPubManager* PubManager;

}  // namespace kestrune
