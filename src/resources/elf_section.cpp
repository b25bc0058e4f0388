/*
 * Locates a named section in a 64-bit little-endian ELF file while reading only pieces of it
 * through a read callback. The file header gives the section header table; entry 0 may supply the
 * real count and name-table index. The name table is then read, and each header's name offset is
 * matched against the wanted name. Every offset and size is checked against the file size before
 * it is read, and the first match wins. Two front ends feed it an in-memory file or a file on
 * disk.
 */
#include "resources/elf_section.h"

#include <fstream>

#include "base/byte_reader.h"
#include "base/error.h"

namespace kestrune {
namespace {

constexpr size_t kHeaderSize = 64;
constexpr size_t kSectionHeaderSize = 64;
// The ELF section type for sections that take no space in the file.
constexpr uint32_t kSectionNoBits = 8;
// ELF's escape value meaning the real name-table index is in section header 0.
constexpr uint16_t kExtendedIndex = 0xFFFF;
// Section names are short; a larger name table means a damaged or forged file.
constexpr uint64_t kMaxNameTableSize = 1 << 20;

struct SectionHeader {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

// Written with a subtraction so that offset plus size cannot overflow.
bool FitsIn(uint64_t offset, uint64_t size, uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

SectionHeader ParseSectionHeader(std::string_view bytes) {
  ByteReader reader(bytes);
  SectionHeader header;
  header.name = reader.ReadU32();
  header.type = reader.ReadU32();
  reader.Skip(16);  // flags, address
  header.offset = reader.ReadU64();
  header.size = reader.ReadU64();
  header.link = reader.ReadU32();
  return header;
}

}  // namespace

std::optional<ElfSection> FindElfSection(uint64_t file_size, const ReadFileBytes& read, std::string_view name) {
  if (file_size < kHeaderSize) throw FormatError("ELF file: shorter than its header");
  const std::string header_bytes = read(0, kHeaderSize);
  ByteReader header(header_bytes);
  if (header.ReadString(4) !=
      "\x7F"
      "ELF")
    throw FormatError("not an ELF file");
  // Identification bytes 4 and 5 are the ELF class (2 for 64-bit) and the data encoding (1 for
  // little-endian).
  if (header.ReadU8() != 2 || header.ReadU8() != 1) {
    throw FormatError("ELF file: not a 64-bit little-endian file");
  }
  // e_shoff, the section header table's file offset, sits at 0x28 of the ELF64 header.
  header.Seek(0x28);
  const uint64_t table_offset = header.ReadU64();
  // e_shentsize at 0x3A is followed by e_shnum and e_shstrndx.
  header.Seek(0x3A);
  const uint16_t entry_size = header.ReadU16();
  uint64_t count = header.ReadU16();
  uint32_t names_index = header.ReadU16();
  if (table_offset == 0) return std::nullopt;  // no section headers at all
  // Larger entries are accepted; only their first 64 bytes are parsed.
  if (entry_size < kSectionHeaderSize) {
    throw FormatError("ELF file: section header size " + std::to_string(entry_size) + " is too small");
  }

  const auto read_section_header = [&](uint64_t index) {
    // Entry 0 is allowed while the count is still unknown (zero).
    if (index >= count && index != 0) {
      throw FormatError("ELF file: section index " + std::to_string(index) + " out of range");
    }
    const uint64_t position = table_offset + index * entry_size;
    // Covers entries 0 through index. For example, index 2 with entry size 64 needs 192 bytes from
    // the table's offset.
    if (!FitsIn(table_offset, (index + 1) * entry_size, file_size)) {
      throw FormatError("ELF file: section header table runs past the end of the file");
    }
    return ParseSectionHeader(read(position, kSectionHeaderSize));
  };

  // With many sections the real count and name-table index sit in section header 0.
  if (count == 0 || names_index == kExtendedIndex) {
    const SectionHeader first = read_section_header(0);
    if (count == 0) count = first.size;
    if (names_index == kExtendedIndex) names_index = first.link;
  }
  if (count == 0) return std::nullopt;
  // The division bounds count before count times entry_size is computed. For example, with a
  // 4096-byte file and 64-byte entries, at most 64 entries can pass.
  if (count > file_size / entry_size || !FitsIn(table_offset, count * entry_size, file_size)) {
    throw FormatError("ELF file: section header table runs past the end of the file");
  }

  const SectionHeader names = read_section_header(names_index);
  if (names.type == kSectionNoBits || !FitsIn(names.offset, names.size, file_size)) {
    throw FormatError("ELF file: section name table lies outside the file");
  }
  if (names.size > kMaxNameTableSize) {
    throw FormatError("ELF file: section name table of " + std::to_string(names.size) + " bytes");
  }
  // Reads at most 1 MiB, as checked above.
  const std::string name_table = read(names.offset, names.size);

  for (uint64_t i = 0; i < count; ++i) {
    const SectionHeader section = read_section_header(i);
    // A name is an offset into the name table; an offset out of range, or a name with no
    // terminating zero byte, is passed over rather than treated as an error.
    if (section.name >= name_table.size()) continue;
    const size_t end = name_table.find('\0', section.name);
    if (end == std::string::npos) continue;
    if (std::string_view(name_table).substr(section.name, end - section.name) != name) continue;
    if (section.type == kSectionNoBits) {
      throw FormatError("ELF file: section " + std::string(name) + " holds no bytes in the file");
    }
    if (!FitsIn(section.offset, section.size, file_size)) {
      throw FormatError("ELF file: section " + std::string(name) + " runs past the end of the file");
    }
    return ElfSection{section.offset, section.size};
  }
  return std::nullopt;
}

std::optional<ElfSection> FindElfSection(std::string_view file_bytes, std::string_view name) {
  return FindElfSection(
      file_bytes.size(),
      [file_bytes](uint64_t offset, size_t size) { return std::string(file_bytes.substr(offset, size)); }, name);
}

std::optional<std::string> ReadElfSection(const std::filesystem::path& path, std::string_view name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open " + path.string());
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) throw Error("cannot read " + path.string());
  const uint64_t file_size = static_cast<uint64_t>(end);
  // clear resets the end-of-file state a previous read may have set, so every seek works. A short
  // read throws instead of returning padded bytes.
  const auto read = [&](uint64_t offset, size_t size) {
    std::string bytes(size, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<size_t>(in.gcount()) != size) throw Error("cannot read " + path.string());
    return bytes;
  };
  const auto section = FindElfSection(file_size, read, name);
  if (!section) return std::nullopt;
  // The whole section is read into memory in one piece.
  return read(section->offset, section->size);
}

}  // namespace kestrune
