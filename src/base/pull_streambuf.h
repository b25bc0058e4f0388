// An input stream buffer over a function that fills a piece of memory and says how much it
// filled (0 at the end): a request body read from a connection or an engine's stream, read as
// PHP's standard input through a fixed buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <streambuf>
#include <vector>

namespace kestrune {

class PullStreambuf final : public std::streambuf {
 public:
  using Pull = std::function<size_t(std::span<char>)>;
  // The buffer is on the heap: connection threads have small stacks.
  explicit PullStreambuf(Pull pull, size_t buffer_size = 64 * 1024) : pull_(std::move(pull)), buffer_(buffer_size) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const size_t got = pull_(buffer_);
    if (got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  Pull pull_;
  std::vector<char> buffer_;
};

}  // namespace kestrune
