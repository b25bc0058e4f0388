// The publication's close: end events, state file, release of the scripts, archives and PHP
// pool once the requests that were running have finished, temporary files and folder, the IPC
// server and PHP processes left over.
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/os/files/delete_folder_tree.h"
#include "platform/os/system/child_adoption.h"
#include "publication/pub_manager.h"
#include "publication/temp_file_removal.h"

namespace kestrune {
namespace {

// How long a PHP process left over is given to end by itself before it is killed.
constexpr std::chrono::milliseconds kOrphanTerminateGrace{500};

// Runs one step of the close; its failure is written to the debug log and the close goes on.
// The first failure is kept to be raised once every step has run.
template <typename Step>
void RunStep(TZVPubManager& manager, const char* what, std::exception_ptr& first_failure, Step&& step) {
  try {
    step();
  } catch (const std::exception& error) {
    manager.WriteDebugLog(std::string("Close: ") + what + " failed: " + error.what());
    if (!first_failure) first_failure = std::current_exception();
  } catch (...) {
    manager.WriteDebugLog(std::string("Close: ") + what + " failed");
    if (!first_failure) first_failure = std::current_exception();
  }
}

// An end event's failure is only logged: it must not keep the state from being saved or PHP
// from being ended.
void RunEndEvent(TZVPubManager& manager, ScriptUnit unit, const char* name, bool force) {
  try {
    manager.Scripts()->CallProc(unit, name, {""}, force);  // each end event takes one empty text
  } catch (const std::exception& error) {
    manager.WriteDebugLog(std::string("Close: end event ") + name + " failed: " + error.what());
  } catch (...) {
    manager.WriteDebugLog(std::string("Close: end event ") + name + " failed");
  }
}

}  // namespace

RequestGate::Token TZVPubManager::BeginRequest() {
  if (closing_.load()) return {};
  return requests_.TryEnter();
}

void TZVPubManager::ClosePublication(bool run_end_events) {
  ui().main_thread().Require();
  if (publication_closed_) return;
  publication_closed_ = true;
  closing_ = true;
  requests_.Close();
  std::exception_ptr first_failure;

  ui().DestroySplash();

  if (run_end_events && scripts_) {
    RunEndEvent(*this, ScriptUnit::kUser, "OnPubBeingClosed", false);
    RunEndEvent(*this, ScriptUnit::kMain, "ZVJustBeforeClosing", true);
  }
  ui().ProcessMessages();
  if (run_end_events && scripts_) RunEndEvent(*this, ScriptUnit::kMain, "EndOfPublication", true);

  // Requests admitted before Closing may still read the archives, run PHP or wait for the main
  // thread: let them finish, serving the main thread meanwhile, before anything they use goes.
  const CloseTiming& timing = close_timings_;
  const bool drained = requests_.WaitUntilIdle(timing.now() + timing.request_drain_limit, timing.now,
                                               [this] { ui().ProcessMessages(); });
  if (!drained)
    WriteDebugLog("Close: " + std::to_string(requests_.in_flight()) +
                  " requests still running; the archive readers are kept until the manager goes");

  if (state_file_load_ran_) {
    // A lost save loses the run's stored variables: the user hears of it, not only the log.
    RunStep(*this, "saving the state file", first_failure, [this] {
      try {
        SaveStateFile();
      } catch (const std::exception& error) {
        ui().ShowException(error.what());
        throw;
      }
    });
  } else {
    WriteDebugLog("Close: state file not saved, the start ended before it was loaded");
  }

  if (scripts_) {
    RunStep(*this, "releasing the script engines", first_failure, [this] { scripts_->ReleaseScripters(true); });
    RunStep(*this, "freeing the user and UI engines", first_failure, [this] { scripts_->FreeUserAndUIScripters(); });
  }

  if (drained) {
    {
      std::lock_guard lock(internal_archive_lock_);
      internal_archive_.reset();
      internal_archive_stream_.reset();
    }
    site_archive_.reset();
    site_archive_stream_.reset();
  }
  // The pool's destruction waits for its running requests and ends its processes.
  RunStep(*this, "freeing the PHP pool", first_failure, [this] { php_manager_.reset(); });
  ui().ProcessMessages();
  WriteDebugLog("Close: PHP library carried by php-cgi, nothing to unload");

  if (!publication_file_.empty()) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(publication_file_, error).parent_path();
    if (!error) std::filesystem::current_path(folder, error);
    if (error) WriteDebugLog("Close: current folder not changed: " + error.message());
  }

  {
    TempFileRemoval removal;
    removal.retry_limit = timing.temp_file_retry_limit;
    removal.retry_pause = timing.retry_pause;
    removal.now = timing.now;
    removal.sleep = timing.sleep;
    removal.process_messages = [this] { ui().ProcessMessages(); };
    removal.window = main_form_;
    for (const std::string& left : DeleteTempFiles(temp_files_, removal))
      WriteDebugLog("Close: temporary file could not be deleted: " + left);
  }

  // Only a folder this start made; DeleteFolderTree refuses a link in its place.
  if (!publication_temp_folder_.empty() && !os::DeleteFolderTree(publication_temp_folder_))
    WriteDebugLog("Close: temporary folder not removed completely: " + publication_temp_folder_);

  if (ipc_server_) RunStep(*this, "stopping the IPC server", first_failure, [this] { ipc_server_->Stop(); });

  std::vector<os::ProcessId> remaining;
  {
    std::lock_guard lock(php_processes_lock_);
    remaining.swap(php_processes_);
  }
  if (!remaining.empty()) {
    WriteDebugLog("ERROR REMAINING ORPHEAN PHP PROCESSES");
    for (const os::ProcessId pid : remaining) {
      RunStep(*this, "ending a PHP process", first_failure, [this, pid] {
        // Only a child of ours that is not reaped yet: an id reused by another program is never signalled.
        if (auto child = os::AdoptChildProcess(pid))
          child->Terminate(kOrphanTerminateGrace);
        else
          WriteDebugLog("Close: listed PHP process " + std::to_string(pid) + " is not a running child");
      });
    }
  }

  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace kestrune
