// kvr-inspect: locates the package in an executable with the shell's own reader and prints its
// layout and header fields. Keys are shown by their length only.
//   kvr-inspect <file>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/error.h"
#include "package/package_locator.h"

namespace {

void PrintArchive(kestrune::PackageFileStream& file, const char* name, const kestrune::ArchiveExtent& extent) {
  std::string magic(6, '\0');
  std::string kind = "empty";
  if (extent.size >= 6) {
    file.stream().clear();
    file.stream().seekg(extent.offset);
    file.stream().read(magic.data(), 6);
    kind = magic == "\x05KVRUP" ? "archive header KVRUP" : "no archive header";
  }
  std::printf("  %-8s offset %lld, size %lld (%s)\n", name, static_cast<long long>(extent.offset),
              static_cast<long long>(extent.size), kind.c_str());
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
    std::printf("image ends at %llu; marker block at %lld (%lld bytes after it)\n",
                static_cast<unsigned long long>(package.overlay_offset), static_cast<long long>(package.marker_offset),
                static_cast<long long>(package.marker_offset - static_cast<long long>(package.overlay_offset)));
    std::printf("header block: %lld bytes\n", static_cast<long long>(package.header_block_length));
    std::printf("  signature     \"%s\"\n", header.Signature.c_str());
    std::printf("  archive mode  %s (IV %08X:%08X)\n", header.UsesCounterMode() ? "counter" : "ECB",
                header.IVHigh, header.IVLow);
    std::printf("  archive key   %zu bytes\n", header.ArchiveKey.size());
    std::printf("  string key    %zu bytes\n", header.StringKey.size());
    std::printf("archives:\n");
    PrintArchive(*package.stream, "runtime", package.runtime);
    PrintArchive(*package.stream, "internal", package.internal);
    PrintArchive(*package.stream, "site", package.site);
    if (package.stored_site_size != package.site.size)
      std::printf("  stored site size %lld differs from the bytes up to the end of the file\n",
                  static_cast<long long>(package.stored_site_size));
  } catch (const kestrune::Error& error) {
    std::cerr << "kvr-inspect: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
