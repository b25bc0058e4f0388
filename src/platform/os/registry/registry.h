// The registry the shell and its scripts read and write: keys below six roots, each key holding
// named values of a few types. Key and value names compare without regard to case. Only the
// user's own root can be written; the others are read-only, as they are for a normal user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::os {

enum class RegistryRoot { kClassesRoot, kCurrentConfig, kCurrentUser, kDynData, kLocalMachine, kUsers };

constexpr bool IsUserWritableRoot(RegistryRoot root) { return root == RegistryRoot::kCurrentUser; }

struct RegistryValue {
  enum class Type : uint8_t { kString = 1, kDWord = 4, kBinary = 3 };

  Type type = Type::kString;
  std::string data;    // kString: UTF-8 text; kBinary: the bytes
  uint32_t dword = 0;  // kDWord

  static RegistryValue String(std::string text) { return {Type::kString, std::move(text), 0}; }
  static RegistryValue DWord(uint32_t value) { return {Type::kDWord, {}, value}; }
  static RegistryValue Binary(std::string bytes) { return {Type::kBinary, std::move(bytes), 0}; }

  bool operator==(const RegistryValue&) const = default;
};

// An open key. It stays usable only while the registry that opened it lives.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The value of that name ("" is the key's default value), nothing when it is absent.
  virtual std::optional<RegistryValue> ReadValue(std::string_view name) const = 0;
  // Stores the value; false when the key was opened read-only or the store cannot be saved.
  virtual bool WriteValue(std::string_view name, const RegistryValue& value) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key for reading; nullptr when it is missing or the path is not valid.
  virtual std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) = 0;
  // Opens a key for writing, creating it and its missing parents; nullptr when the root is
  // read-only, the path is not valid or the store cannot be saved.
  virtual std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) = 0;
};

}  // namespace kestrune::os
