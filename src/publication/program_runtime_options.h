// The runtime options as the running program carries them: the "CLIB" resource archive of its
// resource block, unpacked and read into an options document. Every process does this once at start.
#pragma once

#include <string>

#include "package/virtualizer_image.h"
#include "platform/xml/document.h"

namespace kestrune {

// The program's resources ("CLIB", "BAP", "BAPO", ...) by name, from its resource block.
ResourceLookup ProgramResourceLookup();

// A new options document loaded from the program's "CLIB". A missing resource gives the empty
// "zvpub" document; a damaged one too, with *problem (when given) saying why, so that start-up
// can log it and go on with the defaults every option reader has.
xml::Document LoadProgramRuntimeOptions(std::string* problem = nullptr);

}  // namespace kestrune
