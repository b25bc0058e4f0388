/*
 * Serves requests of the private scheme. StartRequest takes an admission token and wraps the
 * completion so that the token is released once the answer or cancel has been delivered. open
 * resolves the URL and takes one of three paths: a redirect, a hand-over to PHP, or a static load.
 * A static load answers at once when the page is cheap, and otherwise queues LoadStaticEntry. A
 * missing page falls back to 404.php, then to the error page. Every local answer goes through
 * Answer, which cancels instead when the request was cancelled meanwhile.
 */
#include "scheme/scheme.h"

#include <exception>
#include <mutex>

#include "base/log_text.h"
#include "scheme/scheme_page_lookup.h"

namespace kestrune {
namespace {

// Holds the request's admission until its answer or cancel has been delivered.
class AdmittedCompletion final : public SchemeCompletion {
 public:
  AdmittedCompletion(std::shared_ptr<SchemeCompletion> inner, RequestGate::Token token)
      : inner_(std::move(inner)), token_(std::move(token)) {}
  // The release comes after the inner delivery, so admission is held until the answer has been
  // passed on.
  void Continue(SchemeAnswer answer) override {
    inner_->Continue(std::move(answer));
    Release();
  }
  void Cancel() override {
    inner_->Cancel();
    Release();
  }
  bool Cancelled() const override { return inner_->Cancelled(); }

 private:
  // The mutex serialises the token's release between Continue and Cancel.
  void Release() {
    std::lock_guard lock(mutex_);
    token_.Release();
  }
  std::shared_ptr<SchemeCompletion> inner_;
  std::mutex mutex_;
  RequestGate::Token token_;
};

}  // namespace

std::shared_ptr<TZVScheme> TZVScheme::Create(SchemeContext& context, SchemeRequest request,
                                             std::shared_ptr<SchemeCompletion> callback) {
  if (context.publication.DebugLogEnabled())
    context.publication.WriteDebugLog("Scheme Request URL start: " + EscapeControlCharacters(request.url));
  // Owned by a shared_ptr so that StartStaticLoad can give queued work shared_from_this.
  return std::shared_ptr<TZVScheme>(new TZVScheme(context, std::move(request), std::move(callback)));
}

TZVScheme::TZVScheme(SchemeContext& context, SchemeRequest request, std::shared_ptr<SchemeCompletion> callback)
    : context_(context), request_(std::move(request)), callback_(std::move(callback)) {}

bool TZVScheme::open() {
  SchemePublication& publication = context_.publication;
  // False here makes StartRequest cancel the request.
  if (publication.Closing()) return false;

  SchemeResolveHooks hooks;
  hooks.default_home = publication.DefaultHome();
  hooks.has_entry = [this](const std::string& path) { return context_.site_archive.HasEntry(path); };
  if (publication.DebugLogEnabled())
    hooks.debug_log = [&publication](const std::string& line) { publication.WriteDebugLog(line); };
  // The router hook is set only when routing is enabled and a router exists.
  if (publication.RouterEnabled() && context_.router) {
    hooks.router = [this](const std::string& url, const std::string& path, const std::string& path_info,
                          const std::string& query) {
      return context_.router->CallOnRouterURL(url, path, path_info, query);
    };
  }
  resolution_ = ResolveSchemeRequest(request_, hooks);

  if (!resolution_.redirect_url.empty()) {
    PreparedAnswer redirect;
    redirect.redirect_url = resolution_.redirect_url;
    Answer(std::move(redirect));
  } else if (resolution_.is_php && !resolution_.unsafe_path && !IsRefusedPagePath(resolution_.path)) {
    DoExecutePHP(0, "");
  } else {
    StartStaticLoad();
  }
  return true;
}

void TZVScheme::StartStaticLoad() {
  // A page already decoded in memory, or small enough to decode in tens of microseconds, is
  // answered here: the hand-over to a worker would cost more than the answer.
  if (!resolution_.unsafe_path) {
    // Unsafe paths skip this fast path and always take the queued load.
    if (std::optional<PageResource> page = GetPageResourceAtOnce(resolution_.path, context_)) {
      AnswerFound(std::move(page->body));
      return;
    }
  }
  SchemeTaskQueue& queue = context_.publication.StaticOnWorkerThreads() ? context_.workers : context_.main_thread;
  // The task's shared reference keeps this object alive until it runs; a request cancelled in the
  // meantime is cancelled without loading.
  queue.Post([self = shared_from_this()] {
    if (self->callback_->Cancelled()) {
      self->callback_->Cancel();
      return;
    }
    self->LoadStaticEntry();
  });
}

void TZVScheme::DoExecutePHP(int preset_status, std::string status_text) {
  PhpHandOver hand_over;
  hand_over.request = request_;
  // A POST's body travels as post data; any other method keeps its body in the request.
  if (request_.method == "POST" && !request_.body.empty()) {
    // The body is moved out of the copy and then cleared, because a moved-from string need not be
    // empty.
    hand_over.post_data = std::move(hand_over.request.body);
    hand_over.request.body = {};
  }
  hand_over.path = resolution_.path;
  hand_over.path_info = resolution_.path_info;
  hand_over.query = resolution_.query;
  hand_over.request_uri = resolution_.request_uri;
  hand_over.preset_status = preset_status;
  hand_over.status_text = std::move(status_text);
  hand_over.completion = callback_;
  context_.php.Execute(std::move(hand_over));
}

std::unique_ptr<engine::BodyReader> TZVScheme::ErrorPageBody() {
  return std::make_unique<engine::MemoryBodyReader>(ErrorPageText(context_.site_archive, context_.publication));
}

void TZVScheme::AnswerFound(std::unique_ptr<engine::BodyReader> body) {
  PreparedAnswer prepared;
  prepared.mime_type = resolution_.mime_type;
  prepared.body = std::move(body);
  // In range mode the header is cleared and the Range value is parsed against the body size (0 if
  // unknown); only a parsed range turns the answer into 206, otherwise the full body goes out.
  if (resolution_.range_mode) {
    prepared.response_header = "";
    prepared.range = ParseRangeHeader(resolution_.range_value, prepared.body->Size().value_or(0));
    if (prepared.range) {
      prepared.status = 206;
      prepared.status_text = "Partial Content";
    }
  }
  Answer(std::move(prepared));
}

bool TZVScheme::LoadStaticEntry() {
  PreparedAnswer prepared;
  prepared.mime_type = resolution_.mime_type;
  std::unique_ptr<engine::BodyReader> found_body;
  try {
    PageResource page = GetPageResource(resolution_.path, context_, resolution_.range_mode);
    if (page.found) {
      found_body = std::move(page.body);
    } else {
      if (context_.site_archive.HasEntry("404.php")) {
        // The request is run again as 404.php with status 404 and no path info; PHP delivers the
        // answer, and false tells the caller nothing was answered here.
        resolution_.path = "404.php";
        resolution_.path_info.clear();
        DoExecutePHP(404, "Not Found");
        return false;
      }
      prepared.body = ErrorPageBody();
      prepared.status = 404;
      prepared.status_text = "Not Found";
    }
  } catch (const std::exception& error) {
    // A page that cannot be read is an error, never a 200 with part of its bytes.
    const std::string message = std::string("Cannot read ") + resolution_.path + ": " + error.what();
    context_.publication.WriteDebugLog(message);
    context_.publication.SetPubVariable("zvlasterrormessage", message, false);
    // Drops any body already read and resets every prepared field, so no partial data or earlier
    // status reaches the 500 answer.
    found_body.reset();
    prepared = PreparedAnswer{};
    prepared.status = 500;
    prepared.status_text = "Internal Server Error";
    prepared.mime_type = "text/html";
    prepared.response_header = "";  // no Cache-Control on an error
    prepared.body = ErrorPageBody();
  }
  // A found body goes through AnswerFound so that range handling applies.
  if (found_body) {
    AnswerFound(std::move(found_body));
  } else {
    Answer(std::move(prepared));
  }
  return true;
}

void TZVScheme::Answer(PreparedAnswer prepared) {
  if (callback_->Cancelled()) {
    callback_->Cancel();
    return;
  }
  callback_->Continue(AssembleSchemeAnswer(std::move(prepared), context_.publication.PhpHeaderOverride()));
}

void SchemeRequestCore::StartRequest(SchemeRequest request, std::shared_ptr<SchemeCompletion> completion) {
  // A refused admission cancels the original completion directly, since there is no token to
  // release.
  RequestGate::Token token = context_.publication.BeginRequest();
  if (!token) {
    completion->Cancel();
    return;
  }
  auto admitted = std::make_shared<AdmittedCompletion>(std::move(completion), std::move(token));
  auto scheme = TZVScheme::Create(context_, std::move(request), admitted);
  // A closing publication cancels through the wrapper, which also releases the token.
  if (!scheme->open()) admitted->Cancel();
}

}  // namespace kestrune
