// Connects the engine's page requests to the scheme request core: the engine request goes to the
// core as it is, and the scheme answer (or cancel) completes the engine request.
#pragma once

#include <memory>

#include "platform/engine/resource_request.h"
#include "scheme/scheme.h"

namespace kestrune {

class SchemeEngineAdapter final : public engine::ResourceHandler {
 public:
  // The core must outlive the adapter and every request it started.
  explicit SchemeEngineAdapter(SchemeRequestCore& core) : core_(core) {}
  void StartRequest(engine::ResourceRequest request, std::shared_ptr<engine::ResourceCompletion> completion) override;

 private:
  SchemeRequestCore& core_;
};

// The engine's view of a scheme answer; the body goes over as it is.
engine::ResourceResponse ToEngineResponse(SchemeAnswer answer);

}  // namespace kestrune
