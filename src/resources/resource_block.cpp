/*
 * Reads, edits and looks up the typed, named entries of a resource block. Parse checks the
 * signature, the version and a zero reserved field. It then reads each entry's type, name length,
 * data length, name and data in that order, and rejects bad name lengths, duplicates and leftover
 * bytes. Set, Remove and Find all match through SameEntry: the type must be equal and the name
 * equal ignoring ASCII case. Entries keep the order in which they were read or added.
 */
#include "resources/resource_block.h"

#include <algorithm>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/text.h"

namespace kestrune {
namespace {

// Names are 1 to 255 bytes; Parse and Set apply the same bound, so a name Set accepts also passes
// Parse's check.
constexpr size_t kMaxNameLength = 255;

// The predicate holds `name` as a view, so it must not outlive the caller's string.
auto SameEntry(ResourceType type, std::string_view name) {
  return [type, name](const ResourceEntry& entry) {
    return entry.type == type && EqualsIgnoreAsciiCase(entry.name, name);
  };
}

}  // namespace

ResourceBlock ResourceBlock::Parse(std::string_view bytes) {
  ByteReader reader(bytes);
  if (reader.ReadString(kResourceBlockMagic.size()) != kResourceBlockMagic) {
    throw FormatError("resource block: wrong signature");
  }
  const uint16_t version = reader.ReadU16();
  if (version != kResourceBlockVersion) {
    throw FormatError("resource block: unsupported version " + std::to_string(version));
  }
  const uint16_t reserved = reader.ReadU16();
  if (reserved != 0) throw FormatError("resource block: reserved field is not zero");
  const uint32_t count = reader.ReadU32();

  ResourceBlock block;
  for (uint32_t i = 0; i < count; ++i) {
    const auto type = static_cast<ResourceType>(reader.ReadU16());
    const uint16_t name_length = reader.ReadU16();
    const uint32_t data_length = reader.ReadU32();
    if (name_length == 0 || name_length > kMaxNameLength) {
      throw FormatError("resource block: entry " + std::to_string(i) + " has a name of length " +
                        std::to_string(name_length));
    }
    std::string name = reader.ReadString(name_length);
    std::string data = reader.ReadString(data_length);
    // The duplicate test uses the same case-insensitive match as Set, so "Icon" and "ICON" of one
    // type collide; each Find is a linear scan, so parsing n entries costs about n²/2 comparisons.
    if (block.Find(type, name)) {
      throw FormatError("resource block: entry \"" + name + "\" of type " + std::to_string(static_cast<int>(type)) +
                        " appears twice");
    }
    block.entries_.push_back({type, std::move(name), std::move(data)});
  }
  // Bytes past the declared count make the whole block invalid instead of being ignored.
  if (!reader.AtEnd()) {
    throw FormatError("resource block: " + std::to_string(reader.remaining()) + " byte(s) after the last entry");
  }
  return block;
}

void ResourceBlock::Set(ResourceType type, std::string_view name, std::string data) {
  if (name.empty() || name.size() > kMaxNameLength) {
    throw Error("resource name must have 1 to " + std::to_string(kMaxNameLength) + " bytes");
  }
  // A replaced entry keeps its stored name spelling and its position; only its data changes.
  auto it = std::find_if(entries_.begin(), entries_.end(), SameEntry(type, name));
  if (it != entries_.end()) {
    it->data = std::move(data);
  } else {
    entries_.push_back({type, std::string(name), std::move(data)});
  }
}

bool ResourceBlock::Remove(ResourceType type, std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), SameEntry(type, name));
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

const std::string* ResourceBlock::Find(ResourceType type, std::string_view name) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), SameEntry(type, name));
  return it == entries_.end() ? nullptr : &it->data;
}

}  // namespace kestrune
