// Test-side archive writer. The x86 encoding is written here independently of the reader's
// decoding, so one mistake cannot hide in both.
#include "package_writer/archive_writer.h"

#include <brotli/encode.h>

#include <algorithm>
#include <stdexcept>

#include "base/byte_reader.h"
#include "package/cipher_modes.h"

namespace kestrune::tools {
namespace {

// Slice size shared by the x86 encoding and the enciphering; each slice is processed on its own.
constexpr size_t kPiece = 65536;

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

// The buffer starts at Brotli's worst-case bound, with a fallback when that bound comes back 0;
// window size 22 is passed as lgwin, and on success size holds the real output length, which the
// string is trimmed to.
std::string BrotliCompress(std::string_view plain, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli encoding failed");
  out.resize(size);
  return out;
}

// Converts the 24-bit relative operand of each E8/E9 to an absolute one when its fourth operand
// byte is 0x00 or 0xFF. For example, with base 0 and E8 at i=10, position is 15, so operand 10 00
// 00 becomes 1F 00 00. An opcode in the last four bytes is left alone.
void X86BranchEncode(uint8_t* buffer, size_t length, int32_t base) {
  if (length < 5) return;
  for (size_t i = 0; i + 4 < length;) {
    const uint8_t opcode = buffer[i];
    if (opcode != 0xE8 && opcode != 0xE9) {
      ++i;
      continue;
    }
    uint8_t& top = buffer[i + 4];
    if (top == 0x00 || top == 0xFF) {
      const uint32_t position = (static_cast<uint32_t>(base) + static_cast<uint32_t>(i) + 5) & 0xFFFFFF;
      const uint32_t operand = uint32_t{buffer[i + 1]} | uint32_t{buffer[i + 2]} << 8 | uint32_t{buffer[i + 3]} << 16;
      // The top byte is flipped between 0x00 and 0xFF based on the sign bit of the original
      // operand, before the addition.
      if (operand & 0x800000) top = static_cast<uint8_t>(0xFF - top);
      const uint32_t absolute = operand + position;
      buffer[i + 1] = static_cast<uint8_t>(absolute & 0xFF);
      buffer[i + 2] = static_cast<uint8_t>((absolute >> 8) & 0xFF);
      buffer[i + 3] = static_cast<uint8_t>((absolute >> 16) & 0xFF);
    }
    // The whole five-byte instruction is skipped whether or not it was rewritten, so operand bytes
    // are never read as opcodes.
    i += 5;
  }
}

std::string X86EncodePieces(std::string_view plain) {
  std::string out(plain);
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  // Each piece gets its offset in the whole buffer as its base, so positions stay absolute, but no
  // instruction is encoded across a piece boundary.
  for (size_t at = 0; at < out.size(); at += kPiece)
    X86BranchEncode(bytes + at, std::min(kPiece, out.size() - at), static_cast<int32_t>(at));
  return out;
}

// Each 65,536-byte slice is a separate EncryptBuffer call with the same key and IVs.
void EncipherPieces(std::string& bytes, std::string_view key, uint32_t iv_low, uint32_t iv_high) {
  for (size_t at = 0; at < bytes.size(); at += kPiece)
    EncryptBuffer(bytes.data() + at, std::min(kPiece, bytes.size() - at), key, iv_low, iv_high);
}

void ArchiveWriter::SetKey(std::string key, uint32_t iv_low, uint32_t iv_high) {
  key_ = std::move(key);
  iv_low_ = iv_low;
  iv_high_ = iv_high;
}

void ArchiveWriter::Add(std::string name, std::string data, uint8_t method, uint16_t kind) {
  ArchiveWriterEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.method = method;
  entry.kind = kind;
  entries_.push_back(std::move(entry));
}

// The suffix check ignores case in the name only, so "SETUP.EXE" gets method 2 (x86 then Brotli)
// and every other name gets 1.
uint8_t ArchiveWriter::MethodForName(std::string_view name) {
  return EndsWithNoCase(name, ".dll") || EndsWithNoCase(name, ".exe") ? 2 : 1;
}

std::string ArchiveWriter::EncodeBrotli(std::string_view plain, const std::vector<uint32_t>& chunk_sizes) const {
  std::string stream = BrotliCompress(plain, quality_);
  // Without a key, the raw Brotli stream is returned with no chunk framing.
  if (key_.empty()) return stream;
  // Keyed framing: chunks of a uint32 length and the enciphered bytes, each chunk enciphered
  // in 65,536-byte slices, each slice by itself.
  ByteWriter out;
  size_t at = 0;
  size_t chunk_index = 0;
  while (at < stream.size()) {
    uint32_t length = kDefaultChunkSize;
    // The index is clamped to the last size, so that size repeats; for example, sizes {100, 50} on
    // a 260-byte stream give chunks 100, 50, 50, 50 and 10.
    if (!chunk_sizes.empty()) length = chunk_sizes[std::min(chunk_index, chunk_sizes.size() - 1)];
    // A zero length would never advance the loop.
    if (length == 0) throw std::invalid_argument("chunk length 0");
    std::string chunk = stream.substr(at, std::min<size_t>(length, stream.size() - at));
    EncipherPieces(chunk, key_, iv_low_, iv_high_);
    out.WriteU32(static_cast<uint32_t>(chunk.size()));
    out.WriteBytes(chunk);
    at += chunk.size();
    ++chunk_index;
  }
  return out.Take();
}

std::string ArchiveWriter::EncodeEntry(const ArchiveWriterEntry& entry) const {
  switch (entry.method) {
    case 1:
      return EncodeBrotli(entry.data, entry.chunk_sizes);
    case 2:
      return EncodeBrotli(X86EncodePieces(entry.data), entry.chunk_sizes);
    default: {
      std::string stored = entry.data;
      if (!key_.empty()) EncipherPieces(stored, key_, iv_low_, iv_high_);
      return stored;
    }
  }
}

std::string ArchiveWriter::Build(const ArchiveDamage& damage) const {
  std::string body;
  ByteWriter table;
  // 30 bytes is the header written at the end: 1 + 5 magic bytes + three 8-byte fields.
  const size_t header_size = 30;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ArchiveWriterEntry& entry = entries_[i];
    std::string stored = EncodeEntry(entry);
    // Damage indices are compared with each entry index, so a value matching no index leaves every
    // entry intact; corruption XORs up to 16 bytes starting at one third of the stored bytes.
    if (static_cast<int>(i) == damage.corrupt_entry && !stored.empty()) {
      const size_t from = stored.size() / 3;
      for (size_t k = from; k < std::min(stored.size(), from + 16); ++k) stored[k] ^= 0x5A;
    }
    if (static_cast<int>(i) == damage.truncate_entry)
      stored.resize(stored.size() - std::min<size_t>(stored.size(), damage.truncate_by));
    // Offsets count from the start of the archive and are taken after truncation, so later entries
    // follow the shortened bytes.
    int64_t offset = static_cast<int64_t>(header_size + body.size());
    if (static_cast<int>(i) == damage.out_of_range_entry) offset = int64_t{1} << 40;
    // With empty_table, the bytes still go into the body, but no record is written for them.
    if (damage.empty_table) {
      body += stored;
      continue;
    }
    table.WriteU16(static_cast<uint16_t>(entry.name.size()));
    // Record layout: u16 name length, u64 original size (the override if set), u64 stored size,
    // u64 offset, u8 method, u16 kind, then the name bytes.
    table.WriteU64(static_cast<uint64_t>(entry.original_size_field.value_or(static_cast<int64_t>(entry.data.size()))));
    table.WriteU64(stored.size());
    table.WriteU64(static_cast<uint64_t>(offset));
    table.WriteU8(entry.method);
    table.WriteU16(entry.kind);
    table.WriteBytes(entry.name);
    body += stored;
  }
  std::string plain_table = table.Take();
  // Five extra bytes go after the last record and are counted in the plain table size written
  // below.
  if (damage.table_runs_past_end) plain_table += std::string("\x04\x00\x01\x02\x03", 5);
  // The table is Brotli-compressed, and enciphered in default-size chunks when a key is set, but
  // it is never x86-encoded.
  const std::string stored_table = EncodeBrotli(plain_table, {});

  ByteWriter archive;
  archive.WriteU8(5);
  archive.WriteBytes(std::string_view(damage.bad_magic ? "KVRUQ" : "KVRUP"));
  archive.WriteU64(stored_table.size());
  archive.WriteU64(plain_table.size());
  // The table follows the body, so its offset is 30 plus the total body size.
  archive.WriteU64(header_size + body.size() + stored_table.size());
  archive.WriteBytes(body);
  archive.WriteBytes(stored_table);
  return archive.Take();
}

}  // namespace kestrune::tools
