// The string-keyed hash table that indexes archive entry names, and the case fold applied to
// names before they are stored or looked up (A-Z, Ä, Ö, Ü only). Keys compare exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Adds 32 to A-Z (0x41-0x5A), Ä (0xC4), Ö (0xD6) and Ü (0xDC); every other character stays.
std::u16string FoldEntryName(std::u16string_view name);
// The same fold on UTF-8 text (invalid bytes pass through unchanged).
std::string FoldEntryName(std::string_view name);

bool IsPrime(uint32_t n);
// The prime the table uses for a requested bucket count; may lie below it (1023 gives 1021).
uint32_t NearPrime(uint32_t n);

struct TZVHashData {
  int Int = 0;
  void* Ptr = nullptr;
  std::u16string S;
};

// One bucket: items in insertion order. Searches may run on several threads at once, so the
// probe statistic is atomic.
class TZVSubList {
 public:
  // First insert wins: an existing item of key s is returned unchanged.
  TZVHashData* Add(int num, std::u16string_view s);
  TZVHashData* Add(void* ptr, std::u16string_view s);
  TZVHashData* Add(int num, void* ptr, std::u16string_view s);
  TZVHashData* Search(std::u16string_view s) const;
  bool Delete(const TZVHashData* item);
  int Count() const { return static_cast<int>(Sublist.size()); }
  bool Sort() { return false; }

  // Probes of the last search: 1 + the number of items compared.
  int SearchCount() const { return search_count_.load(std::memory_order_relaxed); }

  std::vector<std::unique_ptr<TZVHashData>> Sublist;

 private:
  mutable std::atomic<int> search_count_{0};
};

class TZVHash {
 public:
  // hash_size is rounded by NearPrime; a hash type outside 1..4 is read as 1 on first use.
  TZVHash(uint32_t hash_size, int hash_type);

  TZVHashData* Add(int num, std::u16string_view s);
  TZVHashData* Add(void* ptr, std::u16string_view s);
  TZVHashData* Add(int num, void* ptr, std::u16string_view s);
  TZVHashData* Search(std::u16string_view s) const;
  bool Delete(std::u16string_view s);

  uint32_t HashValue(std::u16string_view s) const;
  // Items in bucket index, or in all buckets for a negative index; 0 for an index out of range.
  int Count(int index) const;
  uint32_t Size() const { return static_cast<uint32_t>(FHashTable.size()); }
  int HashType() const { return FHashType.load(std::memory_order_relaxed); }
  int OccupatedCount() const;
  double Stdev() const;
  bool Sort() { return false; }
  int SearchCount() const { return search_count_; }

  static uint32_t HashMul43(std::u16string_view s);
  static uint32_t HashRot5(std::u16string_view s);
  static uint32_t HashMul31(std::u16string_view s);
  static uint32_t HashElf(std::u16string_view s);

 private:
  TZVSubList& Bucket(std::u16string_view s) const;

  mutable std::atomic<int> FHashType;
  std::vector<std::unique_ptr<TZVSubList>> FHashTable;
  int search_count_ = 0;
};

}  // namespace kestrune
