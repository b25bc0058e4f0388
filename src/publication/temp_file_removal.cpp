#include "publication/temp_file_removal.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "publication/pub_manager_services.h"

namespace kestrune {
namespace {

// A link counts as there even when what it points to is gone: it is the link that is removed.
bool PathExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// An empty folder goes as a file does; one with files in it stays (and is retried).
void RemovePath(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::vector<std::string> DeleteTempFiles(const std::vector<std::string>& paths, TempFileRemoval& how) {
  const auto exists = how.exists ? how.exists : std::function<bool(const std::string&)>(PathExists);
  const auto remove = how.remove ? how.remove : std::function<void(const std::string&)>(RemovePath);
  const auto pump = [&how] {
    if (how.process_messages) how.process_messages();
  };
  const auto pause = [&how] {
    if (how.sleep)
      how.sleep(how.retry_pause);
    else
      std::this_thread::sleep_for(how.retry_pause);
  };

  // Counted from the first retry of the run, as the main window's file timer is.
  std::optional<TempFileRemoval::Clock::time_point> deadline;
  bool retries_over = false;
  std::vector<std::string> left;
  for (const std::string& path : paths) {
    if (!exists(path)) continue;
    pump();
    remove(path);
    while (exists(path)) {
      if (how.window != nullptr) how.window->StartFilesTimer();
      if (!deadline) deadline = how.now() + how.retry_limit;
      remove(path);
      pump();
      if (retries_over || how.now() >= *deadline || (how.window != nullptr && how.window->FileCantBeDeleted())) {
        retries_over = true;
        break;
      }
      pause();
    }
    if (exists(path)) left.push_back(path);
  }
  return left;
}

}  // namespace kestrune
