// The record the shell keeps beside the files it writes into a real folder that several of its
// runs may use at once (a publication's data folder next to its executable): which runs use
// the folder, and which files the shell wrote there with each file's identity. A run removes
// those files only when no other running run uses the folder; a run that finds the record of
// runs that are all gone (a crash) removes their files before it writes its own, so a newer
// package never finds the older one's files in its way. Every change is made under an exclusive
// lock of the record file, so runs in several processes may share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/os/process_info.h"
#include "platform/virt/virtual_journal.h"

namespace kestrune::virt {

class SharedFolderRecord {
 public:
  static constexpr const char* kFileName = ".kestrune-shell-files";
  // A record longer than this is damaged or hostile: it is read no further.
  static constexpr size_t kMaxRecordBytes = 32 * 1024 * 1024;

  SharedFolderRecord(std::filesystem::path folder, os::ProcessIdentity run);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path record_path() const { return folder_ / kFileName; }

  // Joins the folder. When no other running run uses it, the files the record lists whose
  // identity and content still match are removed and the record starts afresh. Answers how many files
  // were removed. Throws Error when the record cannot be opened or locked.
  size_t Join();
  // Whether the file at path (at or below the folder) is one a run of the shell wrote there
  // and nobody has replaced or written to since.
  bool IsShellFile(const std::filesystem::path& path);
  // Records that this run made the file at path (at or below the folder), before its bytes are
  // written: a run that crashes meanwhile leaves it listed, but as written by no one (kept,
  // unless it is still empty).
  void RecordWritten(const std::filesystem::path& path, const FileIdentity& identity);
  // Records, once its bytes are in place, the content of the file this run wrote at path; only
  // a file that still has this content when the last run leaves is the shell's to remove or
  // replace. Nothing is recorded when the file there is no longer the one identified.
  void RecordFinished(const std::filesystem::path& path, const FileIdentity& identity);
  // Records that this run is about to make the folder at path (below the folder); the last run
  // removes it again when it is empty by then.
  void RecordFolder(const std::filesystem::path& path);
  // Whether a run other than this one still uses the folder.
  bool OthersRunning();
  // Leaves the folder; the last running run removes the listed files and the record. Answers
  // how many files were removed. Errors are swallowed (the next Join clears up).
  size_t Leave();

 private:
  struct Listed {
    FileIdentity identity;
    std::optional<FileContentStamp> content;  // none while the shell writes it (or an older shell wrote it)
  };
  struct Contents {
    uint64_t generation = 0;
    std::set<std::pair<pid_t, uint64_t>> runs;
    std::map<std::string, Listed> files;  // relative path -> the last file written there
    std::set<std::string> folders;        // relative paths of folders the shell made
  };
  class Lock;

  std::optional<std::string> Relative(const std::filesystem::path& path) const;
  void Refresh(Lock& lock);
  bool OthersAlive() const;
  size_t RemoveListedFiles() const;
  static bool StillAsWritten(const std::filesystem::path& path, const Listed& listed);

  const std::filesystem::path folder_;
  const os::ProcessIdentity run_;
  std::mutex mutex_;  // the writers of several threads record their files
  Contents contents_;
  uint64_t read_offset_ = 0;  // bytes of the record already in contents_
};

// The record's text form, for tests: one line per fact.
std::string EncodeRecordPath(const std::string& relative);
std::optional<std::string> DecodeRecordPath(const std::string& encoded);

}  // namespace kestrune::virt
