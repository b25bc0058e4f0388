// Finds the package appended to the executable: scans for the marker block from the end of the
// image, descrambles and checks the header, and works out where each of the three archives lies.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_header.h"

namespace kestrune {

// The locator raises entries 3 and 4 of the executable's string table, and this read error for
// a stream that ends early.
inline constexpr std::string_view kStreamReadErrorText = "Stream read error";

// "KVR" 09 52 0C 05 49 38 16 "WK", then four zero bytes in a 16-byte block.
inline constexpr std::string_view kPackageMarker = "KVR\x09\x52\x0C\x05\x49\x38\x16WK";
inline constexpr size_t kMarkerBlockSize = 16;

// The executable file opened for reading through a 32,768-byte buffer. It stays open after the
// package is located: the site archive is read from it.
class PackageFileStream {
 public:
  explicit PackageFileStream(const std::string& path);
  std::istream& stream() { return file_; }
  uint64_t size() const { return size_; }

 private:
  std::vector<char> buffer_;
  std::ifstream file_;
  uint64_t size_ = 0;
};

struct ArchiveExtent {
  int64_t offset = 0;
  int64_t size = 0;
};

struct LocatedPackage {
  PackageHeader header;
  uint64_t overlay_offset = 0;
  int64_t marker_offset = 0;
  int64_t header_block_length = 0;
  ArchiveExtent runtime;
  ArchiveExtent internal;
  // The site archive runs to the end of the file; the size stored for it is kept apart.
  ArchiveExtent site;
  int64_t stored_site_size = 0;
  std::unique_ptr<PackageFileStream> stream;
};

// The file offset of the site archive once the package is located; other readers of the site
// archive open their own streams at it.
extern std::atomic<int64_t> SiteArchiveOffset;

// Locates the package in the executable at path. Calls report_progress(20) once the header is
// accepted. Throws Error with one of the texts above.
LocatedPackage LocatePackage(const std::string& path, const std::function<void(int)>& report_progress = {});

}  // namespace kestrune
