// The gate in front of the local server's PHP: waiting callers get in in the order they came, a
// freed place cannot be taken by a caller arriving just then, limited callers stay within their
// share without holding back the others, and a caller that went away leaves nothing held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/first_come_gate.h"
#include "support/wait_until.h"

namespace kestrune {
namespace {

using std::chrono::milliseconds;
using testing::WaitUntil;
constexpr milliseconds kOften{1};
// So long that a waiter asks whether it has gone only when its turn comes.
constexpr milliseconds kNever{std::chrono::hours(1)};

// Callers that wait at the gate on threads of their own, recording the order they got in.
class Callers {
 public:
  explicit Callers(FirstComeGate& gate) : gate_(gate) {}
  ~Callers() {
    for (auto& result : results_)
      if (result.valid()) result.wait();
  }

  // Starts a caller and returns once it waits (or is inside), so arrivals have a known order.
  int Arrive(bool limited, milliseconds check = kOften) {
    const int id = static_cast<int>(results_.size());
    limited_.push_back(limited);
    gone_.emplace_back(std::make_unique<std::atomic<bool>>(false));
    std::atomic<bool>& gone = *gone_.back();
    const int before = gate_.waiting() + gate_.inside();
    results_.push_back(std::async(std::launch::async, [this, id, limited, check, &gone] {
      const bool entered = gate_.Enter(
          limited, [&gone] { return gone.load(); }, check);
      if (entered) {
        std::lock_guard lock(mutex_);
        order_.push_back(id);
      }
      return entered;
    }));
    EXPECT_TRUE(WaitUntil([&] { return gate_.waiting() + gate_.inside() > before; })) << "caller " << id;
    return id;
  }
  void Leave(int id) { *gone_[static_cast<size_t>(id)] = true; }
  bool Limited(int id) const { return limited_[static_cast<size_t>(id)]; }
  bool Result(int id) { return results_[static_cast<size_t>(id)].get(); }
  std::vector<int> Order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  size_t Admitted() {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  FirstComeGate& gate_;
  std::vector<bool> limited_;
  std::vector<std::unique_ptr<std::atomic<bool>>> gone_;
  std::vector<std::future<bool>> results_;
  std::mutex mutex_;
  std::vector<int> order_;
};

TEST(FirstComeGate, LetsWaitingCallersInInTheOrderTheyCame) {
  FirstComeGate gate(2, 2);
  Callers callers(gate);
  callers.Arrive(false);
  ASSERT_TRUE(WaitUntil([&] { return callers.Admitted() == 1; }));
  callers.Arrive(true);
  ASSERT_TRUE(WaitUntil([&] { return callers.Admitted() == 2; }));
  // Six more wait, limited or not, each arriving after the one before.
  for (int i = 0; i < 6; ++i) callers.Arrive(i % 2 == 0);
  EXPECT_EQ(gate.waiting(), 6);
  for (size_t admitted = 2; admitted < 8; ++admitted) {
    gate.Leave(callers.Limited(callers.Order()[admitted - 2]));
    ASSERT_TRUE(WaitUntil([&] { return callers.Admitted() == admitted + 1; }));
  }
  EXPECT_EQ(callers.Order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(gate.inside(), 2);
}

TEST(FirstComeGate, AFreedPlaceGoesToTheFirstWaiterBeforeAnyoneArrivingLater) {
  FirstComeGate gate(1, 1);
  Callers callers(gate);
  callers.Arrive(false);
  const int waiter = callers.Arrive(false);
  ASSERT_EQ(gate.waiting(), 1);
  gate.Leave(false);
  // Handed over at once: the place is the waiter's before its thread has even run.
  EXPECT_EQ(gate.inside(), 1);
  EXPECT_EQ(gate.waiting(), 0);
  EXPECT_TRUE(callers.Result(waiter));
  const int late = callers.Arrive(false);
  EXPECT_EQ(gate.waiting(), 1) << "a later caller waits for the place it would have taken";
  gate.Leave(false);
  EXPECT_TRUE(callers.Result(late));
}

TEST(FirstComeGate, LimitedCallersStayWithinTheirShareAndHoldNoOneBack) {
  FirstComeGate gate(4, 2);
  Callers callers(gate);
  callers.Arrive(true);
  callers.Arrive(true);
  const int third_limited = callers.Arrive(true);
  ASSERT_TRUE(WaitUntil([&] { return callers.Admitted() == 2; }));
  EXPECT_EQ(gate.waiting(), 1) << "the limited share is full, places are not";

  // Unlimited callers behind the waiting limited one go in while places are free.
  callers.Arrive(false);
  callers.Arrive(false);
  ASSERT_TRUE(WaitUntil([&] { return callers.Admitted() == 4; }));
  const int waiting_unlimited = callers.Arrive(false);
  EXPECT_EQ(gate.waiting(), 2);

  // An unlimited place freed goes to the unlimited waiter: the limited one ahead of it may not
  // have it.
  gate.Leave(false);
  EXPECT_TRUE(callers.Result(waiting_unlimited));
  EXPECT_EQ(gate.waiting(), 1);
  gate.Leave(true);
  EXPECT_TRUE(callers.Result(third_limited));
  EXPECT_EQ(gate.inside(), 4);
  EXPECT_EQ(gate.waiting(), 0);
}

TEST(FirstComeGate, ACallerThatWentAwayHoldsNothingWhetherItWaitedOrItsTurnHadCome) {
  FirstComeGate gate(1, 1);
  Callers callers(gate);
  callers.Arrive(false);
  ASSERT_TRUE(WaitUntil([&] { return callers.Admitted() == 1; }));

  // Gone while waiting: it leaves the queue, and the one behind it is next.
  const int departing = callers.Arrive(false, kOften);
  const int next = callers.Arrive(false, kNever);
  callers.Leave(departing);
  EXPECT_FALSE(callers.Result(departing));
  EXPECT_EQ(gate.waiting(), 1);

  // Gone by the time its turn comes: the place passes on to the one behind it.
  const int turned_up_gone = next;
  const int last = callers.Arrive(false, kNever);
  callers.Leave(turned_up_gone);
  gate.Leave(false);
  EXPECT_FALSE(callers.Result(turned_up_gone));
  EXPECT_TRUE(callers.Result(last));
  EXPECT_EQ(gate.inside(), 1);
  EXPECT_EQ(gate.waiting(), 0);
  EXPECT_EQ(callers.Order(), (std::vector<int>{0, last}));
}

}  // namespace
}  // namespace kestrune
