// The internal host's loopback endpoint on libsoup 3: a SoupServer on its own thread and main
// context, answering proxy requests. Answers from the ResourceHandler are streamed: a fixed set
// of pump threads reads the BodyReaders in turns and hands chunks to the server thread, at most
// kMaxInFlight bytes ahead of what the socket has taken.
#include "platform/engine/internal_host_endpoint.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "platform/glib/glib_ptr.h"

namespace kestrune::engine {

namespace {

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kMaxInFlight = 512 * 1024;
// A body waiting for its client resumes once this little is still unwritten.
constexpr size_t kResumeInFlight = kMaxInFlight / 2;
// Reads one turn of a pump thread may make before the other bodies get theirs.
constexpr int kReadsPerTurn = 8;
constexpr const char* kRealm = "kestrune";

bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection",
                                                "Keep-Alive",
                                                "Proxy-Authorization",
                                                "Proxy-Authenticate",
                                                "Proxy-Connection",
                                                "TE",
                                                "Trailer",
                                                "Transfer-Encoding",
                                                "Upgrade",
                                                "Content-Length",
                                                "Host"};
  for (auto hop : kNames) {
    if (EqualsIgnoreAsciiCase(name, hop)) return true;
  }
  return false;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<uint64_t> ParseLength(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Hands body chunks from the pump threads to the server thread. While `pumping` is set one
// turn owns `reader` (queued or running); a body that is not pumping waits for its client (or
// has ended) and holds no thread.
struct Pipe {
  std::mutex mutex;
  std::unique_ptr<BodyReader> reader;
  std::deque<std::string> chunks;
  size_t in_flight = 0;
  bool pumping = false;
  bool ended = false;
  bool failed = false;
  bool cancelled = false;
  bool flush_scheduled = false;
};

struct Exchange {
  SoupServerMessage* message = nullptr;
  platform::GLibPtr<GSource, g_source_unref> watch;  // notices a client that leaves while the answer is pending
  std::shared_ptr<ResourceCompletion> completion;
  std::shared_ptr<Pipe> pipe;
  bool head = false;
};

}  // namespace

struct InternalHostEndpoint::Core : std::enable_shared_from_this<Core> {
  std::string host;
  std::shared_ptr<ResourceHandler> handler;
  std::string user = "kestrune";
  std::string secret;
  std::string expected_authorization;
  platform::GLibPtr<GMainContext, g_main_context_unref> context;
  // Server thread only, from Serve's start to its end.
  platform::GLibPtr<GMainLoop, g_main_loop_unref> loop;
  platform::GObjectPtr<SoupServer> server;
  platform::GObjectPtr<SoupSession> session;
  std::thread thread;
  uint16_t port = 0;
  // Server thread only.
  uint64_t next_id = 1;
  std::map<uint64_t, Exchange> exchanges;
  // Joined before the rest of the core goes, so a turn may use the core and its context.
  WorkerPool pump_threads{kBodyPumpThreads};

  ~Core() { pump_threads.Stop(); }

  // Runs work on the server thread; dropped when the endpoint has gone.
  static void Invoke(const std::weak_ptr<Core>& weak, GMainContext* context, std::function<void(Core&)> work) {
    auto* task = new std::function<void()>([weak, work = std::move(work)] {
      if (auto core = weak.lock()) work(*core);
    });
    // Always queued (never run inline), so an answer given inside StartRequest cannot
    // re-enter the request handler.
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
  }

  void Serve(std::promise<void>& ready);
  static void OnRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);
  void Handle(SoupServerMessage* message);
  void Answer(uint64_t id, std::optional<ResourceResponse> response);
  void StartPump(uint64_t id, std::unique_ptr<BodyReader> body);
  void PostPumpTurn(uint64_t id, std::shared_ptr<Pipe> pipe);
  void PumpTurn(uint64_t id, const std::shared_ptr<Pipe>& pipe);
  void ScheduleFlush(uint64_t id, Pipe& pipe);
  void CancelAll();
  void Flush(uint64_t id);
  void Forward(uint64_t id, SoupServerMessage* message, GUri* uri);
  uint64_t Track(SoupServerMessage* message);
  void WatchClient(uint64_t id);
  void ClientGone(uint64_t id);
  static void StopWatch(Exchange& exchange) {
    if (!exchange.watch) return;
    g_source_destroy(exchange.watch.get());
    exchange.watch.reset();
  }
};

std::string MakeRunSecret() {
  uint8_t bytes[32];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error("No random source for the run secret.");
    }
    filled += static_cast<size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

InternalHostEndpoint::InternalHostEndpoint(std::string internal_host, std::shared_ptr<ResourceHandler> handler)
    : core_(std::make_shared<Core>()) {
  core_->host = std::move(internal_host);
  core_->handler = std::move(handler);
  core_->secret = MakeRunSecret();
  std::string pair = core_->user + ":" + core_->secret;
  g_autofree gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
  core_->expected_authorization = std::string("Basic ") + encoded;
  core_->context.reset(g_main_context_new());
  std::promise<void> ready;
  auto started = ready.get_future();
  Core* core = core_.get();
  core_->thread = std::thread([core, &ready] { core->Serve(ready); });
  OnFailure join([this] { core_->thread.join(); });
  started.get();
}

InternalHostEndpoint::~InternalHostEndpoint() {
  Core* core = core_.get();
  Core::Invoke(core_, core->context.get(), [](Core& c) {
    c.CancelAll();
    g_main_loop_quit(c.loop.get());
  });
  core->thread.join();
  // Every body has been told to stop and its connection is closed: a turn inside a Read
  // returns after it, and the threads are joined before the core goes.
  core->pump_threads.Stop();
}

uint16_t InternalHostEndpoint::port() const { return core_->port; }
std::string InternalHostEndpoint::ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(core_->port); }
const std::string& InternalHostEndpoint::user() const { return core_->user; }
const std::string& InternalHostEndpoint::secret() const { return core_->secret; }

void InternalHostEndpoint::Core::Serve(std::promise<void>& ready) {
  g_main_context_push_thread_default(context.get());
  loop.reset(g_main_loop_new(context.get(), FALSE));
  server.reset(soup_server_new("server-header", "kestrune", nullptr));
  session.reset(soup_session_new());
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  soup_server_add_handler(server.get(), nullptr, &Core::OnRequest, this, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string text = error ? error->message : "unknown error";
    session.reset();
    server.reset();
    loop.reset();
    g_main_context_pop_thread_default(context.get());
    ready.set_exception(std::make_exception_ptr(Error("The internal host endpoint cannot listen: " + text)));
    return;
  }
  {
    g_autoslist(GUri) uris = soup_server_get_uris(server.get());
    if (uris) port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  }
  ready.set_value();
  g_main_loop_run(loop.get());
  CancelAll();  // answers that started after the endpoint's own cancel
  soup_server_disconnect(server.get());
  exchanges.clear();
  server.reset();
  soup_session_abort(session.get());
  session.reset();
  // Let cancelled forwards and finished signals run their last callbacks.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  loop.reset();
  g_main_context_pop_thread_default(context.get());
}

void InternalHostEndpoint::Core::OnRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                           gpointer self) {
  static_cast<Core*>(self)->Handle(message);
}

uint64_t InternalHostEndpoint::Core::Track(SoupServerMessage* message) {
  uint64_t id = next_id++;
  exchanges[id].message = message;
  struct Tag {
    Core* core;
    uint64_t id;
  };
  auto* tag = new Tag{this, id};
  auto on_end = +[](SoupServerMessage*, gpointer data) {
    auto* t = static_cast<Tag*>(data);
    auto it = t->core->exchanges.find(t->id);
    if (it == t->core->exchanges.end()) return;
    // Finished before the whole answer was handed over: the client has gone.
    bool complete = false;
    if (auto pipe = it->second.pipe) {
      std::lock_guard lock(pipe->mutex);
      complete = pipe->ended && pipe->chunks.empty();
      pipe->cancelled = true;
    } else if (it->second.completion) {
      complete = it->second.completion->outcome() != ResourceCompletion::Outcome::kPending;
    }
    if (!complete && it->second.completion) it->second.completion->MarkCancelledByEngine();
    t->core->StopWatch(it->second);
    t->core->exchanges.erase(it);
  };
  g_signal_connect_data(
      message, "finished", G_CALLBACK(on_end), tag, [](gpointer data, GClosure*) { delete static_cast<Tag*>(data); },
      GConnectFlags(0));
  g_signal_connect_data(
      message, "wrote-body-data", G_CALLBACK(+[](SoupServerMessage*, guint size, gpointer data) {
        auto* t = static_cast<Tag*>(data);
        auto it = t->core->exchanges.find(t->id);
        if (it == t->core->exchanges.end() || !it->second.pipe) return;
        std::shared_ptr<Pipe> pipe = it->second.pipe;
        bool resume = false;
        {
          std::lock_guard lock(pipe->mutex);
          pipe->in_flight -= std::min<size_t>(size, pipe->in_flight);
          if (!pipe->pumping && pipe->reader && !pipe->ended && !pipe->cancelled &&
              pipe->in_flight <= kResumeInFlight) {
            pipe->pumping = true;
            resume = true;
          }
        }
        if (resume) t->core->PostPumpTurn(t->id, std::move(pipe));
      }),
      new Tag{this, id}, [](gpointer data, GClosure*) { delete static_cast<Tag*>(data); }, GConnectFlags(0));
  return id;
}

void InternalHostEndpoint::Core::Handle(SoupServerMessage* message) {
  SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(message);
  const char* authorization = soup_message_headers_get_one(request_headers, "Proxy-Authorization");
  if (!authorization || !ConstantTimeEquals(authorization, expected_authorization)) {
    soup_server_message_set_status(message, SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Proxy-Authenticate",
                                 (std::string("Basic realm=\"") + kRealm + "\"").c_str());
    return;
  }
  std::string method = soup_server_message_get_method(message);
  if (method == "CONNECT") {
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  GUri* uri = soup_server_message_get_uri(message);
  const char* uri_host = uri ? g_uri_get_host(uri) : nullptr;
  uint64_t id = Track(message);
  soup_server_message_pause(message);
  if (!uri_host || !EqualsIgnoreAsciiCase(uri_host, host)) {
    Forward(id, message, uri);
    return;
  }

  ResourceRequest request;
  request.method = method;
  g_autofree gchar* text = g_uri_to_string_partial(uri, G_URI_HIDE_PASSWORD);
  request.url = text;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, request_headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (EqualsIgnoreAsciiCase(name, "Proxy-Authorization") || EqualsIgnoreAsciiCase(name, "Proxy-Connection")) continue;
    request.headers.push_back({name, value});
  }
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  if (g_autoptr(GBytes) bytes = soup_message_body_flatten(body); bytes) {
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    if (size > 0) request.body = std::string(static_cast<const char*>(data), size);
  }
  exchanges[id].head = method == "HEAD";
  WatchClient(id);
  std::weak_ptr<Core> weak = weak_from_this();
  // The handler may complete after the endpoint has gone: the context stays until then.
  std::shared_ptr<GMainContext> ctx(g_main_context_ref(context.get()), g_main_context_unref);
  auto completion = ResourceCompletion::Create([weak, ctx, id](std::optional<ResourceResponse> response) {
    auto held = std::make_shared<std::optional<ResourceResponse>>(std::move(response));
    Invoke(weak, ctx.get(), [id, held](Core& core) { core.Answer(id, std::move(*held)); });
  });
  exchanges[id].completion = completion;
  try {
    handler->StartRequest(std::move(request), completion);
  } catch (const std::exception& error) {
    g_debug("internal host handler failed: %s", error.what());
    completion->Cancel();
  }
}

struct WatchTag {
  InternalHostEndpoint::Core* core;
  uint64_t id;
};

static gboolean OnClientSocket(GSocket* socket, GIOCondition, gpointer data) {
  auto* tag = static_cast<WatchTag*>(data);
  char byte;
  GInputVector vector{&byte, 1};
  gint flags = G_SOCKET_MSG_PEEK;
  g_autoptr(GError) error = nullptr;
  gssize got = g_socket_receive_message(socket, nullptr, &vector, 1, nullptr, nullptr, &flags, nullptr, &error);
  bool would_block = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
  if (would_block) return G_SOURCE_CONTINUE;
  if (got > 0) {
    // The client sent more (a next request): leave the connection to libsoup.
    if (auto it = tag->core->exchanges.find(tag->id); it != tag->core->exchanges.end()) it->second.watch.reset();
    return G_SOURCE_REMOVE;
  }
  tag->core->ClientGone(tag->id);
  return G_SOURCE_REMOVE;
}

// While a message is paused libsoup does not read its connection, so a client that closes
// it would go unnoticed until the answer is written. A peek on the socket notices it.
void InternalHostEndpoint::Core::WatchClient(uint64_t id) {
  auto it = exchanges.find(id);
  GSocket* socket = soup_server_message_get_socket(it->second.message);
  if (!socket) return;
  platform::GLibPtr<GSource, g_source_unref> source(
      g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr));
  g_source_set_callback(source.get(), G_SOURCE_FUNC(OnClientSocket), new WatchTag{this, id},
                        [](gpointer data) { delete static_cast<WatchTag*>(data); });
  g_source_attach(source.get(), context.get());
  it->second.watch = std::move(source);
}

void InternalHostEndpoint::Core::ClientGone(uint64_t id) {
  auto it = exchanges.find(id);
  if (it == exchanges.end()) return;
  it->second.watch.reset();  // the source removes itself
  if (it->second.completion) it->second.completion->MarkCancelledByEngine();
  SoupServerMessage* message = it->second.message;
  exchanges.erase(it);
  // Let libsoup finish the message on the closed connection.
  soup_server_message_set_status(message, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
  soup_server_message_unpause(message);
}

void InternalHostEndpoint::Core::Answer(uint64_t id, std::optional<ResourceResponse> response) {
  auto it = exchanges.find(id);
  if (it == exchanges.end()) return;  // the client has gone
  StopWatch(it->second);              // from here on libsoup's own IO notices a client that leaves
  SoupServerMessage* message = it->second.message;
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  if (!response) {
    soup_server_message_set_status(message, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
    soup_message_headers_set_content_length(headers, 0);
    soup_server_message_unpause(message);
    return;
  }
  soup_server_message_set_status(message, static_cast<guint>(response->status),
                                 response->status_text.empty() ? nullptr : response->status_text.c_str());
  bool has_type = false;
  std::optional<uint64_t> length = response->content_length;
  for (const auto& header : response->headers) {
    if (EqualsIgnoreAsciiCase(header.name, "Content-Length")) {
      if (!length) length = ParseLength(header.value);
      continue;
    }
    if (IsHopByHop(header.name)) continue;
    if (EqualsIgnoreAsciiCase(header.name, "Content-Type")) has_type = true;
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  }
  if (!has_type && !response->mime_type.empty()) {
    soup_message_headers_replace(headers, "Content-Type", response->mime_type.c_str());
  }
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  soup_message_body_set_accumulate(body, FALSE);
  if (!response->body || it->second.head) {
    if (length && it->second.head) {
      soup_message_headers_set_content_length(headers, static_cast<goffset>(*length));
    } else if (!response->body) {
      soup_message_headers_set_content_length(headers, 0);
    }
    soup_message_body_complete(body);
    soup_server_message_unpause(message);
    return;
  }
  if (length) {
    soup_message_headers_set_content_length(headers, static_cast<goffset>(*length));
  } else {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  }
  StartPump(id, std::move(response->body));
  soup_server_message_unpause(message);
}

void InternalHostEndpoint::Core::CancelAll() {
  for (auto& [id, exchange] : exchanges) {
    if (exchange.completion) exchange.completion->MarkCancelledByEngine();
    if (exchange.pipe) {
      std::lock_guard lock(exchange.pipe->mutex);
      exchange.pipe->cancelled = true;
    }
  }
}

void InternalHostEndpoint::Core::StartPump(uint64_t id, std::unique_ptr<BodyReader> body) {
  auto pipe = std::make_shared<Pipe>();
  pipe->reader = std::move(body);
  pipe->pumping = true;
  exchanges[id].pipe = pipe;
  PostPumpTurn(id, std::move(pipe));
}

void InternalHostEndpoint::Core::PostPumpTurn(uint64_t id, std::shared_ptr<Pipe> pipe) {
  pump_threads.Post([this, id, pipe = std::move(pipe)] { PumpTurn(id, pipe); });
}

// Called with pipe.mutex held.
void InternalHostEndpoint::Core::ScheduleFlush(uint64_t id, Pipe& pipe) {
  if (pipe.flush_scheduled) return;
  pipe.flush_scheduled = true;
  Invoke(weak_from_this(), context.get(), [id](Core& core) { core.Flush(id); });
}

// On a pump thread, owning the pipe's reader. Reads until the body ends, is cancelled, is
// kMaxInFlight ahead of its client (the wrote-body-data handler posts the next turn), or has
// had its reads for this turn (then it queues behind the other bodies).
void InternalHostEndpoint::Core::PumpTurn(uint64_t id, const std::shared_ptr<Pipe>& pipe) {
  std::unique_ptr<BodyReader> finished;  // a reader that is done goes outside the lock
  std::string chunk(kChunkSize, '\0');
  for (int read = 0; read < kReadsPerTurn; ++read) {
    {
      std::lock_guard lock(pipe->mutex);
      if (pipe->cancelled) {
        finished = std::move(pipe->reader);
        pipe->pumping = false;
        return;
      }
      if (pipe->in_flight >= kMaxInFlight) {
        pipe->pumping = false;
        return;
      }
    }
    size_t got = 0;
    bool failed = false;
    try {
      got = pipe->reader->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()));
    } catch (const std::exception& error) {
      g_debug("internal host body failed: %s", error.what());
      failed = true;
    }
    std::lock_guard lock(pipe->mutex);
    if (pipe->cancelled || failed || got == 0) {
      finished = std::move(pipe->reader);
      pipe->pumping = false;
      if (pipe->cancelled) return;
      pipe->ended = true;
      pipe->failed = failed;
      ScheduleFlush(id, *pipe);
      return;
    }
    pipe->chunks.emplace_back(chunk.data(), got);
    pipe->in_flight += got;
    ScheduleFlush(id, *pipe);
  }
  PostPumpTurn(id, pipe);
}

void InternalHostEndpoint::Core::Flush(uint64_t id) {
  auto it = exchanges.find(id);
  if (it == exchanges.end() || !it->second.pipe) return;
  auto pipe = it->second.pipe;
  std::deque<std::string> chunks;
  bool ended, failed;
  {
    std::lock_guard lock(pipe->mutex);
    chunks.swap(pipe->chunks);
    ended = pipe->ended;
    failed = pipe->failed;
    pipe->flush_scheduled = false;
  }
  SoupServerMessage* message = it->second.message;
  if (failed) {
    // A body that broke off must not look complete: drop the connection.
    if (GSocket* socket = soup_server_message_get_socket(message)) g_socket_close(socket, nullptr);
    return;
  }
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  for (auto& chunk : chunks) soup_message_body_append(body, SOUP_MEMORY_COPY, chunk.data(), chunk.size());
  if (ended) soup_message_body_complete(body);
  soup_server_message_unpause(message);
}

void InternalHostEndpoint::Core::Forward(uint64_t id, SoupServerMessage* message, GUri* uri) {
  if (!uri || g_strcmp0(g_uri_get_scheme(uri), "http") != 0) {
    soup_server_message_set_status(message, SOUP_STATUS_BAD_REQUEST, nullptr);
    soup_server_message_unpause(message);
    return;
  }
  platform::GObjectPtr<SoupMessage> outgoing(soup_message_new_from_uri(soup_server_message_get_method(message), uri));
  soup_message_add_flags(outgoing.get(), SOUP_MESSAGE_NO_REDIRECT);
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (!IsHopByHop(name)) soup_message_headers_append(soup_message_get_request_headers(outgoing.get()), name, value);
  }
  g_autoptr(GBytes) body = soup_message_body_flatten(soup_server_message_get_request_body(message));
  if (body && g_bytes_get_size(body) > 0) {
    const char* type = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Content-Type");
    soup_message_set_request_body_from_bytes(outgoing.get(), type, body);
  }
  struct Pending {
    std::weak_ptr<Core> core;
    uint64_t id;
    platform::GObjectPtr<SoupMessage> outgoing;
  };
  SoupMessage* sent = outgoing.get();
  // The callback takes the box back; libsoup calls it exactly once, also when the session aborts.
  auto pending = std::make_unique<Pending>(Pending{weak_from_this(), id, std::move(outgoing)});
  soup_session_send_and_read_async(
      session.get(), sent, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GBytes) bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
        auto core = pending->core.lock();
        auto it = core ? core->exchanges.find(pending->id) : decltype(core->exchanges.end()){};
        if (core && it != core->exchanges.end()) {
          SoupServerMessage* message = it->second.message;
          SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
          if (!bytes) {
            soup_server_message_set_status(message, SOUP_STATUS_BAD_GATEWAY, nullptr);
            soup_message_headers_set_content_length(headers, 0);
          } else {
            soup_server_message_set_status(message, soup_message_get_status(pending->outgoing.get()),
                                           soup_message_get_reason_phrase(pending->outgoing.get()));
            SoupMessageHeadersIter iter;
            soup_message_headers_iter_init(&iter, soup_message_get_response_headers(pending->outgoing.get()));
            const char* name;
            const char* value;
            while (soup_message_headers_iter_next(&iter, &name, &value)) {
              if (!IsHopByHop(name)) soup_message_headers_append(headers, name, value);
            }
            gsize size = 0;
            const void* data_bytes = g_bytes_get_data(bytes, &size);
            soup_message_headers_set_content_length(headers, static_cast<goffset>(size));
            soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY, data_bytes,
                                     size);
          }
          soup_message_body_complete(soup_server_message_get_response_body(message));
          soup_server_message_unpause(message);
        }
      },
      pending.release());
}

}  // namespace kestrune::engine
