// The executable's resource block: typed, named entries (string table, option archives,
// dialogs, icon, version text, the engine extension) carried in an ELF section of the shell.
// The byte layout is described in docs/resource-block.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The section of the executable that holds the block.
inline constexpr std::string_view kResourceSectionName = ".kestrune.res";
inline constexpr std::string_view kResourceBlockMagic = "KVRB";
inline constexpr uint16_t kResourceBlockVersion = 1;

enum class ResourceType : uint16_t {
  kString = 1,           // one string-table entry, named by its decimal id; UTF-8 text
  kData = 2,             // opaque bytes ("CLIB", "BAP", "BAPO": resource archives)
  kDialog = 3,           // a dialog template ("WA")
  kIcon = 4,             // the program icon
  kVersion = 5,          // version text
  kEngineExtension = 6,  // the engine's web-process extension (a shared library)
};

struct ResourceEntry {
  ResourceType type;
  std::string name;
  std::string data;
};

class ResourceBlock {
 public:
  // Reads a block; throws FormatError when the bytes are not a well-formed block.
  static ResourceBlock Parse(std::string_view bytes);

  // Adds the entry or replaces the one of the same type and name. Names compare ignoring ASCII case.
  void Set(ResourceType type, std::string_view name, std::string data);
  bool Remove(ResourceType type, std::string_view name);
  const std::string* Find(ResourceType type, std::string_view name) const;

  void SetString(uint32_t id, std::string text) { Set(ResourceType::kString, std::to_string(id), std::move(text)); }
  const std::string* FindString(uint32_t id) const { return Find(ResourceType::kString, std::to_string(id)); }

  const std::vector<ResourceEntry>& entries() const { return entries_; }

 private:
  std::vector<ResourceEntry> entries_;
};

}  // namespace kestrune
