// The private-file writer over POSIX: open with O_CREAT|O_EXCL|O_NOFOLLOW, write, fsync,
// rename(2), fsync of the folder.
#include "platform/os/files/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "platform/os/files/unique_fd.h"
#include "platform/os/system/random.h"
#include "platform/os/system/system_error.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;

// Attempts at a free temporary name; with 64 random bits a clash is another writer's leftover.
constexpr int kNameAttempts = 8;

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string RandomHex() {
  uint8_t bytes[8];
  FillRandom(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

[[noreturn]] void Fail(const char* what, const fs::path& path, int error_number) {
  ThrowSystemError(std::string(what) + " " + path.string(), error_number);
}

int OpenNew(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), kCreateFlags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes everything, flushes when asked and closes; the errno of the first failure, else 0.
int WriteAndClose(UniqueFd& fd, std::string_view bytes, bool durable) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  if (durable && ::fsync(fd.get()) != 0) return errno;
  if (fd.Close() != 0) return errno;
  return 0;
}

bool CreateNew(const fs::path& path, std::string_view bytes, bool durable) {
  UniqueFd fd(OpenNew(path));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    Fail("Cannot create", path, errno);
  }
  if (const int error = WriteAndClose(fd, bytes, durable); error != 0) {
    // The name was ours from the O_EXCL open on: what is there is the partial file.
    ::unlink(path.c_str());
    Fail("Cannot write", path, error);
  }
  return true;
}

void Replace(const fs::path& path, std::string_view bytes, bool durable) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string hidden_base = "." + path.filename().string() + ".tmp-";
  fs::path temporary;
  UniqueFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    temporary = folder / (hidden_base + RandomHex());
    fd.Reset(OpenNew(temporary));
    if (!fd.valid() && (errno != EEXIST || attempt + 1 >= kNameAttempts)) Fail("Cannot write", path, errno);
  }
  int error = WriteAndClose(fd, bytes, durable);
  const char* what = "Cannot write";
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    what = "Cannot replace";
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    Fail(what, path, error);
  }
  if (!durable) return;
  // Makes the rename itself survive a crash. A failure here is not reported: the new file is in
  // place and whole, and an error would tell the caller that the old content still stands.
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.valid()) ::fsync(folder_fd.get());
}

}  // namespace

bool WritePrivateFile(const fs::path& path, std::string_view bytes, PrivateFileOptions options) {
  if (path.empty() || !path.has_filename())
    throw Error("Cannot write a file without a name: \"" + path.string() + "\"");
  if (options.create_new) return CreateNew(path, bytes, options.durable);
  Replace(path, bytes, options.durable);
  return true;
}

}  // namespace kestrune::os
