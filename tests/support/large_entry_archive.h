// A site archive on disk with one large compressed entry of varied bytes, each byte a function of
// its position, so a test checks any range without keeping the entry in memory; and the process's
// peak memory, restarted before the part of a test that is measured.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "package/archive_reader.h"
#include "package_writer/archive_writer.h"

namespace kestrune::testing {

inline constexpr uint64_t kLargeEntrySize = uint64_t{64} << 20;
inline constexpr const char* kLargeEntryName = "media\\large.mp4";

// Runs of four letters out of sixteen, drawn from a hash of the position: brotli shrinks them but
// has to decode every run.
inline char LargeEntryByte(uint64_t position) {
  uint64_t x = position / 32 + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<char>('a' + ((x >> (position % 32 / 4 * 4)) & 15));
}

inline std::string LargeEntryBytes(uint64_t first, uint64_t count) {
  std::string bytes(count, '\0');
  for (uint64_t i = 0; i < count; ++i) bytes[i] = LargeEntryByte(first + i);
  return bytes;
}

// Writes an archive holding the large entry (brotli) and a small page to `path`; nothing of it
// stays in memory after.
inline void WriteLargeEntryArchive(const std::string& path, const std::string& key = "") {
  tools::ArchiveWriter writer;
  writer.SetKey(key, 11, 12);
  writer.SetQuality(1);  // the test's own time, not the reader's, goes to a better ratio
  writer.Add(kLargeEntryName, LargeEntryBytes(0, kLargeEntrySize), MethodBrotli);
  writer.Add("page.htm", "<p>page</p>", MethodBrotli);
  writer.Add("zvintsys\\errormsg.htm", "error page", MethodBrotli);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << writer.Build();
}

// A field of /proc/self/status in KiB; -1 when absent.
inline long ProcessStatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Under a sanitizer the peak says nothing about the code: freed blocks wait in a quarantine and
// every touched page brings its shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPeakMemoryTellsTheCodesUse = false;
#else
inline constexpr bool kPeakMemoryTellsTheCodesUse = true;
#endif

// Restarts the peak resident size (VmHWM) at the current one and returns it in KiB.
inline long RestartPeakMemoryKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return ProcessStatusKiB("VmHWM");
}

}  // namespace kestrune::testing
