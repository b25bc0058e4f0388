/*
 * Counts admitted tokens under one mutex and notifies the condition variable when the count
 * returns to zero. WaitUntilIdle sleeps on that condition variable in short slices.
 */
#include "base/request_gate.h"

#include <utility>

namespace kestrune {

RequestGate::Token::Token(Token&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), admitted_(std::exchange(other.admitted_, false)) {}

RequestGate::Token& RequestGate::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    // The current token is given back first, so assigning over an admitted token never leaves its
    // count behind.
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    admitted_ = std::exchange(other.admitted_, false);
  }
  return *this;
}

void RequestGate::Token::Release() noexcept {
  // Clearing gate_ before calling Leave makes a second Release do nothing. An Unguarded token has
  // no gate, so it only loses its admitted flag.
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->Leave();
  admitted_ = false;
}

RequestGate::Token RequestGate::Token::Unguarded() { return Token(nullptr, true); }

RequestGate::Token RequestGate::TryEnter() {
  std::lock_guard lock(mutex_);
  if (closed_) return Token();
  ++in_flight_;
  return Token(this, true);
}

void RequestGate::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool RequestGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t RequestGate::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void RequestGate::Leave() noexcept {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0 && --in_flight_ == 0) idle_.notify_all();
}

bool RequestGate::WaitUntilIdle(Clock::time_point deadline, const std::function<Clock::time_point()>& now,
                                const std::function<void()>& serve, std::chrono::milliseconds slice) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (in_flight_ == 0) return true;
      if (now() >= deadline) return false;
      idle_.wait_for(lock, slice, [this] { return in_flight_ == 0; });
      if (in_flight_ == 0) return true;
    }
    // serve runs with the lock released, so the work it runs can finish requests and call Leave
    // without deadlocking on mutex_.
    if (serve) serve();
  }
}

}  // namespace kestrune
