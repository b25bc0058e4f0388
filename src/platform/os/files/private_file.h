// The one writer of files only the user may read (mode 0600): the bytes are written whole or
// not at all, and no link planted under the name is ever followed.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrune::os {

struct PrivateFileOptions {
  // false: the bytes go to a new temporary file beside the target, which is flushed and then
  // renamed over the target, so the target is at every moment the old file or the new one.
  // A link at the target is replaced, never written through.
  // true: the target itself is created, and only when nothing (file, folder or link) has its
  // name; for names that must be new, such as a secret handed to one child process.
  bool create_new = false;
  // Flushes the file (and, on replacing, its folder) to disk before returning. Off for files
  // that live no longer than the run, where a flush costs time and buys nothing.
  bool durable = true;
};

// Writes `bytes` as the file `path`, mode 0600. Returns false only with `create_new`, when the
// name is taken (nothing is written then). Every other failure throws Error naming `path` with
// the system's text, and leaves no temporary or partly written file behind: an old file at
// `path` stays as it was.
bool WritePrivateFile(const std::filesystem::path& path, std::string_view bytes, PrivateFileOptions options = {});

}  // namespace kestrune::os
