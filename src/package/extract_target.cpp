// File destination of an extraction.
#include "package/extract_target.h"

#include <filesystem>
#include <system_error>

#include "base/error.h"

namespace kestrune {

FileTarget::FileTarget(std::string path) : path_(std::move(path)) {
  file_.open(path_, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file_) throw Error("Cannot create file \"" + path_ + "\"");
}

// Flushes first so buffered bytes are not written after the resize. A negative size counts as
// zero, and the put position goes back to 0 so later writes fill the resized file from its start.
void FileTarget::SetFinalSize(int64_t size) {
  file_.flush();
  std::error_code error;
  std::filesystem::resize_file(path_, static_cast<uintmax_t>(size < 0 ? 0 : size), error);
  if (error) throw Error(error.message());
  file_.seekp(0);
}

void FileTarget::Write(const uint8_t* data, size_t size) {
  file_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!file_) throw Error("Cannot write file \"" + path_ + "\"");
}

// Flushing before seekp keeps buffered bytes at their own positions.
void FileTarget::Rewind() {
  file_.flush();
  file_.seekp(0);
  if (!file_) throw Error("Cannot write file \"" + path_ + "\"");
}

// A second call does nothing. fail() after close reports a flush that could not complete.
void FileTarget::Close() {
  if (!file_.is_open()) return;
  file_.close();
  if (file_.fail()) throw Error("Cannot write file \"" + path_ + "\"");
}

}  // namespace kestrune
