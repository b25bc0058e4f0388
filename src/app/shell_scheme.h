// The private scheme and the internal host of the running shell: the request core over the
// publication manager, its site archive, its FastCGI pool and the main loop, as the engine's
// request handler.
#pragma once

#include <memory>

#include "platform/engine/resource_request.h"

namespace kestrune {

class TZVPubManager;

// The engine's handler of "tzv" and of the internal host over the manager's site archive, its
// FastCGI pool and its main thread. It keeps what it built alive for as long as the engine holds
// it; the manager must outlive it. Throws Error when the site archive is not open.
std::shared_ptr<engine::ResourceHandler> CreateShellSchemeHandler(TZVPubManager& manager);

}  // namespace kestrune
