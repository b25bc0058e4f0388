#include "server/first_come_gate.h"

#include "base/error.h"

namespace kestrune {

FirstComeGate::FirstComeGate(int places, int limited_places) : places_(places), limited_places_(limited_places) {
  if (places < 1 || limited_places < 1 || limited_places > places)
    throw Error("a gate needs at least one place, and its limited share within them");
}

bool FirstComeGate::FitsLocked(bool limited) const {
  return inside_ < places_ && (!limited || limited_inside_ < limited_places_);
}

void FirstComeGate::TakeLocked(bool limited) {
  ++inside_;
  if (limited) ++limited_inside_;
}

std::shared_ptr<FirstComeGate::Waiter> FirstComeGate::LeaveLocked(bool limited) {
  --inside_;
  if (limited) --limited_inside_;
  // The place is handed over here, so a caller arriving meanwhile cannot take it first. One place
  // is free, so one waiter at most goes in.
  for (auto at = queue_.begin(); at != queue_.end(); ++at) {
    if (!FitsLocked((*at)->limited)) continue;
    std::shared_ptr<Waiter> next = std::move(*at);
    queue_.erase(at);
    TakeLocked(next->limited);
    next->admitted = true;
    return next;
  }
  return nullptr;
}

// The waiter is kept alive by the pointer until it has been told.
void FirstComeGate::Wake(const std::shared_ptr<Waiter>& waiter) {
  if (waiter) waiter->turn.notify_one();
}

bool FirstComeGate::Enter(bool limited, const std::function<bool()>& gone, std::chrono::milliseconds check) {
  std::unique_lock lock(mutex_);
  // No waiter fits (see queue_): a caller that fits is not overtaking anyone.
  if (FitsLocked(limited)) {
    TakeLocked(limited);
    return true;
  }
  const auto me = std::make_shared<Waiter>(limited);
  const auto place = queue_.insert(queue_.end(), me);
  while (!me->admitted) {
    if (me->turn.wait_for(lock, check) == std::cv_status::no_timeout || me->admitted) continue;
    lock.unlock();
    const bool left = gone();
    lock.lock();
    if (!left) continue;
    if (!me->admitted) {
      queue_.erase(place);
      return false;
    }
    const std::shared_ptr<Waiter> next = LeaveLocked(limited);
    lock.unlock();
    Wake(next);
    return false;
  }
  lock.unlock();
  if (!gone()) return true;
  Leave(limited);
  return false;
}

void FirstComeGate::Leave(bool limited) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    next = LeaveLocked(limited);
  }
  Wake(next);
}

int FirstComeGate::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(queue_.size());
}

int FirstComeGate::inside() const {
  std::lock_guard lock(mutex_);
  return inside_;
}

}  // namespace kestrune
