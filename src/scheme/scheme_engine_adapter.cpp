// The scheme answer -> engine response mapping and the completion that bridges the two.
#include "scheme/scheme_engine_adapter.h"

#include <exception>

#include "base/text.h"

namespace kestrune {
namespace {

// The engine's completion seen as a scheme completion. A cancel travels both ways: the engine
// giving up shows as Cancelled(), and a scheme cancel (or this being dropped unanswered)
// cancels the engine request. The engine completion ignores every call after the first.
class EngineSchemeCompletion final : public SchemeCompletion {
 public:
  explicit EngineSchemeCompletion(std::shared_ptr<engine::ResourceCompletion> engine) : engine_(std::move(engine)) {}
  ~EngineSchemeCompletion() override { engine_->Cancel(); }
  void Continue(SchemeAnswer answer) override {
    if (engine_->Cancelled()) {
      engine_->Cancel();
      return;
    }
    engine_->Continue(ToEngineResponse(std::move(answer)));
  }
  void Cancel() override { engine_->Cancel(); }
  bool Cancelled() const override { return engine_->Cancelled(); }

 private:
  std::shared_ptr<engine::ResourceCompletion> engine_;
};

}  // namespace

engine::ResourceResponse ToEngineResponse(SchemeAnswer answer) {
  engine::ResourceResponse response;
  response.status = answer.status;
  response.status_text = std::move(answer.status_text);
  response.mime_type = std::move(answer.mime_type);
  response.headers.reserve(answer.headers.size());
  // Header lines split from a raw block keep the blank after the colon; the engine gets bare values.
  for (auto& header : answer.headers) response.headers.push_back({Trim(header.name), Trim(header.value)});
  // A redirect already carries 302 and its Location line; it has no body.
  if (answer.body && answer.redirect_url.empty()) {
    if (answer.body->Size()) response.content_length = answer.content_length;
    response.body = std::move(answer.body);
  } else {
    response.content_length = 0;
  }
  return response;
}

void SchemeEngineAdapter::StartRequest(engine::ResourceRequest request,
                                       std::shared_ptr<engine::ResourceCompletion> completion) {
  // An error escaping the core must not unwind into the engine's thread; the request is
  // cancelled instead, so it never hangs.
  try {
    core_.StartRequest(std::move(request), std::make_shared<EngineSchemeCompletion>(completion));
  } catch (const std::exception&) {
    completion->Cancel();
  }
}

}  // namespace kestrune
