/*
 * Keeps a virtual environment in memory for tests: calls are logged as strings, and files,
 * folders, hidden paths, options, hooks, registry values and attached process ids sit in
 * containers guarded by one mutex. Init sets readiness, and most creating calls fail while it is
 * false. The writers and registry keys handed out hold a reference back to the environment and
 * push their writes through StoreFile and StoreRegistryValue, which take the lock themselves, so
 * the environment must outlive them. Tests read results back through calls(), FileContent,
 * HasFolder, IsHidden and IsVirtual.
 */
#include "support/platform/virt/fake_virtual_environment.h"

#include "base/error.h"

namespace kestrune::virt {
namespace {

namespace fs = std::filesystem;

// Keeps every byte written so far and stores the whole content after each Write, so FileContent
// sees partial data before Close, which does nothing.
class FakeWriter final : public VirtualFileWriter {
 public:
  FakeWriter(FakeVirtualEnvironment& environment, fs::path path) : environment_(environment), path_(std::move(path)) {}
  // Runs outside the environment's lock; StoreFile takes it.
  void Write(std::span<const uint8_t> bytes) override {
    content_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    environment_.StoreFile(path_, content_);
  }
  void Close() override {}
  const fs::path& real_path() const override { return path_; }

 private:
  FakeVirtualEnvironment& environment_;
  fs::path path_;
  std::string content_;
};

// Reads go through RegistryValueAt, which normalizes the path again; writes go to
// StoreRegistryValue, which does not check readiness.
class FakeKey final : public os::RegistryKey {
 public:
  FakeKey(FakeVirtualEnvironment& environment, os::RegistryRoot root, std::string path)
      : environment_(environment), root_(root), path_(std::move(path)) {}
  std::optional<os::RegistryValue> ReadValue(std::string_view name) const override {
    return environment_.RegistryValueAt(root_, path_, name);
  }
  bool WriteValue(std::string_view name, const os::RegistryValue& value) override {
    return environment_.StoreRegistryValue(root_, path_, name, value);
  }

 private:
  FakeVirtualEnvironment& environment_;
  os::RegistryRoot root_;
  std::string path_;
};

const char* OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

// Takes no lock; every caller already holds mutex_.
void FakeVirtualEnvironment::Log(std::string call) { calls_.push_back(std::move(call)); }

// Returns a copy taken under the lock, so a test can read it while other threads keep logging.
std::vector<std::string> FakeVirtualEnvironment::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Logged even when it fails; ready only when fail_init is false and the image is non-empty with
// 'M' as its first byte, and an empty image is rejected before any byte is read.
bool FakeVirtualEnvironment::Init(std::span<const uint8_t> engine_image) {
  std::lock_guard lock(mutex_);
  Log("Init");
  ready_ = !fail_init && !engine_image.empty() && engine_image[0] == 'M';
  return ready_;
}

bool FakeVirtualEnvironment::IsReady() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

// Clears files and folders only; hidden paths, options, registry values, attached pids and the
// hook count remain.
void FakeVirtualEnvironment::Close() {
  std::lock_guard lock(mutex_);
  Log("Close");
  files_.clear();
  folders_.clear();
  ready_ = false;
}

void FakeVirtualEnvironment::EnableOption(uint32_t option, bool enable) {
  std::lock_guard lock(mutex_);
  Log("EnableOption(" + std::to_string(option) + "," + OnOff(enable) + ")");
  options_[option] = enable;
}

// Options never set read as off.
bool FakeVirtualEnvironment::IsOptionEnabled(uint32_t option) const {
  std::lock_guard lock(mutex_);
  auto it = options_.find(option);
  return it != options_.end() && it->second;
}

// Only logged; no state is kept.
void FakeVirtualEnvironment::AddStubCandidate(const fs::path& program) {
  std::lock_guard lock(mutex_);
  Log("AddStubCandidate(" + program.string() + ")");
}

// Returns 0 on failure, else ids 1, 2, 3 in call order; Close does not reset the counter.
uint32_t FakeVirtualEnvironment::HookFunction(std::string_view module, std::string_view function, bool enable) {
  std::lock_guard lock(mutex_);
  Log("HookFunction(" + std::string(module) + "," + std::string(function) + "," + OnOff(enable) + ")");
  if (fail_hooks || !ready_) return 0;
  return ++hooks_;
}

// Any id handed out so far counts.
bool FakeVirtualEnvironment::HasOriginalFunction(uint32_t hook) const {
  std::lock_guard lock(mutex_);
  return hook >= 1 && hook <= hooks_;
}

// Logged before the checks, so failed attempts also show in calls(); an empty normalized path is
// rejected.
bool FakeVirtualEnvironment::CreateVirtualDirectory(const fs::path& path) {
  std::lock_guard lock(mutex_);
  Log("CreateVirtualDirectory(" + path.string() + ")");
  fs::path normal = NormalizeVirtualPath(path);
  if (!ready_ || normal.empty()) return false;
  folders_.insert(normal);
  return true;
}

// fail_create forces failure for chosen normalized paths; kCreateNew refuses an existing file,
// otherwise existing content is emptied; the writer gets the normalized path, the key FileContent
// looks up.
std::unique_ptr<VirtualFileWriter> FakeVirtualEnvironment::CreateVirtualFile(const fs::path& path,
                                                                             const VirtualFileOptions& options) {
  std::lock_guard lock(mutex_);
  const bool create_new = options.disposition == Disposition::kCreateNew;
  Log("CreateVirtualFile(" + path.string() + "," + (create_new ? "new" : "always") + ")");
  fs::path normal = NormalizeVirtualPath(path);
  if (!ready_ || normal.empty() || fail_create.count(normal)) return nullptr;
  if (create_new && files_.count(normal)) return nullptr;
  files_[normal].clear();
  return std::make_unique<FakeWriter>(*this, normal);
}

// Not logged; stores under the path as given, and FakeWriter passes the normalized one.
void FakeVirtualEnvironment::StoreFile(const fs::path& path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(content);
}

// Removes files only; folders stay.
bool FakeVirtualEnvironment::DeleteVirtualFile(const fs::path& path) {
  std::lock_guard lock(mutex_);
  Log("DeleteVirtualFile(" + path.string() + ")");
  return files_.erase(NormalizeVirtualPath(path)) != 0;
}

// A path is virtual when it is a stored file or it or any ancestor is a registered folder; the
// loop stops at the root, whose parent is itself.
bool FakeVirtualEnvironment::IsVirtual(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  fs::path normal = NormalizeVirtualPath(path);
  if (files_.count(normal)) return true;
  for (fs::path at = normal; !at.empty(); at = at.parent_path()) {
    if (folders_.count(at)) return true;
    if (at == at.root_path()) break;
  }
  return false;
}

// Takes no lock; falls back to the given path when normalization yields empty.
fs::path FakeVirtualEnvironment::MapPath(const fs::path& path) const {
  fs::path normal = NormalizeVirtualPath(path);
  return normal.empty() ? path : normal;
}

// Works whether or not the environment is ready, keyed by the normalized path.
void FakeVirtualEnvironment::SetHidden(const fs::path& path, bool hidden) {
  std::lock_guard lock(mutex_);
  Log("SetHidden(" + path.string() + "," + OnOff(hidden) + ")");
  if (hidden) {
    hidden_.insert(NormalizeVirtualPath(path));
  } else {
    hidden_.erase(NormalizeVirtualPath(path));
  }
}

bool FakeVirtualEnvironment::IsHidden(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return hidden_.count(NormalizeVirtualPath(path)) != 0;
}

// Logs the raw path; fails when not ready or NormalizeKeyPath rejects it, and the key keeps the
// normalized path.
std::unique_ptr<os::RegistryKey> FakeVirtualEnvironment::CreateVirtualRegistryKey(os::RegistryRoot root,
                                                                                  std::string_view path) {
  std::lock_guard lock(mutex_);
  Log("CreateVirtualRegistryKey(" + std::string(path) + ")");
  auto normalized = os::NormalizeKeyPath(path);
  if (!ready_ || !normalized) return nullptr;
  registry_.CreateKey(root, *normalized);
  return std::make_unique<FakeKey>(*this, root, *normalized);
}

std::optional<os::RegistryValue> FakeVirtualEnvironment::RegistryValueAt(os::RegistryRoot root, std::string_view path,
                                                                         std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto normalized = os::NormalizeKeyPath(path);
  if (!normalized) return std::nullopt;
  return registry_.ReadValue(root, *normalized, name);
}

// Not logged, no readiness check, always true.
bool FakeVirtualEnvironment::StoreRegistryValue(os::RegistryRoot root, const std::string& path, std::string_view name,
                                                const os::RegistryValue& value) {
  std::lock_guard lock(mutex_);
  registry_.WriteValue(root, path, name, value);
  return true;
}

// Only logged; always returns 0.
int32_t FakeVirtualEnvironment::RegisterComLibrary(const fs::path& library) {
  std::lock_guard lock(mutex_);
  Log("RegisterComLibrary(" + library.string() + ")");
  return 0;
}

bool FakeVirtualEnvironment::IsAttachedProcess(pid_t pid) const {
  std::lock_guard lock(mutex_);
  return attached_.count(pid) != 0;
}

// The pid is recorded even when not ready, yet the result is ready_; DetachFromProcess works the
// same way.
bool FakeVirtualEnvironment::AttachToProcess(pid_t pid) {
  std::lock_guard lock(mutex_);
  Log("AttachToProcess(" + std::to_string(pid) + ")");
  attached_.insert(pid);
  return ready_;
}

bool FakeVirtualEnvironment::DetachFromProcess(pid_t pid) {
  std::lock_guard lock(mutex_);
  Log("DetachFromProcess(" + std::to_string(pid) + ")");
  attached_.erase(pid);
  return ready_;
}

// Only logged; the result mirrors readiness.
bool FakeVirtualEnvironment::LoadLibraryIntoProcess(pid_t pid, const fs::path& library) {
  std::lock_guard lock(mutex_);
  Log("LoadLibraryIntoProcess(" + std::to_string(pid) + "," + library.string() + ")");
  return ready_;
}

// A missing file gives nullopt; a file created but never written gives an empty string.
std::optional<std::string> FakeVirtualEnvironment::FileContent(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(NormalizeVirtualPath(path));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Only exactly registered folders count, unlike IsVirtual, which also counts paths beneath them.
bool FakeVirtualEnvironment::HasFolder(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return folders_.count(NormalizeVirtualPath(path)) != 0;
}

}  // namespace kestrune::virt
