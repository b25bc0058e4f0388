// The internal host's loopback endpoint, spoken to by a libsoup client through it as proxy:
// the secret, the request as the handler sees it, streamed and late answers, failures, many
// bodies at once, ending while a body streams, and forwarding of other hosts.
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

namespace kestrune::engine {
namespace {

constexpr const char* kHost = "kestrune.invalid";

// A body handed out in small reads, optionally failing after some bytes.
class SlowBody final : public BodyReader {
 public:
  SlowBody(std::string bytes, size_t fail_after = SIZE_MAX) : bytes_(std::move(bytes)), fail_after_(fail_after) {}
  size_t Read(std::span<uint8_t> buffer) override {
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
  size_t Read(std::span<uint8_t> buffer) override {
    size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - position_));
    for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>('a' + (position_ + i) % 23);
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

TEST_F(EndpointTest, AClientThatGivesUpMarksTheRequestCancelled) {
  std::atomic<bool> saw_cancel{false};
  handler_->answer = [&](const ResourceRequest&, std::shared_ptr<ResourceCompletion> completion) {
    for (int i = 0; i < 6000 && !completion->Cancelled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    saw_cancel = completion->Cancelled();
    completion->Continue(ResourceResponse{});  // too late: dropped without harm
  };
  g_object_set(session_, "timeout", 1u, nullptr);
  Reply reply = Send("GET", "http://kestrune.invalid/slow");
  EXPECT_FALSE(reply.error.empty()) << "the client timed out";
  for (int i = 0; i < 6000 && !saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw_cancel.load());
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
    for (int wait = 0; wait < 4000 && stalled_produced[i] < 256 * 1024; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  size_t Read(std::span<uint8_t> buffer) override {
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
    for (int i = 0; i < 6000 && !state_->completion->Cancelled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    while (!stop) g_main_context_iteration(context, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_main_context_pop_thread_default(context);
  });

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Reply page = Send("GET", base + "/page");
  Reply moved = Send("GET", base + "/moved");
  Reply unauthorised = Send("GET", base + "/page", false);
  stop = true;
  serving.join();
  g_object_unref(other);
  g_main_context_unref(context);

  EXPECT_EQ(page.status, 200u) << page.error;
  EXPECT_EQ(page.body, "other site, cookie=none");
  EXPECT_EQ(unauthorised.status, 407u) << "the request went through the endpoint, which wants the secret";
  EXPECT_EQ(moved.status, 302u) << "the proxy passes redirects on, the browser follows them";
  EXPECT_TRUE(handler_->seen.empty()) << "other hosts never reach the publication's handler";
}

}  // namespace
}  // namespace kestrune::engine
