// The internal host's loopback endpoint, spoken to by a libsoup client through it as proxy:
// the secret, the request as the handler sees it, streamed and late answers, failures, many
// bodies at once, ending while a body streams, forwarding of other hosts, and https: TLS with
// the run's certificate for the internal host, a blind tunnel to every other host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "platform/engine/internal_host_endpoint.h"
#include "platform/engine/run_certificate.h"
#include "support/wait_until.h"

namespace kestrune::engine {
namespace {

constexpr const char* kHost = "kestrune.invalid";

// A body handed out in small reads, optionally failing after some bytes.
class SlowBody final : public BodyReader {
 public:
  SlowBody(std::string bytes, size_t fail_after = SIZE_MAX) : bytes_(std::move(bytes)), fail_after_(fail_after) {}
  size_t Read(std::span<char> buffer) override {
    if (position_ >= fail_after_) throw Error("disk gone");
    size_t count = std::min({buffer.size(), size_t{7000}, bytes_.size() - position_});
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  uint64_t Skip(uint64_t count) override { return 0; }

 private:
  std::string bytes_;
  size_t position_ = 0;
  size_t fail_after_;
};

// A long body made as it is read: byte i is 'a' + i % 23, so any slip shows.
class PatternBody final : public BodyReader {
 public:
  explicit PatternBody(uint64_t size, std::atomic<uint64_t>* produced = nullptr) : size_(size), produced_(produced) {}
  size_t Read(std::span<char> buffer) override {
    size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - position_));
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

std::string Pattern(uint64_t size) {
  std::string text(size, '\0');
  for (uint64_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Answers on a thread of its own, as the runtime's handler does.
class ThreadedHandler final : public ResourceHandler {
 public:
  std::function<void(const ResourceRequest&, std::shared_ptr<ResourceCompletion>)> answer;
  std::vector<ResourceRequest> seen;
  std::mutex mutex;

  ~ThreadedHandler() override {
    for (auto& worker : workers_) worker.join();
  }
  void StartRequest(ResourceRequest request, std::shared_ptr<ResourceCompletion> completion) override {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    workers_.emplace_back([this, request, completion] { answer(request, completion); });
  }

 private:
  std::vector<std::thread> workers_;
};

struct Reply {
  guint status = 0;
  std::string body;
  std::string error;
  SoupMessageHeaders* headers = nullptr;
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<ThreadedHandler>();
    endpoint_ = std::make_unique<InternalHostEndpoint>(kHost, handler_);
    proxy_url_ = endpoint_->ProxyUrl();
    std::string pair = endpoint_->user() + ":" + endpoint_->secret();
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
    authorization_ = std::string("Basic ") + encoded;
    g_free(encoded);
    GProxyResolver* resolver = g_simple_proxy_resolver_new(endpoint_->ProxyUrl().c_str(), nullptr);
    session_ = soup_session_new_with_options("proxy-resolver", resolver, "timeout", 20, nullptr);
    g_object_unref(resolver);
  }
  void TearDown() override {
    g_object_unref(session_);
    endpoint_.reset();
  }

  Reply Send(const char* method, const std::string& url, bool with_secret = true, const std::string& body = "") {
    return Send(session_, method, url, with_secret, body);
  }
  // A session of its own, for a client on another thread.
  SoupSession* NewSession() {
    GProxyResolver* resolver = g_simple_proxy_resolver_new(proxy_url_.c_str(), nullptr);
    SoupSession* session = soup_session_new_with_options("proxy-resolver", resolver, "timeout", 60, nullptr);
    g_object_unref(resolver);
    return session;
  }
  const std::string& ProxyAuthorization() const { return authorization_; }
  Reply Send(SoupSession* session, const char* method, const std::string& url, bool with_secret = true,
             const std::string& body = "") {
    SoupMessage* message = soup_message_new(method, url.c_str());
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    if (with_secret) {
      soup_message_headers_append(soup_message_get_request_headers(message), "Proxy-Authorization",
                                  ProxyAuthorization().c_str());
    }
    soup_message_headers_append(soup_message_get_request_headers(message), "X-First", "1");
    soup_message_headers_append(soup_message_get_request_headers(message), "X-Second", "2");
    return Exchange(session, message, body);
  }
  // Sends message (and drops it) with body as a form, and answers what came back.
  Reply Exchange(SoupSession* session, SoupMessage* message, const std::string& body) {
    if (!body.empty()) {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(message, "application/x-www-form-urlencoded", bytes);
      g_bytes_unref(bytes);
    }
    GError* error = nullptr;
    GBytes* bytes = soup_session_send_and_read(session, message, nullptr, &error);
    Reply reply;
    reply.status = soup_message_get_status(message);
    if (bytes) {
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      reply.body.assign(data ? data : "", size);
      g_bytes_unref(bytes);
    }
    if (error) reply.error = error->message;
    g_clear_error(&error);
    reply.headers = soup_message_headers_ref(soup_message_get_response_headers(message));
    g_object_unref(message);
    std::lock_guard lock(headers_mutex_);
    headers_.push_back(reply.headers);
    return reply;
  }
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
  ~StalledClient() { ::close(fd_); }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(EndpointTest, WithoutTheSecretEveryRequestIsRefused) {
  handler_->answer = [](const ResourceRequest&, std::shared_ptr<ResourceCompletion> completion) {
    completion->Continue(ResourceResponse{});
  };
  Reply reply = Send("GET", "http://kestrune.invalid/index.htm", false);
  EXPECT_EQ(reply.status, 407u);
  EXPECT_TRUE(handler_->seen.empty());
  EXPECT_EQ(endpoint_->secret().size(), 64u);
  EXPECT_NE(endpoint_->secret(), MakeRunSecret());
}

TEST_F(EndpointTest, TheHandlerSeesTheRequestAndAStreamedAnswerArrivesWhole) {
  std::string big(2 * 1024 * 1024 + 13, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  handler_->answer = [&](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    ResourceResponse response;
    response.status = 201;
    response.status_text = "Made";
    response.mime_type = "text/plain";
    response.headers = {{"Set-Cookie", "sid=1; Path=/"}, {"X-Answer", "yes"}};
    response.body = std::make_unique<SlowBody>(request.method == "POST" ? request.body.bytes() : big);
    completion->Continue(std::move(response));
  };
  Reply reply = Send("GET", "http://kestrune.invalid/sub/page.htm?x=1");
  EXPECT_EQ(reply.status, 201u) << reply.error;
  EXPECT_EQ(reply.body.size(), big.size());
  EXPECT_TRUE(reply.body == big) << "the streamed body must arrive unchanged";
  EXPECT_STREQ(soup_message_headers_get_one(reply.headers, "X-Answer"), "yes");
  EXPECT_STREQ(soup_message_headers_get_one(reply.headers, "Set-Cookie"), "sid=1; Path=/");
  EXPECT_STREQ(soup_message_headers_get_content_type(reply.headers, nullptr), "text/plain");

  Reply posted = Send("POST", "http://kestrune.invalid/form.php", true, "a=1&b=%C3%A4");
  EXPECT_EQ(posted.body, "a=1&b=%C3%A4");

  ASSERT_EQ(handler_->seen.size(), 2u);
  const ResourceRequest& get = handler_->seen[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "http://kestrune.invalid/sub/page.htm?x=1");
  EXPECT_FALSE(FindHeader(get.headers, "Proxy-Authorization")) << "the secret never reaches the handler";
  auto first = std::find_if(get.headers.begin(), get.headers.end(), [](auto& h) { return h.name == "X-First"; });
  auto second = std::find_if(get.headers.begin(), get.headers.end(), [](auto& h) { return h.name == "X-Second"; });
  EXPECT_LT(first, second) << "headers keep their order";
  EXPECT_EQ(handler_->seen[1].method, "POST");
  EXPECT_EQ(handler_->seen[1].body, "a=1&b=%C3%A4");
}

TEST_F(EndpointTest, RangeAnswersAndRedirectsPassThroughUnchanged) {
  handler_->answer = [](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    ResourceResponse response;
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
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_STREQ(soup_message_headers_get_one(redirect.headers, "Location"), "http://kestrune.invalid/new");
}

TEST_F(EndpointTest, ACancelAnswers503AndABodyThatBreaksOffIsNotPassedOffAsComplete) {
  handler_->answer = [](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    if (request.url.ends_with("/cancel")) {
      completion->Cancel();
      return;
    }
    ResourceResponse response;
    response.mime_type = "application/octet-stream";
    response.content_length = 100000;
    response.body = std::make_unique<SlowBody>(std::string(100000, 'x'), 20000);
    completion->Continue(std::move(response));
  };
  EXPECT_EQ(Send("GET", "http://kestrune.invalid/cancel").status, 503u);
  Reply broken = Send("GET", "http://kestrune.invalid/broken");
  EXPECT_TRUE(!broken.error.empty() || broken.body.size() < 100000) << "a cut body must fail on the client";
}

// A body held in memory, as the runtime's small answers are, whose announced length may be wrong.
class HeldBody final : public BodyReader {
 public:
  explicit HeldBody(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(std::span<char> buffer) override {
    size_t count = std::min(buffer.size(), bytes_.size() - position_);
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  uint64_t Skip(uint64_t) override { return 0; }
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
  handler_->answer = [&cases](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    for (const Case& c : cases) {
      if (!request.url.ends_with(c.path)) continue;
      ResourceResponse response;
      response.mime_type = "text/plain";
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
  handler_->answer = [&](const ResourceRequest&, std::shared_ptr<ResourceCompletion> completion) {
    testing::WaitUntil([&] { return completion->Cancelled(); });
    saw_cancel = completion->Cancelled();
    completion->Continue(ResourceResponse{});  // too late: dropped without harm
  };
  g_object_set(session_, "timeout", 1u, nullptr);
  Reply reply = Send("GET", "http://kestrune.invalid/slow");
  EXPECT_FALSE(reply.error.empty()) << "the client timed out";
  EXPECT_TRUE(testing::WaitUntil([&] { return saw_cancel.load(); }));
}

TEST_F(EndpointTest, MoreBodiesThanPumpThreadsAreAllServedEvenBesideStalledClients) {
  // Every pump thread's worth of clients stop reading; as many again and more read at once.
  constexpr size_t kStalled = InternalHostEndpoint::kBodyPumpThreads;
  constexpr size_t kReaders = 2 * InternalHostEndpoint::kBodyPumpThreads + 1;
  constexpr uint64_t kStalledSize = uint64_t{1} << 30;
  std::atomic<uint64_t> stalled_produced[kStalled] = {};
  handler_->answer = [&](const ResourceRequest& request, std::shared_ptr<ResourceCompletion> completion) {
    ResourceResponse response;
    response.mime_type = "application/octet-stream";
    const size_t slash = request.url.rfind('/');
    const std::string name = request.url.substr(slash + 1);
    if (name.starts_with("stalled")) {
      response.body = std::make_unique<PatternBody>(kStalledSize, &stalled_produced[std::stoul(name.substr(7))]);
    } else {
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
    testing::WaitUntil([&] { return stalled_produced[i] >= 256 * 1024; });
    ASSERT_GE(stalled_produced[i].load(), 256u * 1024u) << "stalled body " << i << " never started";
  }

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
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool streaming = false;
    bool read_returned = false;
    bool destroyed = false;
    std::shared_ptr<ResourceCompletion> completion;
  };
  explicit HangingBody(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~HangingBody() override {
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
    state_->changed.notify_all();
  }
  size_t Read(std::span<char> buffer) override {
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
    return 0;
  }
  uint64_t Skip(uint64_t) override { return 0; }

 private:
  std::shared_ptr<State> state_;
  bool first_done_ = false;
};

TEST_F(EndpointTest, EndingWhileABodyStreamsWaitsForItsReadAndFreesItFirst) {
  auto state = std::make_shared<HangingBody::State>();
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
    EXPECT_TRUE(state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->streaming; }))
        << "the body never started";
  }
  endpoint_.reset();
  {
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->read_returned) << "the endpoint went while its body was still being read";
    EXPECT_TRUE(state->destroyed) << "the body outlived the endpoint that read it";
  }
  client.join();
  {
    std::lock_guard lock(state->mutex);
    state->completion.reset();
  }
}

TEST_F(EndpointTest, OtherHostsAreForwardedWithoutFollowingRedirects) {
  // A plain loopback server stands for some other web site.
  SoupServer* other = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      other, nullptr,
      [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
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
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  ASSERT_TRUE(soup_server_listen_local(other, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr));
  g_main_context_pop_thread_default(context);
  GSList* uris = soup_server_get_uris(other);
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
  g_main_context_wakeup(context);
  serving.join();
  g_object_unref(other);
  g_main_context_unref(context);

  EXPECT_EQ(page.status, 200u) << page.error;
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
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~OtherSite() {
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
    g_signal_connect(message, "authenticate", G_CALLBACK(+[](SoupMessage*, SoupAuth* auth, gboolean, gpointer data) {
                       auto* s = static_cast<Seen*>(data);
                       if (!soup_auth_is_for_proxy(auth)) return gboolean{FALSE};
                       soup_auth_authenticate(auth, s->user.c_str(), s->secret.c_str());
                       return gboolean{TRUE};
                     }),
                     &seen);
    g_signal_connect(message, "accept-certificate",
                     G_CALLBACK(+[](SoupMessage*, GTlsCertificate* shown, GTlsCertificateFlags, gpointer data) {
                       auto* s = static_cast<Seen*>(data);
                       s->asked = true;
                       s->same = s->expected && g_tls_certificate_is_same(shown, s->expected);
                       return s->same ? TRUE : FALSE;
                     }),
                     &seen);
    SecureReply result;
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
    response.body = std::make_unique<SlowBody>(request.method + " " + request.url + " " + request.body.bytes());
    completion->Continue(std::move(response));
  };
  ASSERT_NE(endpoint_->certificate_pem().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(endpoint_->certificate_pem().find("PRIVATE KEY"), std::string::npos) << "the key stays inside";
  GTlsCertificate* own = CertificateFromPem(endpoint_->certificate_pem());
  ASSERT_NE(own, nullptr);
  // Made for the internal host's name and no other.
  GSocketConnectable* internal = g_network_address_new(kHost, 443);
  GSocketConnectable* elsewhere = g_network_address_new("example.com", 443);
  EXPECT_FALSE(g_tls_certificate_verify(own, internal, own) & G_TLS_CERTIFICATE_BAD_IDENTITY);
  EXPECT_TRUE(g_tls_certificate_verify(own, elsewhere, own) & G_TLS_CERTIFICATE_BAD_IDENTITY);
  g_object_unref(internal);
  g_object_unref(elsewhere);

  SecureReply page = SendSecure("GET", "https://kestrune.invalid/sub/page.php?x=1", own);
  EXPECT_TRUE(page.certificate_asked && page.shown_expected) << "the endpoint shows the run's certificate";
  EXPECT_EQ(page.reply.status, 200u) << page.reply.error;
  EXPECT_EQ(page.reply.body, "GET https://kestrune.invalid/sub/page.php?x=1 ");
  SecureReply posted = SendSecure("POST", "https://kestrune.invalid/form.php", own, "a=1&b=%C3%A4");
  EXPECT_EQ(posted.reply.body, "POST https://kestrune.invalid/form.php a=1&b=%C3%A4") << posted.reply.error;
  // The tunnel stays open between requests: the next one needs no new handshake.
  SecureReply again = SendSecure("GET", "https://kestrune.invalid/again.htm", own, "", false);
  EXPECT_EQ(again.reply.body, "GET https://kestrune.invalid/again.htm ") << again.reply.error;
  EXPECT_FALSE(again.certificate_asked) << "every request in a tunnel of its own costs a TLS handshake";

  // A client that does not take the certificate gets nothing, and the handler never hears of it.
  const size_t seen_before = handler_->seen.size();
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
    for (ssize_t got; answer.find("\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.request << "-> " << answer;
  }
  EXPECT_TRUE(handler_->seen.empty());

  // Inside a tunnel to the internal host only the internal host is answered.
  SoupMessage* message = soup_message_new("GET", "https://kestrune.invalid/page.htm");
  soup_message_headers_replace(soup_message_get_request_headers(message), "Host", "elsewhere.example");
  g_signal_connect(message, "authenticate", G_CALLBACK(+[](SoupMessage*, SoupAuth* auth, gboolean, gpointer data) {
                     auto* endpoint = static_cast<InternalHostEndpoint*>(data);
                     soup_auth_authenticate(auth, endpoint->user().c_str(), endpoint->secret().c_str());
                     return TRUE;
                   }),
                   endpoint_.get());
  g_signal_connect(message, "accept-certificate",
                   G_CALLBACK(+[](SoupMessage*, GTlsCertificate*, GTlsCertificateFlags, gpointer) { return TRUE; }),
                   nullptr);
  EXPECT_EQ(Exchange(secure_session_, message, "").status, 421u);
  EXPECT_TRUE(handler_->seen.empty());
}

TEST_F(SecureEndpointTest, OtherHostsGetABlindTunnelSoTheClientJudgesTheirCertificate) {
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
  SecureReply refused = SendSecure("GET", url + "2", own);
  EXPECT_TRUE(refused.certificate_asked);
  EXPECT_FALSE(refused.shown_expected);
  EXPECT_FALSE(refused.reply.error.empty());
  EXPECT_TRUE(handler_->seen.empty()) << "other hosts never reach the publication's handler";
  g_object_unref(own);
  g_object_unref(theirs);
}

}  // namespace
}  // namespace kestrune::engine
