#include "package/package_locator.h"

#include "resources/program_strings.h"

#include "base/byte_reader.h"
#include "base/error.h"
#include "package/overlay.h"
#include "package/scrambler.h"
#include "package/scrambler_constants.h"

namespace kestrune {

std::atomic<int64_t> SiteArchiveOffset{0};

namespace {

constexpr size_t kReadBufferSize = 32768;

[[noreturn]] void Fail(std::string_view text) { throw Error(std::string(text)); }

// Reads exactly length bytes or fails with the stream read error.
std::string ReadExactly(std::istream& in, size_t length) {
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  if (static_cast<size_t>(in.gcount()) != length) Fail(kStreamReadErrorText);
  return bytes;
}

int64_t ReadInt64(std::istream& in) {
  const std::string bytes = ReadExactly(in, 8);
  return ByteReader(bytes).ReadI64();
}

// A block holds the marker when its text, up to the first zero byte, is the marker exactly.
bool IsMarkerBlock(std::string_view block) {
  const size_t zero = block.find('\0');
  return block.substr(0, zero) == kPackageMarker;
}

// Scans 16-byte blocks from the overlay start; returns the marker block's offset or -1.
int64_t FindMarker(std::istream& in, uint64_t overlay, uint64_t file_size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(overlay));
  char block[kMarkerBlockSize];
  for (uint64_t position = overlay; position < file_size; position += kMarkerBlockSize) {
    in.read(block, kMarkerBlockSize);
    // A partial block at the end of the file has no room for a package behind it.
    if (static_cast<size_t>(in.gcount()) != kMarkerBlockSize) break;
    if (IsMarkerBlock(std::string_view(block, kMarkerBlockSize))) return static_cast<int64_t>(position);
  }
  return -1;
}

}  // namespace

PackageFileStream::PackageFileStream(const std::string& path) : buffer_(kReadBufferSize) {
  file_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  file_.open(path, std::ios::binary);
  if (!file_) Fail(ProgramStringText(kStringCannotReadAttachedData));
  file_.seekg(0, std::ios::end);
  size_ = static_cast<uint64_t>(file_.tellg());
  file_.seekg(0);
}

LocatedPackage LocatePackage(const std::string& path, const std::function<void(int)>& report_progress) {
  LocatedPackage package;
  auto stream = std::make_unique<PackageFileStream>(path);
  std::istream& in = stream->stream();
  const uint64_t file_size = stream->size();

  try {
    package.overlay_offset = GetOverlayOffset(in, file_size);
  } catch (const FormatError&) {
    Fail(ProgramStringText(kStringCannotReadAttachedData));  // the stream is released on the way out
  }
  package.marker_offset = FindMarker(in, package.overlay_offset, file_size);
  if (package.marker_offset < 0) Fail(ProgramStringText(kStringCannotReadAttachedData));

  in.clear();
  in.seekg(package.marker_offset + static_cast<int64_t>(kMarkerBlockSize));
  const int64_t block_length = ReadInt64(in);
  const uint64_t block_start = static_cast<uint64_t>(package.marker_offset) + kMarkerBlockSize + 8;
  // Checked before any allocation: a forged length cannot make the reader reserve memory.
  if (block_length < 0 || static_cast<uint64_t>(block_length) > file_size - block_start) Fail(kStreamReadErrorText);
  if (block_length == 0) Fail(ProgramStringText(kStringCorruptedData));
  package.header_block_length = block_length;

  std::string descrambled;
  DescrambleStream(ReadExactly(in, static_cast<size_t>(block_length)), descrambled, kPackageSeed);
  package.header = ParsePackageHeader(descrambled);
  if (!package.header.HasValidSignature()) Fail(ProgramStringText(kStringCorruptedData));
  if (report_progress) report_progress(20);

  const int64_t internal_size = ReadInt64(in);
  package.stored_site_size = ReadInt64(in);
  const int64_t runtime_size = ReadInt64(in);
  const auto start = static_cast<int64_t>(block_start) + block_length + 24;
  const auto size = static_cast<int64_t>(file_size);
  // The runtime and internal archives must lie inside the file; the stored site size is not
  // checked, since the site archive is taken to run to the end of the file.
  if (runtime_size < 0 || internal_size < 0 || runtime_size > size - start ||
      internal_size > size - start - runtime_size)
    Fail(ProgramStringText(kStringCannotReadAttachedData));

  package.runtime = {start, runtime_size};
  package.internal = {start + runtime_size, internal_size};
  package.site = {start + runtime_size + internal_size, size - (start + runtime_size + internal_size)};
  SiteArchiveOffset.store(package.site.offset);
  package.stream = std::move(stream);
  return package;
}

}  // namespace kestrune
