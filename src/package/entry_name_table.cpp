#include "package/entry_name_table.h"

#include <bit>

namespace kestrune {

uint64_t EntryNameTable::Hash(std::string_view name) {
  // FNV-1a over every byte, then a final mix so that both halves of the value are well spread.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

void EntryNameTable::Clear() { std::vector<Slot>().swap(slots_); }

void EntryNameTable::Build(uint32_t count, const NameOf& name_of) {
  slots_.assign(std::bit_ceil(std::max<uint64_t>(uint64_t{count} * 2, 8)), Slot{});
  const size_t mask = slots_.size() - 1;
  // The hashes first, so each insert can ask for a slot a few inserts ahead: a large table does
  // not fit the caches, and the inserts would otherwise wait on memory one after another.
  std::vector<uint64_t> hashes(count);
  for (uint32_t i = 0; i < count; ++i) hashes[i] = Hash(name_of(i));
  constexpr uint32_t kAhead = 16;
  for (uint32_t i = 0; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(&slots_[static_cast<size_t>(hashes[i + kAhead]) & mask], 1);
    const uint64_t h = hashes[i];
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t at = static_cast<size_t>(h) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.index_plus_one == 0) {
        slot = {i + 1, tag};
        break;
      }
      if (slot.hash_tag == tag && name_of(slot.index_plus_one - 1) == name_of(i)) break;  // first insert wins
    }
  }
}

std::optional<uint32_t> EntryNameTable::Find(std::string_view folded_name, const NameOf& name_of) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  const uint64_t h = Hash(folded_name);
  const auto tag = static_cast<uint32_t>(h >> 32);
  for (size_t at = static_cast<size_t>(h) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.index_plus_one == 0) return std::nullopt;
    if (slot.hash_tag == tag && name_of(slot.index_plus_one - 1) == folded_name) return slot.index_plus_one - 1;
  }
}

}  // namespace kestrune
