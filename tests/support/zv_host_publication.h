// Points the script library's host at a manager as the program's assembly does: through the
// assembly's own view of it. Tests that use it link kestrune_app.
#pragma once

#include <memory>

#include "app/shell_script_publication.h"
#include "script/zv_library.h"

namespace kestrune::testing {

// The view lives until the next call; a null manager leaves the host without a publication.
inline void HostZvPublication(TZVPubManager* manager) {
  static std::unique_ptr<ShellScriptPublication> publication;
  publication = manager ? std::make_unique<ShellScriptPublication>(*manager) : nullptr;
  TheZvHost().publication = publication.get();
}

}  // namespace kestrune::testing
