#include "platform/virt/shared_folder_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/scope_guard.h"

namespace kestrune::virt {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "kestrune-shell-files ";
constexpr size_t kMaxLine = 8192;
// The lines of runs that came and went a record keeps before it is written afresh, beside two
// for each file and folder it lists (a file is listed once before it is written and once after).
constexpr size_t kMaxRunLines = 256;

uint64_t NewGeneration() {
  std::random_device random;
  uint64_t value = 0;
  while (value == 0) value = (uint64_t{random()} << 32) | random();
  return value;
}

std::string RunLine(const char* what, const os::ProcessIdentity& run) {
  return std::string(what) + " " + std::to_string(run.pid) + " " + std::to_string(run.start_time) + "\n";
}

// The space-separated fields of one record line, read as a string stream reads them (a field
// that is no number fails the rest) at a fraction of its cost: a large site's record has a
// line for every file.
class LineFields {
 public:
  explicit LineFields(std::string_view line) : rest_(line) {}
  explicit operator bool() const { return ok_; }
  // A field as a view into the line, which must outlive it.
  LineFields& operator>>(std::string_view& word) {
    const auto next = Next();
    if (next) word = *next;
    return *this;
  }
  template <typename Number>
  requires std::is_integral_v<Number> LineFields& operator>>(Number& number) {
    const auto next = Next();
    if (!next) return *this;
    const char* end = next->data() + next->size();
    const auto [parsed_to, error] = std::from_chars(next->data(), end, number);
    if (error != std::errc() || parsed_to != end) ok_ = false;
    return *this;
  }

 private:
  // Spaces are looked for a character at a time: a search for any of a set costs a call for
  // every character.
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  std::optional<std::string_view> Next() {
    size_t start = 0;
    while (start < rest_.size() && IsSpace(rest_[start])) ++start;
    if (!ok_ || start == rest_.size()) {
      ok_ = false;
      return std::nullopt;
    }
    size_t end = start;
    while (end < rest_.size() && !IsSpace(rest_[end])) ++end;
    const std::string_view field = rest_.substr(start, end - start);
    rest_.remove_prefix(end);
    return field;
  }

  std::string_view rest_;
  bool ok_ = true;
};

// The relative path a record line names, in the form the record keeps (what this shell writes
// is that form already, and is taken without the cost of normalizing it); nothing for a path
// that leaves the folder.
std::optional<std::string> RecordedRelative(std::string decoded) {
  if (os::IsPlainRelativePath(decoded)) return decoded;
  const fs::path path = fs::path(decoded).lexically_normal();
  if (path.is_absolute() || path.empty() || *path.begin() == ".." || path == ".") return std::nullopt;
  std::string text = path.string();
  if (text.ends_with('/')) text.pop_back();
  return text;
}

// A field of a record line decoded, as a view into the line where it needs no decoding (the
// line lies in store) and else into store.
std::optional<std::string_view> DecodedField(std::string_view encoded, TextStore& store) {
  if (encoded.find('%') == std::string_view::npos) {
    if (encoded.empty() || encoded.find('\0') != std::string_view::npos) return std::nullopt;
    return encoded;
  }
  const auto decoded = DecodeRecordPath(encoded);
  if (!decoded) return std::nullopt;
  return store.Keep(*decoded);
}

// RecordedRelative of a field, a view as DecodedField gives.
std::optional<std::string_view> RecordedRelativeField(std::string_view encoded, TextStore& store) {
  const auto decoded = DecodedField(encoded, store);
  if (!decoded) return std::nullopt;
  if (os::IsPlainRelativePath(*decoded)) return decoded;
  const auto relative = RecordedRelative(std::string(*decoded));
  if (!relative) return std::nullopt;
  return store.Keep(*relative);
}

// After its path, a file written under a key carries the package and the key: a shell that
// knows no keys reads the line up to the path and takes the file as its run's only.
// A space and the number, as the record's lines hold numbers.
template <typename Number>
void AppendNumber(std::string& line, Number value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  line += ' ';
  line.append(digits, error == std::errc() ? end : digits);
}

std::string IdentityLine(const char* what, const FileIdentity& identity) {
  std::string line = what;
  AppendNumber(line, identity.device);
  AppendNumber(line, identity.inode);
  AppendNumber(line, identity.birth_seconds);
  AppendNumber(line, identity.birth_nanoseconds);
  return line;
}

std::string WrittenLine(const FileIdentity& identity, const FileContentStamp& content, std::string_view relative,
                        std::string_view package, std::string_view key) {
  std::string line = IdentityLine("written", identity);
  const auto number = [&line](auto value) { AppendNumber(line, value); };
  number(content.size);
  number(content.modified_seconds);
  number(content.modified_nanoseconds);
  number(content.changed_seconds);
  number(content.changed_nanoseconds);
  line += ' ';
  line += EncodeRecordPath(relative);
  if (!package.empty() && !key.empty()) {
    line += ' ';
    line += EncodeRecordPath(package);
    line += ' ';
    line += EncodeRecordPath(key);
  }
  line += '\n';
  return line;
}

}  // namespace

std::string EncodeRecordPath(std::string_view relative) {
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

std::optional<std::string> DecodeRecordPath(std::string_view encoded) {
  // Most names need no decoding: a large site's record has thousands of them.
  if (encoded.find('%') == std::string_view::npos) {
    if (encoded.empty() || encoded.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(encoded);
  }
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

std::optional<std::string> RecordedRelativePath(std::string_view encoded) {
  TextStore store;
  const auto relative = RecordedRelativeField(encoded, store);
  if (!relative) return std::nullopt;
  return std::string(*relative);
}

// The record file, open and exclusively locked; the lock is the file the path names now (a run
// that removed the record meanwhile leaves a stale file behind, which is never used).
class SharedFolderRecord::Lock {
 public:
  explicit Lock(const SharedFolderRecord& record) : folder_fd_(record.beneath_.fd()), path_(record.record_path()) {
    const fs::path& path = path_;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fd_ = openat(folder_fd_, kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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
          fstatat(folder_fd_, kFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev)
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
    data.resize(ReadInto(offset, data.data(), count));
    return data;
  }
  // Up to count bytes from offset on into into; answers how many there were.
  size_t ReadInto(uint64_t offset, char* into, size_t count) const {
    size_t done = 0;
    while (done < count) {
      const ssize_t got = pread(fd_, into + done, count - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }
  void Append(const std::string& text) { WriteAt(fd_, Size(), text); }
  // Puts a record with text in place of this one, whole or not at all (a crash meanwhile
  // leaves the old one), and holds its lock from then on. Runs waiting for the old record's
  // lock find it replaced and lock the new one.
  void Replace(const std::string& text) {
    const std::string name = std::string(kFileName) + ".new";
    const std::string temporary = path_.string() + ".new";
    // What a run that died here left; nobody else writes it without the lock.
    unlinkat(folder_fd_, name.c_str(), 0);
    const int fd = openat(folder_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("Cannot write " + temporary + ": " + std::strerror(errno));
    OnFailure discard([&] {
      close(fd);
      unlinkat(folder_fd_, name.c_str(), 0);
    });
    if (flock(fd, LOCK_EX) != 0) throw Error("Cannot lock " + temporary + ": " + std::strerror(errno));
    WriteAt(fd, 0, text);
    if (renameat(folder_fd_, name.c_str(), folder_fd_, kFileName) != 0)
      throw Error("Cannot replace " + path_.string() + ": " + std::strerror(errno));
    close(fd_);
    fd_ = fd;
  }
  void Unlink() { unlinkat(folder_fd_, kFileName, 0); }

 private:
  void WriteAt(int fd, uint64_t offset, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) throw Error("Cannot write " + path_.string() + ": " + std::strerror(errno));
      done += static_cast<size_t>(wrote);
    }
  }

  const int folder_fd_;  // the record's folder, held by the record
  fs::path path_;
  int fd_ = -1;
};

SharedFolderRecord::SharedFolderRecord(fs::path folder, os::ProcessIdentity run, std::string package)
    : folder_(std::move(folder)), beneath_(folder_), run_(run), package_(std::move(package)) {}

std::optional<RegularFileState> SharedFolderRecord::StateBeneath(std::string_view relative) const {
  std::string_view name;
  const os::UniqueFd parent = beneath_.OpenParent(relative, &name);
  if (!parent.valid()) return std::nullopt;
  return RegularFileStateAt(parent.get(), std::string(name).c_str());
}

std::optional<RegularFileState> SharedFolderRecord::StateToUse(std::string_view relative) {
  const size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return StateBeneath(relative);
  const std::string_view folder = relative.substr(0, slash);
  if (!looked_in_.valid() || looked_in_name_ != folder) {
    looked_in_ = beneath_.Open(folder, O_PATH | O_DIRECTORY);
    looked_in_name_ = folder;
    if (!looked_in_.valid()) return std::nullopt;
  }
  return RegularFileStateAt(looked_in_.get(), std::string(relative.substr(slash + 1)).c_str());
}

bool SharedFolderRecord::RemoveIfStillAsWritten(std::string_view relative, const Listed& listed) const {
  std::string_view part;
  const os::UniqueFd parent = beneath_.OpenParent(relative, &part);
  if (!parent.valid()) return false;
  const std::string name(part);
  // Looked at and removed in the same folder: a link put in place of one of its parents
  // meanwhile leads nowhere.
  return StillAsWritten(RegularFileStateAt(parent.get(), name.c_str()), listed) &&
         unlinkat(parent.get(), name.c_str(), 0) == 0;
}

void SharedFolderRecord::RemoveFolderIfEmpty(std::string_view relative) const {
  std::string_view part;
  const os::UniqueFd parent = beneath_.OpenParent(relative, &part);
  if (!parent.valid()) return;
  const std::string name(part);
  struct stat info;
  if (fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
    unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

os::UniqueFd SharedFolderRecord::OpenParent(const fs::path& path, std::string* name) const {
  const auto relative = Relative(path);
  if (!relative) {
    errno = EINVAL;
    return os::UniqueFd();
  }
  std::string_view part;
  os::UniqueFd parent = beneath_.OpenParent(*relative, &part);
  *name = part;
  return parent;
}

std::optional<std::string_view> SharedFolderRecord::NormalRelative(const std::string& full) const {
  // The environment's paths are normalized: most are the folder's followed by the rest.
  const std::string& folder = folder_.native();
  if (full.size() <= folder.size() + 1 || !full.starts_with(folder) || full[folder.size()] != '/' ||
      folder.ends_with('/'))
    return std::nullopt;
  const std::string_view rest = std::string_view(full).substr(folder.size() + 1);
  if (!os::IsPlainRelativePath(rest)) return std::nullopt;
  return rest;
}

std::optional<std::string> SharedFolderRecord::Relative(const fs::path& path) const {
  if (const auto normal = NormalRelative(path.native())) return std::string(*normal);
  const std::string& folder = folder_.native();
  const std::string& full = path.native();
  if (full.size() > folder.size() + 1 && full.starts_with(folder) && full[folder.size()] == '/' &&
      !folder.ends_with('/'))
    return RecordedRelative(full.substr(folder.size() + 1));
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
  unreadable_ = generation == 0 && size > 0;
  looked_in_.Reset();
  if (generation == 0 || generation != contents_.generation || size < read_offset_) {
    contents_ = Contents{};
    contents_.generation = generation;
    read_offset_ = header_end;
    if (generation == 0) return;  // no record yet (or a damaged one): nothing is known
  }
  // The lines are kept as read: the files' paths, packages and keys are views into them.
  const size_t count = static_cast<size_t>(size - read_offset_);
  char* const read_into = count == 0 ? nullptr : contents_.text.Allocate(count);
  const std::string_view tail(read_into, count == 0 ? 0 : lock.ReadInto(read_offset_, read_into, count));
  // A record's file lines are some 160 bytes: a large one is read without growing the table.
  if (contents_.files.empty()) contents_.files.reserve(tail.size() / 160);
  auto last_listed = contents_.files.end();
  // The package of the last file line, which most lines repeat.
  std::string_view last_package_field, last_package;
  size_t at = 0;
  while (at < tail.size()) {
    const size_t newline = tail.find('\n', at);
    if (newline == std::string::npos) break;  // a line still being written, or cut by a crash
    const std::string_view line = tail.substr(at, newline - at);
    at = newline + 1;
    ++contents_.lines;
    if (line.size() > kMaxLine) continue;
    LineFields fields(line);
    std::string_view what;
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
    } else if (what == "gone") {
      std::string_view encoded;
      if (!(fields >> encoded)) continue;
      if (const auto relative = RecordedRelativeField(encoded, contents_.text)) {
        last_listed = contents_.files.end();
        contents_.files.erase(*relative);
      }
    } else if (what == "dir") {
      std::string_view encoded;
      if (!(fields >> encoded)) continue;
      const auto relative = RecordedRelativeField(encoded, contents_.text);
      if (!relative) continue;
      contents_.folders.emplace(*relative);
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
      std::string_view encoded;
      if (!(fields >> encoded)) continue;
      const auto relative = RecordedRelativeField(encoded, contents_.text);
      if (!relative) continue;
      std::string_view package, key;
      if (listed.content && fields >> package >> key) {
        if (package != last_package_field || last_package.empty()) {
          const auto decoded = DecodedField(package, contents_.text);
          last_package_field = package;
          last_package = decoded ? *decoded : std::string_view();
        }
        const auto decoded_key = DecodedField(key, contents_.text);
        if (!last_package.empty() && decoded_key) {
          listed.package = last_package;
          listed.key = *decoded_key;
        }
      }
      // A file is listed before it is written and again after: the second line names the same.
      if (last_listed == contents_.files.end() || last_listed->first != *relative)
        last_listed = contents_.files.try_emplace(*relative).first;
      last_listed->second = listed;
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

bool SharedFolderRecord::StillAsWritten(const std::optional<RegularFileState>& now, const Listed& listed) {
  // A file someone replaced, or rewrote in place (an application saving an edit), is theirs now.
  if (!now || now->identity != listed.identity) return false;
  if (listed.content) return now->content == *listed.content;
  // Listed without its content: a run died while writing it, or an older shell, which kept no
  // content, wrote it. Only a file still as empty as it was made is surely nobody's work.
  return now->content.size == 0;
}

size_t SharedFolderRecord::RemoveListedFiles() const {
  size_t removed = 0;
  for (const auto& [relative, listed] : contents_.files)
    if (RemoveIfStillAsWritten(relative, listed)) ++removed;
  // Deepest first; a folder that holds anything (what PHP wrote there) stays.
  for (auto it = contents_.folders.rbegin(); it != contents_.folders.rend(); ++it) RemoveFolderIfEmpty(*it);
  return removed;
}

bool SharedFolderRecord::Lasting(const Listed& listed) const {
  return !package_.empty() && !listed.key.empty() && listed.package == package_ && listed.content.has_value();
}

bool SharedFolderRecord::OtherPackages(const Listed& listed) const {
  return !package_.empty() && !listed.key.empty() && !listed.package.empty() && listed.package != package_ &&
         listed.content.has_value();
}

bool SharedFolderRecord::HoldsBytes(std::string_view relative, const Listed& listed, const std::string& bytes,
                                    unsigned mode) const {
  const os::UniqueFd file = beneath_.Open(relative, O_RDONLY | O_NONBLOCK);
  if (!file.valid()) return false;
  const int fd = file.get();
  struct stat info;
  const auto identity = RegularFileIdentity(fd);
  // What the shell writes is the user's own, with the mode it gives.
  if (!identity || *identity != listed.identity || fstat(fd, &info) != 0 || (info.st_mode & 07777) != mode ||
      info.st_uid != geteuid())
    return false;
  // One byte more than expected is asked for, to see a file that is longer.
  std::string found(bytes.size() + 1, '\0');
  size_t done = 0;
  while (done < found.size()) {
    const ssize_t got = read(fd, found.data() + done, found.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done == bytes.size() && std::memcmp(found.data(), bytes.data(), done) == 0;
}

size_t SharedFolderRecord::RemoveAllButKept(std::string* kept_lines, Contents* kept) const {
  size_t removed = 0;
  for (const auto& [relative, listed] : contents_.files) {
    // What stays is looked at when a run would use it: one that someone wrote to since is
    // neither used nor removed then. Another package's files wait until this run has written
    // its own: those it would write alike are taken over, the rest go then.
    if (Lasting(listed) || OtherPackages(listed)) {
      *kept_lines += WrittenLine(listed.identity, *listed.content, relative, listed.package, listed.key);
      kept->files.emplace(relative, listed);
      continue;
    }
    if (RemoveIfStillAsWritten(relative, listed)) ++removed;
  }
  // Deepest first; a folder that still holds anything stays listed, to go once it is empty.
  for (auto it = contents_.folders.rbegin(); it != contents_.folders.rend(); ++it) {
    std::string_view part;
    const os::UniqueFd parent = beneath_.OpenParent(*it, &part);
    if (!parent.valid()) continue;
    const std::string name(part);
    struct stat info;
    if (fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0)
      continue;
    *kept_lines += "dir " + EncodeRecordPath(*it) + "\n";
    kept->folders.insert(*it);
  }
  return removed;
}

size_t SharedFolderRecord::Join() {
  std::lock_guard guard(mutex_);
  Lock lock(*this);
  Refresh(lock);
  // A record whose start is no record's (a disk that lost its blocks, another program) tells
  // nothing: it is written afresh, and what the shell wrote is known again as this run proves it.
  if (unreadable_) rebuilding_ = true;
  if (OthersAlive()) {
    lock.Append(RunLine("run", run_));
    Refresh(lock);
    return 0;
  }
  // A record that lists only what is written under a key, and not too many lines beside, stays
  // as it is: the start of a large site costs no more than reading its record.
  const bool keeps_all = std::all_of(contents_.files.begin(), contents_.files.end(), [this](const auto& file) {
    return Lasting(file.second) || OtherPackages(file.second);
  });
  if (keeps_all && !contents_.files.empty() &&
      contents_.lines <= 2 * (contents_.files.size() + contents_.folders.size()) + kMaxRunLines) {
    lock.Append(RunLine("run", run_));
    Refresh(lock);
    return 0;
  }
  // The record starts afresh with what stays, known as it is written: a large site is not
  // read back.
  std::string lines;
  Contents kept;
  kept.files.reserve(contents_.files.size());
  const size_t removed = RemoveAllButKept(&lines, &kept);
  kept.text = std::move(contents_.text);  // what the kept files' views point into
  kept.generation = NewGeneration();
  kept.runs.insert({run_.pid, run_.start_time});
  kept.lines = kept.files.size() + kept.folders.size() + 1;
  const std::string text = std::string(kHeader) + std::to_string(kept.generation) + "\n" + lines + RunLine("run", run_);
  lock.Replace(text);
  contents_ = std::move(kept);
  read_offset_ = text.size();
  Refresh(lock);
  return removed;
}

bool SharedFolderRecord::IsShellFile(const fs::path& path) {
  const auto relative = Relative(path);
  if (!relative) return false;
  std::lock_guard guard(mutex_);
  Lock lock(*this);
  RecordTaken(lock);
  Refresh(lock);
  const auto found = contents_.files.find(fs::path(*relative).lexically_normal().string());
  return found != contents_.files.end() && StillAsWritten(StateBeneath(found->first), found->second);
}

void SharedFolderRecord::RecordWritten(const fs::path& path, const FileIdentity& identity) {
  std::lock_guard guard(mutex_);
  const auto relative = Relative(path);
  if (!relative) return;
  const std::string line = IdentityLine("file", identity) + " " + EncodeRecordPath(*relative) + "\n";
  Lock lock(*this);
  RecordTaken(lock);
  lock.Append(line);
  Refresh(lock);
}

void SharedFolderRecord::RecordFinished(const fs::path& path, const FileIdentity& identity, const std::string& key) {
  std::lock_guard guard(mutex_);
  const auto relative = Relative(path);
  if (!relative) return;
  const auto now = StateBeneath(*relative);
  if (!now || now->identity != identity) return;
  Lock lock(*this);
  RecordTaken(lock);
  lock.Append(WrittenLine(identity, now->content, *relative, package_, key));
  Refresh(lock);
}

std::optional<FileIdentity> SharedFolderRecord::Reusable(const std::string& path, const std::string& key,
                                                         const ExpectedBytes* expected, unsigned mode) {
  if (key.empty()) return std::nullopt;
  std::optional<std::string> made;
  std::optional<std::string_view> relative = NormalRelative(path);
  if (!relative) {
    made = Relative(path);
    if (!made) return std::nullopt;
    relative = *made;
  }
  // What was read at the last look suffices: a listing that is out of date names a file that
  // is no longer there as listed, and the file is then written again.
  std::lock_guard guard(mutex_);
  const auto found = contents_.files.find(*relative);
  if (found == contents_.files.end()) {
    if (rebuilding_ && expected != nullptr && *expected) return Prove(*relative, key, *expected, mode);
    return std::nullopt;
  }
  if (Lasting(found->second) && found->second.key == key) {
    if (!StillAsWritten(StateToUse(*relative), found->second)) return std::nullopt;
    return found->second.identity;
  }
  if (expected == nullptr || !*expected || !OtherPackages(found->second) ||
      !StillAsWritten(StateBeneath(*relative), found->second))
    return std::nullopt;
  // Another package's file is taken only on proof: the bytes it holds are those this package
  // would write, compared in full, and it was not written to meanwhile.
  const Listed listed = found->second;
  const auto bytes = (*expected)(listed.content->size);
  if (!bytes || bytes->size() != listed.content->size || !HoldsBytes(*relative, listed, *bytes, mode))
    return std::nullopt;
  if (!StillAsWritten(StateBeneath(*relative), listed)) return std::nullopt;  // written to while it was compared
  // Recorded with the next change of the record (a large site takes over thousands of files):
  // until then, a crash leaves the file listed as the other package's, to be compared again.
  found->second.package = package_;
  found->second.key = contents_.text.Keep(key);
  NoteTaken({std::string(*relative), listed.identity, *listed.content, key});
  return listed.identity;
}

void SharedFolderRecord::NoteTaken(Taken taken) {
  taken_.push_back(std::move(taken));
  if (taken_.size() < kMaxTakenUnrecorded) return;
  try {
    Lock lock(*this);
    RecordTaken(lock);
  } catch (const Error&) {
    // Recorded with a later change, or left to be compared again.
  }
}

std::optional<FileIdentity> SharedFolderRecord::Prove(std::string_view relative, const std::string& key,
                                                      const ExpectedBytes& expected, unsigned mode) {
  // Nothing lists the file: it is the shell's only when it holds the bytes this package would
  // write there, in full, with the mode it would give.
  const auto state = StateBeneath(relative);
  if (!state) return std::nullopt;
  Listed listed{state->identity, state->content, package_, {}};
  const auto bytes = expected(state->content.size);
  if (!bytes || bytes->size() != state->content.size || !HoldsBytes(relative, listed, *bytes, mode) ||
      !StillAsWritten(StateBeneath(relative), listed))
    return std::nullopt;
  listed.key = contents_.text.Keep(key);
  contents_.files.insert_or_assign(contents_.text.Keep(relative), listed);
  NoteTaken({std::string(relative), listed.identity, state->content, key});
  return listed.identity;
}

void SharedFolderRecord::RecordTaken(Lock& lock) {
  if (taken_.empty()) return;
  Refresh(lock);
  std::string lines;
  for (const Taken& taken : taken_) {
    // A run that wrote the file meanwhile made it its own: its line stays the last.
    const auto now = contents_.files.find(taken.relative);
    if (now == contents_.files.end() || now->second.identity != taken.identity ||
        now->second.content != taken.content || now->second.package != package_ || now->second.key != taken.key)
      continue;
    lines += WrittenLine(taken.identity, taken.content, taken.relative, package_, taken.key);
  }
  taken_.clear();
  lock.Append(lines);
  Refresh(lock);
}

void SharedFolderRecord::RecordFolder(const fs::path& path) {
  std::lock_guard guard(mutex_);
  const auto relative = Relative(path);
  if (!relative) return;
  used_folders_.insert(*relative);
  Lock lock(*this);
  RecordTaken(lock);
  lock.Append("dir " + EncodeRecordPath(*relative) + "\n");
  Refresh(lock);
}

void SharedFolderRecord::UsesFolder(const fs::path& path) {
  std::lock_guard guard(mutex_);
  if (const auto relative = Relative(path)) used_folders_.insert(*relative);
}

size_t SharedFolderRecord::RemoveOtherPackages() {
  std::lock_guard guard(mutex_);
  try {
    Lock lock(*this);
    RecordTaken(lock);
    Refresh(lock);
    if (OthersAlive()) return 0;
    size_t removed = 0;
    std::string lines;
    std::set<std::string> emptied;
    for (const auto& [relative, listed] : contents_.files) {
      if (!OtherPackages(listed)) continue;
      // A file someone wrote to since is theirs: it stays, no longer listed.
      if (RemoveIfStillAsWritten(relative, listed)) {
        ++removed;
        for (size_t slash = relative.rfind('/'); slash != std::string::npos && slash > 0;
             slash = relative.rfind('/', slash - 1))
          emptied.emplace(relative.substr(0, slash));
      }
      lines += "gone " + EncodeRecordPath(relative) + "\n";
    }
    if (lines.empty()) return 0;
    // Deepest first (a folder sorts before what is inside it); one that holds anything stays.
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
      if (contents_.folders.contains(*it) && !used_folders_.contains(*it)) RemoveFolderIfEmpty(*it);
    lock.Append(lines);
    Refresh(lock);
    return removed;
  } catch (const Error&) {
    return 0;
  }
}

bool SharedFolderRecord::OthersRunning() {
  std::lock_guard guard(mutex_);
  Lock lock(*this);
  RecordTaken(lock);
  Refresh(lock);
  return OthersAlive();
}

size_t SharedFolderRecord::Leave() {
  std::lock_guard guard(mutex_);
  try {
    Lock lock(*this);
    RecordTaken(lock);
    Refresh(lock);
    if (OthersAlive()) {
      lock.Append(RunLine("left", run_));
      return 0;
    }
    // What this package keeps is left for its next run, untouched: the close costs the same
    // whatever the size of the site.
    size_t removed = 0;
    const bool keeps = std::any_of(contents_.files.begin(), contents_.files.end(),
                                   [this](const auto& file) { return Lasting(file.second); });
    if (keeps) {
      // The rest is removed (or someone's now) and no longer listed, so that the next start
      // finds a record of what stays only, which it takes as it is.
      std::string lines;
      for (const auto& [relative, listed] : contents_.files) {
        if (Lasting(listed)) continue;
        if (RemoveIfStillAsWritten(relative, listed)) ++removed;
        lines += "gone " + EncodeRecordPath(relative) + "\n";
      }
      lock.Append(lines + RunLine("left", run_));
    } else {
      removed = RemoveListedFiles();
      lock.Unlink();
    }
    contents_ = Contents{};
    return removed;
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace kestrune::virt
