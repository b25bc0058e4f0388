// The record the shell keeps beside the files it writes into a real folder that several of its
// runs may use at once (a publication's data folder next to its executable): which runs use
// the folder, and which files the shell wrote there with each file's identity. A run removes
// those files only when no other running run uses the folder; a run that finds the record of
// runs that are all gone (a crash) removes their files before it writes its own, so a newer
// package never finds the older one's files in its way. Every change is made under an exclusive
// lock of the record file, so runs in several processes may share it.
// A file written for a package, under a key naming what it holds, outlives the last run: the
// next run of the same package that finds it as written takes it as it is. A run of another
// package (an update) takes it too when nobody wrote to it since and its bytes are the ones that
// package would write there, and removes the rest once it has written its own files (a file
// someone wrote to since is theirs, and stays).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/files/beneath_folder.h"
#include "platform/os/files/unique_fd.h"
#include "platform/os/system/process_info.h"
#include "platform/virt/text_store.h"
#include "platform/virt/virtual_environment.h"
#include "platform/virt/virtual_journal.h"

namespace kestrune::virt {

class SharedFolderRecord {
 public:
  static constexpr const char* kFileName = ".kestrune-shell-files";
  // A record longer than this is damaged or hostile: it is read no further.
  static constexpr size_t kMaxRecordBytes = 32 * 1024 * 1024;
  // Files taken over from another package that are recorded together.
  static constexpr size_t kMaxTakenUnrecorded = 4096;

  // package: what tells this run's package from another (empty: nothing outlives the runs).
  // Opens the folder, which every later look below it starts from; throws Error when it cannot.
  SharedFolderRecord(std::filesystem::path folder, os::ProcessIdentity run, std::string package = {});

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path record_path() const { return folder_ / kFileName; }

  // Joins the folder. A record that cannot be read is written afresh (see Rebuilding). When no
  // other running run uses it, the files the record lists whose
  // identity and content still match are removed, but for those written under a key (this
  // package's to use, another's to take over or remove once this run has written its own), and
  // the record starts afresh with these. Answers how many files were removed. Throws Error when
  // the record cannot be opened or locked.
  size_t Join();
  // Whether this run found the record unreadable and rebuilds it: a file the record does not
  // list is taken by Reusable (with expected) as this package's when it holds the expected bytes
  // and mode, as only the shell's own file would; any other stays someone's.
  bool Rebuilding() const { return rebuilding_; }
  // The folder that holds the file or folder at path (below the folder), opened beneath the
  // folder without following a link (os::BeneathFolder), and the last part of path in name;
  // invalid with errno (ELOOP for a link on the way) when there is none.
  os::UniqueFd OpenParent(const std::filesystem::path& path, std::string* name) const;
  // Whether the file at path (at or below the folder) is one a run of the shell wrote there
  // and nobody has replaced or written to since.
  bool IsShellFile(const std::filesystem::path& path);
  // Records that this run made the file at path (at or below the folder), before its bytes are
  // written: a run that crashes meanwhile leaves it listed, but as written by no one (kept,
  // unless it is still empty).
  void RecordWritten(const std::filesystem::path& path, const FileIdentity& identity);
  // Records, once its bytes are in place, the content of the file this run wrote at path; only
  // a file that still has this content when the last run leaves is the shell's to remove or
  // replace. Nothing is recorded when the file there is no longer the one identified. A key
  // (what the file holds, such as the package entry it came from) lets later runs of this
  // package keep the file.
  void RecordFinished(const std::filesystem::path& path, const FileIdentity& identity, const std::string& key = {});
  // The identity of the file at path when this package wrote it under key and nobody has
  // replaced or written to it since: the run may use it as it is. With expected, a file another
  // package wrote under a key is taken as well when nobody wrote to it since, its mode is mode
  // and its bytes are the expected ones (compared in full): it is recorded as this package's,
  // under key, from then on.
  std::optional<FileIdentity> Reusable(const std::string& path, const std::string& key,
                                       const ExpectedBytes* expected = nullptr, unsigned mode = 0600);
  std::optional<FileIdentity> Reusable(const std::filesystem::path& path, const std::string& key,
                                       const ExpectedBytes* expected = nullptr, unsigned mode = 0600) {
    return Reusable(path.native(), key, expected, mode);
  }
  // Records that this run is about to make the folder at path (below the folder); the last run
  // removes it again when it is empty by then.
  void RecordFolder(const std::filesystem::path& path);
  // Notes that this run uses the folder at path (below the folder), which was there already.
  void UsesFolder(const std::filesystem::path& path);
  // Once the run has written its files: when no other running run uses the folder, removes the
  // files another package wrote under a key that this run did not take over (but those someone
  // wrote to since, which are theirs), with the folders they leave empty that this run does not
  // use, and forgets them. Answers how many files were removed; errors are swallowed (the last
  // run's Leave removes them, or the next Join).
  size_t RemoveOtherPackages();
  // Whether a run other than this one still uses the folder.
  bool OthersRunning();
  // Leaves the folder; the last running run removes the listed files but those written under a
  // key, and the record when it lists nothing more. Answers how many files were removed.
  // Errors are swallowed (the next Join clears up).
  size_t Leave();

 private:
  // The texts are views into the contents' store (or this record's package_).
  struct Listed {
    FileIdentity identity;
    std::optional<FileContentStamp> content;  // none while the shell writes it (or an older shell wrote it)
    std::string_view package;                 // with key: the package it was written for
    std::string_view key;                     // what it holds; empty for a file of its run only
  };
  struct Contents {
    uint64_t generation = 0;
    std::set<std::pair<pid_t, uint64_t>> runs;
    ViewMap<Listed> files;          // relative path -> the last file written there
    std::set<std::string> folders;  // relative paths of folders the shell made
    size_t lines = 0;               // lines after the header
    TextStore text;                 // the record as read, which files' views point into
  };
  // A file taken over from another package, to be recorded as this package's.
  struct Taken {
    std::string relative;
    FileIdentity identity;
    FileContentStamp content;
    std::string key;
  };
  class Lock;

  std::optional<std::string> Relative(const std::filesystem::path& path) const;
  // The part of a normalized path below the folder, when it needs no normalizing.
  std::optional<std::string_view> NormalRelative(const std::string& full) const;
  void Refresh(Lock& lock);
  // What is below the folder, reached without following a link (relative as the record keeps it).
  std::optional<RegularFileState> StateBeneath(std::string_view relative) const;
  // StateBeneath for a file the run would use as it is: a start asks for thousands, mostly one
  // folder after another, and the folder opened last is kept until the record is read again.
  // Only a look: what is changed or removed is reached anew.
  std::optional<RegularFileState> StateToUse(std::string_view relative);
  bool RemoveIfStillAsWritten(std::string_view relative, const Listed& listed) const;
  void RemoveFolderIfEmpty(std::string_view relative) const;
  bool OthersAlive() const;
  size_t RemoveListedFiles() const;
  bool Lasting(const Listed& listed) const;
  // Written under a key by a run of another package: this run may take it over.
  bool OtherPackages(const Listed& listed) const;
  // Removes the listed files and empty folders but those written under a key (Lasting or
  // OtherPackages), which it lists in kept and as record lines.
  size_t RemoveAllButKept(std::string* kept_lines, Contents* kept) const;
  static bool StillAsWritten(const std::optional<RegularFileState>& now, const Listed& listed);
  // Puts in the record the files this run took over from another package and did not record yet.
  void RecordTaken(Lock& lock);
  bool HoldsBytes(std::string_view relative, const Listed& listed, const std::string& bytes, unsigned mode) const;
  void NoteTaken(Taken taken);
  // Takes a file no line lists as this package's when it proves to be (Rebuilding).
  std::optional<FileIdentity> Prove(std::string_view relative, const std::string& key, const ExpectedBytes& expected,
                                    unsigned mode);

  const std::filesystem::path folder_;
  const os::BeneathFolder beneath_;  // everything below the folder is reached through it
  const os::ProcessIdentity run_;
  const std::string package_;
  std::mutex mutex_;  // the writers of several threads record their files
  Contents contents_;
  uint64_t read_offset_ = 0;            // bytes of the record already in contents_
  std::vector<Taken> taken_;            // taken over, not in the record yet
  std::set<std::string> used_folders_;  // relative paths of the folders this run made or uses
  os::UniqueFd looked_in_;              // StateToUse's folder
  std::string looked_in_name_;
  bool unreadable_ = false;  // the record read last had no header this shell writes
  bool rebuilding_ = false;
};

// The record's text form, for tests: one line per fact.
std::string EncodeRecordPath(std::string_view relative);
std::optional<std::string> DecodeRecordPath(std::string_view encoded);
// The relative path a record line's field names, in the form the record keeps it: nothing for
// one that cannot be decoded or leaves the folder.
std::optional<std::string> RecordedRelativePath(std::string_view encoded);

}  // namespace kestrune::virt
