// The archive reader's entry-name index: open addressing over the whole folded name, sized once
// to the entry count, first entry of a name wins. It holds entry numbers only; the names stay in
// the entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune {

class EntryNameTable {
 public:
  using NameOf = std::function<std::string_view(uint32_t index)>;

  // Indexes the names 0 .. count - 1 in that order; a name already indexed keeps its first entry.
  void Build(uint32_t count, const NameOf& name_of);
  void Clear();
  // The entry number of the folded name, if any.
  std::optional<uint32_t> Find(std::string_view folded_name, const NameOf& name_of) const;

  size_t slot_count() const { return slots_.size(); }

 private:
  struct Slot {
    uint32_t index_plus_one = 0;  // 0: empty
    uint32_t hash_tag = 0;        // high bits of the name's hash, compared before the name
  };
  static uint64_t Hash(std::string_view name);

  std::vector<Slot> slots_;  // a power of two, at most half full
};

}  // namespace kestrune
