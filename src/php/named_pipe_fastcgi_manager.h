// The pool of php-cgi engines and the one way into PHP for the whole shell: lends an engine to
// each request, keeps up to a number of idle ones (most recently returned first), frees an
// engine whose request failed, and at destruction ends what is still lent out.
// The engines share one exec'd php-cgi start: it does PHP's module start-up once and forks every
// process that serves, so a new process costs a fork, not a start. Another start is made only
// when that one has no connection left (ahead of need, on a worker) or every process it keeps
// is lent out.
// Replacing a process at its request limit happens off the request path: once a process nears
// its limit a successor is taken from the start and warmed on one of the pool's own worker
// threads, and the worn-out process is killed the moment it has served its last request, so a
// request waits for a process only when every process is busy. Successors ordered together are
// taken together, on as many threads as the pool keeps processes (at most 16).
// The workers are the pool's own, never a pool shared with other work: a start blocks for tens
// to hundreds of milliseconds, and a request waiting for a successor must never wait behind
// itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/worker_pool.h"
#include "php/named_pipe_fastcgi_runner_engine.h"
#include "php/php_pool_defaults.h"

namespace kestrune {

class TALPhpNamedPipeFastCgiManager : public TALPhpRunnerEngine {
 public:
  using TALPhpRunnerEngine::Execute;

  TALPhpNamedPipeFastCgiManager(PhpProcessOptions options, PhpInterpreter interpreter);
  ~TALPhpNamedPipeFastCgiManager() override;

  // Runs the request on an idle engine or on a new process. Blocks until PHP has answered. On
  // failure the engine used is freed (its process ends) and the error propagates; once
  // destruction has begun every call fails with "Unexpected free call".
  void Execute(TALStringsA& server_variables, std::istream* request_content, std::ostream& response_content,
               TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header,
               void* send_headers) override;
  void ExecuteForCaller(const PhpCallerSocket& caller_socket, TALStringsA& server_variables,
                        std::istream* request_content, std::ostream& response_content,
                        TALHTTPResponseHeader& response_header, const TOnReturnHeaderEvent& on_return_header) override;

  // Settings given to every engine created after they are set.
  void set_process_pool_size(size_t size);
  void set_max_request_count(int count);
  size_t process_pool_size() const;
  int max_request_count() const;
  void set_timeout(std::chrono::milliseconds timeout);
  void set_request_timeout(std::chrono::milliseconds timeout);
  void set_error_output_handler(PhpErrorOutputHandler handler);
  // How long destruction waits for lent engines before it ends their processes.
  void set_destroy_wait(std::chrono::milliseconds wait);
  // When on, the processes' request limits spread evenly over three quarters to five quarters
  // of max_request_count() (the average stays that limit), so processes that started together
  // wear out, and need their successors, one at a time.
  void set_staggered_limits(bool staggered);
  // The request limit the next process started gets.
  int NextProcessLimit();

  // Makes the pool's php-cgi start on a worker thread and keeps its first process idle and
  // warmed: the first request finds it ready, and the processes after it are forked from that
  // start on demand. A request that comes meanwhile waits for this start instead of making its
  // own; a start that fails leaves the request to start a process. Once only.
  void StartProcesses();
  // The processes one start of the pool keeps forked at once.
  size_t processes_per_start() const;

  bool is_destroying() const;
  size_t idle_count() const;
  bool HasRoomForRequest() const override;
  // Ends as soon as an engine comes back or a request ends, so a wait never outlasts the need.
  void WaitForRoom(std::chrono::milliseconds most) override;
  int working_count() const;
  // Process ids of the idle engines, the most recently returned last.
  std::vector<os::ProcessId> idle_process_ids() const;

 private:
  struct EngineSettings {
    int max_request_count;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds request_timeout;
    PhpErrorOutputHandler handler;
  };
  // Under mutex_; each call hands out the next process's request limit.
  EngineSettings NextEngineSettings();
  bool HasRoom() const;  // under mutex_
  std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> AcquireEngine();
  // Connects the engine to a process of the pool's start, making that start first when there
  // is none with a free process (or when `new_start`); warms the process when `warm`. Throws
  // when that fails.
  void StartEngine(TALPhpNamedPipeFastCgiRunnerEngine& engine, const EngineSettings& settings, bool warm,
                   bool new_start = false);
  // What a new start of the pool prepares.
  PhpCgiStart::Shape StartShape() const;  // under mutex_
  // The requests after which a successor is started ahead of the process's limit.
  static int SuccessorThreshold(int max_request_count);
  // Under mutex_: makes the worker threads on first need, as many as the pool keeps processes
  // (at most 16) at that time; false when there are none and none can be made.
  bool EnsureWorkers();
  // Under mutex_: orders a successor start from the workers.
  void OrderSuccessor(std::unique_lock<std::mutex>& lock);
  // An engine that leaves the pool after its successor was ordered: a ready spare takes its idle
  // slot, or the slot waits for the successor on its way.
  void ClaimSuccessor(std::unique_lock<std::mutex>& lock);
  // Puts a ready successor where it is owed (an idle slot of a retired process) or aside as a spare.
  void PlaceSuccessor(std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine, std::unique_lock<std::mutex>& lock);
  // Hands a worn-out engine to the workers, which end it off the request path.
  void Retire(std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine, std::unique_lock<std::mutex>& lock);
  // One recycling job on a worker: ends a worn-out engine, or else starts an ordered successor.
  // One is posted per job, so every job is done; a worn-out engine goes before a start.
  void RecycleOnce();
  // StartProcesses's start, or the next start ahead of need, on a worker.
  void StartAheadOfNeed(EngineSettings settings, bool new_start);
  // Keeps the engine idle when it can serve again and there is room, else frees it (its process
  // ends) outside the lock; the working count drops only after that.
  void ReleaseEngine(std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine, bool request_failed);
  // One request on a lent engine, watching the caller when one is given.
  void Run(const PhpCallerSocket* caller, TALStringsA& server_variables, std::istream* request_content,
           std::ostream& response_content, TALHTTPResponseHeader& response_header,
           const TOnReturnHeaderEvent& on_return_header, void* send_headers);

  const PhpProcessOptions options_;
  const PhpInterpreter interpreter_;
  mutable std::mutex mutex_;  // fCriticalSection: everything below
  std::condition_variable all_returned_;
  struct IdleEngine {
    std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine;
    std::thread::id returned_by;
  };
  // The most recently returned last.
  std::vector<IdleEngine> available_;
  std::vector<TALPhpNamedPipeFastCgiRunnerEngine*> lent_;  // for ending them at destruction
  int working_count_ = 0;
  // Recycling: the successor starts ordered and not yet done, ready successors no retired process
  // has claimed, the idle slots of retired processes still waiting for one (by the thread that
  // returned the process, so that caller keeps its warm process), worn-out engines to end, and
  // the engines being started (interrupted at destruction).
  std::condition_variable engine_ready_;
  int successors_ordered_ = 0;  // queued or starting
  int queued_starts_ = 0;
  std::vector<std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine>> spares_;
  std::vector<std::thread::id> owed_slots_;
  std::vector<std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine>> retiring_;
  std::vector<TALPhpNamedPipeFastCgiRunnerEngine*> starting_successors_;
  // StartProcesses's starts (queued or starting), the engines being started, and acquirers
  // waiting for those.
  int ahead_starts_ = 0;
  std::vector<TALPhpNamedPipeFastCgiRunnerEngine*> starting_ahead_;
  int waiting_for_start_ = 0;
  // The start new processes come from; a start being made, with room for this many callers
  // beyond the ones making it; callers waiting for it; and whether StartProcesses ran.
  std::shared_ptr<PhpCgiStart> start_;
  int underway_room_ = 0;
  int waiting_for_shared_start_ = 0;
  bool next_start_ordered_ = false;
  bool processes_started_ = false;
  bool staggered_limits_ = false;
  int next_limit_slot_ = 0;
  bool workers_stop_ = false;  // jobs that have not begun yet do nothing
  bool is_destroying_ = false;
  bool ending_lent_engines_ = false;  // destruction's wait is over: lent engines are ended
  size_t process_pool_size_ = kPhpPoolSize;
  int max_request_count_ = kPhpRequestsPerProcess;
  std::chrono::milliseconds timeout_{60000};
  std::chrono::milliseconds request_timeout_{kDefaultPhpRequestTimeout};
  std::chrono::milliseconds destroy_wait_{1100};
  PhpErrorOutputHandler error_output_handler_;
  // Made under mutex_ and kept until destruction, which stops it outside the lock. Last, so that
  // it goes before the state its jobs use.
  std::unique_ptr<WorkerPool> workers_;
};

}  // namespace kestrune
