// Starting programs for the library's file methods, and the MySQL server shipped beside the
// program ("mysql/bin/mysqld", "mysql/bin/mysqladmin", "mysql/my.ini" in the program folder).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/system/process_spawner.h"
#include "platform/scripter/engine.h"

namespace kestrune {

// Starts program (found on PATH when it has no "/") with exactly these arguments, without a
// shell; null when it cannot be started (written to the debug log). It outlives the shell unless
// ends_with_shell: then it gets SIGTERM when the shell ends, however the shell ends.
std::unique_ptr<os::ChildProcess> ZvStartProgram(const std::string& program, const std::vector<std::string>& arguments,
                                                 const std::string& working_folder, bool ends_with_shell = false);
// Keeps a started child running; its end is collected later.
void ZvLeaveRunning(std::unique_ptr<os::ChildProcess> child);
// Waits for the child's end (no limit when limit is empty) with the main loop serving other
// work; nothing when it still runs at the limit or the application is ending.
std::optional<os::ExitStatus> ZvWaitForChild(os::ChildProcess& child, std::optional<std::chrono::milliseconds> limit);

// StartMySQLServer and StopMySQLServer.
void InstallZvMySqlMethods(scripter::Engine& engine);

}  // namespace kestrune
