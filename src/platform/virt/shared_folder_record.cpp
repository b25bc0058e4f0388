#include "platform/virt/shared_folder_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "base/error.h"

namespace kestrune::virt {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "kestrune-shell-files ";
constexpr size_t kMaxLine = 8192;

uint64_t NewGeneration() {
  std::random_device random;
  uint64_t value = 0;
  while (value == 0) value = (uint64_t{random()} << 32) | random();
  return value;
}

std::string RunLine(const char* what, const os::ProcessIdentity& run) {
  return std::string(what) + " " + std::to_string(run.pid) + " " + std::to_string(run.start_time) + "\n";
}

}  // namespace

std::string EncodeRecordPath(const std::string& relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : relative) {
    if (c <= 0x20 || c == '%' || c >= 0x7F) {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    } else {
      encoded += static_cast<char>(c);
    }
  }
  return encoded;
}

std::optional<std::string> DecodeRecordPath(const std::string& encoded) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = digit(encoded[i + 1]);
    const int low = digit(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (decoded.empty() || decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

// The record file, open and exclusively locked; the lock is the file the path names now (a run
// that removed the record meanwhile leaves a stale file behind, which is never used).
class SharedFolderRecord::Lock {
 public:
  explicit Lock(const fs::path& path) : path_(path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ < 0) throw Error("Cannot open " + path.string() + ": " + std::strerror(errno));
      while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
          const int saved = errno;
          close(fd_);
          throw Error("Cannot lock " + path.string() + ": " + std::strerror(saved));
        }
      }
      struct stat held, named;
      if (fstat(fd_, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
          lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev)
        return;
      close(fd_);
      fd_ = -1;
    }
    throw Error("Cannot lock " + path.string());
  }
  ~Lock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  uint64_t Size() const {
    struct stat info;
    return fstat(fd_, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }
  std::string Read(uint64_t offset, size_t count) const {
    std::string data(count, '\0');
    size_t done = 0;
    while (done < count) {
      const ssize_t got = pread(fd_, data.data() + done, count - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    data.resize(done);
    return data;
  }
  void Append(const std::string& text) { WriteAt(Size(), text); }
  void Rewrite(const std::string& text) {
    if (ftruncate(fd_, 0) != 0) throw Error("Cannot write " + path_.string() + ": " + std::strerror(errno));
    WriteAt(0, text);
  }
  void Unlink() { unlink(path_.c_str()); }

 private:
  void WriteAt(uint64_t offset, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) throw Error("Cannot write " + path_.string() + ": " + std::strerror(errno));
      done += static_cast<size_t>(wrote);
    }
  }

  fs::path path_;
  int fd_ = -1;
};

SharedFolderRecord::SharedFolderRecord(fs::path folder, os::ProcessIdentity run)
    : folder_(std::move(folder)), run_(run) {}

std::optional<std::string> SharedFolderRecord::Relative(const fs::path& path) const {
  const fs::path relative = path.lexically_relative(folder_);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.string();
}

void SharedFolderRecord::Refresh(Lock& lock) {
  const uint64_t size = std::min<uint64_t>(lock.Size(), kMaxRecordBytes);
  const std::string head = lock.Read(0, std::min<uint64_t>(size, 64));
  uint64_t generation = 0;
  size_t header_end = 0;
  if (head.starts_with(kHeader)) {
    const size_t newline = head.find('\n');
    if (newline != std::string::npos) {
      try {
        generation = std::stoull(head.substr(kHeader.size(), newline - kHeader.size()));
        header_end = newline + 1;
      } catch (const std::exception&) {
        generation = 0;
      }
    }
  }
  if (generation == 0 || generation != contents_.generation || size < read_offset_) {
    contents_ = Contents{};
    contents_.generation = generation;
    read_offset_ = header_end;
    if (generation == 0) return;  // no record yet (or a damaged one): nothing is known
  }
  const std::string tail = lock.Read(read_offset_, static_cast<size_t>(size - read_offset_));
  size_t at = 0;
  while (at < tail.size()) {
    const size_t newline = tail.find('\n', at);
    if (newline == std::string::npos) break;  // a line still being written, or cut by a crash
    const std::string line = tail.substr(at, newline - at);
    at = newline + 1;
    if (line.size() > kMaxLine) continue;
    std::istringstream fields(line);
    std::string what;
    fields >> what;
    if (what == "run" || what == "left") {
      pid_t pid = 0;
      uint64_t start = 0;
      if (!(fields >> pid >> start) || pid <= 0) continue;
      if (what == "run") {
        contents_.runs.insert({pid, start});
      } else {
        contents_.runs.erase({pid, start});
      }
    } else if (what == "dir") {
      std::string encoded;
      if (!(fields >> encoded)) continue;
      const auto relative = DecodeRecordPath(encoded);
      if (!relative) continue;
      const fs::path normal = fs::path(*relative).lexically_normal();
      if (normal.is_absolute() || normal.empty() || *normal.begin() == "..") continue;
      contents_.folders.insert(normal.string());
    } else if (what == "file" || what == "written") {
      Listed listed;
      FileIdentity& identity = listed.identity;
      if (!(fields >> identity.device >> identity.inode >> identity.birth_seconds >> identity.birth_nanoseconds))
        continue;
      if (what == "written") {
        FileContentStamp content;
        if (!(fields >> content.size >> content.modified_seconds >> content.modified_nanoseconds >>
              content.changed_seconds >> content.changed_nanoseconds))
          continue;
        listed.content = content;
      }
      std::string encoded;
      if (!(fields >> encoded)) continue;
      const auto relative = DecodeRecordPath(encoded);
      if (!relative) continue;
      const fs::path normal = fs::path(*relative).lexically_normal();
      if (normal.is_absolute() || normal.empty() || *normal.begin() == "..") continue;
      contents_.files[normal.string()] = listed;
    }
  }
  read_offset_ += at;
}

bool SharedFolderRecord::OthersAlive() const {
  for (const auto& [pid, start] : contents_.runs) {
    const os::ProcessIdentity other{pid, start};
    if (other != run_ && os::IsRunning(other)) return true;
  }
  return false;
}

bool SharedFolderRecord::StillAsWritten(const fs::path& path, const Listed& listed) {
  const auto now = RegularFileStateOf(path);
  // A file someone replaced, or rewrote in place (an application saving an edit), is theirs now.
  if (!now || now->identity != listed.identity) return false;
  if (listed.content) return now->content == *listed.content;
  // Listed without its content: a run died while writing it, or an older shell, which kept no
  // content, wrote it. Only a file still as empty as it was made is surely nobody's work.
  return now->content.size == 0;
}

size_t SharedFolderRecord::RemoveListedFiles() const {
  size_t removed = 0;
  for (const auto& [relative, listed] : contents_.files) {
    const fs::path path = folder_ / relative;
    if (StillAsWritten(path, listed) && unlink(path.c_str()) == 0) ++removed;
  }
  // Deepest first; a folder that holds anything (what PHP wrote there) stays.
  for (auto it = contents_.folders.rbegin(); it != contents_.folders.rend(); ++it) {
    const fs::path path = folder_ / *it;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) rmdir(path.c_str());
  }
  return removed;
}

size_t SharedFolderRecord::Join() {
  std::lock_guard guard(mutex_);
  Lock lock(record_path());
  Refresh(lock);
  if (OthersAlive()) {
    lock.Append(RunLine("run", run_));
    Refresh(lock);
    return 0;
  }
  const size_t removed = RemoveListedFiles();
  contents_ = Contents{};
  contents_.generation = NewGeneration();
  const std::string header = std::string(kHeader) + std::to_string(contents_.generation) + "\n";
  lock.Rewrite(header + RunLine("run", run_));
  read_offset_ = header.size();
  Refresh(lock);
  return removed;
}

bool SharedFolderRecord::IsShellFile(const fs::path& path) {
  const auto relative = Relative(path);
  if (!relative) return false;
  std::lock_guard guard(mutex_);
  Lock lock(record_path());
  Refresh(lock);
  const auto found = contents_.files.find(fs::path(*relative).lexically_normal().string());
  return found != contents_.files.end() && StillAsWritten(path, found->second);
}

void SharedFolderRecord::RecordWritten(const fs::path& path, const FileIdentity& identity) {
  std::lock_guard guard(mutex_);
  const auto relative = Relative(path);
  if (!relative) return;
  std::ostringstream line;
  line << "file " << identity.device << " " << identity.inode << " " << identity.birth_seconds << " "
       << identity.birth_nanoseconds << " " << EncodeRecordPath(*relative) << "\n";
  Lock lock(record_path());
  lock.Append(line.str());
  Refresh(lock);
}

void SharedFolderRecord::RecordFinished(const fs::path& path, const FileIdentity& identity) {
  std::lock_guard guard(mutex_);
  const auto relative = Relative(path);
  if (!relative) return;
  const auto now = RegularFileStateOf(path);
  if (!now || now->identity != identity) return;
  const FileContentStamp& content = now->content;
  std::ostringstream line;
  line << "written " << identity.device << " " << identity.inode << " " << identity.birth_seconds << " "
       << identity.birth_nanoseconds << " " << content.size << " " << content.modified_seconds << " "
       << content.modified_nanoseconds << " " << content.changed_seconds << " " << content.changed_nanoseconds << " "
       << EncodeRecordPath(*relative) << "\n";
  Lock lock(record_path());
  lock.Append(line.str());
  Refresh(lock);
}

void SharedFolderRecord::RecordFolder(const fs::path& path) {
  std::lock_guard guard(mutex_);
  const auto relative = Relative(path);
  if (!relative) return;
  Lock lock(record_path());
  lock.Append("dir " + EncodeRecordPath(*relative) + "\n");
  Refresh(lock);
}

bool SharedFolderRecord::OthersRunning() {
  std::lock_guard guard(mutex_);
  Lock lock(record_path());
  Refresh(lock);
  return OthersAlive();
}

size_t SharedFolderRecord::Leave() {
  std::lock_guard guard(mutex_);
  try {
    Lock lock(record_path());
    Refresh(lock);
    if (OthersAlive()) {
      lock.Append(RunLine("left", run_));
      return 0;
    }
    const size_t removed = RemoveListedFiles();
    lock.Unlink();
    contents_ = Contents{};
    return removed;
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace kestrune::virt
