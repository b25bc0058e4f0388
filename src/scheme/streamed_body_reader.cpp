/*
 * Connects a producer thread to the engine's reading through one ring buffer under one mutex. The
 * producer writes, waiting on `room_`; the reader reads, waiting on `bytes_`; Finish, Fail and
 * CloseReader end the exchange from either side. BodyPipeStreambuf feeds the pipe from an ostream,
 * holding back a short body, and StreamedBodyReader is the engine's end.
 */
#include "scheme/streamed_body_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/error.h"

namespace kestrune {
namespace {

// How often a producer waiting for room asks whether to give up.
constexpr std::chrono::milliseconds kGiveUpCheck{200};

}  // namespace

BodyPipe::BodyPipe(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

bool BodyPipe::Write(std::string_view bytes, const GiveUp& give_up) {
  std::unique_lock lock(mutex_);
  // Most bodies never reach the pipe (a short answer is held whole by its producer): the buffer
  // is made, and zeroed, only for one that does.
  if (ring_.empty() && !bytes.empty()) ring_.resize(capacity_);
  while (!bytes.empty()) {
    while (!reader_gone_ && held_ == ring_.size()) {
      // The lock is let go while `give_up` runs, because `give_up` may call ReaderGone, which
      // takes the same mutex.
      if (room_.wait_for(lock, kGiveUpCheck) == std::cv_status::timeout && give_up) {
        lock.unlock();
        const bool stop = give_up();
        lock.lock();
        if (stop) return false;
      }
    }
    if (reader_gone_) return false;
    const size_t end = (start_ + held_) % ring_.size();
    // At most the free room and the free run up to the ring's end: capacity 8, start 6, held 1
    // gives end 7 and a take of 1, and the next pass writes from 0.
    const size_t take = std::min({bytes.size(), ring_.size() - held_, ring_.size() - end});
    std::memcpy(ring_.data() + end, bytes.data(), take);
    held_ += take;
    bytes.remove_prefix(take);
    bytes_.notify_one();
  }
  return true;
}

void BodyPipe::Finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  bytes_.notify_all();
}

void BodyPipe::Fail(std::string message) {
  std::lock_guard lock(mutex_);
  // The first end wins: a Fail after Finish, or a second Fail, changes nothing.
  if (finished_) return;
  finished_ = true;
  failure_ = message.empty() ? "the answer broke off" : std::move(message);
  bytes_.notify_all();
}

size_t BodyPipe::Read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  std::unique_lock lock(mutex_);
  // Held bytes are given before the end is reported, so a finished body is read out completely.
  bytes_.wait(lock, [this] { return held_ > 0 || finished_ || reader_gone_; });
  if (reader_gone_) throw Error("the answer's reader gave it up");
  if (held_ == 0) {
    if (!failure_.empty()) throw Error(failure_);
    return 0;
  }
  size_t given = 0;
  // Takes at most two runs, the one to the ring's end and the one from its start.
  while (given < buffer.size() && held_ > 0) {
    const size_t take = std::min({buffer.size() - given, held_, ring_.size() - start_});
    std::memcpy(buffer.data() + given, ring_.data() + start_, take);
    start_ = (start_ + take) % ring_.size();
    held_ -= take;
    given += take;
  }
  // An empty ring starts over at 0, so the next write is one contiguous copy.
  if (held_ == 0) start_ = 0;
  room_.notify_one();
  return given;
}

void BodyPipe::CloseReader() {
  std::lock_guard lock(mutex_);
  reader_gone_ = true;
  // Held bytes are dropped, and the wake-ups release a producer waiting for room and a reader
  // waiting for bytes.
  held_ = 0;
  room_.notify_all();
  bytes_.notify_all();
}

bool BodyPipe::ReaderGone() const {
  std::lock_guard lock(mutex_);
  return reader_gone_;
}

uint64_t StreamedBodyReader::Skip(uint64_t count) {
  char scratch[16384];
  uint64_t passed = 0;
  while (passed < count) {
    // Reads through a 16 KiB scratch buffer; an end of the body stops early and the count read so
    // far is returned, and a read error propagates.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count - passed, sizeof scratch));
    const size_t got = pipe_->Read(std::span<char>(scratch, want));
    if (got == 0) break;
    passed += got;
  }
  return passed;
}

std::streamsize BodyPipeStreambuf::xsputn(const char* data, std::streamsize count) {
  // A refused stream stays refused: every later write reports 0 bytes and the stream stays bad.
  if (refused_ || count <= 0) return refused_ ? 0 : count;
  const std::string_view bytes(data, static_cast<size_t>(count));
  if (!started_) {
    // With hold 4096, writes of 3000 and 2000 bytes: the first is kept, the second would make
    // 5000, so the 3000 go to the pipe and the 2000 follow.
    if (held_.size() + bytes.size() <= hold_) {
      held_.append(bytes);
      return count;
    }
    // Set before `on_first_write_` runs, so that check runs once even when it refuses.
    started_ = true;
    if (on_first_write_ && !on_first_write_()) {
      refused_ = true;
      return 0;
    }
    const std::string held = std::move(held_);
    // Cleared after the move, so that TakeHeld finds nothing once the bytes went to the pipe.
    held_.clear();
    if (!held.empty() && !pipe_->Write(held, give_up_)) {
      refused_ = true;
      return 0;
    }
  }
  if (!pipe_->Write(bytes, give_up_)) {
    refused_ = true;
    return 0;
  }
  return count;
}

BodyPipeStreambuf::int_type BodyPipeStreambuf::overflow(int_type c) {
  // No put area is ever set, so every single character the stream writes comes here and goes
  // through xsputn.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

}  // namespace kestrune
