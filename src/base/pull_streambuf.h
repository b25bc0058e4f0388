// An input stream buffer over a function that fills a piece of memory and says how much it
// filled (0 at the end): a request body read from a connection or an engine's stream, read as
// PHP's standard input through a fixed buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <streambuf>

namespace kestrune {

class PullStreambuf final : public std::streambuf {
 public:
  using Pull = std::function<size_t(std::span<char>)>;
  // The buffer is on the heap (connection threads have small stacks), made at the first read:
  // most requests have no body to read.
  explicit PullStreambuf(Pull pull, size_t buffer_size = 64 * 1024) : pull_(std::move(pull)), size_(buffer_size) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(size_);
    const size_t got = pull_(std::span<char>(buffer_.get(), size_));
    if (got == 0) return traits_type::eof();
    setg(buffer_.get(), buffer_.get(), buffer_.get() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  Pull pull_;
  size_t size_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace kestrune
