// Deleting the publication's temporary files at close. A file that survives its deletion is
// retried, with the main thread's pending work served between tries, until it is gone or until
// a time limit counted from the first retry of the run has passed; from then on a file that
// resists gets one retry only. The main window's file timer, when there is one, ends the
// retries too.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

class MainWindow;

struct TempFileRemoval {
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds retry_limit{4000};
  std::chrono::milliseconds retry_pause{25};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
  std::function<void()> process_messages;
  MainWindow* window = nullptr;
  // File system access; empty: the real one. `exists` never follows a link; `remove` deletes a
  // link as a link, an empty folder as a folder, anything else as a file, and reports nothing.
  std::function<bool(const std::string&)> exists;
  std::function<void(const std::string&)> remove;
};

// Deletes each path in list order; what still exists afterwards is left and returned.
std::vector<std::string> DeleteTempFiles(const std::vector<std::string>& paths, TempFileRemoval& how);

}  // namespace kestrune
