// Lending, returning and ending pooled engines.
#include "php/named_pipe_fastcgi_manager.h"

#include <algorithm>

#include "base/error.h"
#include "php/php_messages.h"

namespace kestrune {

TALPhpNamedPipeFastCgiManager::TALPhpNamedPipeFastCgiManager(PhpProcessOptions options, PhpInterpreter interpreter)
    : options_(std::move(options)), interpreter_(std::move(interpreter)) {}

TALPhpNamedPipeFastCgiManager::~TALPhpNamedPipeFastCgiManager() {
  std::unique_lock lock(mutex_);
  is_destroying_ = true;
  if (!all_returned_.wait_for(lock, destroy_wait_, [&] { return working_count_ < 1; })) {
    // Requests still running would return their engine to a pool that is gone: end their
    // processes (each request then fails quickly) and wait until every engine has come back.
    ending_lent_engines_ = true;
    for (auto* engine : lent_) engine->Interrupt();
    all_returned_.wait(lock, [&] { return working_count_ < 1; });
  }
  auto idle = std::move(available_);
  lock.unlock();
  idle.clear();  // each engine ends its process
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
std::vector<pid_t> TALPhpNamedPipeFastCgiManager::idle_process_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> ids;
  for (const auto& idle : available_) ids.push_back(idle.engine->process_id());
  return ids;
}

std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> TALPhpNamedPipeFastCgiManager::AcquireEngine() {
  std::unique_lock lock(mutex_);
  if (is_destroying_) throw Error(kUnexpectedFreeCallText);
  if (!available_.empty()) {
    // The most recently returned engine, except that one this thread returned itself is
    // preferred: a caller that keeps talking to the same process keeps both warm on their CPUs
    // (under load this doubles the throughput of several callers). One caller gets plain last
    // in, first out.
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
    ++working_count_;
    lent_.push_back(engine.get());
    return engine;
  }
  // A new process. The start itself is serialised by the engines; it runs outside this lock so
  // that returning engines and other acquires are not held up by it. The working count covers
  // the start, so destruction waits for it.
  ++working_count_;
  const int max_request_count = max_request_count_;
  const auto timeout = timeout_;
  const auto request_timeout = request_timeout_;
  const auto handler = error_output_handler_;
  lock.unlock();
  std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine;
  try {
    engine = std::make_unique<TALPhpNamedPipeFastCgiRunnerEngine>(options_);
    engine->Connect(interpreter_);
  } catch (...) {
    lock.lock();
    --working_count_;
    all_returned_.notify_all();
    throw;
  }
  engine->set_max_request_count(max_request_count);
  engine->set_timeout(timeout);
  engine->set_request_timeout(request_timeout);
  engine->set_error_output_handler(handler);
  lock.lock();
  lent_.push_back(engine.get());
  if (ending_lent_engines_) engine->Interrupt();  // destruction gave up waiting during the start
  return engine;
}

void TALPhpNamedPipeFastCgiManager::ReleaseEngine(std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine,
                                                  bool request_failed) {
  std::unique_lock lock(mutex_);
  auto lent = std::find(lent_.begin(), lent_.end(), engine.get());
  if (lent != lent_.end()) {
    *lent = lent_.back();
    lent_.pop_back();
  }
  if (!request_failed && engine->connected() && engine->reusable() && !is_destroying_ &&
      available_.size() < process_pool_size_) {
    available_.push_back({std::move(engine), std::this_thread::get_id()});
    --working_count_;
    return;
  }
  lock.unlock();
  engine.reset();  // an engine not kept ends its process, outside the lock
  lock.lock();
  --working_count_;
  all_returned_.notify_all();
}

void TALPhpNamedPipeFastCgiManager::Execute(TALStringsA& server_variables, std::istream* request_content,
                                            std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                            const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> engine = AcquireEngine();
  try {
    engine->Execute(server_variables, request_content, response_content, response_header, on_return_header,
                    send_headers);
  } catch (...) {
    ReleaseEngine(std::move(engine), true);
    throw;
  }
  ReleaseEngine(std::move(engine), false);
}

}  // namespace kestrune
