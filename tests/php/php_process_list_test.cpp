// The pool tells its owner of every php-cgi process it starts and ends, so the owner's list of
// running PHP processes (the IPC server admits only those) never misses one and never keeps one.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "php/named_pipe_fastcgi_manager.h"
#include "support/php_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The php-cgi the shell started for the request's engine (the one that forked its server).
pid_t PidOf(const std::string& env_body) {
  auto at = env_body.find("\nstart=");
  return at == std::string::npos ? 0 : std::stoi(env_body.substr(at + 7));
}

TEST(PhpProcessList, StartsReplacementsTimeoutsAndTheEndAreAllTold) {
  test::TempFolder run;
  PhpProcessOptions options = test::FixtureOptions(run.path());
  std::mutex mutex;
  std::vector<std::pair<pid_t, bool>> events;
  options.on_process = [&](pid_t pid, bool running) {
    std::lock_guard lock(mutex);
    // A process is told ended while it still exists: its id cannot have gone to another yet.
    if (!running) {
      EXPECT_TRUE(test::ProcessAlive(pid)) << pid;
    }
    events.emplace_back(pid, running);
  };

  pid_t first = 0, second = 0;
  {
    TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
    pool.set_max_request_count(1);
    pool.set_request_timeout(1s);
    auto variables = test::ScriptVariables("env.php");
    first = PidOf(pool.Execute(variables, nullptr));
    variables = test::ScriptVariables("env.php");
    second = PidOf(pool.Execute(variables, nullptr));  // the first served its one request
    variables = test::ScriptVariables("sleep.php", "s=5");
    EXPECT_THROW(pool.Execute(variables, nullptr), Error);  // replaced, then ended at the limit
    variables = test::ScriptVariables("env.php");
    pool.Execute(variables, nullptr);  // a fresh process stays idle until the pool goes
  }

  std::lock_guard lock(mutex);
  // At least four processes: the first, the second, the one the timeout ended and the fresh one;
  // successors are warmed ahead off the request's path, so a loaded machine may see one more.
  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ(events[0], std::make_pair(first, true));
  EXPECT_EQ(events[1], std::make_pair(first, false));
  EXPECT_EQ(events[2], std::make_pair(second, true));
  EXPECT_EQ(events[3], std::make_pair(second, false));
  // Every process is told started once, then ended once, in that order.
  std::map<pid_t, int> seen;
  for (const auto& [pid, running] : events) {
    int& state = seen[pid];
    EXPECT_EQ(state, running ? 0 : 1) << pid << (running ? " started twice" : " ended before it started");
    state = running ? 1 : 2;
  }
  for (const auto& [pid, state] : seen) EXPECT_EQ(state, 2) << pid << " never told ended";
  for (const auto& [pid, running] : events) EXPECT_FALSE(test::ProcessAlive(pid)) << pid;
}

}  // namespace
}  // namespace kestrune
