// Locks and regular expressions that several parts of the runtime share. Each is created on
// first use (thread-safe) and lives until the process ends.
#pragma once

#include <mutex>

#include "base/regex.h"

namespace kestrune {

// Recursive, so code that already holds one of these locks may call a helper that takes it again.
std::recursive_mutex& RouterLock();
std::recursive_mutex& DebugLogLock();
std::recursive_mutex& VirtualFileLock();

// "(\N+\.php)(/\N+)" ignoring case: a PHP script path followed by path information.
const Regex& PhpPathInfoRegex();
// An http, https or ftp address up to its last word boundary, ignoring case.
const Regex& UrlRegex();

}  // namespace kestrune
