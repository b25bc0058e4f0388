// The internal host's loopback endpoint, spoken to by a libsoup client through it as proxy:
// the secret, the request as the handler sees it, streamed and late answers, failures, many
// bodies at once, ending while a body streams, forwarding of other hosts, and https: TLS with
// the run's certificate for the internal host, a blind tunnel to every other host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "platform/engine/internal_host_endpoint.h"
#include "platform/engine/run_certificate.h"
#include "support/wait_until.h"

namespace kestrune::engine {
namespace {

// The one host name the endpoint serves through its handler; requests for other hosts are
// forwarded or tunnelled.
constexpr const char* kHost = "kestrune.invalid";

// A body handed out in small reads, optionally failing after some bytes.
class SlowBody final : public BodyReader {
 public:
  // fail_after defaults to SIZE_MAX, so the body never fails. Otherwise a read throws once
  // position reaches fail_after: for 100000 bytes failing after 20000, the reads give 7000, 7000
  // and 7000 (position 21000), and the fourth read throws.
  SlowBody(std::string bytes, size_t fail_after = SIZE_MAX) : bytes_(std::move(bytes)), fail_after_(fail_after) {}
  size_t Read(std::span<char> buffer) override {
    if (position_ >= fail_after_) throw Error("disk gone");
    // Each read hands out at most 7000 bytes whatever the buffer, so even a small body takes
    // several reads through the streaming path. At the end it returns 0.
    size_t count = std::min({buffer.size(), size_t{7000}, bytes_.size() - position_});
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  // Skip moves nothing and reports zero bytes skipped.
  uint64_t Skip(uint64_t count) override { return 0; }

 private:
  std::string bytes_;
  size_t position_ = 0;
  size_t fail_after_;
};

// A long body made as it is read: byte i is 'a' + i % 23, so any slip shows.
class PatternBody final : public BodyReader {
 public:
  // `produced`, when given, is a counter the test watches to see how far the endpoint has pulled
  // the body. It is bumped after every read.
  explicit PatternBody(uint64_t size, std::atomic<uint64_t>* produced = nullptr) : size_(size), produced_(produced) {}
  size_t Read(std::span<char> buffer) override {
    // The count is the smaller of the buffer and what remains, so the last read is short and every
    // read after it returns 0.
    size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - position_));
    // Each byte depends only on its absolute position, so Pattern(size) reproduces the same bytes
    // in memory for comparison.
    for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<char>('a' + (position_ + i) % 23);
    position_ += count;
    if (produced_) *produced_ += count;
    return count;
  }
  uint64_t Skip(uint64_t) override { return 0; }

 private:
  uint64_t size_;
  uint64_t position_ = 0;
  std::atomic<uint64_t>* produced_;
};

// Byte i is 'a' + i % 23, so byte 0 and byte 23 are both 'a'. Matches PatternBody and every site
// below that sends the pattern.
std::string Pattern(uint64_t size) {
  std::string text(size, '\0');
  for (uint64_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// A request body as the handler reads it: held bytes as they are, a source read to its end.
std::string BodyText(const RequestBody& body) {
  // A body without a source is held whole. Otherwise the source is read until a read returns 0.
  if (!body.source()) return body.bytes();
  std::string text;
  char buffer[65536];
  for (size_t got; (got = body.source()->Read(buffer)) > 0;) text.append(buffer, got);
  return text;
}

// Answers on a thread of its own, as the runtime's handler does.
class ThreadedHandler final : public ResourceHandler {
 public:
  // Set by each test before any request arrives. It runs on a worker thread of its own for every
  // request, while `seen` and `mutex` record what came in.
  std::function<void(const ResourceRequest&, std::shared_ptr<ResourceCompletion>)> answer;
  std::vector<ResourceRequest> seen;
  std::mutex mutex;

  // Joining waits for every answer to return, so a handler still blocked in `answer` holds up the
  // teardown.
  ~ThreadedHandler() override {
    for (auto& worker : workers_) worker.join();
  }
  void StartRequest(ResourceRequest request, std::shared_ptr<ResourceCompletion> completion) override {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    seen.back().body = {};  // a streamed body is the handler's alone: once it lets go, the rest is dropped
    // The worker gets the untouched copy of the request, body source included; only the recorded
    // copy was emptied.
    workers_.emplace_back([this, request, completion] { answer(request, completion); });
  }

 private:
  std::vector<std::thread> workers_;
};

// status stays 0 when no response came. `headers` is a reference that the fixture keeps and frees
// in its destructor.
struct Reply {
  guint status = 0;
  std::string body;
  std::string error;
  SoupMessageHeaders* headers = nullptr;
};

class EndpointTest : public ::testing::Test {
 protected:
  // Builds the endpoint, a "Basic base64(user:secret)" value for Proxy-Authorization, and a
  // session that sends every request through the endpoint as its proxy, with a 20 s timeout.
  void SetUp() override {
    handler_ = std::make_shared<ThreadedHandler>();
    endpoint_ = std::make_unique<InternalHostEndpoint>(kHost, handler_);
    proxy_url_ = endpoint_->ProxyUrl();
    std::string pair = endpoint_->user() + ":" + endpoint_->secret();
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
    authorization_ = std::string("Basic ") + encoded;
    g_free(encoded);
    // Passing the proxy URL as the default proxy sends every scheme through the endpoint, and the
    // null ignore list exempts no host.
    GProxyResolver* resolver = g_simple_proxy_resolver_new(endpoint_->ProxyUrl().c_str(), nullptr);
    session_ = soup_session_new_with_options("proxy-resolver", resolver, "timeout", 20, nullptr);
    g_object_unref(resolver);
  }
  void TearDown() override {
    // The session goes before the endpoint it points at.
    g_object_unref(session_);
    endpoint_.reset();
  }

  Reply Send(const char* method, const std::string& url, bool with_secret = true, const std::string& body = "") {
    return Send(session_, method, url, with_secret, body);
  }
  // A session of its own, for a client on another thread.
  SoupSession* NewSession() {
    GProxyResolver* resolver = g_simple_proxy_resolver_new(proxy_url_.c_str(), nullptr);
    // A longer timeout than the main session, since many of these may run at once against a busy
    // endpoint.
    SoupSession* session = soup_session_new_with_options("proxy-resolver", resolver, "timeout", 60, nullptr);
    g_object_unref(resolver);
    return session;
  }
  const std::string& ProxyAuthorization() const { return authorization_; }
  Reply Send(SoupSession* session, const char* method, const std::string& url, bool with_secret = true,
             const std::string& body = "") {
    SoupMessage* message = soup_message_new(method, url.c_str());
    // Redirects are not followed, so a 302 from the endpoint comes back as it was sent.
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    if (with_secret) {
      soup_message_headers_append(soup_message_get_request_headers(message), "Proxy-Authorization",
                                  ProxyAuthorization().c_str());
    }
    // Two extra headers in a fixed order let the handler side check that header order survives the
    // proxy.
    soup_message_headers_append(soup_message_get_request_headers(message), "X-First", "1");
    soup_message_headers_append(soup_message_get_request_headers(message), "X-Second", "2");
    return Exchange(session, message, body);
  }
  // Sends message (and drops it) with body as a form, and answers what came back.
  Reply Exchange(SoupSession* session, SoupMessage* message, const std::string& body) {
    // An empty body means no request body at all, rather than an empty form.
    if (!body.empty()) {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(message, "application/x-www-form-urlencoded", bytes);
      g_bytes_unref(bytes);
    }
    GError* error = nullptr;
    // Synchronous send. On a transport failure it returns null and sets error, while the message
    // may still carry a status.
    GBytes* bytes = soup_session_send_and_read(session, message, nullptr, &error);
    Reply reply;
    reply.status = soup_message_get_status(message);
    if (bytes) {
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      // g_bytes_get_data may give null for empty bytes, and assign needs a valid pointer.
      reply.body.assign(data ? data : "", size);
      g_bytes_unref(bytes);
    }
    if (error) reply.error = error->message;
    g_clear_error(&error);
    // The response headers are referenced beyond the message's life. They are stored under a lock
    // because reader threads call Exchange at once.
    reply.headers = soup_message_headers_ref(soup_message_get_response_headers(message));
    g_object_unref(message);
    std::lock_guard lock(headers_mutex_);
    headers_.push_back(reply.headers);
    return reply;
  }
  // Drops every header reference handed out by Exchange during the test.
  ~EndpointTest() override {
    for (auto* headers : headers_) soup_message_headers_unref(headers);
  }

  std::shared_ptr<ThreadedHandler> handler_;
  std::unique_ptr<InternalHostEndpoint> endpoint_;
  std::string proxy_url_;
  std::string authorization_;  // the endpoint's credentials, kept past its end
  SoupSession* session_ = nullptr;
  std::mutex headers_mutex_;
  std::vector<SoupMessageHeaders*> headers_;
};

// A client that asks through the endpoint on a raw socket and then reads nothing, so that its
// answer stalls once the socket buffers are full.
class StalledClient {
 public:
  // The receive buffer is cut to 4096 bytes before connect, so the endpoint's answer fills it
  // quickly. The request is sent once and never read. connected() is false if connect or the full
  // send failed.
  StalledClient(uint16_t port, const std::string& authorization, const std::string& url) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request =
        "GET " + url + " HTTP/1.1\r\nHost: kestrune.invalid\r\nProxy-Authorization: " + authorization + "\r\n\r\n";
    connected_ =
        connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // Closing the socket is the only way the stalled request ends.
  ~StalledClient() { ::close(fd_); }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A connection to a loopback port on a raw socket, for requests written byte for byte.
class RawConnection {
 public:
  // A receive_buffer of 0 keeps the kernel's default. It is set before connect so it shapes the
  // advertised window from the start.
  explicit RawConnection(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Loops over partial sends. It returns false as soon as a send fails or sends nothing.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
  // Reads until the head has ended; what came after it stays in `rest`.
  std::string ReadHead(std::string& rest) {
    std::string text;
    char buffer[4096];
    // Stops at the blank line ending the head, or when the peer closes or errors.
    for (ssize_t got; text.find("\r\n\r\n") == std::string::npos && (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      text.append(buffer, static_cast<size_t>(got));
    const size_t end = text.find("\r\n\r\n");
    // With no blank line, everything read so far is returned and `rest` is left alone.
    if (end == std::string::npos) return text;
    // For "HTTP/1.1 200 OK\r\n\r\nab" the head is everything through the blank line and `rest`
    // becomes "ab".
    rest = text.substr(end + 4);
    return text.substr(0, end + 4);
  }
  // Up to `most` bytes, as many as one read gives; empty at the end.
  std::string ReadSome(size_t most) {
    std::string bytes(most, '\0');
    const ssize_t got = ::recv(fd_, bytes.data(), most, 0);
    // An error and an orderly close both give an empty string.
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The head's first line, for example "HTTP/1.1 407 Proxy Authentication Required".
std::string StatusLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

std::string Base64(const std::string& text) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string result = encoded;
  g_free(encoded);
  return result;
}

TEST_F(EndpointTest, OnlyTheExactSecretIsTakenForEveryKindOfRequest) {
  handler_->answer = [](const ResourceRequest&, std::shared_ptr<ResourceCompletion> completion) {
    ResourceResponse response;
    response.body = std::make_unique<MemoryBodyReader>("in");
    response.content_length = 2;
    completion->Continue(std::move(response));
  };
  const std::string secret = endpoint_->secret();
  std::string changed = secret;
  // Swaps the middle byte for one that surely differs: 'a' becomes 'b', and anything else becomes
  // 'a'.
  changed[secret.size() / 2] = changed[secret.size() / 2] == 'a' ? 'b' : 'a';
  std::string last_changed = secret;
  // The same swap for the last byte, using '0' and '1'.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  const std::string user = endpoint_->user() + ":";
  struct Case {
    const char* what;
    std::optional<std::string> value;  // none: no header line at all
  };
  // Each case is close to the right value in one way, to show the comparison checks the exact
  // whole value and no prefix, suffix or decoding slip.
  const Case wrong[] = {
      {"no credentials", std::nullopt},
      {"an empty value", ""},
      {"the scheme alone", "Basic "},
      {"an empty secret", "Basic " + Base64(user)},
      {"a prefix of the secret", "Basic " + Base64(user + secret.substr(0, secret.size() - 1))},
      {"a one-byte prefix", "Basic " + Base64(user + secret.substr(0, 1))},
      {"a longer value", "Basic " + Base64(user + secret + "0")},
      {"one byte changed", "Basic " + Base64(user + changed)},
      {"the last byte changed", "Basic " + Base64(user + last_changed)},
      {"another user", "Basic " + Base64("someone:" + secret)},
      {"the secret unencoded", "Basic " + user + secret},
      {"the right value with more after it", ProxyAuthorization() + "A"},
      {"a prefix of the right value", ProxyAuthorization().substr(0, ProxyAuthorization().size() - 1)},
  };
  // A request for the internal host, a forward and a tunnel: each is answered 407 to all of these.
  const std::string targets[] = {"GET http://kestrune.invalid/page.htm HTTP/1.1\r\nHost: kestrune.invalid\r\n",
                                 "GET http://127.0.0.1:1/page HTTP/1.1\r\nHost: 127.0.0.1:1\r\n",
                                 "CONNECT kestrune.invalid:443 HTTP/1.1\r\nHost: kestrune.invalid:443\r\n"};
  // Opens a fresh raw connection for every check and asks the server to close afterwards, so one
  // refusal cannot affect the next. It returns only the status line.
  auto status = [&](const std::string& target, const std::optional<std::string>& value) {
    RawConnection connection(endpoint_->port());
    EXPECT_TRUE(connection.connected());
    std::string request = target;
    if (value) request += "Proxy-Authorization: " + *value + "\r\n";
    request += "Connection: close\r\n\r\n";
    connection.Send(request);
    std::string rest;
    return StatusLine(connection.ReadHead(rest));
  };
  for (const std::string& target : targets) {
    for (const Case& c : wrong)
      EXPECT_EQ(status(target, c.value), "HTTP/1.1 407 Proxy Authentication Required") << c.what << ": " << target;
  }
  // None of the refused requests, on any of the three kinds of request, reached the handler.
  EXPECT_TRUE(handler_->seen.empty());
  // The exact value passes on each road (nothing listens on port 1 of the loopback).
  EXPECT_EQ(status(targets[0], ProxyAuthorization()), "HTTP/1.1 200 OK");
  EXPECT_EQ(status(targets[1], ProxyAuthorization()), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(status(targets[2], ProxyAuthorization()), "HTTP/1.1 200 Connection established");
  // Only the request for the internal host reaches the handler. The forward and the tunnel do not.
  EXPECT_EQ(handler_->seen.size(), 1u);
}

TEST_F(EndpointTest, WithoutTheSecretEveryRequestIsRefused) {
  handler_->answer = [](const ResourceRequest&, std::shared_ptr<ResourceCompletion> completion) {
    // Answers with an empty response; the refusal comes before the handler would be asked.
    completion->Continue(ResourceResponse{});
  };
  Reply reply = Send("GET", "http://kestrune.invalid/index.htm", false);
  EXPECT_EQ(reply.status, 407u);
  EXPECT_TRUE(handler_->seen.empty());
  // The secret is 64 characters long and differs from a freshly made run secret.
  EXPECT_EQ(endpoint_->secret().size(), 64u);
  EXPECT_NE(endpoint_->secret(), MakeRunSecret());
}

TEST_F(EndpointTest, TheHandlerSeesTheRequestAndAStreamedAnswerArrivesWhole) {
  // 2 MiB plus 13 bytes, an odd size just past a power of two, filled with letters cycling every
  // 26 bytes.
  std::string big(2 * 1024 * 1024 + 13, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  handler_->answer = [&](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    ResourceResponse response;
    response.status = 201;
    response.status_text = "Made";
    response.mime_type = "text/plain";
    response.headers = {{"Set-Cookie", "sid=1; Path=/"}, {"X-Answer", "yes"}};
    // A POST echoes its body back. A GET streams `big` through SlowBody, which takes about 300
    // reads of 7000 bytes.
    response.body = std::make_unique<SlowBody>(request.method == "POST" ? BodyText(request.body) : big);
    completion->Continue(std::move(response));
  };
  Reply reply = Send("GET", "http://kestrune.invalid/sub/page.htm?x=1");
  EXPECT_EQ(reply.status, 201u) << reply.error;
  EXPECT_EQ(reply.body.size(), big.size());
  EXPECT_TRUE(reply.body == big) << "the streamed body must arrive unchanged";
  EXPECT_STREQ(soup_message_headers_get_one(reply.headers, "X-Answer"), "yes");
  EXPECT_STREQ(soup_message_headers_get_one(reply.headers, "Set-Cookie"), "sid=1; Path=/");
  EXPECT_STREQ(soup_message_headers_get_content_type(reply.headers, nullptr), "text/plain");

  // The percent-encoded form body reaches the handler byte for byte and comes back the same.
  Reply posted = Send("POST", "http://kestrune.invalid/form.php", true, "a=1&b=%C3%A4");
  EXPECT_EQ(posted.body, "a=1&b=%C3%A4");

  ASSERT_EQ(handler_->seen.size(), 2u);
  const ResourceRequest& get = handler_->seen[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "http://kestrune.invalid/sub/page.htm?x=1");
  EXPECT_FALSE(FindHeader(get.headers, "Proxy-Authorization")) << "the secret never reaches the handler";
  auto first = std::find_if(get.headers.begin(), get.headers.end(), [](auto& h) { return h.name == "X-First"; });
  auto second = std::find_if(get.headers.begin(), get.headers.end(), [](auto& h) { return h.name == "X-Second"; });
  // Compares positions in the header list. If either header were missing, its iterator would be
  // end() and the check would fail.
  EXPECT_LT(first, second) << "headers keep their order";
  EXPECT_EQ(handler_->seen[1].method, "POST");
}

TEST_F(EndpointTest, RangeAnswersAndRedirectsPassThroughUnchanged) {
  handler_->answer = [](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    ResourceResponse response;
    // "/old" gets a bodiless 302 with a Location header; every other path gets a 206 whose range
    // headers the handler sets itself.
    if (request.url.ends_with("/old")) {
      response.status = 302;
      response.status_text = "Found";
      response.headers = {{"Location", "http://kestrune.invalid/new"}};
    } else {
      response.status = 206;
      response.status_text = "Partial Content";
      response.mime_type = "video/webm";
      response.headers = {{"Content-Range", "bytes 2-5/10"}, {"Accept-Ranges", "bytes"}};
      response.content_length = 4;
      response.body = std::make_unique<MemoryBodyReader>("2345");
    }
    completion->Continue(std::move(response));
  };
  Reply range = Send("GET", "http://kestrune.invalid/clip.webm");
  EXPECT_EQ(range.status, 206u);
  EXPECT_EQ(range.body, "2345");
  EXPECT_STREQ(soup_message_headers_get_one(range.headers, "Content-Range"), "bytes 2-5/10");
  Reply redirect = Send("GET", "http://kestrune.invalid/old");
  // Not followed, since Send sets SOUP_MESSAGE_NO_REDIRECT.
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_STREQ(soup_message_headers_get_one(redirect.headers, "Location"), "http://kestrune.invalid/new");
}

TEST_F(EndpointTest, ACancelAnswers503AndABodyThatBreaksOffIsNotPassedOffAsComplete) {
  handler_->answer = [](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    if (request.url.ends_with("/cancel")) {
      // Cancelling without any response makes the endpoint answer 503.
      completion->Cancel();
      return;
    }
    ResourceResponse response;
    response.mime_type = "application/octet-stream";
    response.content_length = 100000;
    // 100000 bytes are announced but the reads throw after 21000, so the client can never see the
    // full announced length.
    response.body = std::make_unique<SlowBody>(std::string(100000, 'x'), 20000);
    completion->Continue(std::move(response));
  };
  EXPECT_EQ(Send("GET", "http://kestrune.invalid/cancel").status, 503u);
  Reply broken = Send("GET", "http://kestrune.invalid/broken");
  // Either libsoup reports an error or the body it got is short. Both show the cut was not hidden.
  EXPECT_TRUE(!broken.error.empty() || broken.body.size() < 100000) << "a cut body must fail on the client";
}

// A body held in memory, as the runtime's small answers are, whose announced length may be wrong.
class HeldBody final : public BodyReader {
 public:
  // Reads are bounded only by the buffer, unlike SlowBody's 7000-byte slices.
  explicit HeldBody(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(std::span<char> buffer) override {
    size_t count = std::min(buffer.size(), bytes_.size() - position_);
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  uint64_t Skip(uint64_t) override { return 0; }
  // Marks the body as held whole in memory, which lets the endpoint treat it apart from streamed
  // bodies.
  bool InMemory() const override { return true; }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

TEST_F(EndpointTest, BodiesHeldInMemoryArriveWholeAndOnesThatBelieTheirLengthDoNotLookComplete) {
  struct Case {
    const char* path;
    size_t size;
    size_t announced;
  };
  // Sizes about the largest body answered without a pump turn, and bodies shorter and longer
  // than they say.
  const Case cases[] = {{"/tiny", 1, 1},         {"/page", 10240, 10240}, {"/edge", 65536, 65536},
                        {"/over", 65537, 65537}, {"/short", 100, 200},    {"/long", 300, 200}};
  // Matches the request by path suffix. An unknown path is cancelled, and the client sees 503.
  handler_->answer = [&cases](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    for (const Case& c : cases) {
      if (!request.url.ends_with(c.path)) continue;
      ResourceResponse response;
      response.mime_type = "text/plain";
      // The announced length is set apart from the real size: "/short" says 200 but has 100 bytes,
      // and "/long" says 200 but has 300.
      response.content_length = c.announced;
      response.body = std::make_unique<HeldBody>(Pattern(c.size));
      completion->Continue(std::move(response));
      return;
    }
    completion->Cancel();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = Send("GET", std::string("http://kestrune.invalid") + c.path);
    // Honest cases must arrive with status 200, the exact bytes and a Content-Length equal to the
    // size.
    if (c.size == c.announced) {
      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.body, Pattern(c.size));
      EXPECT_EQ(soup_message_headers_get_content_length(reply.headers), static_cast<goffset>(c.size));
    } else {
      EXPECT_TRUE(!reply.error.empty() || reply.body.size() != c.announced)
          << "a body that is not what its length says must fail on the client";
    }
  }
  // The endpoint still serves after the dropped connections.
  EXPECT_EQ(Send("GET", "http://kestrune.invalid/page").body, Pattern(10240));
}

TEST_F(EndpointTest, AClientThatGivesUpMarksTheRequestCancelled) {
  std::atomic<bool> saw_cancel{false};
  // Blocks until the endpoint marks the completion cancelled, then answers anyway.
  handler_->answer = [&](const ResourceRequest&, std::shared_ptr<ResourceCompletion> completion) {
    testing::WaitUntil([&] { return completion->Cancelled(); });
    saw_cancel = completion->Cancelled();
    completion->Continue(ResourceResponse{});  // too late: dropped without harm
  };
  // A one-second timeout makes the client give up while the handler is still waiting.
  g_object_set(session_, "timeout", 1u, nullptr);
  Reply reply = Send("GET", "http://kestrune.invalid/slow");
  EXPECT_FALSE(reply.error.empty()) << "the client timed out";
  EXPECT_TRUE(testing::WaitUntil([&] { return saw_cancel.load(); }));
}

TEST_F(EndpointTest, MoreBodiesThanPumpThreadsAreAllServedEvenBesideStalledClients) {
  // Every pump thread's worth of clients stop reading; as many again and more read at once.
  constexpr size_t kStalled = InternalHostEndpoint::kBodyPumpThreads;
  // Twice the pump threads plus one, so the readers outnumber the threads even after every thread
  // has a stalled body.
  constexpr size_t kReaders = 2 * InternalHostEndpoint::kBodyPumpThreads + 1;
  // 1 GiB, far more than a stalled client's buffers will ever take.
  constexpr uint64_t kStalledSize = uint64_t{1} << 30;
  // One counter for each stalled body, indexed by the number in its URL.
  std::atomic<uint64_t> stalled_produced[kStalled] = {};
  handler_->answer = [&](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    ResourceResponse response;
    response.mime_type = "application/octet-stream";
    const size_t slash = request.url.rfind('/');
    // The last path segment names the request: "stalled3" goes to stalled body 3 through
    // substr(7), and "5" goes to reader 5.
    const std::string name = request.url.substr(slash + 1);
    if (name.starts_with("stalled")) {
      response.body = std::make_unique<PatternBody>(kStalledSize, &stalled_produced[std::stoul(name.substr(7))]);
    } else {
      // Each reader's body is 1 MiB plus its index, so two answers that were mixed up would differ
      // in length.
      response.content_length = 1024 * 1024 + std::stoul(name);
      response.body = std::make_unique<PatternBody>(*response.content_length);
    }
    completion->Continue(std::move(response));
  };

  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<StalledClient>(endpoint_->port(), ProxyAuthorization(),
                                                      "http://kestrune.invalid/stalled" + std::to_string(i)));
    ASSERT_TRUE(stalled.back()->connected());
  }
  // Each stalled body is under way (and soon held up by its client) before the readers ask.
  for (size_t i = 0; i < kStalled; ++i) {
    // 256 KiB produced is far past the 4 KiB receive buffer, which shows the endpoint has been
    // pumping this body before the readers start.
    testing::WaitUntil([&] { return stalled_produced[i] >= 256 * 1024; });
    ASSERT_GE(stalled_produced[i].load(), 256u * 1024u) << "stalled body " << i << " never started";
  }

  // One slot per reader thread. Exchange guards the shared header list itself.
  std::vector<Reply> replies(kReaders);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      SoupSession* session = NewSession();
      replies[i] = Send(session, "GET", "http://kestrune.invalid/" + std::to_string(i));
      g_object_unref(session);
    });
  }
  for (auto& reader : readers) reader.join();
  for (size_t i = 0; i < kReaders; ++i) {
    EXPECT_EQ(replies[i].status, 200u) << "reader " << i << ": " << replies[i].error;
    EXPECT_EQ(replies[i].body.size(), 1024u * 1024u + i) << "reader " << i;
    EXPECT_TRUE(replies[i].body == Pattern(1024 * 1024 + i)) << "reader " << i << " got other bytes";
  }
  // The stalled bodies count into this test's counters: they end with the endpoint.
  stalled.clear();
  endpoint_.reset();
}

// A body whose read hangs (a slow disk): the first bytes arrive, then the next read only comes
// back well after the request was cancelled.
class HangingBody final : public BodyReader {
 public:
  // Shared between the test and the body so the test can watch the body's reads and its
  // destruction. Every field is guarded by `mutex`, and `changed` is notified on each change.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool streaming = false;
    bool read_returned = false;
    bool destroyed = false;
    // Set by the handler before it hands the body over, so the body can see the cancel.
    std::shared_ptr<ResourceCompletion> completion;
  };
  explicit HangingBody(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~HangingBody() override {
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
    state_->changed.notify_all();
  }
  size_t Read(std::span<char> buffer) override {
    // The first read returns up to 1000 bytes of 'h' at once, so the answer has begun before the
    // read that hangs.
    if (!first_done_) {
      first_done_ = true;
      std::memset(buffer.data(), 'h', std::min<size_t>(buffer.size(), 1000));
      return std::min<size_t>(buffer.size(), 1000);
    }
    {
      // Told only now, so the endpoint ends while this read is surely under way.
      std::lock_guard lock(state_->mutex);
      state_->streaming = true;
      state_->changed.notify_all();
    }
    // Told to stop through the completion, the read still takes longer than any grace time
    // the endpoint could allow itself before it goes.
    testing::WaitUntil([&] { return state_->completion->Cancelled(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10500));
    std::lock_guard lock(state_->mutex);
    state_->read_returned = true;
    state_->changed.notify_all();
    // Returning 0 ends the body.
    return 0;
  }
  uint64_t Skip(uint64_t) override { return 0; }

 private:
  std::shared_ptr<State> state_;
  bool first_done_ = false;
};

TEST_F(EndpointTest, EndingWhileABodyStreamsWaitsForItsReadAndFreesItFirst) {
  auto state = std::make_shared<HangingBody::State>();
  // Captures the state by value, so it outlives this lambda and the handler's copy of the request.
  handler_->answer = [state](const ResourceRequest&, std::shared_ptr<ResourceCompletion> completion) {
    {
      std::lock_guard lock(state->mutex);
      state->completion = completion;
    }
    ResourceResponse response;
    response.mime_type = "application/octet-stream";
    response.body = std::make_unique<HangingBody>(state);
    completion->Continue(std::move(response));
  };
  std::thread client([this] {
    SoupSession* session = NewSession();
    // The endpoint's end closes the connection; the client only has to come back.
    Send(session, "GET", "http://kestrune.invalid/hanging");
    g_object_unref(session);
  });
  {
    std::unique_lock lock(state->mutex);
    // Waits up to 30 s for the second read to begin.
    EXPECT_TRUE(state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->streaming; }))
        << "the body never started";
  }
  // Resetting the endpoint has to block until the hanging read returns, about 10.5 s after the
  // cancel, and the body is destroyed. The flags are checked right after, with no further wait.
  endpoint_.reset();
  {
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->read_returned) << "the endpoint went while its body was still being read";
    EXPECT_TRUE(state->destroyed) << "the body outlived the endpoint that read it";
  }
  // The client is joined only after the endpoint is gone, since the endpoint's end is what closes
  // its connection.
  client.join();
  {
    std::lock_guard lock(state->mutex);
    // Releases the completion the state held before the state itself goes.
    state->completion.reset();
  }
}

TEST_F(EndpointTest, OtherHostsAreForwardedWithoutFollowingRedirects) {
  // A plain loopback server stands for some other web site.
  SoupServer* other = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      other, nullptr,
      [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
        // "/moved" answers a 302 to "/elsewhere". Any other path echoes the Cookie header the site
        // received, or "none".
        if (g_str_equal(path, "/moved")) {
          soup_server_message_set_redirect(message, 302, "/elsewhere");
          return;
        }
        const char* cookie = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Cookie");
        std::string text = std::string("other site, cookie=") + (cookie ? cookie : "none");
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
      },
      nullptr, nullptr);
  // Listening with a new context as thread default attaches the server's sources to it, and the
  // serving thread then iterates that same context.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  ASSERT_TRUE(soup_server_listen_local(other, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr));
  g_main_context_pop_thread_default(context);
  GSList* uris = soup_server_get_uris(other);
  // The port the kernel chose, read from the first URI the server reports.
  int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    g_main_context_push_thread_default(context);
    while (!stop) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
  });

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Reply page = Send("GET", base + "/page");
  Reply moved = Send("GET", base + "/moved");
  Reply unauthorised = Send("GET", base + "/page", false);
  stop = true;
  // Wakes the blocked iteration so the loop sees `stop` and ends.
  g_main_context_wakeup(context);
  serving.join();
  g_object_unref(other);
  g_main_context_unref(context);

  EXPECT_EQ(page.status, 200u) << page.error;
  // "none" shows no Cookie header was sent on by the proxy.
  EXPECT_EQ(page.body, "other site, cookie=none");
  EXPECT_EQ(unauthorised.status, 407u) << "the request went through the endpoint, which wants the secret";
  EXPECT_EQ(moved.status, 302u) << "the proxy passes redirects on, the browser follows them";
  EXPECT_TRUE(handler_->seen.empty()) << "other hosts never reach the publication's handler";
}

// A loopback server on a thread of its own, standing for some other web site.
class OtherSite {
 public:
  // With a certificate the server speaks https.
  explicit OtherSite(GTlsCertificate* certificate = nullptr) {
    // A null certificate leaves the server on plain http.
    server_ = soup_server_new("tls-certificate", certificate, nullptr);
    soup_server_add_handler(
        server_, nullptr,
        [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
          std::string text = std::string("other site ") + path;
          soup_server_message_set_status(message, 200, nullptr);
          soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
        },
        nullptr, nullptr);
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    const auto options = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY |
                                                              (certificate ? SOUP_SERVER_LISTEN_HTTPS : 0));
    listening_ = soup_server_listen_local(server_, 0, options, nullptr);
    g_main_context_pop_thread_default(context_);
    if (listening_) {
      GSList* uris = soup_server_get_uris(server_);
      port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    // The loop runs on its own thread. The destructor quits it through the context and joins the
    // thread before freeing anything.
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~OtherSite() {
    // Schedules the quit on the loop's own context from this thread. The comma expression quits,
    // then returns G_SOURCE_REMOVE so the call runs once.
    g_main_context_invoke(
        context_, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; },
        loop_);
    thread_.join();
    g_object_unref(server_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool listening() const { return listening_; }
  int port() const { return port_; }

 private:
  SoupServer* server_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool listening_ = false;
  int port_ = 0;
};

// Parses PEM into a certificate. On failure the EXPECT marks the test failed with GLib's message,
// and null is returned.
GTlsCertificate* CertificateFromPem(const std::string& pem) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
  EXPECT_NE(certificate, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  return certificate;
}

// What an https client went through: the certificate it was shown and whether it took it.
struct SecureReply {
  Reply reply;
  bool certificate_asked = false;
  bool shown_expected = false;  // the certificate shown was the one the test expected
};

class SecureEndpointTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // A client as the engine is set up: the endpoint is its proxy for both schemes.
    GProxyResolver* resolver = g_simple_proxy_resolver_new(nullptr, nullptr);
    g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver), "http", proxy_url_.c_str());
    g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver), "https", proxy_url_.c_str());
    secure_session_ = soup_session_new_with_options("proxy-resolver", resolver, "timeout", 30, nullptr);
    g_object_unref(resolver);
  }
  void TearDown() override {
    g_object_unref(secure_session_);
    EndpointTest::TearDown();
  }

  // Sends through a new tunnel (or one the session keeps); the client answers the proxy's
  // challenge with the secret and takes a certificate it cannot verify only when it is
  // `expected` (null: takes none).
  SecureReply SendSecure(const char* method, const std::string& url, GTlsCertificate* expected,
                         const std::string& body = "", bool new_tunnel = true) {
    struct Seen {
      GTlsCertificate* expected;
      std::string user, secret;
      bool asked = false, same = false;
    } seen{expected, endpoint_->user(), endpoint_->secret()};
    SoupMessage* message = soup_message_new(method, url.c_str());
    if (new_tunnel) soup_message_add_flags(message, SOUP_MESSAGE_NEW_CONNECTION);  // shown a certificate
    // Answers only a proxy challenge, with the endpoint's user and secret. Any other challenge is
    // left unanswered.
    g_signal_connect(message, "authenticate", G_CALLBACK(+[](SoupMessage*, SoupAuth* auth, gboolean, gpointer data) {
                       auto* s = static_cast<Seen*>(data);
                       if (!soup_auth_is_for_proxy(auth)) return gboolean{FALSE};
                       soup_auth_authenticate(auth, s->user.c_str(), s->secret.c_str());
                       return gboolean{TRUE};
                     }),
                     &seen);
    // Takes the certificate only if it is the same as `expected`. A null `expected` refuses every
    // certificate, and the signal records that it was asked.
    g_signal_connect(message, "accept-certificate",
                     G_CALLBACK(+[](SoupMessage*, GTlsCertificate* shown, GTlsCertificateFlags, gpointer data) {
                       auto* s = static_cast<Seen*>(data);
                       s->asked = true;
                       s->same = s->expected && g_tls_certificate_is_same(shown, s->expected);
                       return s->same ? TRUE : FALSE;
                     }),
                     &seen);
    SecureReply result;
    // The signal handlers fire inside the synchronous send, so `seen` on this stack frame is still
    // alive when they run. Exchange drops the message.
    result.reply = Exchange(secure_session_, message, body);
    result.certificate_asked = seen.asked;
    result.shown_expected = seen.same;
    return result;
  }

  SoupSession* secure_session_ = nullptr;
};

TEST_F(SecureEndpointTest, TheInternalHostIsServedOverTlsWithTheRunCertificate) {
  handler_->answer = [](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    ResourceResponse response;
    response.mime_type = "text/plain";
    response.body = std::make_unique<SlowBody>(request.method + " " + request.url + " " + BodyText(request.body));
    completion->Continue(std::move(response));
  };
  // The PEM holds a certificate.
  ASSERT_NE(endpoint_->certificate_pem().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(endpoint_->certificate_pem().find("PRIVATE KEY"), std::string::npos) << "the key stays inside";
  GTlsCertificate* own = CertificateFromPem(endpoint_->certificate_pem());
  ASSERT_NE(own, nullptr);
  // Made for the internal host's name and no other.
  GSocketConnectable* internal = g_network_address_new(kHost, 443);
  GSocketConnectable* elsewhere = g_network_address_new("example.com", 443);
  // Verifies against itself as anchor and checks only the identity flag, so being self-signed
  // doesn't matter, only the host name.
  EXPECT_FALSE(g_tls_certificate_verify(own, internal, own) & G_TLS_CERTIFICATE_BAD_IDENTITY);
  EXPECT_TRUE(g_tls_certificate_verify(own, elsewhere, own) & G_TLS_CERTIFICATE_BAD_IDENTITY);
  g_object_unref(internal);
  g_object_unref(elsewhere);

  SecureReply page = SendSecure("GET", "https://kestrune.invalid/sub/page.php?x=1", own);
  EXPECT_TRUE(page.certificate_asked && page.shown_expected) << "the endpoint shows the run's certificate";
  EXPECT_EQ(page.reply.status, 200u) << page.reply.error;
  // Inside the tunnel the handler sees the https URL.
  EXPECT_EQ(page.reply.body, "GET https://kestrune.invalid/sub/page.php?x=1 ");
  SecureReply posted = SendSecure("POST", "https://kestrune.invalid/form.php", own, "a=1&b=%C3%A4");
  EXPECT_EQ(posted.reply.body, "POST https://kestrune.invalid/form.php a=1&b=%C3%A4") << posted.reply.error;
  // The tunnel stays open between requests: the next one needs no new handshake.
  SecureReply again = SendSecure("GET", "https://kestrune.invalid/again.htm", own, "", false);
  EXPECT_EQ(again.reply.body, "GET https://kestrune.invalid/again.htm ") << again.reply.error;
  EXPECT_FALSE(again.certificate_asked) << "every request in a tunnel of its own costs a TLS handshake";

  // A client that does not take the certificate gets nothing, and the handler never hears of it.
  const size_t seen_before = handler_->seen.size();
  // With no expected certificate the client refuses the endpoint's, so the request never gets past
  // the handshake.
  SecureReply refused = SendSecure("GET", "https://kestrune.invalid/secret.php", nullptr);
  EXPECT_TRUE(refused.certificate_asked);
  EXPECT_FALSE(refused.reply.error.empty());
  EXPECT_EQ(handler_->seen.size(), seen_before);
  g_object_unref(own);

  // Each endpoint makes a certificate of its own.
  InternalHostEndpoint another(kHost, handler_);
  EXPECT_NE(another.certificate_pem(), endpoint_->certificate_pem());
}

TEST_F(SecureEndpointTest, AClientThatGivesUpInsideTheTunnelMarksTheRequestCancelled) {
  std::atomic<bool> saw_cancel{false};
  handler_->answer = [&](const ResourceRequest&, std::shared_ptr<ResourceCompletion> completion) {
    testing::WaitUntil([&] { return completion->Cancelled(); });
    saw_cancel = completion->Cancelled();
    completion->Continue(ResourceResponse{});
  };
  GTlsCertificate* own = CertificateFromPem(endpoint_->certificate_pem());
  g_object_set(secure_session_, "timeout", 1u, nullptr);
  SecureReply reply = SendSecure("GET", "https://kestrune.invalid/slow.php", own);
  EXPECT_FALSE(reply.reply.error.empty()) << "the client timed out";
  EXPECT_TRUE(testing::WaitUntil([&] { return saw_cancel.load(); }));
  g_object_unref(own);
}

TEST_F(SecureEndpointTest, ATunnelNeedsTheSecretAndToTheInternalHostGoesNowhereElse) {
  handler_->answer = [](const ResourceRequest&, std::shared_ptr<ResourceCompletion> completion) {
    // Answers with an empty response; these checks concern only what reaches the handler.
    completion->Continue(ResourceResponse{});
  };
  struct Case {
    std::string request;
    std::string answer;  // the start of the status line
  };
  const Case cases[] = {
      {"CONNECT kestrune.invalid:443 HTTP/1.1\r\nHost: kestrune.invalid:443\r\n\r\n", "HTTP/1.1 407"},
      {"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nProxy-Authorization: Basic a2VzdHJ1bmU6eA==\r\n\r\n",
       "HTTP/1.1 407"},
      // Nothing listens there: the tunnel is refused, not opened.
      {"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nProxy-Authorization: " + ProxyAuthorization() + "\r\n\r\n",
       "HTTP/1.1 502"},
      {"CONNECT kestrune.invalid:443 HTTP/1.1\r\nHost: kestrune.invalid:443\r\nProxy-Authorization: " +
           ProxyAuthorization() + "\r\n\r\n",
       "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    std::string answer;
    char buffer[512];
    // Reads only until the status line is complete.
    for (ssize_t got; answer.find("\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.request << "-> " << answer;
  }
  EXPECT_TRUE(handler_->seen.empty());

  // Inside a tunnel to the internal host only the internal host is answered.
  SoupMessage* message = soup_message_new("GET", "https://kestrune.invalid/page.htm");
  // Inside a TLS tunnel to the internal host, a request naming another Host is answered 421 and
  // never reaches the handler.
  soup_message_headers_replace(soup_message_get_request_headers(message), "Host", "elsewhere.example");
  g_signal_connect(message, "authenticate", G_CALLBACK(+[](SoupMessage*, SoupAuth* auth, gboolean, gpointer data) {
                     auto* endpoint = static_cast<InternalHostEndpoint*>(data);
                     soup_auth_authenticate(auth, endpoint->user().c_str(), endpoint->secret().c_str());
                     return TRUE;
                   }),
                   endpoint_.get());
  // Takes any certificate, since only the Host check is under test here.
  g_signal_connect(message, "accept-certificate",
                   G_CALLBACK(+[](SoupMessage*, GTlsCertificate*, GTlsCertificateFlags, gpointer) { return TRUE; }),
                   nullptr);
  EXPECT_EQ(Exchange(secure_session_, message, "").status, 421u);
  EXPECT_TRUE(handler_->seen.empty());
}

TEST_F(SecureEndpointTest, OtherHostsGetABlindTunnelSoTheClientJudgesTheirCertificate) {
  // A certificate made for 127.0.0.1. Certificate and key PEM are joined so the site can serve TLS
  // with them.
  const RunCertificate made = MakeRunCertificate("127.0.0.1");
  GTlsCertificate* theirs = CertificateFromPem(made.certificate_pem + made.private_key_pem);
  ASSERT_NE(theirs, nullptr);
  GTlsCertificate* own = CertificateFromPem(endpoint_->certificate_pem());
  OtherSite site(theirs);
  ASSERT_TRUE(site.listening());
  const std::string url = "https://127.0.0.1:" + std::to_string(site.port()) + "/page";

  // The client is shown the other site's own certificate, not the endpoint's: taking it, it
  // gets the page through the tunnel; taking only the endpoint's, it gets nothing.
  SecureReply taken = SendSecure("GET", url, theirs);
  EXPECT_TRUE(taken.certificate_asked && taken.shown_expected);
  EXPECT_EQ(taken.reply.status, 200u) << taken.reply.error;
  EXPECT_EQ(taken.reply.body, "other site /page");
  // A new path, again on a new tunnel. Expecting the endpoint's certificate, the client refuses
  // the site's own and gets nothing.
  SecureReply refused = SendSecure("GET", url + "2", own);
  EXPECT_TRUE(refused.certificate_asked);
  EXPECT_FALSE(refused.shown_expected);
  EXPECT_FALSE(refused.reply.error.empty());
  EXPECT_TRUE(handler_->seen.empty()) << "other hosts never reach the publication's handler";
  g_object_unref(own);
  g_object_unref(theirs);
}

// How many bytes a loopback connection's kernel buffers may hold at most, both sides together.
size_t KernelBufferBound() {
  // The file holds three numbers: the minimum, the default and the maximum buffer size. Only the
  // maximum is used, with 64 MiB when it can't be read.
  auto largest = [](const char* file) {
    std::ifstream in(file);
    size_t low = 0, initial = 0, high = 0;
    in >> low >> initial >> high;
    return high > 0 ? high : size_t{64} << 20;
  };
  // The receive and send maxima added together, for one side of the connection.
  return largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem");
}

// Whether the peer of a connection has kept its receive window shut through a probe of it:
// it reads nothing more.
bool PeerStoppedReading(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // A zero send window with backoff above 0 means a zero-window probe went out and the window
  // stayed shut.
  return info.tcpi_snd_wnd == 0 && info.tcpi_backoff > 0;
}

// Waits until the socket has bytes to read or has closed; false when it stays silent for the
// whole wait limit.
bool WaitReadable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  // Waits at most kWaitLimit. A timeout gives 0 and an error gives -1, and both count as silent.
  return ::poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(testing::kWaitLimit).count())) > 0;
}

// Another web site on a raw loopback socket: it sends the head of a long answer and its first
// bytes, then holds the rest until told to go on, and counts what it has sent.
class HoldingSite {
 public:
  // Bytes sent before the site waits for GoOn.
  static constexpr size_t kFirst = 1000;

  explicit HoldingSite(uint64_t size) : size_(size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingSite() {
    // GoOn first releases a Serve that is waiting. The shutdowns then end a pending accept, recv
    // or send, so the join returns.
    GoOn();
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
    if (connection_ >= 0) ::close(connection_);
  }
  uint16_t port() const { return port_; }
  void GoOn() {
    std::lock_guard lock(mutex_);
    go_on_ = true;
    changed_.notify_all();
  }
  uint64_t sent() const { return sent_; }
  bool done() const { return done_; }
  int connection() {
    std::lock_guard lock(mutex_);
    return connection_;
  }

 private:
  void Serve() {
    // Serves a single connection; later ones are never accepted.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      connection_ = fd;
    }
    std::string head;
    char buffer[4096];
    for (ssize_t got; head.find("\r\n\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      head.append(buffer, static_cast<size_t>(got));
    // Announces the full size_ and an X-Site header, which must both reach the client unchanged.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size_) +
        "\r\nX-Site: holding\r\n\r\n";
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    std::string piece = Pattern(64 * 1024);
    uint64_t position = 0;
    auto send_up_to = [&](uint64_t end) {
      while (position < end) {
        // The pattern repeats every 23 bytes: a piece starting at position % 23 continues it.
        const size_t skew = position % 23;
        // At most piece.size() - 23 bytes, so a start skewed by up to 22 stays inside the piece.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(piece.size() - 23, end - position));
        const ssize_t got = ::send(fd, piece.data() + skew, count, MSG_NOSIGNAL);
        if (got <= 0) return false;
        position += static_cast<uint64_t>(got);
        // Published after every send so the test can see how far the site got.
        sent_ = position;
      }
      return true;
    };
    // The first kFirst bytes go out, then the site waits for GoOn.
    if (!send_up_to(kFirst)) return;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return go_on_; });
    }
    // done_ is set only if all size_ bytes went out.
    if (send_up_to(size_)) done_ = true;
  }

  uint64_t size_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool go_on_ = false;
  int connection_ = -1;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> done_{false};
};

TEST_F(EndpointTest, AForwardedAnswerStreamsAndASlowClientHoldsTheOtherSiteUp) {
  // Larger than all the buffers on the way together, so a proxy that takes the whole answer in
  // shows.
  const uint64_t size = KernelBufferBound() + (uint64_t{16} << 20);
  HoldingSite site(size);
  // A 4096-byte receive buffer, so the client's window soon closes.
  RawConnection client(endpoint_->port(), 4096);
  ASSERT_TRUE(client.connected());
  const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/big";
  ASSERT_TRUE(client.Send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.port()) +
                          "\r\nProxy-Authorization: " + ProxyAuthorization() + "\r\n\r\n"));

  // The head and the first bytes come while the site still holds the rest back.
  ASSERT_TRUE(WaitReadable(client.fd())) << "the head never came before the whole answer";
  std::string body;
  const std::string head = client.ReadHead(body);
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Site: holding\r\n"), std::string::npos) << head;
  while (body.size() < HoldingSite::kFirst) {
    ASSERT_TRUE(WaitReadable(client.fd())) << "the first bytes never came before the whole answer";
    const std::string more = client.ReadSome(HoldingSite::kFirst - body.size());
    ASSERT_FALSE(more.empty());
    body += more;
  }
  EXPECT_EQ(body, Pattern(HoldingSite::kFirst));
  // The site has sent no more than kFirst, so the head and first bytes passed through before the
  // rest was released.
  EXPECT_LE(site.sent(), HoldingSite::kFirst);

  // The client reads nothing for now: the endpoint stops reading from the site, which is then
  // held up with no more than the endpoint's window and the sockets' buffers on the way.
  site.GoOn();
  ASSERT_GE(site.connection(), 0);
  // Waits until either the site finished sending, which means the endpoint took it all, or the
  // endpoint's side of the site connection shows a shut window that was probed.
  EXPECT_TRUE(testing::WaitUntil([&] { return site.done() || PeerStoppedReading(site.connection()); }));
  EXPECT_FALSE(site.done()) << "the endpoint took the whole answer from the site";
  const uint64_t ahead = site.sent() - HoldingSite::kFirst;
  // The allowance is the kernel buffers plus 8 MiB of room for the endpoint's own window.
  EXPECT_LE(ahead, KernelBufferBound() + (uint64_t{8} << 20)) << "the endpoint holds more than its window";

  // Read on (with room to read at speed), the whole answer arrives unchanged.
  const int room = 4 << 20;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  uint64_t received = HoldingSite::kFirst;
  bool same = true;
  while (received < size) {
    ASSERT_TRUE(WaitReadable(client.fd()));
    const std::string more = client.ReadSome(256 * 1024);
    ASSERT_FALSE(more.empty()) << "the answer ended after " << received << " bytes";
    // Each byte is checked against the pattern at its absolute position. After a mismatch the
    // comparing stops, but the counting goes on.
    for (size_t i = 0; i < more.size() && same; ++i) same = more[i] == static_cast<char>('a' + (received + i) % 23);
    received += more.size();
  }
  EXPECT_TRUE(same) << "the forwarded body changed on the way";
  EXPECT_EQ(received, size);
  EXPECT_TRUE(site.done());
  EXPECT_TRUE(handler_->seen.empty());
}

TEST_F(EndpointTest, AnAnswerWhoseSiteBreaksOffIsNotPassedOffAsComplete) {
  // The site announces more than it sends and closes.
  HoldingSite site(1 << 20);
  RawConnection client(endpoint_->port());
  ASSERT_TRUE(client.Send("GET http://127.0.0.1:" + std::to_string(site.port()) + "/cut HTTP/1.1\r\nHost: x\r\n" +
                          "Proxy-Authorization: " + ProxyAuthorization() + "\r\n\r\n"));
  ASSERT_TRUE(WaitReadable(client.fd()));
  std::string body;
  EXPECT_EQ(StatusLine(client.ReadHead(body)), "HTTP/1.1 200 OK");
  while (body.size() < HoldingSite::kFirst) {
    ASSERT_TRUE(WaitReadable(client.fd()));
    const std::string more = client.ReadSome(HoldingSite::kFirst);
    ASSERT_FALSE(more.empty());
    body += more;
  }
  ::shutdown(site.connection(), SHUT_RDWR);
  for (std::string more;;) {
    ASSERT_TRUE(WaitReadable(client.fd()));
    more = client.ReadSome(65536);
    if (more.empty()) break;
    body += more;
  }
  // The client's connection ends with fewer bytes than announced, so the cut is visible.
  EXPECT_LT(body.size(), size_t{1} << 20) << "the client's connection ends short of the announced length";
}

TEST_F(EndpointTest, ARequestBodyReachesTheHandlerAsItArrives) {
  // 24 MiB.
  constexpr uint64_t kSize = 24 << 20;
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> broke_off{false};
  std::atomic<bool> cancelled{false};
  handler_->answer = [&](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    ResourceResponse response;
    response.mime_type = "text/plain";
    std::string text;
    RequestBodySource* source = request.body.source();
    if (request.url.ends_with("/unread")) {
      text = "not read";  // answered before the body has come
    } else if (!source) {
      text = "held " + request.body.bytes();
    } else {
      // What CountLength(UINT64_MAX) returns is reported as the announced length.
      text = std::to_string(source->CountLength(UINT64_MAX)) + " announced";
      bool same = true;
      char buffer[50000];
      uint64_t count = 0;
      try {
        for (size_t got; (got = source->Read(buffer)) > 0;) {
          for (size_t i = 0; i < got && same; ++i) same = buffer[i] == static_cast<char>('a' + (count + i) % 23);
          count += got;
          taken = count;
        }
      } catch (const Error&) {
        broke_off = true;
        // Records whether the endpoint had marked the request cancelled before the handler does so
        // itself.
        cancelled = completion->Cancelled();
        completion->Cancel();
        return;
      }
      text += ", " + std::to_string(count) + (same ? " read" : " changed");
    }
    response.content_length = text.size();
    response.body = std::make_unique<MemoryBodyReader>(text);
    completion->Continue(std::move(response));
  };
  auto head = [&](const std::string& path, uint64_t length) {
    return "POST http://kestrune.invalid" + path +
           " HTTP/1.1\r\nHost: kestrune.invalid\r\nProxy-Authorization: " + ProxyAuthorization() +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Reads the head, then the body up to its Content-Length. It answers "no answer" if nothing
  // comes within the wait limit.
  auto answer = [](RawConnection& client) {
    std::string body;
    if (!WaitReadable(client.fd())) return std::string("no answer");
    const std::string head = client.ReadHead(body);
    const size_t at = head.find("Content-Length: ");
    // With no Content-Length the body is taken as empty.
    const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (body.size() < length && WaitReadable(client.fd())) {
      const std::string more = client.ReadSome(length - body.size());
      if (more.empty()) break;
      body += more;
    }
    return StatusLine(head) + " " + body;
  };

  {
    // The handler reads the first part while the client holds the rest back.
    RawConnection client(endpoint_->port());
    const std::string body = Pattern(kSize);
    ASSERT_TRUE(client.Send(head("/upload.php", kSize) + body.substr(0, 100000)));
    // The handler has read exactly the 100000 bytes sent so far, so it doesn't wait for the whole
    // body.
    EXPECT_TRUE(testing::WaitUntil([&] { return taken >= 100000; })) << "the handler waited for the whole body";
    EXPECT_EQ(taken, 100000u);
    ASSERT_TRUE(client.Send(std::string_view(body).substr(100000)));
    EXPECT_EQ(answer(client),
              "HTTP/1.1 200 OK " + std::to_string(kSize) + " announced, " + std::to_string(kSize) + " read");
  }
  {
    // An answer given before the body has come goes out once it has; the connection serves on.
    RawConnection client(endpoint_->port());
    // The whole 24 MiB go out at once, and the handler answers without reading them. The same
    // connection is then used again for "/small".
    ASSERT_TRUE(client.Send(head("/unread", kSize) + Pattern(kSize)));
    EXPECT_EQ(answer(client), "HTTP/1.1 200 OK not read");
    ASSERT_TRUE(client.Send(head("/small", 3) + "abc"));
    // Even a 3-byte body came through a source rather than held bytes.
    EXPECT_EQ(answer(client), "HTTP/1.1 200 OK 3 announced, 3 read");
  }
  {
    // A client that leaves halfway: the handler's read fails and the request is cancelled.
    auto client = std::make_unique<RawConnection>(endpoint_->port());
    ASSERT_TRUE(client->Send(head("/left.php", kSize) + Pattern(200000)));
    EXPECT_TRUE(testing::WaitUntil([&] { return taken >= 200000; }));
    // Closing the socket mid-body is what makes the handler's read fail.
    client.reset();
    EXPECT_TRUE(testing::WaitUntil([&] { return broke_off.load(); })) << "the handler never heard the body broke off";
    EXPECT_TRUE(cancelled);
  }
  // A body sent in chunks is handed over whole.
  RawConnection chunked(endpoint_->port());
  ASSERT_TRUE(
      chunked.Send("POST http://kestrune.invalid/chunked HTTP/1.1\r\nHost: kestrune.invalid\r\nProxy-Authorization: " +
                   ProxyAuthorization() + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  // A chunked body is handed over held, with no source, as the "held" prefix shows.
  EXPECT_EQ(answer(chunked), "HTTP/1.1 200 OK held abcde");
}

// Sends `size` bytes of the pattern on a blocking socket, counting them as they go.
bool SendPattern(int fd, uint64_t from, uint64_t to, std::atomic<uint64_t>& sent) {
  // Built once and shared by every call. Skewed starts continue the pattern as in HoldingSite.
  static const std::string piece = Pattern(64 * 1024);
  for (uint64_t position = from; position < to;) {
    const size_t skew = position % 23;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(piece.size() - 23, to - position));
    const ssize_t got = ::send(fd, piece.data() + skew, count, MSG_NOSIGNAL);
    if (got <= 0) return false;
    position += static_cast<uint64_t>(got);
    sent = position;
  }
  return true;
}

// Another web site that takes an upload: it reads the first bytes of the body, then holds the
// rest until told to go on, and answers how many bytes came and whether they were unchanged.
class UploadSite {
 public:
  // Body bytes read before the site waits for GoOn.
  static constexpr uint64_t kFirst = 100000;

  UploadSite() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~UploadSite() {
    GoOn();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  uint64_t received() const { return received_; }
  void GoOn() {
    std::lock_guard lock(mutex_);
    go_on_ = true;
    changed_.notify_all();
  }

 private:
  void Serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buffer[65536];
    ssize_t got = 0;
    while (head.find("\r\n\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      head.append(buffer, static_cast<size_t>(got));
    const size_t end = head.find("\r\n\r\n");
    const size_t at = head.find("Content-Length: ");
    // A request without a blank line or Content-Length is closed without an answer.
    if (end == std::string::npos || at == std::string::npos) {
      ::close(fd);
      return;
    }
    const uint64_t length = std::stoull(head.substr(at + 16));
    bool same = true;
    // Checks each byte against the pattern at its position in the body, then advances the count.
    auto take = [&](const char* bytes, size_t count) {
      for (size_t i = 0; i < count && same; ++i) same = bytes[i] == static_cast<char>('a' + (received_ + i) % 23);
      received_ += count;
    };
    // Body bytes that came in the same reads as the head count first.
    take(head.data() + end + 4, head.size() - end - 4);
    bool held = false;
    while (received_ < length) {
      // Once kFirst bytes are in, the site blocks until GoOn, leaving the rest unread.
      if (!held && received_ >= kFirst) {
        held = true;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return go_on_; });
      }
      // Before the hold it reads no further than kFirst: with 60000 bytes in, at most 40000 more.
      const uint64_t want = held ? length - received_ : std::min<uint64_t>(kFirst - received_, length - received_);
      // max(want, 1) keeps the read size above zero.
      got = ::recv(fd, buffer, static_cast<size_t>(std::min<uint64_t>(sizeof buffer, std::max<uint64_t>(want, 1))), 0);
      if (got <= 0) break;
      take(buffer, static_cast<size_t>(got));
    }
    const std::string text = std::to_string(received_.load()) + (same ? " unchanged" : " changed");
    const std::string answer =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool go_on_ = false;
  std::atomic<uint64_t> received_{0};
};

TEST_F(EndpointTest, AForwardedUploadStreamsAndASlowSiteHoldsTheClientUp) {
  // Larger than all the buffers on the way plus 16 MiB.
  const uint64_t size = KernelBufferBound() + (uint64_t{16} << 20);
  UploadSite site;
  RawConnection client(endpoint_->port());
  ASSERT_TRUE(client.connected());
  const std::string target = "127.0.0.1:" + std::to_string(site.port());
  ASSERT_TRUE(client.Send("POST http://" + target + "/upload HTTP/1.1\r\nHost: " + target +
                          "\r\nProxy-Authorization: " + ProxyAuthorization() +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
                          "\r\n\r\n"));
  std::atomic<uint64_t> sent{0};
  // The first 100000 bytes of the body, sent from this thread.
  ASSERT_TRUE(SendPattern(client.fd(), 0, UploadSite::kFirst, sent));
  // The site has the first bytes while the client still holds the rest back.
  EXPECT_TRUE(testing::WaitUntil([&] { return site.received() >= UploadSite::kFirst; }))
      << "the endpoint waited for the whole body before it forwarded the request";

  // The site reads nothing for now: the endpoint stops reading from the client, which is then
  // held up with no more than the endpoint's window and the sockets' buffers on the way.
  std::atomic<bool> all_sent{false};
  // The rest is sent on a thread of its own, because the blocking sends stop once the endpoint
  // stops reading.
  std::thread sender([&] { all_sent = SendPattern(client.fd(), UploadSite::kFirst, size, sent); });
  // Probes the client's own socket: a shut window there means the endpoint stopped reading from
  // the client.
  EXPECT_TRUE(testing::WaitUntil([&] { return all_sent || PeerStoppedReading(client.fd()); }));
  EXPECT_FALSE(all_sent) << "the endpoint took the whole body from the client";
  // What the client got out beyond what the site took must fit in the kernel buffers plus 8 MiB.
  EXPECT_LE(sent - site.received(), KernelBufferBound() + (uint64_t{8} << 20))
      << "the endpoint holds more than its window";

  site.GoOn();
  // After GoOn the site drains the body, so the sender can finish.
  sender.join();
  EXPECT_TRUE(all_sent);
  ASSERT_TRUE(WaitReadable(client.fd()));
  std::string body;
  const std::string head = client.ReadHead(body);
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  const std::string expected = std::to_string(size) + " unchanged";
  while (body.size() < expected.size() && WaitReadable(client.fd())) {
    const std::string more = client.ReadSome(expected.size() - body.size());
    if (more.empty()) break;
    body += more;
  }
  EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace kestrune::engine
