// The engine-free request path: the engine layer turns each page request (the private scheme
// or the internal host) into a ResourceRequest, hands it to the ResourceHandler the runtime
// provides, and sends back whatever the handler completes later, from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/body_reader.h"

namespace kestrune::engine {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header of that name (ASCII case ignored), if any.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

// A request body the engine hands over unread: read once, in order, on a worker thread (never
// the main thread), as its request is answered. Both calls may block on files; they throw Error
// on a failure.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  // Fills up to buffer.size() bytes; 0 at the end of the body.
  virtual size_t Read(std::span<char> buffer) = 0;
  // The body's length, counted without taking anything from what Read gives; a count past
  // `most` stops there and returns most + 1.
  virtual uint64_t CountLength(uint64_t most) = 0;
};

// The body a page sent with a request: bytes held in memory, or a source read as the request
// is answered. Copies share the source, which is read only once.
class RequestBody {
 public:
  RequestBody() = default;
  // Held bytes convert implicitly: a request is written as its method, URL, headers and body.
  RequestBody(std::string bytes) : bytes_(std::move(bytes)) {}
  RequestBody(const char* bytes) : bytes_(bytes) {}
  explicit RequestBody(std::shared_ptr<RequestBodySource> source) : source_(std::move(source)) {}

  // No body at all: no bytes held and no source.
  bool empty() const { return !source_ && bytes_.empty(); }
  // The held bytes; empty for a body read from a source.
  const std::string& bytes() const { return bytes_; }
  // Null for held bytes.
  RequestBodySource* source() const { return source_.get(); }
  // The length, as RequestBodySource::CountLength gives it (a source counts on the calling thread).
  uint64_t CountLength(uint64_t most) const {
    if (source_) return source_->CountLength(most);
    return std::min<uint64_t>(bytes_.size(), most == UINT64_MAX ? most : most + 1);
  }
  friend bool operator==(const RequestBody& body, std::string_view bytes) {
    return !body.source_ && body.bytes_ == bytes;
  }

 private:
  std::string bytes_;
  std::shared_ptr<RequestBodySource> source_;
};

struct ResourceRequest {
  std::string method;   // "GET", "POST", ... as the page sent it
  std::string url;      // the full URL, e.g. tzv://host/page.htm or http://<internal host>/a.php
  HttpHeaders headers;  // in the order the engine gave them
  RequestBody body;     // empty when there is none
  int browser_id = 0;   // the browser that asked; 0 when the engine cannot tell
};

struct ResourceResponse {
  int status = 200;
  std::string status_text = "OK";
  std::string mime_type;                   // sent as Content-Type unless a header line gives one
  HttpHeaders headers;                     // further header lines (Set-Cookie, Location, Content-Range, ...)
  std::unique_ptr<BodyReader> body;        // null: empty body
  std::optional<uint64_t> content_length;  // known length of the body, if any
};

// The shell's own answers that redirect to a link scheme (a PHP page's Location, the router's
// redirect) are noted as they are given: a redirect navigation to a link scheme counts as the
// publication's only when one of them asked for it (used up once; any thread).
bool TakeOwnRedirect(const std::string& url);

// The one-shot answer channel of a request. The handler calls Continue or Cancel exactly once,
// from any thread; later calls are ignored. Dropping the last reference without either counts
// as Cancel, so a request can never hang. Cancelled() turns true when the engine gave up on the
// request (page gone, navigation stopped); work in progress should then stop.
class ResourceCompletion {
 public:
  enum class Outcome { kPending, kContinued, kCancelled };
  using Deliver = std::function<void(std::optional<ResourceResponse>)>;

  // deliver receives the response, or nullopt for a cancel, on the completing thread.
  static std::shared_ptr<ResourceCompletion> Create(Deliver deliver);
  ~ResourceCompletion();
  ResourceCompletion(const ResourceCompletion&) = delete;
  ResourceCompletion& operator=(const ResourceCompletion&) = delete;

  void Continue(ResourceResponse response);
  void Cancel();
  bool Cancelled() const { return engine_cancelled_.load(); }
  Outcome outcome() const;

  // Engine side: marks the request as abandoned by the engine.
  void MarkCancelledByEngine() { engine_cancelled_.store(true); }

 private:
  explicit ResourceCompletion(Deliver deliver) : deliver_(std::move(deliver)) {}
  bool Claim(Outcome outcome);

  mutable std::mutex mutex_;
  Deliver deliver_;
  Outcome outcome_ = Outcome::kPending;
  std::atomic<bool> engine_cancelled_{false};
};

// What the runtime gives the engine layer to answer page requests. StartRequest is called on
// an engine thread (the main thread for the private scheme, the endpoint's thread for the
// internal host) and must return at once: the answer comes later through the completion.
class ResourceHandler {
 public:
  virtual ~ResourceHandler() = default;
  virtual void StartRequest(ResourceRequest request, std::shared_ptr<ResourceCompletion> completion) = 0;
};

}  // namespace kestrune::engine
