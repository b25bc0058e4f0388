// The operating system's version as the shell's version checks see it. Linux reports 10.0,
// the level at which every check passes; tests inject other versions.
#pragma once

#include <cstdint>

namespace kestrune::os {

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;

  bool AtLeast(uint32_t want_major, uint32_t want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
  bool operator==(const OsVersion&) const = default;
};

class VersionProvider {
 public:
  virtual ~VersionProvider() = default;
  virtual OsVersion Version() const = 0;
};

class SystemVersionProvider final : public VersionProvider {
 public:
  OsVersion Version() const override { return {10, 0}; }
};

// Answers a fixed version; tests use it to stand for older systems.
class FixedVersionProvider final : public VersionProvider {
 public:
  explicit FixedVersionProvider(OsVersion version) : version_(version) {}
  OsVersion Version() const override { return version_; }

 private:
  OsVersion version_;
};

}  // namespace kestrune::os
