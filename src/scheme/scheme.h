// One page request of the private scheme or the internal host: it resolves the URL, then loads
// a static answer on a worker (or the main thread) or hands the request to PHP, and completes
// the request's callback once. SchemeRequestCore is what an engine adapter or the local web
// server calls.
#pragma once

#include <memory>

#include "scheme/scheme_answer.h"
#include "scheme/scheme_context.h"
#include "scheme/scheme_request.h"
#include "scheme/scheme_resolver.h"

namespace kestrune {

class TZVScheme : public std::enable_shared_from_this<TZVScheme> {
 public:
  static std::shared_ptr<TZVScheme> Create(SchemeContext& context, SchemeRequest request,
                                           std::shared_ptr<SchemeCompletion> callback);
  TZVScheme(const TZVScheme&) = delete;
  TZVScheme& operator=(const TZVScheme&) = delete;

  // Returns at once. False: the request is refused (the publication closes) and the caller
  // fails it; true: the callback is continued or cancelled later.
  bool open();
  // Loads the static answer and continues the callback; false when the request went to the
  // package's "404.php", whose PHP run completes it.
  bool LoadStaticEntry();

  const SchemeResolution& resolution() const { return resolution_; }

 private:
  TZVScheme(SchemeContext& context, SchemeRequest request, std::shared_ptr<SchemeCompletion> callback);
  void StartStaticLoad();
  void AnswerFound(std::unique_ptr<engine::BodyReader> body);
  void DoExecutePHP(int preset_status, std::string status_text);
  std::unique_ptr<engine::BodyReader> ErrorPageBody();
  void Answer(PreparedAnswer prepared);

  SchemeContext& context_;
  SchemeRequest request_;
  std::shared_ptr<SchemeCompletion> callback_;
  SchemeResolution resolution_;
};

class SchemeRequestCore {
 public:
  explicit SchemeRequestCore(SchemeContext& context) : context_(context) {}
  // Returns at once; the completion is continued or cancelled exactly once, perhaps before
  // this returns (a refused request, a redirect).
  void StartRequest(SchemeRequest request, std::shared_ptr<SchemeCompletion> completion);

 private:
  SchemeContext& context_;
};

}  // namespace kestrune
