// Test-side writer of package archives: the 30-byte header, entry bytes by method (stored,
// brotli, brotli after the x86 branch encoding), keyed or not, and the brotli entry table, with
// optional damage so that readers can be tested on broken input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

struct ArchiveWriterEntry {
  std::string name;  // written byte for byte (may be invalid UTF-8)
  std::string data;
  uint8_t method = 1;  // 0 stored, 1 brotli, 2 brotli + x86; other values are read as stored
  uint16_t kind = 0;
  // Keyed brotli: the lengths of the chunks the stream is cut into (the last length repeats).
  // Empty: chunks of kDefaultChunkSize.
  std::vector<uint32_t> chunk_sizes;
  // Replaces the decoded size the table records (a wrong size tests the reader's limits).
  std::optional<int64_t> original_size_field;
};

struct ArchiveDamage {
  bool bad_magic = false;
  bool empty_table = false;  // a valid table that holds no record
  int truncate_entry = -1;   // entry whose stored bytes lose their last `truncate_by` bytes
  uint32_t truncate_by = 1;
  int corrupt_entry = -1;            // entry whose stored bytes get a run of damaged bytes
  int out_of_range_entry = -1;       // entry whose offset is moved past the archive's end
  bool table_runs_past_end = false;  // the decoded table ends inside a record
};

inline constexpr uint32_t kDefaultChunkSize = 256 * 1024;

class ArchiveWriter {
 public:
  // An empty key writes an archive that is not enciphered.
  void SetKey(std::string key, uint32_t iv_low, uint32_t iv_high);
  // Brotli quality (0..11) of entries and table.
  void SetQuality(int quality) { quality_ = quality; }
  void Add(ArchiveWriterEntry entry) { entries_.push_back(std::move(entry)); }
  void Add(std::string name, std::string data, uint8_t method = 1, uint16_t kind = 0);
  // The method the compiler picks: 2 for names ending in ".dll" or ".exe", 1 otherwise.
  static uint8_t MethodForName(std::string_view name);

  std::string Build(const ArchiveDamage& damage = {}) const;

 private:
  std::string EncodeBrotli(std::string_view plain, const std::vector<uint32_t>& chunk_sizes) const;
  std::string EncodeEntry(const ArchiveWriterEntry& entry) const;

  std::string key_;
  uint32_t iv_low_ = 0;
  uint32_t iv_high_ = 0;
  int quality_ = 5;
  std::vector<ArchiveWriterEntry> entries_;
};

// One-shot brotli encoding (quality 0..11).
std::string BrotliCompress(std::string_view plain, int quality);

// The x86 branch encoding, applied to each 65,536-byte piece by itself.
void X86BranchEncode(uint8_t* buffer, size_t length, int32_t base);
std::string X86EncodePieces(std::string_view plain);

// Enciphers successive 65,536-byte pieces of `bytes` in place, each by itself.
void EncipherPieces(std::string& bytes, std::string_view key, uint32_t iv_low, uint32_t iv_high);

}  // namespace kestrune::tools
