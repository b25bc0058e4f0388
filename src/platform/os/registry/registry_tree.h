// The keys and values of one registry in memory, with the case-insensitive name comparison,
// the key-path rules and the store file's byte form. Not locked: its owner guards it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/registry/registry.h"

namespace kestrune::os {

// Folds a key or value name for comparison: upper-cases ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic letters by fixed tables, the same in every locale.
std::string FoldRegistryName(std::string_view name);

// A key path with its separators tidied: leading and trailing "\" dropped. Nothing when a part
// is empty ("a\\b") or longer than 255 characters.
std::optional<std::string> NormalizeKeyPath(std::string_view path);

class RegistryTree {
 public:
  bool HasKey(RegistryRoot root, std::string_view normalized_path) const;
  // Creates the key and its parents.
  void CreateKey(RegistryRoot root, std::string_view normalized_path);
  std::optional<RegistryValue> ReadValue(RegistryRoot root, std::string_view normalized_path,
                                         std::string_view name) const;
  // The key must exist (CreateKey first).
  void WriteValue(RegistryRoot root, std::string_view normalized_path, std::string_view name,
                  const RegistryValue& value);

  // The tree's byte form; Parse throws FormatError on bytes that do not hold a whole tree.
  std::string Serialize() const;
  static RegistryTree Parse(std::string_view bytes);

  bool operator==(const RegistryTree&) const = default;

 private:
  struct Key {
    std::string path;                                                     // as first written
    std::map<std::string, std::pair<std::string, RegistryValue>> values;  // folded name -> (name, value)
    bool operator==(const Key&) const = default;
  };
  using KeyId = std::pair<RegistryRoot, std::string>;  // root and folded path

  std::map<KeyId, Key> keys_;
};

}  // namespace kestrune::os
