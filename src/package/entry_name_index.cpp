/*
 * Folds entry names and indexes them in a chained hash table whose bucket count NearPrime makes
 * prime. TZVHash picks one of four byte hashes by its hash type, reduces the value modulo the
 * bucket count and hands the key to that bucket's TZVSubList, which scans its items in insertion
 * order and keeps the first item of each key. HashBytes reads only s.size() bytes, so only the
 * first half of a key's characters (rounded up) reach the hash; the exact compare in the bucket
 * tells the rest apart.
 */
#include "package/entry_name_index.h"

#include <cmath>

namespace kestrune {
namespace {

// Example: 'A' (0x41) becomes 'a' (0x61) and Ä (0xC4) becomes ä (0xE4); small letters and every
// other character pass unchanged.
char16_t FoldCharacter(char16_t c) {
  if ((c >= 0x41 && c <= 0x5A) || c == 0xC4 || c == 0xD6 || c == 0xDC) return static_cast<char16_t>(c + 32);
  return c;
}

// The hash functions read the key's UTF-16LE bytes, but only as many bytes as the key has
// characters: byte i is the low (even i) or high (odd i) byte of character i / 2.
template <typename Step>
uint32_t HashBytes(std::u16string_view s, Step step) {
  uint32_t h = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i / 2];
    const uint8_t b = (i % 2 == 0) ? static_cast<uint8_t>(c & 0xFF) : static_cast<uint8_t>(c >> 8);
    h = step(h, b);
  }
  return h;
}

uint32_t IntegerSquareRoot(uint32_t n) {
  // The double root can be off by one for large n; the two loops correct it to root * root <= n <
  // (root + 1) * (root + 1), in 64 bits so the square cannot wrap.
  auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  while (root * root > n) --root;
  while ((root + 1) * (root + 1) <= n) ++root;
  return static_cast<uint32_t>(root);
}

}  // namespace

std::u16string FoldEntryName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = FoldCharacter(c);
  return out;
}

std::string FoldEntryName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto byte = static_cast<uint8_t>(out[i]);
    if (byte >= 'A' && byte <= 'Z') {
      out[i] = static_cast<char>(byte + 32);
    } else if (byte == 0xC3 && i + 1 < out.size()) {
      // Ä, Ö, Ü are C3 84, C3 96, C3 9C in UTF-8; their small forms are C3 A4, C3 B6, C3 BC.
      const auto next = static_cast<uint8_t>(out[i + 1]);
      if (next == 0x84 || next == 0x96 || next == 0x9C) out[i + 1] = static_cast<char>(next + 32);
      // The byte after C3 is consumed even when left as it is, so it is never read as the lead of
      // another pair.
      ++i;
    }
  }
  return out;
}

bool IsPrime(uint32_t n) {
  if (n < 4) return n == 2 || n == 3;
  // Every prime above 3 is 6k ± 1, so other residues fail at once; 25 passes here and is then
  // caught by d = 5.
  if (n % 6 != 1 && n % 6 != 5) return false;
  const uint32_t limit = IntegerSquareRoot(n);
  // Each round tests the candidates 6k - 1 and 6k + 1; for 49 the limit is 7, and 49 % 7 == 0
  // gives false.
  for (uint64_t d = 5; d <= limit; d += 6) {
    if (n % d == 0 || n % (d + 2) == 0) return false;
  }
  return true;
}

uint32_t NearPrime(uint32_t n) {
  if (IsPrime(n)) return n;
  if (n == 4) return 5;
  // Unsigned arithmetic on purpose: for 0 and 1 the base wraps and the search lands on 7.
  uint32_t base = (n + 1) / 6 * 6 - 1;
  // base is the largest 6k - 1 not above n, so the result may lie below n: 1023 gives base 1019,
  // and base + 2 = 1021 is checked first and returned.
  for (;;) {
    if (IsPrime(base + 2)) return base + 2;
    if (IsPrime(base)) return base;
    base += 6;
  }
}

TZVHashData* TZVSubList::Add(int num, std::u16string_view s) { return Add(num, nullptr, s); }

TZVHashData* TZVSubList::Add(void* ptr, std::u16string_view s) { return Add(0, ptr, s); }

TZVHashData* TZVSubList::Add(int num, void* ptr, std::u16string_view s) {
  // A duplicate key returns the existing item with its num and ptr unchanged; this Search also
  // sets the bucket's probe count.
  if (TZVHashData* existing = Search(s)) return existing;
  auto item = std::make_unique<TZVHashData>();
  item->Int = num;
  item->Ptr = ptr;
  item->S = std::u16string(s);
  Sublist.push_back(std::move(item));
  return Sublist.back().get();
}

TZVHashData* TZVSubList::Search(std::u16string_view s) const {
  // Example: a miss in a bucket of three items stores 4, a match on the second item stores 3, and
  // an empty bucket stores 1.
  int count = 1;
  TZVHashData* found = nullptr;
  for (const auto& item : Sublist) {
    ++count;
    if (item->S == s) {
      found = item.get();
      break;
    }
  }
  search_count_.store(count, std::memory_order_relaxed);
  return found;
}

bool TZVSubList::Delete(const TZVHashData* item) {
  for (auto it = Sublist.begin(); it != Sublist.end(); ++it) {
    if (it->get() == item) {
      Sublist.erase(it);
      return true;
    }
  }
  return false;
}

TZVHash::TZVHash(uint32_t hash_size, int hash_type) : FHashType(hash_type) {
  const uint32_t size = NearPrime(hash_size);
  FHashTable.reserve(size);
  for (uint32_t i = 0; i < size; ++i) FHashTable.push_back(std::make_unique<TZVSubList>());
}

uint32_t TZVHash::HashMul43(std::u16string_view s) {
  return HashBytes(s, [](uint32_t h, uint8_t b) { return (h * 43) ^ b; });
}

uint32_t TZVHash::HashRot5(std::u16string_view s) {
  return HashBytes(s, [](uint32_t h, uint8_t b) { return (h << 5) ^ (h >> 27) ^ b; });
}

uint32_t TZVHash::HashMul31(std::u16string_view s) {
  return HashBytes(s, [](uint32_t h, uint8_t b) { return (h * 31) ^ b; });
}

uint32_t TZVHash::HashElf(std::u16string_view s) {
  return HashBytes(s, [](uint32_t h, uint8_t b) {
    h = (h << 4) + b;
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    return h & ~g;
  });
}

uint32_t TZVHash::HashValue(std::u16string_view s) const {
  // FHashType is a mutable atomic so this const method can replace an out-of-range type with 1 for
  // later calls.
  int type = FHashType.load(std::memory_order_relaxed);
  if (type < 1 || type > 4) {
    type = 1;
    FHashType.store(1, std::memory_order_relaxed);
  }
  uint32_t h = 0;
  switch (type) {
    case 1:
      h = HashMul43(s);
      break;
    case 2:
      h = HashRot5(s);
      break;
    case 3:
      h = HashMul31(s);
      break;
    case 4:
      h = HashElf(s);
      break;
  }
  return h % Size();
}

TZVSubList& TZVHash::Bucket(std::u16string_view s) const { return *FHashTable[HashValue(s)]; }

TZVHashData* TZVHash::Add(int num, std::u16string_view s) {
  TZVSubList& bucket = Bucket(s);
  TZVHashData* item = bucket.Add(num, s);
  // Only this overload records the bucket's probe count; the other Add overloads and Search leave
  // search_count_ as it was.
  search_count_ = bucket.SearchCount();
  return item;
}

TZVHashData* TZVHash::Add(void* ptr, std::u16string_view s) { return Bucket(s).Add(ptr, s); }

TZVHashData* TZVHash::Add(int num, void* ptr, std::u16string_view s) { return Bucket(s).Add(num, ptr, s); }

TZVHashData* TZVHash::Search(std::u16string_view s) const { return Bucket(s).Search(s); }

bool TZVHash::Delete(std::u16string_view s) {
  TZVSubList& bucket = Bucket(s);
  TZVHashData* item = bucket.Search(s);
  return item != nullptr && bucket.Delete(item);
}

int TZVHash::Count(int index) const {
  if (index < 0) {
    int total = 0;
    for (const auto& bucket : FHashTable) total += bucket->Count();
    return total;
  }
  if (static_cast<size_t>(index) >= FHashTable.size()) return 0;
  return FHashTable[index]->Count();
}

int TZVHash::OccupatedCount() const {
  int occupied = 0;
  for (const auto& bucket : FHashTable)
    if (bucket->Count() > 0) ++occupied;
  return occupied;
}

// Population deviation over occupied buckets only: counts 1 and 3 give mean 2, mean of squares 5,
// variance 1, result 1.
double TZVHash::Stdev() const {
  double sum = 0;
  double sum_of_squares = 0;
  int occupied = 0;
  for (const auto& bucket : FHashTable) {
    const int count = bucket->Count();
    if (count == 0) continue;
    ++occupied;
    sum += count;
    sum_of_squares += double(count) * count;
  }
  if (occupied == 0) return 0;
  const double mean = sum / occupied;
  const double variance = sum_of_squares / occupied - mean * mean;
  // Rounding can leave a tiny negative variance; it is read as 0 rather than passed to sqrt.
  return variance > 0 ? std::sqrt(variance) : 0;
}

}  // namespace kestrune
