/*
 * Keeps registry values in an in-memory RegistryTree guarded by one mutex. OpenKey and CreateKey
 * hand out FakeKey objects that hold only a root and a normalized path, and route every read and
 * write back through the registry's Read and Write, so each access takes the same lock. Keys from
 * OpenKey are read-only, while keys from CreateKey can write. A write succeeds only while its root
 * is in the writable set and failures are switched off. A key holds a reference to the registry,
 * so it must not outlive it.
 */
#include "support/platform/os/fake_registry.h"

namespace kestrune::os {
namespace {

class FakeKey final : public RegistryKey {
 public:
  FakeKey(FakeRegistry& registry, RegistryRoot root, std::string path, bool writable)
      : registry_(registry), root_(root), path_(std::move(path)), writable_(writable) {}

  std::optional<RegistryValue> ReadValue(std::string_view name) const override {
    return registry_.Read(root_, path_, name);
  }
  // Both the key's own flag and the registry's current state are checked, so a key created while
  // writes worked fails once FailWrites(true) is set later.
  bool WriteValue(std::string_view name, const RegistryValue& value) override {
    return writable_ && registry_.Write(root_, path_, name, value);
  }

 private:
  FakeRegistry& registry_;
  RegistryRoot root_;
  std::string path_;
  bool writable_;
};

}  // namespace

// Null for a path that does not normalize or a key not yet in the tree; the key returned never
// writes.
std::unique_ptr<RegistryKey> FakeRegistry::OpenKey(RegistryRoot root, std::string_view path) {
  auto normalized = NormalizeKeyPath(path);
  std::lock_guard lock(mutex_);
  if (!normalized || !tree_.HasKey(root, *normalized)) return nullptr;
  return std::make_unique<FakeKey>(*this, root, *normalized, false);
}

// Refused while the root is not writable or failures are on; otherwise the key is created in the
// tree before the key object is returned.
std::unique_ptr<RegistryKey> FakeRegistry::CreateKey(RegistryRoot root, std::string_view path) {
  auto normalized = NormalizeKeyPath(path);
  std::lock_guard lock(mutex_);
  if (!normalized || !writable_.count(root) || fail_writes_) return nullptr;
  tree_.CreateKey(root, *normalized);
  return std::make_unique<FakeKey>(*this, root, *normalized, true);
}

// Bypasses the writable set and the failure switch. A path that does not normalize makes value()
// throw std::bad_optional_access.
void FakeRegistry::Seed(RegistryRoot root, std::string_view path, std::string_view name, const RegistryValue& value) {
  std::lock_guard lock(mutex_);
  tree_.WriteValue(root, NormalizeKeyPath(path).value(), name, value);
}

void FakeRegistry::SetWritable(RegistryRoot root, bool writable) {
  std::lock_guard lock(mutex_);
  if (writable) {
    writable_.insert(root);
  } else {
    writable_.erase(root);
  }
}

void FakeRegistry::FailWrites(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

std::optional<RegistryValue> FakeRegistry::Read(RegistryRoot root, const std::string& path,
                                                std::string_view name) const {
  std::lock_guard lock(mutex_);
  return tree_.ReadValue(root, path, name);
}

bool FakeRegistry::Write(RegistryRoot root, const std::string& path, std::string_view name,
                         const RegistryValue& value) {
  std::lock_guard lock(mutex_);
  if (fail_writes_ || !writable_.count(root)) return false;
  tree_.WriteValue(root, path, name, value);
  return true;
}

}  // namespace kestrune::os
