/*
 * Each shared lock and regex is a function-local static, built on its first call; every caller
 * then gets the same object.
 */
#include "runtime/runtime_globals.h"

namespace kestrune {

std::recursive_mutex& RouterLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::recursive_mutex& DebugLogLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::recursive_mutex& VirtualFileLock() {
  static std::recursive_mutex lock;
  return lock;
}

const Regex& PhpPathInfoRegex() {
  static const Regex regex(R"((\N+\.php)(/\N+))", {.ignore_case = true});
  return regex;
}

const Regex& UrlRegex() {
  static const Regex regex(R"(\b(?:https?|ftp):\/\/\S+\b)", {.ignore_case = true});
  return regex;
}

}  // namespace kestrune
