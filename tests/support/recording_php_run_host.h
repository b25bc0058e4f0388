// A PHP run host for tests: keeps what the runner tells it and takes the body limit the test sets.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "php/scheme_php_runner.h"

namespace kestrune::testing {

// Every accessor takes the one mutex, so the test and the runner can read and set values from
// different threads.
class RecordingPhpRunHost final : public PhpRunHost {
 public:
  std::string LastPHPError() const override {
    std::lock_guard lock(mutex_);
    return last_error_;
  }
  // Each call overwrites the single stored error. Errors passed to ReportPHPError are kept
  // separately, in order.
  void SetLastPHPError(std::string message) override {
    std::lock_guard lock(mutex_);
    last_error_ = std::move(message);
  }
  void SetPHPScriptFolder(std::string folder) override {
    std::lock_guard lock(mutex_);
    script_folder_ = std::move(folder);
  }
  void ReportPHPError(const std::string& message) override {
    std::lock_guard lock(mutex_);
    reported_.push_back(message);
  }
  // Returns nullopt until the test calls set_post_max_size, so by default the runner gets no size
  // limit from this host.
  std::optional<uint64_t> PostMaxSize() const override {
    std::lock_guard lock(mutex_);
    return post_max_size_;
  }

  std::string script_folder() const {
    std::lock_guard lock(mutex_);
    return script_folder_;
  }
  std::vector<std::string> reported() const {
    std::lock_guard lock(mutex_);
    return reported_;
  }
  // A test can pass nullopt to remove a limit it set earlier.
  void set_post_max_size(std::optional<uint64_t> size) {
    std::lock_guard lock(mutex_);
    post_max_size_ = size;
  }

 private:
  mutable std::mutex mutex_;
  std::string last_error_;
  std::string script_folder_;
  std::vector<std::string> reported_;
  std::optional<uint64_t> post_max_size_;
};

}  // namespace kestrune::testing
