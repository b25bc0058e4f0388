// Fakes of the request core's collaborators and a helper that waits for a request's answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "scheme/scheme_context.h"
#include "scheme/scheme_request.h"

namespace kestrune::testing {

// The public fields are read by the overrides without the lock, so a test sets them before any
// request starts. Only the variables and the debug log are guarded.
class FakePublication : public SchemePublication {
 public:
  bool closing = false;
  std::string default_home;
  bool router_enabled = false;
  bool static_on_workers = true;
  bool php_header_override = false;
  std::string data_folder;
  std::string executable_folder;
  std::vector<std::string> own_files;

  bool Closing() const override { return closing; }
  std::string DefaultHome() const override { return default_home; }
  bool RouterEnabled() const override { return router_enabled; }
  bool StaticOnWorkerThreads() const override { return static_on_workers; }
  bool PhpHeaderOverride() const override { return php_header_override; }
  std::string DataFolder() const override { return data_folder; }
  std::string ExecutableFolder() const override { return executable_folder; }
  std::vector<std::string> ShellOwnFiles() const override { return own_files; }
  // The third argument is ignored. A repeated name overwrites the earlier value.
  void SetPubVariable(const std::string& name, const std::string& value, bool) override {
    std::lock_guard lock(mutex_);
    variables_[name] = value;
  }
  std::string GetPubVariable(const std::string& name) const override {
    std::lock_guard lock(mutex_);
    auto found = variables_.find(name);
    // An unknown name returns an empty string, the same as a variable that was set to "".
    return found == variables_.end() ? "" : found->second;
  }
  void WriteDebugLog(const std::string& line) override {
    std::lock_guard lock(mutex_);
    log_.push_back(line);
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
  std::vector<std::string> log_;
};

// Entries by package path, case folded for A-Z; a corrupt entry throws on extraction.
class FakeSiteArchive : public SchemeSiteArchive {
 public:
  // Keys are folded with AsciiLower, so "Index.PHP" and "index.php" name one entry. Add replaces
  // any earlier bytes, and Remove does not clear a corrupt mark.
  void Add(const std::string& path, std::string bytes) { entries_[AsciiLower(path)] = std::move(bytes); }
  void AddCorrupt(const std::string& path) { corrupt_.insert(AsciiLower(path)); }
  void Remove(const std::string& path) { entries_.erase(AsciiLower(path)); }
  bool HasEntry(std::string_view path) override {
    const std::string key = AsciiLower(path);
    // A corrupt entry counts as present here even though extracting it throws.
    return entries_.contains(key) || corrupt_.contains(key);
  }
  std::optional<std::string> Extract(std::string_view path) override {
    const std::string key = AsciiLower(path);
    // The corrupt set is checked first, so a path that was both added and marked corrupt still
    // throws.
    if (corrupt_.contains(key)) throw FormatError("brotli stream ends early");
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> entries_;
  std::set<std::string> corrupt_;
};

class FakeRouter : public SchemeRouterScript {
 public:
  // A test must set script before a router call, because calling an empty std::function throws
  // std::bad_function_call.
  std::function<std::string(const std::string&, const std::string&, const std::string&, const std::string&)> script;
  std::string CallOnRouterURL(const std::string& url, const std::string& path, const std::string& path_info,
                              const std::string& query) override {
    return script(url, path, path_info, query);
  }
};

class FakePhpRunner : public SchemePhpRunner {
 public:
  void Execute(PhpHandOver hand_over) override {
    std::lock_guard lock(mutex_);
    runs_.push_back(std::move(hand_over));
    arrived_.notify_all();
  }
  std::vector<PhpHandOver> TakeRuns() {
    std::lock_guard lock(mutex_);
    return std::move(runs_);
  }
  // For runs handed over from a worker: waits until `count` have arrived (at most a minute),
  // then takes them.
  std::vector<PhpHandOver> TakeRunsOnceThere(size_t count) {
    std::unique_lock lock(mutex_);
    // The wait gives up after 60 seconds and returns whatever has arrived, possibly fewer than
    // count, so the caller should check the size.
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return runs_.size() >= count; });
    return std::move(runs_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<PhpHandOver> runs_;
};

// Runs every task at once on the posting thread, counting them.
class InlineQueue : public SchemeTaskQueue {
 public:
  int posted = 0;
  // The task runs synchronously inside Post. A task that posts again runs the new task nested,
  // before Post returns.
  void Post(std::function<void()> task) override {
    ++posted;
    task();
  }
};

// Keeps tasks until the test runs them.
class HeldQueue : public SchemeTaskQueue {
 public:
  std::vector<std::function<void()>> tasks;
  // Nothing runs until the test calls the stored tasks. The vector is not cleared when they run.
  void Post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
};

// The outcome of one request: waits for the completion and reads the whole body.
class AnswerCatcher {
 public:
  std::shared_ptr<OneShotSchemeCompletion> completion() {
    // The completion stores the answer, or nullopt, sets done_ and wakes Wait under the same
    // mutex.
    return std::make_shared<OneShotSchemeCompletion>([this](std::optional<SchemeAnswer> answer) {
      std::lock_guard lock(mutex_);
      answer_ = std::move(answer);
      done_ = true;
      done_signal_.notify_all();
    });
  }
  // nullopt: the request was cancelled.
  std::optional<SchemeAnswer>& Wait() {
    std::unique_lock lock(mutex_);
    // On timeout this adds a non-fatal test failure and still returns answer_. That answer is
    // nullopt, the same value a cancelled request gives.
    if (!done_signal_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
      ADD_FAILURE() << "the request was never completed";
    }
    return answer_;
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  std::optional<SchemeAnswer> answer_;
};

inline std::string ReadAll(engine::BodyReader* body) {
  std::string bytes;
  if (!body) return bytes;
  // With 7 bytes per read, a 20-byte body arrives as 7, 7 and 6 bytes. The loop ends when Read
  // returns 0.
  char buffer[7];  // small, so reads cross buffer ends
  while (size_t got = body->Read(buffer)) bytes.append(buffer, got);
  return bytes;
}

inline std::optional<std::string> HeaderValue(const SchemeAnswer& answer, std::string_view name) {
  for (const auto& header : answer.headers) {
    // The first header whose name matches, ignoring ASCII case, wins. Its value is returned
    // trimmed.
    if (EqualsIgnoreAsciiCase(header.name, name)) return Trim(header.value);
  }
  return std::nullopt;
}

}  // namespace kestrune::testing
