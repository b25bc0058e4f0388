// The internal host's loopback endpoint on libsoup 3: a SoupServer on its own thread and main
// context, answering proxy requests, and a second one without a socket of its own for the
// requests that come through a TLS tunnel to the internal host. Answers from the ResourceHandler
// are streamed: a fixed set of pump threads reads the BodyReaders in turns and hands chunks to the
// server thread, at most kMaxInFlight bytes ahead of what the socket has taken.
#include "platform/engine/internal_host_endpoint.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "platform/engine/run_certificate.h"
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
// How often a pending request inside a TLS tunnel looks again whether its client has gone.
constexpr guint kTunnelRecheckMs = 200;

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
  std::string certificate_pem;
  platform::GObjectPtr<GTlsCertificate> certificate;  // with the private key
  platform::GLibPtr<GMainContext, g_main_context_unref> context;
  // Server thread only, from Serve's start to its end.
  platform::GLibPtr<GMainLoop, g_main_loop_unref> loop;
  platform::GObjectPtr<SoupServer> server;
  platform::GObjectPtr<SoupServer> tunnel_server;    // requests inside TLS tunnels to the internal host
  platform::GObjectPtr<GSocket> tunnel_server_peer;  // the silent end of what tunnel_server listens on
  platform::GObjectPtr<GCancellable> stopping;       // handshakes, connects and tunnels still under way
  platform::GObjectPtr<SoupSession> session;
  std::thread thread;
  uint16_t port = 0;
  // Server thread only.
  uint64_t next_id = 1;
  std::map<uint64_t, Exchange> exchanges;
  // The raw sockets of the TLS tunnels, by the client's port; held weakly, so that a tunnel's
  // socket closes with its connection.
  struct WeakSocket {
    explicit WeakSocket(GSocket* socket) { g_weak_ref_init(&ref, socket); }
    ~WeakSocket() { g_weak_ref_clear(&ref); }
    WeakSocket(const WeakSocket&) = delete;
    WeakSocket& operator=(const WeakSocket&) = delete;
    GWeakRef ref;
  };
  std::map<uint16_t, std::unique_ptr<WeakSocket>> tunnel_sockets;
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
  void ListenNowhere();
  static void OnRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);
  static void OnTunnelRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);
  void Handle(SoupServerMessage* message, bool in_tunnel);
  void Connect(SoupServerMessage* message, GUri* uri);
  void OpenTunnel(uint64_t id, const std::string& target, uint16_t port);
  // The connection taken, its addresses and its socket.
  using TakeConnection = std::function<void(Core&, platform::GObjectPtr<GIOStream>, GSocketAddress* local,
                                            GSocketAddress* remote, GSocket* socket)>;
  void AfterConnectAnswer(SoupServerMessage* message, TakeConnection take);
  void StartTls(platform::GObjectPtr<GIOStream> stream, GSocketAddress* local, GSocketAddress* remote, GSocket* socket);
  void Answer(uint64_t id, std::optional<ResourceResponse> response);
  static void AnswerWhole(SoupServerMessage* message, BodyReader& reader, size_t length);
  void StartPump(uint64_t id, std::unique_ptr<BodyReader> body);
  void PostPumpTurn(uint64_t id, std::shared_ptr<Pipe> pipe);
  void PumpTurn(uint64_t id, const std::shared_ptr<Pipe>& pipe);
  void ScheduleFlush(uint64_t id, Pipe& pipe);
  void CancelAll();
  void Flush(uint64_t id);
  void Forward(uint64_t id, SoupServerMessage* message, GUri* uri);
  uint64_t Track(SoupServerMessage* message);
  void WatchClient(uint64_t id);
  void WatchTunnelClient(uint64_t id);
  static gboolean CheckTunnelClient(gpointer data);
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
  {
    RunCertificate made = MakeRunCertificate(core_->host);
    std::string both = made.certificate_pem + made.private_key_pem;
    g_autoptr(GError) error = nullptr;
    core_->certificate.reset(g_tls_certificate_new_from_pem(both.c_str(), static_cast<gssize>(both.size()), &error));
    WipeSecret(both);
    if (!core_->certificate)
      throw Error(std::string("The internal host's certificate cannot be used: ") + (error ? error->message : "?"));
    core_->certificate_pem = std::move(made.certificate_pem);
  }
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
const std::string& InternalHostEndpoint::certificate_pem() const { return core_->certificate_pem; }

void InternalHostEndpoint::Core::Serve(std::promise<void>& ready) {
  g_main_context_push_thread_default(context.get());
  loop.reset(g_main_loop_new(context.get(), FALSE));
  server.reset(soup_server_new("server-header", "kestrune", nullptr));
  session.reset(soup_session_new());
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  soup_server_add_handler(server.get(), nullptr, &Core::OnRequest, this, nullptr);
  tunnel_server.reset(soup_server_new("server-header", "kestrune", nullptr));
  soup_server_add_handler(tunnel_server.get(), nullptr, &Core::OnTunnelRequest, this, nullptr);
  ListenNowhere();
  stopping.reset(g_cancellable_new());
  g_autoptr(GError) error = nullptr;
  if (!soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string text = error ? error->message : "unknown error";
    session.reset();
    tunnel_server.reset();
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
  g_cancellable_cancel(stopping.get());
  soup_server_disconnect(server.get());
  soup_server_disconnect(tunnel_server.get());
  exchanges.clear();
  server.reset();
  tunnel_server.reset();
  tunnel_server_peer.reset();
  soup_session_abort(session.get());
  session.reset();
  // Let cancelled forwards and finished signals run their last callbacks.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  loop.reset();
  g_main_context_pop_thread_default(context.get());
}

// libsoup keeps a connection open after an answer only on a server that listens somewhere. The
// tunnel server "listens" on one end of a socket pair that nothing else can reach and whose
// other end never speaks, so it accepts nothing there and its tunnels stay alive between
// requests (without it every request in a tunnel would pay for a new TLS handshake).
void InternalHostEndpoint::Core::ListenNowhere() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    g_debug("tunnels close after each answer: no socket pair (%s)", g_strerror(errno));
    return;
  }
  // Each end belongs to its GSocket from here on; one that cannot be made is closed at once.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocket) listening = g_socket_new_from_fd(ends[0], &error);
  if (!listening) close(ends[0]);
  tunnel_server_peer.reset(g_socket_new_from_fd(ends[1], nullptr));
  if (!tunnel_server_peer) close(ends[1]);
  if (!listening || !tunnel_server_peer ||
      !soup_server_listen_socket(tunnel_server.get(), listening, static_cast<SoupServerListenOptions>(0), &error))
    g_debug("tunnels close after each answer: %s", error ? error->message : "no socket");
}

void InternalHostEndpoint::Core::OnRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                           gpointer self) {
  static_cast<Core*>(self)->Handle(message, false);
}

// Only a client that gave the secret for its CONNECT reaches this server.
void InternalHostEndpoint::Core::OnTunnelRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                                 gpointer self) {
  static_cast<Core*>(self)->Handle(message, true);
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
    Core::StopWatch(it->second);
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

void InternalHostEndpoint::Core::Handle(SoupServerMessage* message, bool in_tunnel) {
  SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(message);
  const char* authorization = soup_message_headers_get_one(request_headers, "Proxy-Authorization");
  if (!in_tunnel && (!authorization || !ConstantTimeEquals(authorization, expected_authorization))) {
    soup_server_message_set_status(message, SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Proxy-Authenticate",
                                 (std::string("Basic realm=\"") + kRealm + "\"").c_str());
    return;
  }
  std::string method = soup_server_message_get_method(message);
  GUri* uri = soup_server_message_get_uri(message);
  if (method == "CONNECT") {
    if (in_tunnel) {
      soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    } else {
      Connect(message, uri);
    }
    return;
  }
  const char* uri_host = uri ? g_uri_get_host(uri) : nullptr;
  const bool internal = uri_host && EqualsIgnoreAsciiCase(uri_host, host);
  if (in_tunnel && !internal) {
    soup_server_message_set_status(message, SOUP_STATUS_MISDIRECTED_REQUEST, nullptr);
    return;
  }
  uint64_t id = Track(message);
  soup_server_message_pause(message);
  if (!internal) {
    Forward(id, message, uri);
    return;
  }

  ResourceRequest request;
  request.method = method;
  if (in_tunnel) {
    // The address the page asked for: https, the default port left out.
    const int port = g_uri_get_port(uri);
    g_autoptr(GUri) secure = g_uri_build(g_uri_get_flags(uri), "https", nullptr, uri_host, port == 443 ? -1 : port,
                                         g_uri_get_path(uri), g_uri_get_query(uri), nullptr);
    g_autofree gchar* text = g_uri_to_string(secure);
    request.url = text;
  } else {
    g_autofree gchar* text = g_uri_to_string_partial(uri, G_URI_HIDE_PASSWORD);
    request.url = text;
  }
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
  if (in_tunnel) {
    WatchTunnelClient(id);
  } else {
    WatchClient(id);
  }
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

namespace {

struct WatchTag {
  InternalHostEndpoint::Core* core;
  uint64_t id;
};

gboolean OnClientSocket(GSocket* socket, GIOCondition, gpointer data) {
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

}  // namespace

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

namespace {

// Whether the peer of a TCP socket has closed its side (or reset the connection).
bool PeerClosed(GSocket* socket) {
  if (g_socket_is_closed(socket)) return true;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_LAST_ACK;
}

struct TunnelWatchTag {
  InternalHostEndpoint::Core* core;
  uint64_t id;
  platform::GObjectPtr<GSocket> socket;
};

}  // namespace

// Inside a TLS tunnel a client that leaves may send its closing alert first, so bytes waiting on
// the socket say nothing; what counts is whether it has closed its side. Once bytes wait, the
// socket stays readable, so from then on it is looked at now and then instead.
void InternalHostEndpoint::Core::WatchTunnelClient(uint64_t id) {
  auto it = exchanges.find(id);
  GSocketAddress* remote = soup_server_message_get_remote_address(it->second.message);
  if (!G_IS_INET_SOCKET_ADDRESS(remote)) return;
  auto found = tunnel_sockets.find(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote)));
  if (found == tunnel_sockets.end()) return;
  platform::GObjectPtr<GSocket> socket(static_cast<GSocket*>(g_weak_ref_get(&found->second->ref)));
  if (!socket) return;
  platform::GLibPtr<GSource, g_source_unref> source(
      g_socket_create_source(socket.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr));
  auto readable = +[](GSocket*, GIOCondition, gpointer data) -> gboolean {
    auto* tag = static_cast<TunnelWatchTag*>(data);
    if (CheckTunnelClient(data) == G_SOURCE_REMOVE) return G_SOURCE_REMOVE;
    auto it = tag->core->exchanges.find(tag->id);
    if (it == tag->core->exchanges.end()) return G_SOURCE_REMOVE;
    platform::GLibPtr<GSource, g_source_unref> timer(g_timeout_source_new(kTunnelRecheckMs));
    g_source_set_callback(timer.get(), &Core::CheckTunnelClient,
                          new TunnelWatchTag{tag->core, tag->id, platform::GObjectPtr<GSocket>::Ref(tag->socket.get())},
                          [](gpointer box) { delete static_cast<TunnelWatchTag*>(box); });
    g_source_attach(timer.get(), tag->core->context.get());
    it->second.watch = std::move(timer);  // this source is removed on return
    return G_SOURCE_REMOVE;
  };
  g_source_set_callback(source.get(), G_SOURCE_FUNC(readable), new TunnelWatchTag{this, id, std::move(socket)},
                        [](gpointer data) { delete static_cast<TunnelWatchTag*>(data); });
  g_source_attach(source.get(), context.get());
  it->second.watch = std::move(source);
}

gboolean InternalHostEndpoint::Core::CheckTunnelClient(gpointer data) {
  auto* tag = static_cast<TunnelWatchTag*>(data);
  if (!PeerClosed(tag->socket.get())) return G_SOURCE_CONTINUE;
  tag->core->ClientGone(tag->id);
  return G_SOURCE_REMOVE;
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
  if (length && *length <= kChunkSize && response->body->InMemory()) {
    AnswerWhole(message, *response->body, static_cast<size_t>(*length));
    return;
  }
  StartPump(id, std::move(response->body));
  soup_server_message_unpause(message);
}

// A small body held in memory goes out from here: a pump turn would only add two thread hops.
void InternalHostEndpoint::Core::AnswerWhole(SoupServerMessage* message, BodyReader& reader, size_t length) {
  // One byte more than announced shows a body longer than its length.
  std::string bytes(length + 1, '\0');
  size_t got = 0;
  bool failed = false;
  try {
    while (got < bytes.size()) {
      const size_t n =
          reader.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()) + got, bytes.size() - got));
      if (n == 0) break;
      got += n;
    }
  } catch (const std::exception& error) {
    g_debug("internal host body failed: %s", error.what());
    failed = true;
  }
  if (failed || got != length) {
    // A body that is not what its length says must not look complete: drop the connection.
    if (GSocket* socket = soup_server_message_get_socket(message)) g_socket_close(socket, nullptr);
    soup_server_message_unpause(message);
    return;
  }
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  soup_message_body_append(body, SOUP_MEMORY_COPY, bytes.data(), length);
  soup_message_body_complete(body);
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

// CONNECT host:port. The internal host is answered here, over TLS with the run's certificate;
// any other host gets a tunnel of plain bytes, so its certificate is checked by the client as
// without a proxy.
void InternalHostEndpoint::Core::Connect(SoupServerMessage* message, GUri* uri) {
  const char* target = uri ? g_uri_get_host(uri) : nullptr;
  const int port = uri ? g_uri_get_port(uri) : -1;
  if (!target || !*target || port <= 0 || port > 65535) {
    soup_server_message_set_status(message, SOUP_STATUS_BAD_REQUEST, nullptr);
    return;
  }
  if (EqualsIgnoreAsciiCase(target, host)) {
    soup_server_message_set_status(message, SOUP_STATUS_OK, "Connection established");
    AfterConnectAnswer(
        message, [](Core& core, platform::GObjectPtr<GIOStream> stream, GSocketAddress* local, GSocketAddress* remote,
                    GSocket* socket) { core.StartTls(std::move(stream), local, remote, socket); });
    return;
  }
  uint64_t id = Track(message);
  soup_server_message_pause(message);
  OpenTunnel(id, target, static_cast<uint16_t>(port));
}

void InternalHostEndpoint::Core::OpenTunnel(uint64_t id, const std::string& target, uint16_t port) {
  struct Pending {
    std::weak_ptr<Core> core;
    uint64_t id;
    platform::GObjectPtr<GSocketClient> client;
  };
  platform::GObjectPtr<GSocketClient> client(g_socket_client_new());
  g_socket_client_set_enable_proxy(client.get(), FALSE);
  GSocketClient* connecting = client.get();
  // The host as it stands (a name or an address), never parsed for a port of its own.
  g_autoptr(GSocketConnectable) address = g_network_address_new(target.c_str(), port);
  auto pending = std::make_unique<Pending>(Pending{weak_from_this(), id, std::move(client)});
  g_socket_client_connect_async(
      connecting, address, stopping.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        g_autoptr(GError) error = nullptr;
        auto remote = std::make_shared<platform::GObjectPtr<GSocketConnection>>(
            g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error));
        auto core = pending->core.lock();
        if (!core) return;
        auto it = core->exchanges.find(pending->id);
        if (it == core->exchanges.end()) return;  // the client has gone
        SoupServerMessage* message = it->second.message;
        if (!*remote) {
          g_debug("tunnel not opened: %s", error ? error->message : "?");
          soup_server_message_set_status(message, SOUP_STATUS_BAD_GATEWAY, nullptr);
        } else {
          soup_server_message_set_status(message, SOUP_STATUS_OK, "Connection established");
          core->AfterConnectAnswer(message, [remote](Core& core, platform::GObjectPtr<GIOStream> stream,
                                                     GSocketAddress*, GSocketAddress*, GSocket*) {
            g_io_stream_splice_async(
                stream.get(), G_IO_STREAM(remote->get()),
                static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 | G_IO_STREAM_SPLICE_CLOSE_STREAM2),
                G_PRIORITY_DEFAULT, core.stopping.get(),
                [](GObject*, GAsyncResult* done, gpointer) {
                  g_autoptr(GError) ended = nullptr;
                  g_io_stream_splice_finish(done, &ended);
                },
                nullptr);
          });
        }
        soup_server_message_unpause(message);
      },
      pending.release());
}

// Once the answer to a CONNECT has been written, the connection is taken from libsoup.
void InternalHostEndpoint::Core::AfterConnectAnswer(SoupServerMessage* message, TakeConnection take) {
  struct Box {
    Core* core;
    TakeConnection take;
  };
  g_signal_connect_data(
      message, "wrote-body", G_CALLBACK(+[](SoupServerMessage* answered, gpointer data) {
        auto* box = static_cast<Box*>(data);
        platform::GObjectPtr<GSocketAddress> local =
            platform::GObjectPtr<GSocketAddress>::Ref(soup_server_message_get_local_address(answered));
        platform::GObjectPtr<GSocketAddress> remote =
            platform::GObjectPtr<GSocketAddress>::Ref(soup_server_message_get_remote_address(answered));
        platform::GObjectPtr<GSocket> socket =
            platform::GObjectPtr<GSocket>::Ref(soup_server_message_get_socket(answered));
        platform::GObjectPtr<GIOStream> stream(soup_server_message_steal_connection(answered));
        if (stream) box->take(*box->core, std::move(stream), local.get(), remote.get(), socket.get());
      }),
      new Box{this, std::move(take)}, [](gpointer data, GClosure*) { delete static_cast<Box*>(data); },
      GConnectFlags(0));
}

void InternalHostEndpoint::Core::StartTls(platform::GObjectPtr<GIOStream> stream, GSocketAddress* local,
                                          GSocketAddress* remote, GSocket* socket) {
  g_autoptr(GError) error = nullptr;
  platform::GObjectPtr<GIOStream> tls(g_tls_server_connection_new(stream.get(), certificate.get(), &error));
  if (!tls) {
    g_debug("no TLS for the internal host: %s", error ? error->message : "?");
    return;
  }
  struct Pending {
    std::weak_ptr<Core> core;
    platform::GObjectPtr<GIOStream> tls;
    platform::GObjectPtr<GSocketAddress> local;
    platform::GObjectPtr<GSocketAddress> remote;
    platform::GObjectPtr<GSocket> socket;  // the tunnel's raw socket
  };
  GTlsConnection* connection = G_TLS_CONNECTION(tls.get());
  auto pending = std::make_unique<Pending>(
      Pending{weak_from_this(), std::move(tls), platform::GObjectPtr<GSocketAddress>::Ref(local),
              platform::GObjectPtr<GSocketAddress>::Ref(remote), platform::GObjectPtr<GSocket>::Ref(socket)});
  g_tls_connection_handshake_async(
      connection, G_PRIORITY_DEFAULT, stopping.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        g_autoptr(GError) error = nullptr;
        if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, &error)) {
          g_debug("TLS handshake for the internal host failed: %s", error ? error->message : "?");
          return;
        }
        auto core = pending->core.lock();
        if (!core || !core->tunnel_server) return;
        if (pending->socket && G_IS_INET_SOCKET_ADDRESS(pending->remote.get())) {
          std::erase_if(core->tunnel_sockets, [](auto& entry) {
            g_autoptr(GSocket) held = static_cast<GSocket*>(g_weak_ref_get(&entry.second->ref));
            return !held || g_socket_is_closed(held);
          });
          core->tunnel_sockets[g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(pending->remote.get()))] =
              std::make_unique<WeakSocket>(pending->socket.get());
        }
        if (!soup_server_accept_iostream(core->tunnel_server.get(), pending->tls.get(), pending->local.get(),
                                         pending->remote.get(), &error))
          g_debug("TLS tunnel not served: %s", error ? error->message : "?");
      },
      pending.release());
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
