// Lending, returning and ending pooled engines.
#include "php/named_pipe_fastcgi_manager.h"

#include <algorithm>
#include <system_error>

#include "base/error.h"
#include "base/scope_guard.h"
#include "php/php_messages.h"

namespace kestrune {

TALPhpNamedPipeFastCgiManager::TALPhpNamedPipeFastCgiManager(PhpProcessOptions options, PhpInterpreter interpreter)
    : options_(std::move(options)), interpreter_(std::move(interpreter)) {}

TALPhpNamedPipeFastCgiManager::~TALPhpNamedPipeFastCgiManager() {
  std::unique_lock lock(mutex_);
  is_destroying_ = true;
  engine_ready_.notify_all();
  if (!all_returned_.wait_for(lock, destroy_wait_, [&] { return working_count_ < 1; })) {
    // Requests still running would return their engine to a pool that is gone: end their
    // processes (each request then fails quickly) and wait until every engine has come back.
    ending_lent_engines_ = true;
    for (auto* engine : lent_) engine->Interrupt();
    all_returned_.wait(lock, [&] { return working_count_ < 1; });
  }
  workers_stop_ = true;
  for (auto* engine : starting_successors_) engine->Interrupt();
  for (auto* engine : starting_ahead_) engine->Interrupt();
  WorkerPool* workers = workers_.get();
  lock.unlock();
  // Jobs under way finish (an interrupted start fails quickly); queued ones are dropped unrun,
  // leaving their worn-out engines to the ending below.
  if (workers) workers->Stop();
  lock.lock();
  auto idle = std::move(available_);
  auto spares = std::move(spares_);
  auto retiring = std::move(retiring_);
  auto start = std::move(start_);
  lock.unlock();
  // No request runs any more: every process, and every start they came from, is ended before
  // any is waited for.
  constexpr auto kAtOnce = TALPhpNamedPipeFastCgiRunnerEngine::EndMode::kAtOnce;
  std::vector<std::shared_ptr<PhpCgiStart>> starts;
  if (start) starts.push_back(std::move(start));
  auto end = [&](TALPhpNamedPipeFastCgiRunnerEngine* engine) {
    if (!engine) return;
    if (auto its = engine->start(); its && std::find(starts.begin(), starts.end(), its) == starts.end())
      starts.push_back(std::move(its));
    engine->AskToEnd(kAtOnce);
  };
  for (auto& entry : idle) end(entry.engine.get());
  for (auto& engine : spares) end(engine.get());
  for (auto& engine : retiring) end(engine.get());
  for (auto& each : starts) each->AskToEnd(PhpCgiStart::EndMode::kAtOnce);
  // Each engine reaps its process.
  idle.clear();
  spares.clear();
  retiring.clear();
  starts.clear();
}

void TALPhpNamedPipeFastCgiManager::set_process_pool_size(size_t size) {
  std::lock_guard lock(mutex_);
  process_pool_size_ = size;
}
void TALPhpNamedPipeFastCgiManager::set_max_request_count(int count) {
  std::lock_guard lock(mutex_);
  max_request_count_ = count;
}
size_t TALPhpNamedPipeFastCgiManager::process_pool_size() const {
  std::lock_guard lock(mutex_);
  return process_pool_size_;
}
int TALPhpNamedPipeFastCgiManager::max_request_count() const {
  std::lock_guard lock(mutex_);
  return max_request_count_;
}
void TALPhpNamedPipeFastCgiManager::set_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
}
void TALPhpNamedPipeFastCgiManager::set_request_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  request_timeout_ = timeout;
}
void TALPhpNamedPipeFastCgiManager::set_error_output_handler(PhpErrorOutputHandler handler) {
  std::lock_guard lock(mutex_);
  error_output_handler_ = std::move(handler);
}
void TALPhpNamedPipeFastCgiManager::set_destroy_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  destroy_wait_ = wait;
}
void TALPhpNamedPipeFastCgiManager::set_staggered_limits(bool staggered) {
  std::lock_guard lock(mutex_);
  staggered_limits_ = staggered;
}
int TALPhpNamedPipeFastCgiManager::NextProcessLimit() {
  std::lock_guard lock(mutex_);
  return NextEngineSettings().max_request_count;
}

bool TALPhpNamedPipeFastCgiManager::is_destroying() const {
  std::lock_guard lock(mutex_);
  return is_destroying_;
}
size_t TALPhpNamedPipeFastCgiManager::idle_count() const {
  std::lock_guard lock(mutex_);
  return available_.size();
}
int TALPhpNamedPipeFastCgiManager::working_count() const {
  std::lock_guard lock(mutex_);
  return working_count_;
}
std::vector<os::ProcessId> TALPhpNamedPipeFastCgiManager::idle_process_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<os::ProcessId> ids;
  ids.reserve(available_.size());
  for (const auto& idle : available_) ids.push_back(idle.engine->process_id());
  return ids;
}

bool TALPhpNamedPipeFastCgiManager::HasRoom() const {
  return static_cast<size_t>(working_count_) < process_pool_size_ || !available_.empty() || !spares_.empty();
}

bool TALPhpNamedPipeFastCgiManager::HasRoomForRequest() const {
  std::lock_guard lock(mutex_);
  return HasRoom();
}

void TALPhpNamedPipeFastCgiManager::WaitForRoom(std::chrono::milliseconds most) {
  std::unique_lock lock(mutex_);
  engine_ready_.wait_for(lock, most, [this] { return is_destroying_ || HasRoom(); });
}

TALPhpNamedPipeFastCgiManager::EngineSettings TALPhpNamedPipeFastCgiManager::NextEngineSettings() {
  int limit = max_request_count_;
  const int slots = static_cast<int>(std::min<size_t>(process_pool_size_, 1024));
  if (staggered_limits_ && limit > 0 && slots > 1) {
    // Slot k of n gets an offset of spread * (2k - (n - 1)) / (2 (n - 1)), rounded away from
    // zero, so slots k and n - 1 - k cancel out and a full round averages the limit exactly.
    const int slot = next_limit_slot_++ % slots;
    if (next_limit_slot_ >= slots) next_limit_slot_ = 0;
    const long long spread = limit / 2;
    const long long numerator = spread * (2LL * slot - (slots - 1));
    const long long denominator = 2LL * (slots - 1);
    const long long offset =
        numerator >= 0 ? (numerator + denominator / 2) / denominator : -((-numerator + denominator / 2) / denominator);
    limit = static_cast<int>(std::max<long long>(1, limit + offset));
  }
  return {limit, timeout_, request_timeout_, error_output_handler_};
}

void TALPhpNamedPipeFastCgiManager::StartProcesses() {
  std::lock_guard lock(mutex_);
  if (is_destroying_ || processes_started_) return;
  processes_started_ = true;
  // Without a thread to spare the processes start on demand.
  if (start_ || !available_.empty() || !EnsureWorkers()) return;
  ++ahead_starts_;
  workers_->Post([this, settings = NextEngineSettings()] { StartAheadOfNeed(settings, false); });
}

size_t TALPhpNamedPipeFastCgiManager::processes_per_start() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(StartShape().processes);
}

PhpCgiStart::Shape TALPhpNamedPipeFastCgiManager::StartShape() const {
  // Room for every idle process and a successor for each, and a few callers beyond.
  constexpr size_t kMostProcesses = 64;
  const int processes = static_cast<int>(std::clamp<size_t>(2 * process_pool_size_ + 2, 2, kMostProcesses));
  PhpCgiStart::Shape shape;
  // Processes without a limit never end: each connection's serves for good.
  shape.connections = max_request_count_ > 0 ? std::max(options_.connections_per_start, 1) : processes;
  shape.processes = std::min(processes, shape.connections);
  // The pool ends each process at its own limit; php-cgi's would also count the warming request.
  shape.requests_per_process = 0;
  return shape;
}

bool TALPhpNamedPipeFastCgiManager::EnsureWorkers() {
  if (workers_) return true;
  // A start waits on its process for tens to hundreds of milliseconds: one thread in turn for
  // them all would leave the pool short of processes whenever several near their limits at once.
  constexpr size_t kMostWorkers = 16;
  try {
    workers_ = std::make_unique<WorkerPool>(std::clamp<size_t>(process_pool_size_, 1, kMostWorkers));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TALPhpNamedPipeFastCgiManager::StartAheadOfNeed(EngineSettings settings, bool new_start) {
  std::unique_lock lock(mutex_);
  if (workers_stop_) return;
  auto engine = std::make_unique<TALPhpNamedPipeFastCgiRunnerEngine>(options_);
  starting_ahead_.push_back(engine.get());
  lock.unlock();
  bool started = true;
  try {
    StartEngine(*engine, settings, true, new_start);
  } catch (...) {
    started = false;  // the request that needs a process starts one itself and reports what fails
  }
  lock.lock();
  if (new_start)
    next_start_ordered_ = false;
  else
    --ahead_starts_;
  starting_ahead_.erase(std::find(starting_ahead_.begin(), starting_ahead_.end(), engine.get()));
  if (started && !is_destroying_ && available_.size() < process_pool_size_)
    available_.push_back({std::move(engine), std::thread::id()});
  engine_ready_.notify_all();
  lock.unlock();
  engine.reset();  // an engine not kept ends its process, outside the lock
}

int TALPhpNamedPipeFastCgiManager::SuccessorThreshold(int max_request_count) {
  // A quarter of a process's life ahead: enough for starts queued behind each other when
  // processes that started together near their limit together.
  return max_request_count - max_request_count / 4;
}

void TALPhpNamedPipeFastCgiManager::StartEngine(TALPhpNamedPipeFastCgiRunnerEngine& engine,
                                                const EngineSettings& settings, bool warm, bool new_start) {
  engine.set_requests_per_process(settings.max_request_count);
  // Starts the pool lets go of end outside its lock (the last holder reaps php-cgi).
  std::vector<std::shared_ptr<PhpCgiStart>> dropped;
  std::unique_lock lock(mutex_);
  PhpCgiStart::Shape shape = StartShape();
  for (bool connected = false; !connected;) {
    if (workers_stop_ || is_destroying_) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
    std::shared_ptr<PhpCgiStart> start = new_start ? nullptr : start_;
    if (start && start->CanServeAnother()) {
      lock.unlock();
      connected = engine.TryConnect(start);
      lock.lock();
      continue;
    }
    // A start on its way with room for this caller comes sooner than one of its own.
    if (!new_start && underway_room_ > waiting_for_shared_start_) {
      ++waiting_for_shared_start_;
      engine_ready_.wait(lock);
      --waiting_for_shared_start_;
      continue;
    }
    const int room = shape.processes - 1;
    underway_room_ += room;
    lock.unlock();
    std::exception_ptr failure;
    try {
      engine.ConnectShared(interpreter_, shape);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    underway_room_ -= room;
    if (!failure) {
      dropped.push_back(std::move(start_));
      start_ = engine.start();
    }
    engine_ready_.notify_all();
    if (failure) std::rethrow_exception(failure);
    connected = true;
  }
  // The next start is made ahead of need, off the request path, once this one runs low.
  const std::shared_ptr<PhpCgiStart> current = start_;
  // A start with no connection left ends with the last engine that uses it.
  if (current && current->connections_left() == 0 && start_ == current) dropped.push_back(std::move(start_));
  if (current && current == engine.start() && !next_start_ordered_ &&
      current->connections_left() < static_cast<size_t>(shape.processes) && shape.connections > shape.processes &&
      !workers_stop_ && EnsureWorkers()) {
    // Not counted with the starts ahead: a request meanwhile takes a process of this start.
    next_start_ordered_ = true;
    workers_->Post([this, next = NextEngineSettings()] { StartAheadOfNeed(next, true); });
  }
  lock.unlock();
  if (warm && !engine.Warm()) throw Error(PhpMessageText(PhpMessage::kNoCommunication));
  engine.set_timeout(settings.timeout);
  engine.set_request_timeout(settings.request_timeout);
  engine.set_error_output_handler(settings.handler);
}

std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> TALPhpNamedPipeFastCgiManager::AcquireEngine() {
  std::unique_lock lock(mutex_);
  if (is_destroying_) throw Error(kUnexpectedFreeCallText);
  // The working count covers the wait and the start, so destruction waits for both.
  ++working_count_;
  for (;;) {
    if (is_destroying_) {
      --working_count_;
      all_returned_.notify_all();
      throw Error(kUnexpectedFreeCallText);
    }
    if (!available_.empty()) {
      // The most recently returned engine, except that one this thread returned itself is
      // preferred: a caller that keeps talking to the same process keeps both warm on their
      // CPUs (under load this doubles the throughput of several callers). One caller gets plain
      // last in, first out.
      auto chosen = available_.end() - 1;
      const auto self = std::this_thread::get_id();
      for (auto it = available_.end(); it != available_.begin();) {
        --it;
        if (it->returned_by == self) {
          chosen = it;
          break;
        }
      }
      auto engine = std::move(chosen->engine);
      available_.erase(chosen);
      lent_.push_back(engine.get());
      return engine;
    }
    if (!spares_.empty()) {
      auto engine = std::move(spares_.back());
      spares_.pop_back();
      lent_.push_back(engine.get());
      return engine;
    }
    // A start already on its way (a successor, or one of the pool's first processes) comes no
    // later than a start of our own; a caller starts its own only when the starts on their way
    // are all awaited by others.
    if (successors_ordered_ == 0 && ahead_starts_ <= waiting_for_start_) break;
    const bool waits_for_ahead = successors_ordered_ == 0;
    if (waits_for_ahead) ++waiting_for_start_;
    engine_ready_.wait(lock);
    if (waits_for_ahead) --waiting_for_start_;
  }
  // A new process, started outside this lock so that returning engines and other acquires are
  // not held up by it.
  const EngineSettings settings = NextEngineSettings();
  lock.unlock();
  std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine;
  {
    OnFailure give_back([&] {
      lock.lock();
      --working_count_;
      all_returned_.notify_all();
      engine_ready_.notify_all();
    });
    engine = std::make_unique<TALPhpNamedPipeFastCgiRunnerEngine>(options_);
    StartEngine(*engine, settings, false);
  }
  lock.lock();
  lent_.push_back(engine.get());
  if (ending_lent_engines_) engine->Interrupt();  // destruction gave up waiting during the start
  return engine;
}

void TALPhpNamedPipeFastCgiManager::OrderSuccessor(std::unique_lock<std::mutex>&) {
  // Without a thread to spare the process is replaced on demand.
  if (!EnsureWorkers()) return;
  ++successors_ordered_;
  ++queued_starts_;
  workers_->Post([this] { RecycleOnce(); });
}

void TALPhpNamedPipeFastCgiManager::Retire(std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine,
                                           std::unique_lock<std::mutex>&) {
  retiring_.push_back(std::move(engine));
  // Dropped unrun only once destruction stops the workers, which then ends the engine itself.
  workers_->Post([this] { RecycleOnce(); });
}

void TALPhpNamedPipeFastCgiManager::ClaimSuccessor(std::unique_lock<std::mutex>& lock) {
  const auto self = std::this_thread::get_id();
  if (!spares_.empty()) {
    auto spare = std::move(spares_.back());
    spares_.pop_back();
    owed_slots_.insert(owed_slots_.begin(), self);
    PlaceSuccessor(std::move(spare), lock);
  } else if (static_cast<size_t>(successors_ordered_) > owed_slots_.size()) {
    owed_slots_.push_back(self);
  }
}

void TALPhpNamedPipeFastCgiManager::PlaceSuccessor(std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine,
                                                   std::unique_lock<std::mutex>& lock) {
  if (owed_slots_.empty()) {
    spares_.push_back(std::move(engine));
  } else {
    const std::thread::id owner = owed_slots_.front();
    owed_slots_.erase(owed_slots_.begin());
    if (!is_destroying_ && available_.size() < process_pool_size_) {
      available_.push_back({std::move(engine), owner});
    } else {
      Retire(std::move(engine), lock);
    }
  }
  engine_ready_.notify_all();
}

void TALPhpNamedPipeFastCgiManager::RecycleOnce() {
  std::unique_lock lock(mutex_);
  if (workers_stop_) return;
  if (!retiring_.empty()) {
    auto worn_out = std::move(retiring_.back());
    retiring_.pop_back();
    lock.unlock();
    worn_out.reset();  // ends its process
    return;
  }
  if (queued_starts_ == 0) return;
  --queued_starts_;
  const EngineSettings settings = NextEngineSettings();
  auto engine = std::make_unique<TALPhpNamedPipeFastCgiRunnerEngine>(options_);
  starting_successors_.push_back(engine.get());
  lock.unlock();
  bool started = true;
  try {
    StartEngine(*engine, settings, true);
  } catch (...) {
    // The request that needs a process starts one itself and reports what fails.
    started = false;
  }
  lock.lock();
  // Destruction may interrupt the engine until it leaves this list; a failed start has no
  // process left, so its engine goes at once.
  starting_successors_.erase(std::find(starting_successors_.begin(), starting_successors_.end(), engine.get()));
  if (!started) engine.reset();
  --successors_ordered_;
  if (started) {
    PlaceSuccessor(std::move(engine), lock);
  } else {
    if (owed_slots_.size() > static_cast<size_t>(successors_ordered_)) owed_slots_.pop_back();
    engine_ready_.notify_all();
  }
}

void TALPhpNamedPipeFastCgiManager::ReleaseEngine(std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine,
                                                  bool request_failed) {
  std::unique_lock lock(mutex_);
  auto lent = std::find(lent_.begin(), lent_.end(), engine.get());
  if (lent != lent_.end()) {
    *lent = lent_.back();
    lent_.pop_back();
  }
  const bool can_serve = !request_failed && engine->connected() && engine->reusable() && !is_destroying_;
  const int limit = engine->max_request_count();
  const int count = engine->request_count();
  const int threshold = limit > 0 ? SuccessorThreshold(limit) : 0;
  if (can_serve && limit > 0 && count == threshold) OrderSuccessor(lock);
  const bool worn_out = limit > 0 && count >= limit;
  if (can_serve && !worn_out && available_.size() < process_pool_size_) {
    available_.push_back({std::move(engine), std::this_thread::get_id()});
    --working_count_;
    engine_ready_.notify_all();
    return;
  }
  // The engine leaves the pool: the successor started for it takes its place.
  if (limit > 0 && (can_serve ? count >= threshold : count > threshold)) ClaimSuccessor(lock);
  if (can_serve && worn_out && workers_) {
    // Killed at once: its module shutdown would save nothing. A worker frees the rest.
    engine->AskToEnd(TALPhpNamedPipeFastCgiRunnerEngine::EndMode::kAtOnce);
    Retire(std::move(engine), lock);
    --working_count_;
    all_returned_.notify_all();
    engine_ready_.notify_all();
    return;
  }
  lock.unlock();
  engine.reset();  // an engine not kept ends its process, outside the lock
  lock.lock();
  --working_count_;
  all_returned_.notify_all();
  engine_ready_.notify_all();
}

void TALPhpNamedPipeFastCgiManager::Execute(TALStringsA& server_variables, std::istream* request_content,
                                            std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                            const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  Run(nullptr, server_variables, request_content, response_content, response_header, on_return_header, send_headers);
}

void TALPhpNamedPipeFastCgiManager::ExecuteForCaller(const PhpCallerSocket& caller_socket,
                                                     TALStringsA& server_variables, std::istream* request_content,
                                                     std::ostream& response_content,
                                                     TALHTTPResponseHeader& response_header,
                                                     const TOnReturnHeaderEvent& on_return_header) {
  Run(&caller_socket, server_variables, request_content, response_content, response_header, on_return_header, nullptr);
}

void TALPhpNamedPipeFastCgiManager::Run(const PhpCallerSocket* caller, TALStringsA& server_variables,
                                        std::istream* request_content, std::ostream& response_content,
                                        TALHTTPResponseHeader& response_header,
                                        const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine = AcquireEngine();
  {
    // A process whose request failed is not lent again.
    OnFailure retire([&] { ReleaseEngine(std::move(engine), true); });
    engine->set_caller(caller);
    ScopeExit forget_caller([&] { engine->set_caller(nullptr); });
    engine->Execute(server_variables, request_content, response_content, response_header, on_return_header,
                    send_headers);
  }
  ReleaseEngine(std::move(engine), false);
}

}  // namespace kestrune
