// Test set-up of a manager without a package: the fields that the start would fill, and the
// states a test drives the code into (a close in progress, listed processes, fakes of services).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "publication/pub_manager.h"

namespace kestrune {

struct PubManagerTestAccess {
  static xml::Document& SettingsDocument(TZVPubManager& m) { return m.settings_; }
  static xml::Node* GeneralNode(TZVPubManager& m) { return m.general_node_; }
  static xml::Node* LocalNode(TZVPubManager& m) { return m.local_node_; }
  static xml::Node* PropfichNode(TZVPubManager& m) { return m.propfich_node_; }
  static xml::Node* TocNode(TZVPubManager& m) { return m.toc_node_; }
  static xml::Node* TempFichNode(TZVPubManager& m) { return m.temp_fich_node_; }
  // Sets a setting of "general" as a package would carry it, and reads the typed settings again.
  static void SetGeneralSetting(TZVPubManager& m, std::string_view key, std::string_view value) {
    m.general_node_->FindOrCreateElement(key).SetValue(std::string(value));
    ReadSettingsAgain(m);
  }
  // After a test changed the settings document itself.
  static void ReadSettingsAgain(TZVPubManager& m) { m.typed_settings_ = ReadPublicationSettings(m.general_node_); }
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
  static std::unique_ptr<PhpProcessPool>& PHPManager(TZVPubManager& m) { return m.php_manager_; }
};

}  // namespace kestrune
