#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrune {
namespace {

// Leaves a scope holding both guards, normally or by an exception; counts the undo runs.
struct Runs {
  int on_exit = 0;
  int on_failure = 0;
};

void LeaveScope(Runs& runs, bool fail, bool dismiss) {
  ScopeExit exit([&] { ++runs.on_exit; });
  OnFailure failure([&] { ++runs.on_failure; });
  if (dismiss) {
    exit.Dismiss();
    failure.Dismiss();
  }
  if (fail) throw std::runtime_error("set-up failed");
}

TEST(ScopeGuardTest, RunsAsTheWayOutAsks) {
  struct Case {
    const char* name;
    bool fail;
    bool dismiss;
    int on_exit;
    int on_failure;
  };
  const Case cases[] = {
      {"normal exit", false, false, 1, 0},
      {"exception", true, false, 1, 1},
      {"dismissed, normal exit", false, true, 0, 0},
      {"dismissed, exception", true, true, 0, 0},
  };
  for (const auto& c : cases) {
    Runs runs;
    if (c.fail) {
      EXPECT_THROW(LeaveScope(runs, c.fail, c.dismiss), std::runtime_error) << c.name;
    } else {
      LeaveScope(runs, c.fail, c.dismiss);
    }
    EXPECT_EQ(runs.on_exit, c.on_exit) << c.name;
    EXPECT_EQ(runs.on_failure, c.on_failure) << c.name;
  }
}

TEST(ScopeGuardTest, TheErrorReachesTheCallerUnchanged) {
  try {
    OnFailure undo([] {});
    throw std::invalid_argument("bad value");
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "bad value");
    return;
  }
  FAIL() << "the exception was lost";
}

// A destructor that runs during an unwinding may itself use a guard around work that succeeds:
// that guard's scope did not fail, so its undo must not run.
struct CleansUpWhileUnwinding {
  Runs& runs;
  ~CleansUpWhileUnwinding() {
    OnFailure failure([this] { ++runs.on_failure; });
  }
};

TEST(ScopeGuardTest, AGuardMadeDuringAnUnwindingFailsOnlyWithItsOwnScope) {
  Runs runs;
  try {
    CleansUpWhileUnwinding cleanup{runs};
    throw std::runtime_error("outer failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs.on_failure, 0);
}

}  // namespace
}  // namespace kestrune
