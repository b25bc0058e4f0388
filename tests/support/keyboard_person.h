// A person answering a window from the keyboard, played by xdotool on a thread of its own: it
// waits for the window of that title, focuses it and sends the keys. Keys sent before the window
// listens are lost, so they are sent again each time the window has not had its answer a moment
// later, until the test says it has.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/wait_until.h"

namespace kestrune::testing {

class KeyboardPerson {
 public:
  // `keys` are xdotool commands for the focused window ("key Return", "type text && xdotool key Escape").
  KeyboardPerson(const std::string& window_title, const std::string& keys)
      : person_([this, command = "xdotool search --sync --onlyvisible --name '^" + window_title +
                                 "$' windowfocus --sync " + keys + " >/dev/null 2>&1"] {
          for (int attempt = 0; attempt < 20 && !answered_; ++attempt) {
            if (std::system(command.c_str()) == -1) return;
            WaitUntil([this] { return answered_.load(); }, std::chrono::seconds(1), std::chrono::milliseconds(5));
          }
        }) {}
  ~KeyboardPerson() { Answered(); }
  KeyboardPerson(const KeyboardPerson&) = delete;
  KeyboardPerson& operator=(const KeyboardPerson&) = delete;

  // The window has its answer: no more keys are sent; waits for a command still running.
  void Answered() {
    answered_ = true;
    if (person_.joinable()) person_.join();
  }

 private:
  std::atomic<bool> answered_{false};
  std::thread person_;
};

}  // namespace kestrune::testing
