// The pool: reuse, concurrency, the idle limit, replacement, failures and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/scope_guard.h"
#include "php/named_pipe_fastcgi_manager.h"
#include "php/php_messages.h"
#include "php/publication_php_start.h"
#include "platform/os/system/process_info.h"
#include "support/php_test_support.h"
#include "support/wait_until.h"

namespace kestrune {
namespace {

using test::ScriptVariables;
using testing::WaitUntil;

// Set while the thread is inside Call: a process start seen there is one a request made itself.
// (Thread ids would not do: a new thread may take the id of one that has ended.)
thread_local bool t_in_request = false;

// Runs env.php (which reports its pid) or another script; returns the body.
std::string Call(TALPhpNamedPipeFastCgiManager& pool, const std::string& script, const std::string& query = "") {
  auto variables = ScriptVariables(script, query);
  t_in_request = true;
  ScopeExit leave([] { t_in_request = false; });
  return pool.Execute(variables, nullptr);
}

// The process that served the request.
pid_t PidOf(const std::string& env_body) {
  auto at = env_body.find("\npid=");
  return at == std::string::npos ? 0 : std::stoi(env_body.substr(at + 5));
}

// The php-cgi the shell started, which forked the process that served the request.
pid_t StartOf(const std::string& env_body) {
  auto at = env_body.find("\nstart=");
  return at == std::string::npos ? 0 : std::stoi(env_body.substr(at + 7));
}

// A request to gate.php stays in PHP until the test opens its gate, so the order in which
// requests end is the test's choice, whatever a loaded machine does to process starts.
class Gate {
 public:
  Gate(const std::string& folder, const std::string& name)
      : open_(folder + "/" + name + ".open"), started_(folder + "/" + name + ".started") {}
  std::string query() const { return "open=" + open_ + "&started=" + started_; }
  bool WaitUntilStarted() const {
    return WaitUntil([&] { return std::filesystem::exists(started_); });
  }
  void Open() const { std::ofstream{open_}; }

 private:
  std::string open_, started_;
};

// gate.php reports no pid, so concurrent tests read it from the idle list afterwards.
class PhpPool : public ::testing::Test {
 protected:
  std::unique_ptr<TALPhpNamedPipeFastCgiManager> MakePool() {
    auto options = test::FixtureOptions(run_.path());
    auto pool = std::make_unique<TALPhpNamedPipeFastCgiManager>(options, options.interpreter);
    pool->set_request_timeout(std::chrono::seconds(20));
    return pool;
  }
  test::TempFolder run_;
  test::TempFolder gates_;
};

TEST_F(PhpPool, EnginesAndPoolDefaultToThePublicationPoolsLimits) {
  // A pool or engine that nobody configures behaves as the publication's start configures it.
  const PhpPoolSettings publication = PublicationPhpStart().PoolSettings();
  auto pool = MakePool();
  EXPECT_EQ(pool->max_request_count(), publication.requests_per_process);
  EXPECT_EQ(pool->process_pool_size(), static_cast<size_t>(publication.pool_size));
  TALPhpNamedPipeFastCgiRunnerEngine engine(test::FixtureOptions(run_.path()));
  EXPECT_EQ(engine.max_request_count(), publication.requests_per_process);
}

TEST_F(PhpPool, StartsNothingUntilTheFirstRequestThenReusesTheSameProcess) {
  auto pool = MakePool();
  EXPECT_EQ(pool->idle_count(), 0u);
  const pid_t first = PidOf(Call(*pool, "env.php"));
  ASSERT_GT(first, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(PidOf(Call(*pool, "env.php")), first);
  EXPECT_EQ(pool->idle_process_ids(), std::vector<pid_t>{first});
  EXPECT_EQ(pool->working_count(), 0);
}

TEST_F(PhpPool, ConcurrentRequestsRunOnSeparateProcessesAndTheNinthReturnedIsFreed) {
  auto pool = MakePool();
  struct Case {
    int callers;
    size_t idle_after;
  };
  for (const Case c : {Case{2, 2}, Case{9, 8}}) {
    SCOPED_TRACE(std::to_string(c.callers) + " callers");
    pool = MakePool();
    const Gate gate(gates_.path(), std::to_string(c.callers));
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < c.callers; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return Call(*pool, "gate.php", gate.query()); }));
    // Every caller holds an engine before any returns one.
    EXPECT_TRUE(WaitUntil([&] { return pool->working_count() == c.callers; }));
    gate.Open();
    for (auto& call : calls) EXPECT_EQ(call.get(), "released");
    auto idle = pool->idle_process_ids();
    EXPECT_EQ(idle.size(), c.idle_after);
    EXPECT_EQ(std::set<pid_t>(idle.begin(), idle.end()).size(), idle.size()) << "two callers shared a process";
    for (pid_t pid : idle) EXPECT_TRUE(test::ProcessAlive(pid));
  }
}

TEST_F(PhpPool, LastReturnedIsLentFirstUnlessTheCallerReturnedOneItself) {
  auto pool = MakePool();
  // The slow caller's thread lives to the end, so no later thread can take over its id.
  const Gate gate(gates_.path(), "slow");
  std::promise<std::string> slow_answer;
  std::promise<void> end_of_test;
  std::thread slow_caller([&] {
    slow_answer.set_value(Call(*pool, "gate.php", gate.query()));
    end_of_test.get_future().wait();
  });
  struct Joiner {
    std::promise<void>& end;
    std::thread& thread;
    ~Joiner() {
      end.set_value();
      thread.join();
    }
  } joiner{end_of_test, slow_caller};
  auto slow = slow_answer.get_future();
  ASSERT_TRUE(gate.WaitUntilStarted());
  const pid_t quick = PidOf(Call(*pool, "env.php"));  // a second process, returned first
  gate.Open();
  EXPECT_EQ(slow.get(), "released");
  auto idle = pool->idle_process_ids();
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle.front(), quick);
  // A thread that returned none of them gets the most recently returned one.
  std::thread::id fresh_id;
  auto fresh = std::async(std::launch::async, [&] {
    fresh_id = std::this_thread::get_id();
    return PidOf(Call(*pool, "env.php"));
  });
  EXPECT_EQ(fresh.get(), idle.back());
  EXPECT_NE(fresh_id, slow_caller.get_id());
  EXPECT_NE(fresh_id, std::this_thread::get_id());
  // A thread that returned one itself gets that one back.
  EXPECT_EQ(PidOf(Call(*pool, "env.php")), quick);
}

TEST_F(PhpPool, ReplacesAProcessAtItsRequestLimit) {
  // One connection per start makes every replacement an exec'd start; a start with connections
  // to spare replaces a process with one it forked, and the start stays.
  for (const int connections : {1, 32}) {
    SCOPED_TRACE(std::to_string(connections) + " connections per start");
    auto options = test::FixtureOptions(run_.path());
    options.connections_per_start = connections;
    TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
    pool.set_max_request_count(3);
    std::vector<pid_t> pids, starts;
    for (int i = 0; i < 7; ++i) {
      const std::string body = Call(pool, "env.php");
      pids.push_back(PidOf(body));
      starts.push_back(StartOf(body));
    }
    EXPECT_EQ(pids[0], pids[1]);
    EXPECT_EQ(pids[1], pids[2]);
    EXPECT_NE(pids[3], pids[2]);
    EXPECT_EQ(pids[3], pids[5]);
    EXPECT_NE(pids[6], pids[5]);
    EXPECT_TRUE(test::ProcessEnds(pids[0]));
    EXPECT_TRUE(test::ProcessEnds(pids[3]));
    EXPECT_EQ(starts[0] == starts[6], connections > 1);
    EXPECT_EQ(pool.idle_count(), 1u);
  }
}

// The processes the pool reports running, and the most that ran at once.
struct ProcessLog {
  std::mutex mutex;
  std::set<pid_t> running;
  std::vector<pid_t> started;
  int started_by_requests = 0;
  size_t peak = 0;
  void Record(pid_t pid, bool up) {
    std::lock_guard lock(mutex);
    if (up) {
      started.push_back(pid);
      if (t_in_request) ++started_by_requests;
      running.insert(pid);
      peak = std::max(peak, running.size());
    } else {
      running.erase(pid);
    }
  }
  std::set<pid_t> Running() {
    std::lock_guard lock(mutex);
    return running;
  }
  size_t Peak() {
    std::lock_guard lock(mutex);
    return peak;
  }
  std::vector<pid_t> Started() {
    std::lock_guard lock(mutex);
    return started;
  }
  // How many processes requests started themselves.
  int StartedByRequests() {
    std::lock_guard lock(mutex);
    return started_by_requests;
  }
};

TEST_F(PhpPool, StartsTheSuccessorBeforeTheLimitAndEndsTheWornOutProcessByItself) {
  ProcessLog log;
  auto options = test::FixtureOptions(run_.path());
  options.on_process = [&](pid_t pid, bool up) { log.Record(pid, up); };
  auto pool = std::make_unique<TALPhpNamedPipeFastCgiManager>(options, options.interpreter);
  pool->set_max_request_count(8);  // a successor is ordered after the sixth request
  const std::string first_body = Call(*pool, "env.php");
  const pid_t first = StartOf(first_body), first_process = PidOf(first_body);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(StartOf(Call(*pool, "env.php")), first);
  ASSERT_TRUE(WaitUntil([&] { return log.Running().size() == 2; })) << "no successor started ahead of the limit";
  std::set<pid_t> running = log.Running();
  running.erase(first);
  const pid_t successor = *running.begin();
  EXPECT_EQ(StartOf(Call(*pool, "env.php")), first);
  EXPECT_EQ(StartOf(Call(*pool, "env.php")), first);
  // The ninth request finds the successor ready; nobody waits for the old process to end.
  const std::string ninth = Call(*pool, "env.php");
  EXPECT_EQ(StartOf(ninth), successor);
  EXPECT_TRUE(test::ProcessEnds(first_process));
  EXPECT_TRUE(WaitUntil([&] { return !test::ProcessAlive(first); }));
  EXPECT_EQ(log.Running(), std::set<pid_t>{successor});
  EXPECT_EQ(pool->idle_process_ids(), std::vector<pid_t>{PidOf(ninth)});
}

TEST_F(PhpPool, ManyCallersAcrossManyReplacementsAreAllAnsweredAndLeaveNoProcess) {
  struct Case {
    int callers;
    int limit;
    int requests_each;
  };
  for (const Case c : {Case{4, 8, 24}, Case{6, 2, 4}}) {
    SCOPED_TRACE(std::to_string(c.callers) + " callers, limit " + std::to_string(c.limit));
    ProcessLog log;
    auto options = test::FixtureOptions(run_.path());
    options.on_process = [&](pid_t pid, bool up) { log.Record(pid, up); };
    auto pool = std::make_unique<TALPhpNamedPipeFastCgiManager>(options, options.interpreter);
    pool->set_max_request_count(c.limit);
    std::mutex mutex;
    std::map<pid_t, int> served;
    int failures = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < c.callers; ++i) {
      callers.emplace_back([&] {
        for (int n = 0; n < c.requests_each; ++n) {
          pid_t pid = 0;
          try {
            pid = PidOf(Call(*pool, "env.php"));
          } catch (const std::exception&) {
          }
          std::lock_guard lock(mutex);
          if (pid > 0)
            ++served[pid];
          else
            ++failures;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures, 0);
    int answered = 0;
    for (const auto& [pid, count] : served) {
      answered += count;
      EXPECT_LE(count, c.limit) << "process " << pid << " served past its limit";
    }
    EXPECT_EQ(answered, c.callers * c.requests_each);
    EXPECT_GE(served.size(), static_cast<size_t>(answered / c.limit));
    // Per caller at most its process, a successor and a worn-out process being ended.
    EXPECT_LE(log.Peak(), static_cast<size_t>(3 * c.callers));
    EXPECT_EQ(pool->working_count(), 0);
    pool.reset();
    EXPECT_TRUE(log.Running().empty());
    for (const auto& [pid, count] : served) EXPECT_TRUE(test::ProcessEnds(pid)) << pid;
  }
}

TEST_F(PhpPool, StartedAheadOneStartIsReadyAndForksEveryProcessTheCallersNeed) {
  ProcessLog log;
  auto options = test::FixtureOptions(run_.path());
  options.connections_per_start = 32;
  options.on_process = [&](pid_t pid, bool up) { log.Record(pid, up); };
  TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
  pool.set_process_pool_size(3);
  pool.StartProcesses();
  ASSERT_TRUE(WaitUntil([&] { return pool.idle_count() == 1; }));
  ASSERT_EQ(log.Started().size(), 1u);
  const pid_t start = log.Started().front();
  const std::vector<pid_t> ready = pool.idle_process_ids();
  // Three callers at once: one gets the process that was ready, the others processes forked
  // from the same start; nothing else is started, by them or by a second call.
  const Gate gate(gates_.path(), "three");
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return Call(pool, "gate.php", gate.query()); }));
  EXPECT_TRUE(WaitUntil([&] { return pool.working_count() == 3; }));
  gate.Open();
  for (auto& call : calls) EXPECT_EQ(call.get(), "released");
  const std::vector<pid_t> idle = pool.idle_process_ids();
  EXPECT_EQ(std::set<pid_t>(idle.begin(), idle.end()).size(), 3u);
  EXPECT_NE(std::find(idle.begin(), idle.end(), ready.front()), idle.end());
  for (const pid_t pid : idle) EXPECT_EQ(os::ParentProcessOf(pid), start) << pid;
  pool.StartProcesses();
  EXPECT_EQ(log.Started().size(), 1u);
  EXPECT_EQ(log.StartedByRequests(), 0);
}

TEST_F(PhpPool, ARequestDuringTheStartAheadWaitsForItInsteadOfStartingItsOwn) {
  ProcessLog log;
  auto options = test::FixtureOptions(run_.path());
  options.on_process = [&](pid_t pid, bool up) { log.Record(pid, up); };
  TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
  pool.set_process_pool_size(2);
  pool.StartProcesses();
  EXPECT_GT(PidOf(Call(pool, "env.php")), 0);
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_EQ(log.Started().size(), 1u);
  EXPECT_EQ(log.StartedByRequests(), 0) << "the request started a process itself";
}

TEST_F(PhpPool, StaggeredLimitsSpreadOverTheProcessesAndAverageTheLimit) {
  struct Case {
    size_t pool_size;
    int limit;
    bool staggered;
  };
  for (const Case& c : {Case{8, 400, true}, Case{3, 400, true}, Case{8, 401, true}, Case{1, 400, true},
                        Case{8, 400, false}, Case{8, 0, true}}) {
    auto pool = MakePool();
    pool->set_process_pool_size(c.pool_size);
    pool->set_max_request_count(c.limit);
    pool->set_staggered_limits(c.staggered);
    std::vector<int> limits;
    // Two rounds: the second repeats the first.
    for (size_t i = 0; i < 2 * c.pool_size; ++i) limits.push_back(pool->NextProcessLimit());
    const std::vector<int> round(limits.begin(), limits.begin() + static_cast<long>(c.pool_size));
    EXPECT_TRUE(std::equal(round.begin(), round.end(), limits.begin() + static_cast<long>(c.pool_size)));
    long sum = 0;
    for (int limit : round) sum += limit;
    EXPECT_EQ(sum, c.limit * static_cast<long>(c.pool_size)) << c.pool_size << " " << c.limit;
    const std::set<int> distinct(round.begin(), round.end());
    const bool spread = c.staggered && c.limit > 0 && c.pool_size > 1;
    EXPECT_EQ(distinct.size(), spread ? c.pool_size : 1u) << c.pool_size << " " << c.limit;
    for (int limit : round) {
      EXPECT_GE(limit, c.limit - c.limit / 4);
      EXPECT_LE(limit, c.limit + c.limit / 4 + 1);
    }
  }
}

TEST_F(PhpPool, StaggeredProcessesReachTheirLimitsOneAtATimeAndNoRequestStartsAProcess) {
  ProcessLog log;
  auto options = test::FixtureOptions(run_.path());
  options.on_process = [&](pid_t pid, bool up) { log.Record(pid, up); };
  options.connections_per_start = 32;
  TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
  pool.set_request_timeout(std::chrono::seconds(20));
  pool.set_process_pool_size(2);
  pool.set_max_request_count(8);  // the two processes live 6 and 10 requests
  pool.set_staggered_limits(true);
  pool.StartProcesses();
  ASSERT_TRUE(WaitUntil([&] { return pool.idle_count() == 1; }));
  // Two callers that each keep their process: the first process is replaced while the second
  // still has requests left, and every replacement is a successor started off the request path.
  std::map<pid_t, int> served;
  std::mutex served_mutex;
  auto caller = [&] {
    for (int i = 0; i < 12; ++i) {
      const pid_t pid = PidOf(Call(pool, "env.php"));
      std::lock_guard lock(served_mutex);
      ++served[pid];
    }
  };
  std::thread first(caller), second(caller);
  first.join();
  second.join();
  for (const auto& [pid, count] : served) EXPECT_LE(count, 10) << pid;
  EXPECT_GE(served.size(), 3u);
  // Every process came from the one start, forked; none needed a start of its own.
  EXPECT_EQ(log.Started().size(), 1u);
  EXPECT_EQ(log.StartedByRequests(), 0) << "a request started a process itself";
}

TEST_F(PhpPool, TheNextStartIsMadeAheadOfNeedBeforeTheStartRunsOutOfConnections) {
  ProcessLog log;
  auto options = test::FixtureOptions(run_.path());
  options.connections_per_start = 6;  // four processes at once for a pool of one
  options.on_process = [&](pid_t pid, bool up) { log.Record(pid, up); };
  TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
  pool.set_request_timeout(std::chrono::seconds(20));
  pool.set_process_pool_size(1);
  pool.set_max_request_count(1);  // every request wears its process out
  std::set<pid_t> processes, starts;
  for (int i = 0; i < 16; ++i) {
    const std::string body = Call(pool, "env.php");
    processes.insert(PidOf(body));
    starts.insert(StartOf(body));
  }
  EXPECT_EQ(processes.size(), 16u);
  EXPECT_GE(starts.size(), 3u);
  // Only the first request started php-cgi; every later start was made off the request path.
  EXPECT_EQ(log.StartedByRequests(), 1);
  for (const pid_t pid : processes) EXPECT_TRUE(test::ProcessEnds(pid)) << pid;
}

TEST_F(PhpPool, SuccessorsOrderedTogetherStartTogetherAndTakeOverWithoutARequestStartingOne) {
  // One connection per start: every process is a start of its own, and each successor too.
  const std::string start_gate = gates_.path() + "/starts";
  std::ofstream(start_gate).close();  // the pool's first processes start freely
  ProcessLog log;
  auto options = test::GatedStartOptions(run_.path(), gates_.path(), start_gate);
  options.on_process = [&](pid_t pid, bool up) { log.Record(pid, up); };
  TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
  pool.set_request_timeout(std::chrono::seconds(20));
  pool.set_process_pool_size(2);
  pool.set_max_request_count(4);  // a successor is ordered after the third request
  // Two requests side by side, so both processes serve each round.
  auto side_by_side = [&](const std::string& name) {
    const Gate a(gates_.path(), "a" + name), b(gates_.path(), "b" + name);
    auto first = std::async(std::launch::async, [&] { return Call(pool, "gate.php", a.query()); });
    auto second = std::async(std::launch::async, [&] { return Call(pool, "gate.php", b.query()); });
    ASSERT_TRUE(a.WaitUntilStarted());
    ASSERT_TRUE(b.WaitUntilStarted());
    a.Open();
    b.Open();
    first.get();
    second.get();
  };
  side_by_side("0");
  ASSERT_EQ(log.Started().size(), 2u);
  const int started_by_requests = log.StartedByRequests();
  std::filesystem::remove(start_gate);
  side_by_side("1");
  side_by_side("2");
  // Both successors are on their way while the gate holds every start: neither waits for the other.
  EXPECT_TRUE(WaitUntil([&] { return log.Running().size() == 4; }));
  EXPECT_EQ(pool.idle_count(), 2u);
  std::ofstream(start_gate).close();

  // The old processes serve their last requests and the successors take over; no request
  // starts a process, and the worn-out ones end.
  std::set<pid_t> served;
  for (int i = 0; i < 4; ++i) served.insert(StartOf(Call(pool, "env.php")));
  EXPECT_EQ(log.Started().size(), 4u);
  EXPECT_EQ(log.StartedByRequests(), started_by_requests) << "a request started a process itself";
  const std::vector<pid_t> started = log.Started();
  EXPECT_TRUE(served.contains(started[2]) || served.contains(started[3])) << "no successor took over";
  EXPECT_TRUE(WaitUntil([&] { return log.Running().size() == 2; }));
}

TEST_F(PhpPool, FailedRequestEndsItsProcessAndTheNextGetsAFreshOne) {
  ProcessLog log;
  auto options = test::FixtureOptions(run_.path());
  options.on_process = [&](pid_t pid, bool up) { log.Record(pid, up); };
  auto pool = std::make_unique<TALPhpNamedPipeFastCgiManager>(options, options.interpreter);
  // Only the engine of the request that is to fail gets the short limit: a quick request on a
  // busy machine may well take longer than that.
  pool->set_request_timeout(std::chrono::milliseconds(300));
  const Gate gate(gates_.path(), "never");
  try {
    Call(*pool, "gate.php", gate.query());
    FAIL() << "the request did not time out";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), PhpMessageText(PhpMessage::kRequestFailed));
  }
  const std::vector<pid_t> started = log.Started();
  ASSERT_EQ(started.size(), 1u);
  const pid_t before = started.front();
  EXPECT_FALSE(test::ProcessAlive(before));
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(pool->working_count(), 0);
  pool->set_request_timeout(std::chrono::seconds(20));
  const pid_t after = PidOf(Call(*pool, "env.php"));
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before);
}

TEST_F(PhpPool, AServingProcessThatDiesMidRequestFailsItAndTheNextIsForkedFromTheSameStart) {
  ProcessLog log;
  auto options = test::FixtureOptions(run_.path());
  options.connections_per_start = 3;  // connections left that must not carry the request again
  options.on_process = [&](pid_t pid, bool up) { log.Record(pid, up); };
  auto pool = std::make_unique<TALPhpNamedPipeFastCgiManager>(options, options.interpreter);
  const pid_t first = PidOf(Call(*pool, "env.php"));
  EXPECT_THROW(Call(*pool, "crash.php"), Error);
  EXPECT_EQ(log.Started().size(), 1u) << "the request was tried again";
  EXPECT_TRUE(WaitUntil([&] { return !test::ProcessAlive(first); }));
  const std::string next = Call(*pool, "env.php");
  EXPECT_NE(PidOf(next), first);
  EXPECT_EQ(StartOf(next), log.Started().front());
  EXPECT_EQ(log.Started().size(), 1u);
}

TEST_F(PhpPool, ReportsStandardErrorAndReturnsThePage) {
  auto pool = MakePool();
  std::mutex mutex;
  std::string reported;
  pool->set_error_output_handler([&](const std::string& text) {
    std::lock_guard lock(mutex);
    reported += text;
  });
  EXPECT_EQ(Call(*pool, "warning.php"), "page after warning");
  std::lock_guard lock(mutex);
  EXPECT_NE(reported.find("Warning"), std::string::npos) << reported;
}

TEST_F(PhpPool, DestructionEndsEveryProcessBeforeWaitingForAny) {
  // Each php-cgi asked to end takes a while: waited for one after another, a pool's close would
  // take their sum. Whenever the pool says a process ends, none of the others may be reaped yet.
  std::mutex mutex;  // the starts ahead of need report from threads of their own
  std::vector<pid_t> started;
  int ended = 0;
  int reaped_before_all_were_asked = 0;
  auto options = test::FixtureOptions(run_.path());
  options.on_process = [&](pid_t pid, bool up) {
    std::lock_guard lock(mutex);
    if (up) {
      started.push_back(pid);
      return;
    }
    ++ended;
    for (pid_t other : started)
      if (!std::filesystem::exists("/proc/" + std::to_string(other))) ++reaped_before_all_were_asked;
  };
  {
    // Three callers at once, each on a start of its own (one connection per start).
    TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
    pool.set_process_pool_size(3);
    const Gate gate(gates_.path(), "three");
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 3; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return Call(pool, "gate.php", gate.query()); }));
    ASSERT_TRUE(WaitUntil([&] { return pool.working_count() == 3; }));
    gate.Open();
    for (auto& call : calls) call.get();
    ASSERT_EQ(pool.idle_count(), 3u);
  }
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(reaped_before_all_were_asked, 0);
  for (pid_t pid : started) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
}

TEST_F(PhpPool, DestroyWhileARequestRunsEndsItAndFreesEverything) {
  auto pool = MakePool();
  pool->set_destroy_wait(std::chrono::milliseconds(200));
  const std::string body = Call(*pool, "env.php");
  const pid_t idle = PidOf(body), start = StartOf(body);
  const Gate gate(gates_.path(), "never");
  auto running = std::async(std::launch::async, [&] {
    try {
      return Call(*pool, "gate.php", gate.query());
    } catch (const Error& e) {
      return std::string("error: ") + e.what();
    }
  });
  ASSERT_TRUE(gate.WaitUntilStarted());
  ASSERT_EQ(pool->working_count(), 1);
  const auto begin = std::chrono::steady_clock::now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(running.get().substr(0, 7), "error: ");
  // php-cgi is reaped before the pool is gone; the process it forked, killed, ends with it.
  EXPECT_FALSE(test::ProcessAlive(start));
  EXPECT_TRUE(test::ProcessEnds(idle));
}

TEST_F(PhpPool, RequestsAfterDestructionBeganFailWhileRunningOnesFinish) {
  auto pool = MakePool();
  // Long enough never to run out: the running request ends when the test opens its gate.
  pool->set_destroy_wait(std::chrono::seconds(60));
  TALPhpNamedPipeFastCgiManager* raw = pool.get();
  const Gate gate(gates_.path(), "running");
  auto running = std::async(std::launch::async, [&] { return Call(*raw, "gate.php", gate.query()); });
  ASSERT_TRUE(gate.WaitUntilStarted());
  auto destroying = std::async(std::launch::async, [&] { pool.reset(); });
  // The destructor waits for the running request (within its wait); a new one is refused.
  while (!raw->is_destroying()) std::this_thread::yield();
  try {
    Call(*raw, "hello.php");
    FAIL() << "a request was accepted during destruction";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), kUnexpectedFreeCallText);
  }
  gate.Open();
  EXPECT_EQ(running.get(), "released");
  destroying.get();
}

}  // namespace
}  // namespace kestrune
