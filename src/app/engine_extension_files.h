// The engine's web-process extension travels in the shell's resource block, so shell and
// package stay one file; before the engine starts it is written into the engine files folder,
// where the engine loads it from.
#pragma once

#include <string>

#include "base/error.h"
#include "resources/resource_block.h"

namespace kestrune {

// The engine's own files are missing or cannot be put in place: the start-up shows string 23
// with this error's text.
class EngineFilesMissing : public Error {
 public:
  using Error::Error;
};

// Writes every engine-extension entry of block into folder (created when missing), each only
// when the file there is missing or differs; a file is replaced whole (written beside it, then
// renamed), so a process that has the old one loaded keeps it intact. Returns how many files
// were written. Throws EngineFilesMissing when the block has an extension and the folder is
// empty, an entry's name is not a plain ".so" file name, or a file cannot be written.
int WriteEngineExtensions(const ResourceBlock& block, const std::string& folder);

}  // namespace kestrune
