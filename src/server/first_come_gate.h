// Admission to a bounded number of places in the order of asking, with a smaller share of them
// for limited callers (the local server's clients of other users): a limited caller beyond its
// share waits without holding back the unlimited callers behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace kestrune {

class FirstComeGate {
 public:
  // places >= 1; limited_places: how many of them limited callers hold at most (1 to places).
  FirstComeGate(int places, int limited_places);
  FirstComeGate(const FirstComeGate&) = delete;
  FirstComeGate& operator=(const FirstComeGate&) = delete;

  // Takes a place, after every earlier caller who may have one has had it. While the caller
  // waits, `gone` is asked every `check`, and once more when its turn comes after a wait: when it
  // says the caller has gone, the caller holds nothing (its place goes on to the next) and the
  // result is false. A caller that finds a place free at once does not ask.
  bool Enter(bool limited, const std::function<bool()>& gone, std::chrono::milliseconds check);
  // Gives back a place taken by Enter (with the same `limited`); the first waiter who may have it
  // is let in.
  void Leave(bool limited);

  int waiting() const;
  int inside() const;

 private:
  struct Waiter {
    explicit Waiter(bool is_limited) : limited(is_limited) {}
    const bool limited;
    bool admitted = false;
    std::condition_variable turn;
  };
  bool FitsLocked(bool limited) const;
  void TakeLocked(bool limited);
  // Frees a place and hands it to the first waiter who may have it; that waiter is returned, to
  // be woken once the lock is given up (so that it does not wake only to wait for the lock).
  std::shared_ptr<Waiter> LeaveLocked(bool limited);
  static void Wake(const std::shared_ptr<Waiter>& waiter);

  const int places_;
  const int limited_places_;
  mutable std::mutex mutex_;
  int inside_ = 0;
  int limited_inside_ = 0;
  // In order of arrival. No waiter here fits while the lock is free: each Leave lets in those who do.
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace kestrune
