// The internal host's loopback endpoint, spoken to by a libsoup client through it as proxy:
// the secret, the request as the handler sees it, streamed and late answers, failures, and
// forwarding of other hosts.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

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
    GProxyResolver* resolver = g_simple_proxy_resolver_new(endpoint_->ProxyUrl().c_str(), nullptr);
    session_ = soup_session_new_with_options("proxy-resolver", resolver, "timeout", 20, nullptr);
    g_object_unref(resolver);
  }
  void TearDown() override {
    g_object_unref(session_);
    endpoint_.reset();
  }

  Reply Send(const char* method, const std::string& url, bool with_secret = true, const std::string& body = "") {
    SoupMessage* message = soup_message_new(method, url.c_str());
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    if (with_secret) {
      std::string pair = endpoint_->user() + ":" + endpoint_->secret();
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
      soup_message_headers_append(soup_message_get_request_headers(message), "Proxy-Authorization",
                                  (std::string("Basic ") + encoded).c_str());
      g_free(encoded);
    }
    soup_message_headers_append(soup_message_get_request_headers(message), "X-First", "1");
    soup_message_headers_append(soup_message_get_request_headers(message), "X-Second", "2");
    if (!body.empty()) {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(message, "application/x-www-form-urlencoded", bytes);
      g_bytes_unref(bytes);
    }
    GError* error = nullptr;
    GBytes* bytes = soup_session_send_and_read(session_, message, nullptr, &error);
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
    headers_.push_back(reply.headers);
    return reply;
  }
  ~EndpointTest() override {
    for (auto* headers : headers_) soup_message_headers_unref(headers);
  }

  std::shared_ptr<ThreadedHandler> handler_;
  std::unique_ptr<InternalHostEndpoint> endpoint_;
  SoupSession* session_ = nullptr;
  std::vector<SoupMessageHeaders*> headers_;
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
    response.body = std::make_unique<SlowBody>(request.method == "POST" ? request.body : big);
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
    for (int i = 0; i < 1000 && !completion->Cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    saw_cancel = completion->Cancelled();
    completion->Continue(ResourceResponse{});  // too late: dropped without harm
  };
  g_object_set(session_, "timeout", 1u, nullptr);
  Reply reply = Send("GET", "http://kestrune.invalid/slow");
  EXPECT_FALSE(reply.error.empty()) << "the client timed out";
  for (int i = 0; i < 1000 && !saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw_cancel.load());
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
