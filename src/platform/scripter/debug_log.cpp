/*
 * Keeps one process-wide sink behind a mutex; each line goes to the sink, or to standard error
 * with a "[scripter]" prefix when none is set; the sink runs while the lock is held.
 */
#include "platform/scripter/debug_log.h"

#include <iostream>
#include <mutex>

namespace kestrune::scripter {
namespace {
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}
DebugLogSink& Sink() {
  static DebugLogSink sink;
  return sink;
}
}  // namespace

void SetDebugLogSink(DebugLogSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void DebugLog(std::string_view line) {
  std::lock_guard lock(SinkMutex());
  if (Sink())
    Sink()(line);
  else
    std::cerr << "[scripter] " << line << '\n';
}

}  // namespace kestrune::scripter
