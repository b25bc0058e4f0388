/*
 * Provides body readers over a file and over a byte range of another body, plus a completion that
 * delivers its answer once. FileBodyReader reads through a 32 KB buffer, with the size fixed at
 * open. RangeBodyReader moves to its first byte lazily, on its first Read or Skip.
 * OneShotSchemeCompletion gives its Deliver function to the first of Continue, Cancel or
 * destruction; the latter two deliver nullopt.
 */
#include "scheme/scheme_request.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/error.h"

namespace kestrune {

// The buffer is set before open, and the size is taken once at open, so bytes appended later are
// never read. Returns nullptr when the file cannot be opened or sized.
std::unique_ptr<FileBodyReader> FileBodyReader::Open(const std::string& path) {
  std::unique_ptr<FileBodyReader> body(new FileBodyReader());
  body->buffer_.resize(32768);
  body->file_.rdbuf()->pubsetbuf(body->buffer_.data(), static_cast<std::streamsize>(body->buffer_.size()));
  body->file_.open(path, std::ios::binary);
  if (!body->file_.is_open()) return nullptr;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return nullptr;
  body->size_ = size;
  body->path_ = path;
  return body;
}

size_t FileBodyReader::Read(std::span<char> buffer) {
  // Reads stop at the size taken at open. A short read that is not bad returns the smaller count.
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - position_));
  if (wanted == 0) return 0;
  file_.read(buffer.data(), static_cast<std::streamsize>(wanted));
  const auto got = static_cast<size_t>(file_.gcount());
  if (got == 0 && file_.bad()) throw Error("cannot read " + path_);
  position_ += got;
  return got;
}

uint64_t FileBodyReader::Skip(uint64_t count) {
  // A count past the end is cut to what remains, and the shorter count is returned. The seek goes
  // to the absolute position.
  const uint64_t passed = std::min(count, size_ - position_);
  file_.seekg(static_cast<std::streamoff>(position_ + passed));
  if (!file_) throw Error("cannot seek in " + path_);
  position_ += passed;
  return passed;
}

RangeBodyReader::RangeBodyReader(std::unique_ptr<engine::BodyReader> whole, uint64_t first, uint64_t last)
    : whole_(std::move(whole)), first_(first), length_(last - first + 1) {}

size_t RangeBodyReader::Read(std::span<char> buffer) {
  if (!positioned_) {
    // Fails when the whole body is shorter than first_.
    if (whole_->Skip(first_) != first_) throw Error("range starts past the end of the body");
    positioned_ = true;
  }
  // With length 100, position 90 and a 64-byte buffer, 10 bytes are read.
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length_ - position_));
  if (wanted == 0) return 0;
  const size_t got = whole_->Read(buffer.first(wanted));
  position_ += got;
  return got;
}

uint64_t RangeBodyReader::Skip(uint64_t count) {
  const uint64_t passed = std::min(count, length_ - position_);
  if (!positioned_) {
    // Before positioning, one skip of first_ + passed both reaches the range and passes count
    // bytes.
    if (whole_->Skip(first_ + passed) != first_ + passed) throw Error("range starts past the end of the body");
    positioned_ = true;
  } else if (whole_->Skip(passed) != passed) {
    throw Error("body ended inside the range");
  }
  position_ += passed;
  return passed;
}

OneShotSchemeCompletion::~OneShotSchemeCompletion() {
  if (Deliver deliver = Claim()) deliver(std::nullopt);
}

OneShotSchemeCompletion::Deliver OneShotSchemeCompletion::Claim() {
  // The first caller takes deliver_ and sets done_, and later callers get an empty function, so
  // deliver runs at most once, and outside the lock.
  std::lock_guard lock(mutex_);
  if (done_) return {};
  done_ = true;
  return std::move(deliver_);
}

void OneShotSchemeCompletion::Continue(SchemeAnswer answer) {
  if (Deliver deliver = Claim()) deliver(std::move(answer));
}

void OneShotSchemeCompletion::Cancel() {
  if (Deliver deliver = Claim()) deliver(std::nullopt);
}

// Reports given_up_, which only MarkGivenUp sets; Cancel and Continue leave it unchanged.
bool OneShotSchemeCompletion::Cancelled() const {
  std::lock_guard lock(mutex_);
  return given_up_;
}

void OneShotSchemeCompletion::MarkGivenUp() {
  std::lock_guard lock(mutex_);
  given_up_ = true;
}

}  // namespace kestrune
