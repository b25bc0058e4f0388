// Carries work from an IPC thread to the main thread and waits for its result in short slices,
// giving up when the caller says so (the publication closes, the server stops) or when a time
// limit passes. The main thread serves posted work whenever it waits itself, so the call returns
// even while the main thread sits inside the PHP call that sent it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "publication/ui_hooks.h"

namespace kestrune {

// Runs work on the main thread (at once when called there) and returns its result; the work's
// exception is raised in the caller. Throws Error when give_up() turns true or the limit passes
// before the work has finished; work that has not started by then never runs, work already
// running finishes and its result is dropped. `work` must not refer to the caller's frame.
std::string CallOnMainThread(UiHooks& ui, std::function<std::string()> work,
                             const std::function<bool()>& give_up, std::chrono::milliseconds limit);

}  // namespace kestrune
