#include "publication/temp_file_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "publication/pub_manager_services.h"

namespace kestrune {
namespace {

bool PathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void RemovePath(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode))
    ::rmdir(path.c_str());
  else
    ::unlink(path.c_str());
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
