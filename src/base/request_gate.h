// Admission of work that uses what the publication releases when it closes (archive readers,
// the PHP pool, the script engines): each piece of work holds a token while it runs; once the
// gate is closed no token is given out, and the closing side waits until every token is back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace kestrune {

class RequestGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Held while one request runs; returned when destroyed or released. An empty token is a
  // refusal. Movable, not copyable.
  class Token {
   public:
    Token() = default;
    Token(Token&& other) noexcept;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { Release(); }

    // Admitted by a gate (or unguarded).
    explicit operator bool() const { return admitted_; }
    // Gives the token back; nothing the second time.
    void Release() noexcept;

    // An admitted token that no gate counts: for callers that have no gate to ask.
    static Token Unguarded();

   private:
    friend class RequestGate;
    Token(RequestGate* gate, bool admitted) : gate_(gate), admitted_(admitted) {}
    RequestGate* gate_ = nullptr;
    bool admitted_ = false;
  };

  RequestGate() = default;
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // A counted token, or an empty one once the gate is closed. Any thread.
  Token TryEnter();
  // From now on every TryEnter is refused. Tokens already out stay valid.
  void Close();
  bool closed() const;
  size_t in_flight() const;

  // Waits until no token is out or `now()` reaches `deadline`; between short waits of `slice`
  // it calls `serve` (the main thread keeps serving queued work, which running requests may
  // wait for). True when every token came back.
  bool WaitUntilIdle(Clock::time_point deadline, const std::function<Clock::time_point()>& now,
                     const std::function<void()>& serve,
                     std::chrono::milliseconds slice = std::chrono::milliseconds(10));

 private:
  void Leave() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t in_flight_ = 0;
  bool closed_ = false;
};

}  // namespace kestrune
