// The registry's store file: the user's keys loaded when the file changed, saved whole under a
// lock file so that two processes never save at once.
#include "platform/os/registry/registry_store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "platform/os/files/private_file.h"
#include "platform/os/files/unique_fd.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;

// The read-only roots come from no file: this in-memory tree holds a single DWord 1 value, and
// nothing in this file writes to it afterwards.
RegistryTree MachineValues() {
  RegistryTree tree;
  tree.WriteValue(RegistryRoot::kLocalMachine, R"(SOFTWARE\Microsoft\VisualStudio\14.0\VC\Runtimes\x86)", "Installed",
                  RegistryValue::DWord(1));
  return tree;
}

// A key keeps only its root and normalized path and asks the store on every call, so a read sees
// what another process saved after the key was opened. A write ignores root_ because the store
// writes only under the current-user root.
class StoreKey final : public RegistryKey {
 public:
  StoreKey(RegistryStoreFile& store, RegistryRoot root, std::string path, bool writable)
      : store_(store), root_(root), path_(std::move(path)), writable_(writable) {}

  std::optional<RegistryValue> ReadValue(std::string_view name) const override {
    return store_.Read(root_, path_, name);
  }
  bool WriteValue(std::string_view name, const RegistryValue& value) override {
    return writable_ && store_.Write(path_, name, value);
  }

 private:
  RegistryStoreFile& store_;
  RegistryRoot root_;
  std::string path_;
  bool writable_;
};

// Reads to end of file, retrying on EINTR; any other read error gives false.
bool ReadFd(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

// Holds an exclusive lock on the store's lock file, so that two processes never save at once.
class FileLock {
 public:
  // A failed open or flock leaves the descriptor invalid, so held() is false and the caller gives
  // up. Without LOCK_NB this waits while another process saves; the lock ends when fd_ closes at
  // the end of the caller's scope.
  explicit FileLock(const fs::path& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_.valid() && flock(fd_.get(), LOCK_EX) != 0) fd_.Reset();
  }
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

}  // namespace

RegistryStoreFile::RegistryStoreFile(fs::path file) : file_(std::move(file)), machine_(MachineValues()) {}

fs::path RegistryStoreFile::DefaultPath() {
  // XDG_CONFIG_HOME counts only when absolute; otherwise HOME=/home/u gives
  // /home/u/.config/kestrune/registry.store.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".config";
  } else {
    throw Error("Cannot find the user's configuration folder for the registry store");
  }
  return base / "kestrune" / "registry.store";
}

std::optional<std::string> RegistryStoreFile::damage_report() const {
  // The mutex is taken because ReloadIfChanged sets damage_report_ under it on other threads.
  std::lock_guard lock(mutex_);
  return damage_report_;
}

// The caller holds mutex_. A missing file is not a failure: it stands for an empty user tree.
bool RegistryStoreFile::ReloadIfChanged() {
  UniqueFd fd(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT) return false;
    user_ = RegistryTree();
    loaded_ = FileStamp{};
    return true;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return false;
  // A stamp equal to the last one loaded skips both reading and parsing, keeping user_ as it is.
  if (loaded_ && loaded_->device == info.st_dev && loaded_->inode == info.st_ino && loaded_->size == info.st_size &&
      loaded_->modified.tv_sec == info.st_mtim.tv_sec && loaded_->modified.tv_nsec == info.st_mtim.tv_nsec) {
    return true;
  }
  std::string bytes;
  const bool read_ok = ReadFd(fd.get(), bytes);
  // The descriptor is closed before parsing and before the file may be renamed.
  fd.Reset();
  if (!read_ok) return false;
  try {
    user_ = RegistryTree::Parse(bytes);
  } catch (const FormatError& e) {
    fs::path aside = file_;
    aside += ".damaged";
    damage_report_ =
        "The registry store " + file_.string() + " was damaged (" + e.what() + "); it was moved to " + aside.string();
    if (rename(file_.c_str(), aside.c_str()) != 0) return false;
    user_ = RegistryTree();
    loaded_ = FileStamp{};
    return true;
  }
  loaded_ = FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  return true;
}

// The caller holds mutex_ and the lock file. An error from create_directories is ignored; a
// missing folder shows up as a failed write.
bool RegistryStoreFile::Save() {
  std::error_code error;
  fs::create_directories(file_.parent_path(), error);
  try {
    WritePrivateFile(file_, user_.Serialize());
  } catch (const Error&) {
    // A registry write reports failure as false, as the system's registry does; the caller
    // restores the tree it had and the store file is unchanged.
    return false;
  }
  struct stat info;
  // Restamping makes the next ReloadIfChanged treat this process's own save as unchanged; when
  // stat fails, the reset forces a reload.
  if (stat(file_.c_str(), &info) == 0) {
    loaded_ = FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  } else {
    loaded_.reset();
  }
  return true;
}

bool RegistryStoreFile::HasKey(RegistryRoot root, const std::string& path) {
  // The caller holds mutex_. Read-only roots are answered from the in-memory tree without touching
  // the file.
  if (!IsUserWritableRoot(root)) return machine_.HasKey(root, path);
  return ReloadIfChanged() && user_.HasKey(root, path);
}

std::optional<RegistryValue> RegistryStoreFile::Read(RegistryRoot root, const std::string& path,
                                                     std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!IsUserWritableRoot(root)) return machine_.ReadValue(root, path, name);
  // A failed reload reads as an absent value.
  if (!ReloadIfChanged()) return std::nullopt;
  return user_.ReadValue(root, path, name);
}

bool RegistryStoreFile::Write(const std::string& path, std::string_view name, const RegistryValue& value) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  fs::create_directories(file_.parent_path(), error);
  fs::path lock_path = file_;
  lock_path += ".lock";
  // The mutex comes first, then the lock file, then a reload, so the change is applied to the
  // latest saved tree and a save by another process is not lost.
  FileLock file_lock(lock_path);
  if (!file_lock.held() || !ReloadIfChanged()) return false;
  // The copy restores the in-memory tree when the save fails, so memory and file stay the same.
  RegistryTree before = user_;
  user_.WriteValue(RegistryRoot::kCurrentUser, path, name, value);
  if (!Save()) {
    user_ = std::move(before);
    return false;
  }
  return true;
}

std::unique_ptr<RegistryKey> RegistryStoreFile::OpenKey(RegistryRoot root, std::string_view path) {
  auto normalized = NormalizeKeyPath(path);
  if (!normalized) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!HasKey(root, *normalized)) return nullptr;
  }
  // Keys opened here are read-only even under the current-user root.
  return std::make_unique<StoreKey>(*this, root, *normalized, false);
}

std::unique_ptr<RegistryKey> RegistryStoreFile::CreateKey(RegistryRoot root, std::string_view path) {
  auto normalized = NormalizeKeyPath(path);
  // Read-only roots are turned away before any folder or lock file is created.
  if (!normalized || !IsUserWritableRoot(root)) return nullptr;
  std::lock_guard lock(mutex_);
  std::error_code error;
  fs::create_directories(file_.parent_path(), error);
  fs::path lock_path = file_;
  lock_path += ".lock";
  FileLock file_lock(lock_path);
  if (!file_lock.held() || !ReloadIfChanged()) return nullptr;
  // An existing key needs no save, so opening it for writing leaves the file untouched.
  if (!user_.HasKey(root, *normalized)) {
    RegistryTree before = user_;
    user_.CreateKey(root, *normalized);
    if (!Save()) {
      user_ = std::move(before);
      return nullptr;
    }
  }
  return std::make_unique<StoreKey>(*this, root, *normalized, true);
}

}  // namespace kestrune::os
