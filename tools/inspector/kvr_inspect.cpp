// kvr-inspect: locates the package in an executable with the shell's own reader and prints its
// layout and header fields. Keys are shown by their length only.
//   kvr-inspect <file>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/error.h"
#include "package/archive_reader.h"
#include "package/package_locator.h"
#include "platform/os/files/random_access_file.h"

namespace {

// Prints one archive's extent and whether its first six bytes match the header
// ArchiveWriter::Build writes, a byte 5 followed by "KVRUP"; any extent under six bytes is
// reported as "empty" without being read.
void PrintArchive(kestrune::PackageFileStream& file, const char* name, const kestrune::ArchiveExtent& extent) {
  std::string magic(6, '\0');
  std::string kind = "empty";
  if (extent.size >= 6) {
    // The error flags are cleared first, because an earlier read that reached the end of the file
    // leaves the stream failed, and the seek and read below would then do nothing.
    file.stream().clear();
    file.stream().seekg(extent.offset);
    file.stream().read(magic.data(), 6);
    kind = magic == "\x05KVRUP" ? "archive header KVRUP" : "no archive header";
  }
  std::printf("  %-8s offset %lld, size %lld (%s)\n", name, static_cast<long long>(extent.offset),
              static_cast<long long>(extent.size), kind.c_str());
}

// Turns a method byte into a label for the listing; any value other than the three named constants
// gets the default label instead of an error.
const char* MethodName(uint8_t method) {
  switch (method) {
    case kestrune::MethodStored:
      return "stored";
    case kestrune::MethodBrotli:
      return "brotli";
    case kestrune::MethodBrotliX86:
      return "brotli+x86";
    default:
      return "stored (unknown method)";
  }
}

// Lists the entries with the shell's own archive reader; a damaged archive is reported, not fatal.
void ListEntries(const kestrune::os::RandomAccessSource& file, const kestrune::ArchiveExtent& extent,
                 const std::string& key, uint32_t iv_low, uint32_t iv_high) {
  // Uses the same six-byte threshold as PrintArchive, so an archive shown as empty is never
  // opened.
  if (extent.size < 6) return;
  try {
    kestrune::TZVDeCompressor reader(file, extent.offset);
    reader.SetKey(key, iv_low, iv_high);
    const int64_t count = reader.GetFileCount();
    for (int64_t i = 0; i < count; ++i) {
      const kestrune::TMyZVAFile* entry = reader.GetEntry(i);
      // Each entry is decompressed in full, so a corrupt entry throws here and ends that archive's
      // listing; the decompressed length is then compared with OriginalSize to flag a mismatch.
      const std::string content = reader.ExtractToMemory(entry);
      std::printf("    %-32s %10lld bytes, stored %10lld, %s, kind %u%s\n",
                  entry->Name.empty() ? "(name not UTF-8)" : entry->Name.c_str(),
                  static_cast<long long>(entry->OriginalSize), static_cast<long long>(entry->StoredSize),
                  MethodName(entry->Method), entry->Kind,
                  static_cast<int64_t>(content.size()) == entry->OriginalSize ? "" : " (size differs)");
    }
  } catch (const kestrune::Error& error) {
    // Only kestrune::Error is caught here, so main still goes on to print the remaining archives.
    std::printf("    cannot read the entries: %s\n", error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kvr-inspect <file>\n";
    return 2;
  }
  try {
    kestrune::LocatedPackage package = kestrune::LocatePackage(argv[1]);
    const kestrune::PackageHeader& header = package.header;
    std::printf("file %s: %llu bytes\n", argv[1], static_cast<unsigned long long>(package.stream->size()));
    // The gap is marker_offset minus overlay_offset; for example, an image that ends at 40960 with
    // a marker at 41000 prints 40 bytes.
    std::printf("image ends at %llu; marker block at %lld (%lld bytes after it)\n",
                static_cast<unsigned long long>(package.overlay_offset), static_cast<long long>(package.marker_offset),
                static_cast<long long>(package.marker_offset - static_cast<long long>(package.overlay_offset)));
    std::printf("header block: %lld bytes\n", static_cast<long long>(package.header_block_length));
    std::printf("  signature     \"%s\"\n", header.Signature.c_str());
    std::printf("  archive mode  %s (IV %08X:%08X)\n", header.UsesCounterMode() ? "counter" : "ECB", header.IVHigh,
                header.IVLow);
    std::printf("  archive key   %zu bytes\n", header.ArchiveKey.size());
    std::printf("  string key    %zu bytes\n", header.StringKey.size());
    std::printf("archives:\n");
    // Entries are read through a separate RandomAccessFile opened on the same path, while the
    // archive headers are read through the locator's stream.
    const auto file = kestrune::os::RandomAccessFile::Open(argv[1]);
    PrintArchive(*package.stream, "runtime", package.runtime);
    // The runtime archive is read with an empty key and zero IVs; the internal and site archives
    // use the header's archive key and IVs.
    ListEntries(*file, package.runtime, std::string(), 0, 0);
    PrintArchive(*package.stream, "internal", package.internal);
    ListEntries(*file, package.internal, header.ArchiveKey, header.IVLow, header.IVHigh);
    PrintArchive(*package.stream, "site", package.site);
    ListEntries(*file, package.site, header.ArchiveKey, header.IVLow, header.IVHigh);
    if (package.stored_site_size != package.site.size)
      std::printf("  stored site size %lld differs from the bytes up to the end of the file\n",
                  static_cast<long long>(package.stored_site_size));
  } catch (const kestrune::Error& error) {
    std::cerr << "kvr-inspect: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
