// The per-run folder below the user's runtime folder: private checks, owner record, removal
// of stale runs' folders without following links.
#include "platform/os/files/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/error.h"
#include "platform/os/files/private_file.h"
#include "platform/os/files/unique_fd.h"
#include "platform/os/system/process_info.h"
#include "platform/os/system/random.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;

// A folder without an owner record is another run still creating it, unless it is older than this.
constexpr auto kOwnerlessGrace = std::chrono::seconds(60);

std::string Describe(const fs::path& path, const char* what) {
  return "The private folder " + path.string() + " " + what;
}

// Removes everything inside the open folder.
bool RemoveContents(UniqueFd dir_fd) {
  DIR* dir = fdopendir(dir_fd.get());
  if (dir == nullptr) return false;
  dir_fd.Release();  // the listing owns it now and closes it with closedir
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat info;
    if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      UniqueFd child(openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid() || !RemoveContents(std::move(child))) ok = false;
      if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dirfd(dir), name, 0) != 0) {
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

std::optional<ProcessIdentity> ReadOwner(const fs::path& folder) {
  UniqueFd fd(open((folder / RunFolder::kOwnerFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buffer[64];
  const ssize_t got = read(fd.get(), buffer, sizeof buffer - 1);
  if (got <= 0) return std::nullopt;
  buffer[got] = '\0';
  std::istringstream in(buffer);
  long long pid = 0;
  unsigned long long start = 0;
  if (!(in >> pid >> start) || pid <= 0) return std::nullopt;
  return ProcessIdentity{static_cast<pid_t>(pid), start};
}

// A folder of ours whose recorded owner no longer runs, or that never got an owner record.
bool IsStale(const fs::path& folder, const struct stat& info) {
  if (auto owner = ReadOwner(folder)) return !IsRunning(*owner);
  auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  return age > kOwnerlessGrace;
}

void WriteOwner(const fs::path& folder) {
  auto self = CurrentProcessIdentity();
  std::string text = std::to_string(self.pid) + " " + std::to_string(self.start_time) + "\n";
  try {
    // The folder is brand new and lives no longer than the run: created new, no flush.
    if (!WritePrivateFile(folder / RunFolder::kOwnerFileName, text, {.create_new = true, .durable = false}))
      throw Error("an owner record is there already");
  } catch (const Error& e) {
    throw Error(Describe(folder, "cannot record its owner: ") + e.what());
  }
}

std::string RandomName() {
  uint8_t bytes[8];
  FillRandom(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  for (uint8_t b : bytes) {
    name.push_back(kDigits[b >> 4]);
    name.push_back(kDigits[b & 0x0F]);
  }
  return name;
}

}  // namespace

void CheckPrivateFolder(const fs::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) throw Error(Describe(path, "cannot be read: ") + std::strerror(errno));
  if (S_ISLNK(info.st_mode)) throw Error(Describe(path, "is a symbolic link"));
  if (!S_ISDIR(info.st_mode)) throw Error(Describe(path, "is not a folder"));
  if (info.st_uid != geteuid()) throw Error(Describe(path, "belongs to another user"));
  if ((info.st_mode & 077) != 0) throw Error(Describe(path, "is open to other users"));
}

fs::path UserRuntimeFolder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR");
      xdg != nullptr && xdg[0] == '/' && std::strlen(xdg) <= kMaxRuntimeFolderPath) {
    try {
      CheckPrivateFolder(xdg);
      return fs::path(xdg);
    } catch (const Error&) {
      // An unusable $XDG_RUNTIME_DIR is passed over for a folder of our own.
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp != nullptr && tmp[0] == '/') ? fs::path(tmp) : fs::path("/tmp");
  const std::string own_name = "kestrune-" + std::to_string(geteuid());
  // Below a shared /tmp another user may hold the name first: the next names are tried in the
  // same order by every run, so all of them (and the single-instance lock) meet in one folder.
  constexpr int kCandidates = 16;
  const auto candidate = [&](int n) { return base / (n == 0 ? own_name : own_name + "-" + std::to_string(n)); };
  if (candidate(kCandidates - 1).native().size() > kMaxRuntimeFolderPath) base = fs::path("/tmp");
  std::string refusals;
  for (int n = 0; n < kCandidates; ++n) {
    const fs::path folder = candidate(n);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      refusals = Describe(folder, "cannot be created: ") + std::strerror(errno);
      if (errno != EACCES && errno != EPERM) break;  // a full or read-only disk: no other name helps
      continue;
    }
    try {
      CheckPrivateFolder(folder);
      return folder;
    } catch (const Error& e) {
      refusals = e.what();
    }
  }
  throw Error("No private folder for this run can be made below " + base.string() + ": " + refusals);
}

bool RemoveTree(const fs::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const bool ok = fd.valid() && RemoveContents(std::move(fd));
  return (rmdir(path.c_str()) == 0 || errno == ENOENT) && ok;
}

RunFolder RunFolder::Create(const fs::path& runtime_folder, const StaleRunHandler& on_stale) {
  CheckPrivateFolder(runtime_folder);
  std::vector<std::string> problems;

  std::error_code error;
  for (fs::directory_iterator it(runtime_folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path candidate = it->path();
    if (candidate.filename().string().rfind(kPrefix, 0) != 0) continue;
    struct stat info;
    if (lstat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        !IsStale(candidate, info))
      continue;
    try {
      if (on_stale) on_stale(candidate);
    } catch (const std::exception& e) {
      problems.push_back("Kept " + candidate.string() + ": " + e.what());
      continue;
    }
    if (!RemoveTree(candidate)) problems.push_back("Could not remove all of " + candidate.string());
  }

  for (int attempt = 0;; ++attempt) {
    fs::path path = runtime_folder / (kPrefix + RandomName());
    if (mkdir(path.c_str(), 0700) == 0) {
      RunFolder folder(path);
      folder.stale_run_problems_ = std::move(problems);
      folder.Check();
      WriteOwner(path);
      return folder;
    }
    if (errno != EEXIST || attempt > 8) throw Error(Describe(path, "cannot be created: ") + std::strerror(errno));
  }
}

RunFolder::RunFolder(fs::path path) : path_(std::move(path)), owner_pid_(getpid()) {}

RunFolder::RunFolder(RunFolder&& other) noexcept
    : path_(std::move(other.path_)),
      owner_pid_(other.owner_pid_),
      stale_run_problems_(std::move(other.stale_run_problems_)) {
  other.path_.clear();
}

RunFolder& RunFolder::operator=(RunFolder&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    owner_pid_ = other.owner_pid_;
    stale_run_problems_ = std::move(other.stale_run_problems_);
    other.path_.clear();
  }
  return *this;
}

RunFolder::~RunFolder() { Remove(); }

void RunFolder::Check() const { CheckPrivateFolder(path_); }

void RunFolder::Remove() {
  if (path_.empty()) return;
  if (getpid() == owner_pid_) RemoveTree(path_);
  path_.clear();
}

}  // namespace kestrune::os
