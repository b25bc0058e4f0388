/*
 * Keeps an append-only log of files written outside the private area, and replays a crashed run's
 * log to delete what it left. Each record goes out in one write: a kind byte, the file identity as
 * fixed-width numbers, and the length-prefixed path. RecordIntent comes before a file is made,
 * RecordCreated with its statx identity after, and RecordRemoved once it is gone. Replay folds the
 * records into the last state of each path. It unlinks only files whose identity still matches, or
 * files that were only announced and are still empty and owned by this user.
 */
#include "platform/virt/virtual_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/byte_reader.h"
#include "base/error.h"

namespace kestrune::virt {
namespace {

// The kind byte that opens each record; Replay stops at any other value.
constexpr char kIntent = 'C';
constexpr char kCreated = 'I';
constexpr char kRemoved = 'D';

struct Entry {
  // Empty while a path is only announced; set once a created record follows.
  std::optional<FileIdentity> identity;
};

std::optional<FileIdentity> IdentityFromStatx(int result, const struct statx& info) {
  // A failed statx, or anything but a regular file, gives no identity; a symbolic link counts as
  // such, since the path lookups do not follow it.
  if (result != 0 || !S_ISREG(info.stx_mode)) return std::nullopt;
  FileIdentity identity;
  // Major goes in the upper 32 bits and minor in the lower: major 8, minor 1 gives
  // 0x0000000800000001.
  identity.device = (uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor;
  identity.inode = info.stx_ino;
  // Where the file system keeps no birth time, those fields stay at their defaults, and the
  // identity rests on device and inode.
  if (info.stx_mask & STATX_BTIME) {
    identity.birth_seconds = info.stx_btime.tv_sec;
    identity.birth_nanoseconds = info.stx_btime.tv_nsec;
  }
  return identity;
}

}  // namespace

std::optional<FileIdentity> RegularFileIdentity(const std::filesystem::path& path) {
  struct statx info;
  int result = statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &info);
  return IdentityFromStatx(result, info);
}

std::optional<FileIdentity> RegularFileIdentity(int fd) {
  struct statx info;
  // AT_EMPTY_PATH with an empty name makes statx describe the open file fd itself.
  int result = statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &info);
  return IdentityFromStatx(result, info);
}

std::optional<RegularFileState> RegularFileStateOf(const char* path) { return RegularFileStateAt(AT_FDCWD, path); }

std::optional<RegularFileState> RegularFileStateAt(int folder_fd, const char* name) {
  struct statx info;
  const unsigned mask = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  // An empty name asks about folder_fd itself, which is how the default argument describes an open
  // file.
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  const int result = statx(folder_fd, name, flags, mask, &info);
  auto identity = IdentityFromStatx(result, info);
  // Without both times the content cannot be told apart: the file is no one's to judge.
  if (!identity ||
      (info.stx_mask & (STATX_MTIME | STATX_CTIME | STATX_SIZE)) != (STATX_MTIME | STATX_CTIME | STATX_SIZE))
    return std::nullopt;
  RegularFileState state;
  state.identity = *identity;
  state.content.size = info.stx_size;
  state.content.modified_seconds = info.stx_mtime.tv_sec;
  state.content.modified_nanoseconds = info.stx_mtime.tv_nsec;
  state.content.changed_seconds = info.stx_ctime.tv_sec;
  state.content.changed_nanoseconds = info.stx_ctime.tv_nsec;
  return state;
}

// O_NOFOLLOW refuses a symbolic link at the journal's path, and O_APPEND puts every write at the
// current end of the file.
VirtualJournal::VirtualJournal(const std::filesystem::path& file)
    : fd_(open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  if (fd_ < 0)
    throw Error("Cannot open the virtual environment's journal " + file.string() + ": " + std::strerror(errno));
}

VirtualJournal::VirtualJournal(VirtualJournal&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

VirtualJournal& VirtualJournal::operator=(VirtualJournal&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

VirtualJournal::~VirtualJournal() {
  if (fd_ >= 0) close(fd_);
}

void VirtualJournal::RecordIntent(const std::filesystem::path& path) { Append(kIntent, path, {}); }
void VirtualJournal::RecordCreated(const std::filesystem::path& path, const FileIdentity& identity) {
  Append(kCreated, path, identity);
}
void VirtualJournal::RecordRemoved(const std::filesystem::path& path) { Append(kRemoved, path, {}); }

// NOLINTNEXTLINE(readability-make-member-function-const): it writes the journal
void VirtualJournal::Append(char kind, const std::filesystem::path& path, const FileIdentity& identity) {
  if (fd_ < 0) throw Error("The virtual environment's journal is not open");
  ByteWriter record;
  record.WriteU8(static_cast<uint8_t>(kind));
  // Intent and removed records carry a default identity, which Replay reads but does not use for
  // those kinds, so every record has the same layout.
  record.WriteU64(identity.device);
  record.WriteU64(identity.inode);
  record.WriteU64(static_cast<uint64_t>(identity.birth_seconds));
  record.WriteU32(identity.birth_nanoseconds);
  record.WriteU32(static_cast<uint32_t>(path.native().size()));
  record.WriteBytes(path.native());
  // One write per record with O_APPEND: a crash can cut only the last record short.
  const std::string& bytes = record.bytes();
  ssize_t done;
  // A write interrupted by a signal is retried with the whole record.
  do {
    done = write(fd_, bytes.data(), bytes.size());
  } while (done < 0 && errno == EINTR);
  // A partial write is not continued, because the record must reach the file in one piece.
  if (done != static_cast<ssize_t>(bytes.size()))
    throw Error(std::string("Cannot write the virtual environment's journal: ") +
                (done < 0 ? std::strerror(errno) : "short write"));
}

size_t VirtualJournal::Replay(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // No journal means the earlier run left nothing to clean up, so 0 files are removed.
    if (errno == ENOENT) return 0;
    throw Error("Cannot read the virtual environment's journal " + file.string() + ": " + std::strerror(errno));
  }
  std::string bytes;
  char buffer[65536];
  // The whole journal is read into memory before parsing. EINTR retries the read; any other error
  // closes fd and throws.
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      close(fd);
      throw Error("Cannot read the virtual environment's journal " + file.string());
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  close(fd);

  // Later records for a path override earlier ones, so each path ends in its last state.
  std::map<std::string, Entry> files;
  ByteReader in(bytes);
  try {
    while (!in.AtEnd()) {
      char kind = static_cast<char>(in.ReadU8());
      FileIdentity identity;
      identity.device = in.ReadU64();
      identity.inode = in.ReadU64();
      identity.birth_seconds = static_cast<int64_t>(in.ReadU64());
      identity.birth_nanoseconds = in.ReadU32();
      std::string path = in.ReadString(in.ReadU32());
      if (kind == kIntent) {
        // An intent resets the path and drops any identity left by an earlier create at the same
        // path.
        files[path] = Entry{};
      } else if (kind == kCreated) {
        // operator[] also adds a path whose intent record was never seen.
        files[path].identity = identity;
      } else if (kind == kRemoved) {
        // A removed file needs no cleanup; a later intent for the same path starts its entry over.
        files.erase(path);
      } else {
        break;  // not a record of ours: stop trusting the rest
      }
    }
  } catch (const FormatError&) {
    // The last record was cut short by the crash.
  }

  size_t removed = 0;
  for (const auto& [path, entry] : files) {
    // Skipped when the path no longer names a regular file: it is gone, or it is a link or a
    // folder.
    auto found = RegularFileIdentity(path);
    if (!found) continue;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    // A created file must still carry the recorded identity. An announced file is taken as ours
    // only while it is empty and owned by the effective user, so a 12-byte file found there stays.
    bool ours = entry.identity ? *found == *entry.identity : (info.st_uid == geteuid() && info.st_size == 0);
    // Only successful unlinks are counted; a failed one is passed over without an error.
    if (ours && unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace kestrune::virt
