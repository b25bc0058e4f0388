/*
 * Works out the file offset where an executable image ends and any appended data starts, for ELF
 * and PE files. GetOverlayOffset picks the format from the first bytes and calls one of the two
 * readers. Each reader pulls header bytes through ReadAt, which checks the range against file_size
 * before allocating or seeking, then walks the header tables with a ByteReader. The result is the
 * largest end offset found, and any range that leaves the file throws FormatError. The caller's
 * stream is repositioned freely, so its read position afterwards is arbitrary.
 */
#include "package/overlay.h"

#include <algorithm>
#include <string>

#include "base/byte_reader.h"
#include "base/error.h"

namespace kestrune {
namespace {

// Reads length bytes at offset, refusing before any allocation a range that leaves the file.
std::string ReadAt(std::istream& file, uint64_t file_size, uint64_t offset, uint64_t length, const char* what) {
  // The subtraction form cannot overflow: with file_size 100, offset 90 and length 20, 20 > 10
  // fails here, where offset + length could wrap for huge values.
  if (offset > file_size || length > file_size - offset)
    throw FormatError(std::string("executable header runs past the end of the file: ") + what);
  std::string bytes(length, '\0');
  // An earlier short read can leave eofbit set, and seekg does nothing on a failed stream, so the
  // flags are cleared first.
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(bytes.data(), static_cast<std::streamsize>(length));
  // A file that shrank after file_size was taken still yields a short read here and is refused.
  if (static_cast<uint64_t>(file.gcount()) != length)
    throw FormatError(std::string("cannot read the executable header: ") + what);
  return bytes;
}

constexpr uint32_t kSectionWithoutFileSpace = 8;  // SHT_NOBITS

// Table positions and entry sizes from the ELF header, widened to 64 bits whatever the class.
struct ElfLayout {
  bool is64;
  uint64_t ph_offset, sh_offset;
  uint32_t ph_entry_size, ph_count, sh_entry_size, sh_count;
};

ElfLayout ReadElfLayout(std::istream& file, uint64_t file_size) {
  const std::string ident = ReadAt(file, file_size, 0, 16, "ELF identification");
  const uint8_t elf_class = static_cast<uint8_t>(ident[4]);
  if (elf_class != 1 && elf_class != 2) throw FormatError("unknown ELF class");
  // Byte 5 is EI_DATA; ByteReader's fields are read in little-endian order.
  if (ident[5] != 1) throw FormatError("only little-endian ELF files are read");
  ElfLayout layout{};
  layout.is64 = elf_class == 2;
  const std::string header = ReadAt(file, file_size, 0, layout.is64 ? 64 : 52, "ELF header");
  ByteReader reader(header);
  // e_phoff sits at 0x20 in ELF64 and 0x1C in ELF32, and the fields from e_shoff to e_shnum follow
  // in order.
  reader.Seek(layout.is64 ? 0x20 : 0x1C);
  layout.ph_offset = layout.is64 ? reader.ReadU64() : reader.ReadU32();
  layout.sh_offset = layout.is64 ? reader.ReadU64() : reader.ReadU32();
  reader.Skip(4 + 2);  // e_flags, e_ehsize
  layout.ph_entry_size = reader.ReadU16();
  layout.ph_count = reader.ReadU16();
  layout.sh_entry_size = reader.ReadU16();
  layout.sh_count = reader.ReadU16();
  return layout;
}

// Same overflow-free range test as ReadAt, returning the end for the maximum.
uint64_t CheckedEnd(uint64_t offset, uint64_t size, uint64_t file_size, const char* what) {
  if (offset > file_size || size > file_size - offset)
    throw FormatError(std::string("ELF ") + what + " runs past the end of the file");
  return offset + size;
}

}  // namespace

uint64_t GetElfOverlayOffset(std::istream& file, uint64_t file_size) {
  ElfLayout layout = ReadElfLayout(file, file_size);
  const size_t ph_minimum = layout.is64 ? 56 : 32;
  const size_t sh_minimum = layout.is64 ? 64 : 40;
  // The ELF header itself is the smallest possible image.
  uint64_t end = layout.is64 ? 64 : 52;

  if (layout.ph_count > 0) {
    if (layout.ph_entry_size < ph_minimum) throw FormatError("ELF program header entries are too small");
    // Both factors are at most 16 bits wide, so the product fits easily in 64 bits.
    const uint64_t table_size = uint64_t{layout.ph_entry_size} * layout.ph_count;
    end = std::max(end, CheckedEnd(layout.ph_offset, table_size, file_size, "program header table"));
    const std::string bytes = ReadAt(file, file_size, layout.ph_offset, table_size, "program headers");
    ByteReader table(bytes);
    for (uint32_t i = 0; i < layout.ph_count; ++i) {
      // p_offset is at entry offset 8 in ELF64 and 4 in ELF32, and p_filesz at 32 or 16. Seeking
      // per entry skips any extra bytes of entries larger than the minimum.
      table.Seek(size_t{i} * layout.ph_entry_size + (layout.is64 ? 8 : 4));
      const uint64_t offset = layout.is64 ? table.ReadU64() : table.ReadU32();
      table.Seek(size_t{i} * layout.ph_entry_size + (layout.is64 ? 32 : 16));
      const uint64_t file_image_size = layout.is64 ? table.ReadU64() : table.ReadU32();
      end = std::max(end, CheckedEnd(offset, file_image_size, file_size, "segment"));
    }
  }

  if (layout.sh_offset != 0) {
    if (layout.sh_entry_size < sh_minimum) throw FormatError("ELF section header entries are too small");
    uint64_t count = layout.sh_count;
    if (count == 0) {
      // Many sections: the count lives in the size field of section 0.
      const std::string bytes = ReadAt(file, file_size, layout.sh_offset, layout.sh_entry_size, "section 0");
      ByteReader first(bytes);
      first.Seek(layout.is64 ? 32 : 20);
      count = layout.is64 ? first.ReadU64() : first.ReadU32();
    }
    // Bounds the count before multiplying, so a forged count from section 0 cannot make the table
    // size overflow or an allocation grow large.
    if (count > file_size / layout.sh_entry_size) throw FormatError("ELF section count exceeds the file");
    const uint64_t table_size = uint64_t{layout.sh_entry_size} * count;
    end = std::max(end, CheckedEnd(layout.sh_offset, table_size, file_size, "section header table"));
    const std::string bytes = ReadAt(file, file_size, layout.sh_offset, table_size, "section headers");
    ByteReader table(bytes);
    for (uint64_t i = 0; i < count; ++i) {
      const size_t base = static_cast<size_t>(i * layout.sh_entry_size);
      table.Seek(base + 4);
      const uint32_t type = table.ReadU32();
      table.Seek(base + (layout.is64 ? 24 : 16));
      const uint64_t offset = layout.is64 ? table.ReadU64() : table.ReadU32();
      const uint64_t size = layout.is64 ? table.ReadU64() : table.ReadU32();
      // Section 0 is skipped because its size field may hold the section count rather than a file
      // range.
      if (type == kSectionWithoutFileSpace || i == 0) continue;
      end = std::max(end, CheckedEnd(offset, size, file_size, "section"));
    }
  }
  return end;
}

// e_lfanew at 0x3C points at the "PE\0\0" signature, so adding 4 reaches the COFF file header.
// There, after the 2-byte Machine field, comes NumberOfSections.
uint32_t GetPeOverlayOffset(std::istream& file, uint64_t file_size) {
  const std::string dos_bytes = ReadAt(file, file_size, 0, 0x40, "DOS header");
  ByteReader dos(dos_bytes);
  dos.Seek(0x3C);
  const uint64_t file_header = uint64_t{dos.ReadU32()} + 4;
  const std::string header_bytes = ReadAt(file, file_size, file_header, 4, "PE file header");
  ByteReader header(header_bytes);
  header.Skip(2);
  const uint16_t section_count = header.ReadU16();
  constexpr uint64_t kFileHeaderSize = 20;
  constexpr uint64_t kOptionalHeaderSize = 224;
  constexpr uint64_t kSectionEntrySize = 40;
  // With 3 sections the table is 120 bytes, read from e_lfanew + 4 + 20 + 224.
  const std::string table_bytes = ReadAt(file, file_size, file_header + kFileHeaderSize + kOptionalHeaderSize,
                                         section_count * kSectionEntrySize, "PE section table");
  ByteReader table(table_bytes);
  uint32_t end = 0;
  for (uint32_t i = 0; i < section_count; ++i) {
    // Offset 16 in a 40-byte entry is SizeOfRawData, followed at 20 by PointerToRawData.
    table.Seek(i * kSectionEntrySize + 16);
    const uint32_t raw_size = table.ReadU32();
    const uint32_t raw_pointer = table.ReadU32();
    end = std::max(end, static_cast<uint32_t>(raw_pointer + raw_size));
  }
  return end;
}

uint64_t GetOverlayOffset(std::istream& file, uint64_t file_size) {
  // A file shorter than 4 bytes gives a shorter magic that matches neither test; an empty file
  // falls through to the throw.
  const std::string magic = ReadAt(file, file_size, 0, std::min<uint64_t>(4, file_size), "magic");
  if (magic ==
      "\x7F"
      "ELF")
    return GetElfOverlayOffset(file, file_size);
  if (magic.size() >= 2 && magic[0] == 'M' && magic[1] == 'Z') return GetPeOverlayOffset(file, file_size);
  throw FormatError("the file is neither an ELF nor a PE executable");
}

}  // namespace kestrune
