// Test set-up of a manager without a package: the fields that the start would fill, and the
// states a test drives the code into (a close in progress, listed processes, fakes of services).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "publication/pub_manager.h"

namespace kestrune {

struct PubManagerTestAccess {
  static std::string& DataFolder(TZVPubManager& m) { return m.data_folder_; }
  static std::string& PublicationTempFolder(TZVPubManager& m) { return m.publication_temp_folder_; }
  static std::string& DebugLogFile(TZVPubManager& m) { return m.debug_log_file_; }
  static std::string& InternalBaseUrl(TZVPubManager& m) { return m.internal_base_url_; }
  static std::string& DefaultCharset(TZVPubManager& m) { return m.default_charset_; }
  static std::string& DownloadFilter(TZVPubManager& m) { return m.download_filter_; }
  static std::string& PubID(TZVPubManager& m) { return m.pub_id_; }
  static std::string& ApplicationTitle(TZVPubManager& m) { return m.application_title_; }
  static bool& HideVirtualFiles(TZVPubManager& m) { return m.hide_virtual_files_; }
  static bool& ProgressLargeFiles(TZVPubManager& m) { return m.progress_large_files_; }
  static std::atomic<bool>& Closing(TZVPubManager& m) { return m.closing_; }
  static CloseTiming& CloseTimings(TZVPubManager& m) { return m.close_timings_; }
  static std::unique_ptr<PublicationScripts>& Scripts(TZVPubManager& m) { return m.scripts_; }
  static std::unique_ptr<os::NotificationCentre>& NotificationCenter(TZVPubManager& m) {
    return m.notification_center_;
  }
  static const os::RandomAccessFile* InternalArchiveStream(const TZVPubManager& m) {
    return m.internal_archive_stream_.get();
  }
  static std::vector<os::ProcessId>& PHPProcesses(TZVPubManager& m) { return m.php_processes_; }
};

}  // namespace kestrune
