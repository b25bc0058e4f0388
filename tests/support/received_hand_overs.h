// Collects the command lines an instance listener hands over, safe to read from the test's
// thread while the listener's thread adds to them.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/socket/instance_channel.h"

namespace kestrune::testing {

class ReceivedHandOvers {
 public:
  os::HandOverHandler Handler() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrune::testing
