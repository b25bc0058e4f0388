// POSIX back end of the random-access file: open(2), pread(2), fstat(2).
#include "platform/os/files/random_access_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace kestrune::os {
namespace {

// Reads errno at the throw, so it must be called straight after the failing call.
[[noreturn]] void ThrowSystemError(const std::string& what, const std::string& path) {
  throw Error(what + " \"" + path + "\": " + std::strerror(errno));
}

}  // namespace

std::unique_ptr<RandomAccessFile> RandomAccessFile::Open(const std::string& path) {
  int descriptor;
  do {
    // An open interrupted by a signal is retried.
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) ThrowSystemError("Cannot open file", path);
  // The constructor is private, hence new rather than make_unique.
  return std::unique_ptr<RandomAccessFile>(new RandomAccessFile(UniqueFd(descriptor), path));
}

size_t RandomAccessFile::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    // Each pass reads from offset plus done, continuing where a short read stopped.
    const ssize_t got = ::pread(descriptor_.get(), out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("Cannot read file", path_);
    }
    // Zero means end of file, and the shorter count read so far is returned.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

uint64_t RandomAccessFile::Size() const {
  struct stat info {};
  if (::fstat(descriptor_.get(), &info) != 0) ThrowSystemError("Cannot read file", path_);
  return static_cast<uint64_t>(info.st_size);
}

size_t MemorySource::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  // This check keeps the subtraction below from wrapping. For example, size 10, offset 8 and count
  // 5 give available 2 and take 2.
  if (offset >= bytes_.size()) return 0;
  const size_t available = static_cast<size_t>(bytes_.size() - offset);
  const size_t take = count < available ? count : available;
  std::memcpy(buffer, bytes_.data() + offset, take);
  return take;
}

}  // namespace kestrune::os
