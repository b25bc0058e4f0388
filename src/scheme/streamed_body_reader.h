// A body that a producer thread writes while the engine reads it, through a bounded buffer:
// the producer waits while the buffer is full, the reader while it is empty. Memory stays at
// the buffer's size whatever the body's length.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "scheme/scheme_request.h"

namespace kestrune {

class BodyPipe {
 public:
  // Checked while the producer waits for room: true stops the wait (the write fails).
  using GiveUp = std::function<bool()>;

  explicit BodyPipe(size_t capacity);

  // Producer side. Write copies every byte in, waiting for room; false once the reader has gone
  // or `give_up` said so (nothing more is taken then).
  bool Write(std::string_view bytes, const GiveUp& give_up = {});
  // The body is complete: the reader gets 0 once it has taken what is held.
  void Finish();
  // The body broke off: the reader's next read throws Error with `message`.
  void Fail(std::string message);

  // Reader side. Read waits until bytes, the end or a failure arrive.
  size_t Read(std::span<char> buffer);
  // The reader gives up: a producer waiting for room is released, and a read waiting for bytes
  // (or any later one) throws Error.
  void CloseReader();
  bool ReaderGone() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable bytes_;
  const size_t capacity_;
  std::vector<char> ring_;  // capacity_ bytes from the first write on
  size_t start_ = 0;        // first held byte
  size_t held_ = 0;
  bool finished_ = false;
  bool reader_gone_ = false;
  std::string failure_;  // set: the body broke off
};

// The reader's end of a pipe as an answer body; dropping it closes the reader's side. Its size is
// not known in advance.
class StreamedBodyReader final : public engine::BodyReader {
 public:
  explicit StreamedBodyReader(std::shared_ptr<BodyPipe> pipe) : pipe_(std::move(pipe)) {}
  ~StreamedBodyReader() override { pipe_->CloseReader(); }
  size_t Read(std::span<char> buffer) override { return pipe_->Read(buffer); }
  uint64_t Skip(uint64_t count) override;
  void Interrupt() override { pipe_->CloseReader(); }

 private:
  std::shared_ptr<BodyPipe> pipe_;
};

// The producer's end as a stream buffer for a std::ostream: a write the pipe refuses sets the
// stream's badbit. The first `hold` bytes are kept back, so that a body no longer than that can
// be answered whole, with its length, once the producer has ended. `on_first_write` runs once,
// before the first byte goes in the pipe; when it returns false the write fails.
class BodyPipeStreambuf final : public std::streambuf {
 public:
  BodyPipeStreambuf(std::shared_ptr<BodyPipe> pipe, std::function<bool()> on_first_write, BodyPipe::GiveUp give_up,
                    size_t hold = 0)
      : pipe_(std::move(pipe)), on_first_write_(std::move(on_first_write)), give_up_(std::move(give_up)), hold_(hold) {}
  // True once the body went to the pipe; false while every byte so far is held.
  bool started() const { return started_; }
  // The held bytes of a body that never started; the buffer holds nothing after.
  std::string TakeHeld() { return std::move(held_); }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int_type overflow(int_type c) override;

 private:
  std::shared_ptr<BodyPipe> pipe_;
  std::function<bool()> on_first_write_;
  BodyPipe::GiveUp give_up_;
  const size_t hold_;
  std::string held_;
  bool started_ = false;
  bool refused_ = false;
};

}  // namespace kestrune
