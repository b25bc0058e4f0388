// The internal host's loopback endpoint on libsoup 3: a SoupServer on its own thread and main
// context, answering proxy requests, and a second one without a socket of its own for the
// requests that come through a TLS tunnel to the internal host. This file makes the endpoint,
// runs its thread and routes each request to its part: the proxy (internal_host_proxy.cpp),
// the TLS tunnel (internal_host_tunnel.cpp), the internal-host server (internal_host_server.cpp);
// bodies move in internal_host_body_pumps.cpp.
#include "platform/engine/internal_host_endpoint.h"

#include <sys/random.h>

#include "base/error.h"
#include "base/scope_guard.h"
#include "platform/engine/internal_host_endpoint_core.h"
#include "platform/engine/run_certificate.h"

namespace kestrune::engine {

namespace {

// Realm named in the Proxy-Authenticate header of every 407 that Route gives.
constexpr const char* kRealm = "kestrune";

}  // namespace

// Fills 32 bytes from getrandom and spells each byte as two lowercase hex digits, high nibble
// first, so the text is always 64 characters long. An interrupted call is retried, and any other
// failure throws instead of returning a weaker secret.
std::string MakeRunSecret() {
  uint8_t bytes[32];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop goes on from `filled` until every
    // byte is set.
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
    // For a byte 0xa7, byte >> 4 is 10 and gives 'a', and byte & 15 is 7 and gives '7'.
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

// Builds the credentials and certificate first, then starts the server thread and blocks until
// Serve reports that it listens or has failed. Only after that are port() and the other accessors
// meaningful.
InternalHostEndpoint::InternalHostEndpoint(std::string internal_host, std::shared_ptr<ResourceHandler> handler)
    : core_(std::make_shared<Core>()) {
  core_->host = std::move(internal_host);
  core_->handler = std::move(handler);
  core_->secret = MakeRunSecret();
  // With the default user this becomes "kestrune:<64 hex digits>". Its base64 form after "Basic "
  // is the exact Proxy-Authorization value that Target compares against.
  std::string pair = core_->user + ":" + core_->secret;
  g_autofree gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
  core_->expected_authorization = std::string("Basic ") + encoded;
  {
    RunCertificate made = MakeRunCertificate(core_->host);
    // Certificate and key are joined into one PEM so the GTlsCertificate carries its private key.
    // Only the certificate part is kept as text, and the joined copy is wiped once parsed.
    std::string both = made.certificate_pem + made.private_key_pem;
    g_autoptr(GError) error = nullptr;
    core_->certificate.reset(g_tls_certificate_new_from_pem(both.c_str(), static_cast<gssize>(both.size()), &error));
    WipeSecret(both);
    if (!core_->certificate)
      throw Error(std::string("The internal host's certificate cannot be used: ") + (error ? error->message : "?"));
    core_->certificate_pem = std::move(made.certificate_pem);
  }
  // The context must exist before the thread starts, because Serve pushes it as its thread default
  // and Invoke attaches sources to it.
  core_->context.reset(g_main_context_new());
  std::promise<void> ready;
  auto started = ready.get_future();
  Core* core = core_.get();
  // `ready` lives on this constructor's stack. It stays valid because the constructor waits on
  // `started` until Serve has set it.
  core_->thread = std::thread([core, &ready] { core->Serve(ready); });
  // If started.get() rethrows the listen error, the thread must be joined before core_ goes, since
  // destroying a joinable std::thread terminates the program.
  OnFailure join([this] { core_->thread.join(); });
  started.get();
}

InternalHostEndpoint::~InternalHostEndpoint() {
  Core* core = core_.get();
  // Runs on the server thread through the loop. The core is still alive here, so the work is not
  // dropped, and quitting the loop lets Serve reach its teardown.
  Core::Invoke(core_, core->context.get(), [](Core& c) {
    c.CancelAll();
    g_main_loop_quit(c.loop.get());
  });
  core->thread.join();
  // Every body has been told to stop and its connection is closed: a turn inside a Read
  // returns after it, and the threads are joined before the core goes.
  core->pump_threads.Stop();
}

// Serve sets the port before ready.set_value(), and the constructor waited on that future, so
// reading it here needs no lock.
uint16_t InternalHostEndpoint::port() const { return core_->port; }
std::string InternalHostEndpoint::ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(core_->port); }
const std::string& InternalHostEndpoint::user() const { return core_->user; }
const std::string& InternalHostEndpoint::secret() const { return core_->secret; }
const std::string& InternalHostEndpoint::certificate_pem() const { return core_->certificate_pem; }

void InternalHostEndpoint::Core::Invoke(const std::weak_ptr<Core>& weak, GMainContext* context,
                                        std::function<void(Core&)> work) {
  // The heap function is owned by the idle source: its destroy notify deletes it whether or not it
  // ran. The weak lock turns work posted after the core has gone into nothing.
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
        // An idle source that returns G_SOURCE_REMOVE runs once and is then detached.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // The context holds its own reference after attaching, so the g_autoptr unref at scope end does
  // not cancel the task.
  g_source_attach(source, context);
}

void InternalHostEndpoint::Core::Serve(std::promise<void>& ready) {
  // Pushed first so that the loop, server, session and their sources all bind to this thread's
  // context.
  g_main_context_push_thread_default(context.get());
  loop.reset(g_main_loop_new(context.get(), FALSE));
  server.reset(soup_server_new("server-header", "kestrune", nullptr));
  session.reset(soup_session_new());
  // Without the content decoder, the session hands forwarded bodies over in the encoding the site
  // sent, not decompressed.
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  // The early handler runs when a request's head has been read, so RouteEarly sees each request
  // before Route does.
  soup_server_add_early_handler(server.get(), nullptr, &Core::OnEarlyRequest, this, nullptr);
  soup_server_add_handler(server.get(), nullptr, &Core::OnRequest, this, nullptr);
  OpenTunnelServer();
  stopping.reset(g_cancellable_new());
  g_autoptr(GError) error = nullptr;
  // Port 0 lets the kernel pick a free port. On failure everything made so far is released on this
  // thread before the error goes to the constructor.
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
    // Takes the port of the first URI the server reports. It stays 0 if there is none.
    if (uris) port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  }
  ready.set_value();
  g_main_loop_run(loop.get());
  // Teardown order matters. Exchanges started after the destructor's cancel are cancelled too,
  // pending handshakes and tunnels are stopped, and the servers are disconnected before the
  // session is aborted.
  CancelAll();  // answers that started after the endpoint's own cancel
  g_cancellable_cancel(stopping.get());
  soup_server_disconnect(server.get());
  soup_server_disconnect(tunnel_server.get());
  // Cleared after the servers disconnect. Any "finished" signal that fires later finds no exchange
  // and returns at once.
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

void InternalHostEndpoint::Core::OnRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                           gpointer self) {
  static_cast<Core*>(self)->Route(message, false);
}

// Only a client that gave the secret for its CONNECT reaches this server.
void InternalHostEndpoint::Core::OnTunnelRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                                 gpointer self) {
  // The tunnel server's counterpart to OnRequest: the same routing, marked as coming through a
  // tunnel.
  static_cast<Core*>(self)->Route(message, true);
}

void InternalHostEndpoint::Core::OnEarlyRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                                gpointer self) {
  static_cast<Core*>(self)->RouteEarly(message, false);
}

void InternalHostEndpoint::Core::OnEarlyTunnelRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                                      gpointer self) {
  static_cast<Core*>(self)->RouteEarly(message, true);
}

RequestTarget InternalHostEndpoint::Core::Target(SoupServerMessage* message, bool in_tunnel) const {
  const char* authorization =
      soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Proxy-Authorization");
  return RouteRequest(soup_server_message_get_method(message), soup_server_message_get_uri(message), authorization,
                      expected_authorization, host, in_tunnel);
}

void InternalHostEndpoint::Core::RouteEarly(SoupServerMessage* message, bool in_tunnel) {
  SoupMessageBody* request_body = soup_server_message_get_request_body(message);
  const RequestTarget target = Target(message, in_tunnel);
  // Refused requests are not answered here. Their body is no longer accumulated, and Route gives
  // the 407 once libsoup has read it.
  if (target.route == RequestRoute::kRefused) {
    // Refused once the head is read: what the body holds is never kept.
    soup_message_body_set_accumulate(request_body, FALSE);
    return;
  }
  if (target.route != RequestRoute::kInternalHost && target.route != RequestRoute::kForward) return;
  // Without a streamed length the request waits for its whole body and is started by Route
  // instead.
  const std::optional<uint64_t> length = StreamedBodyLength(soup_server_message_get_request_headers(message));
  if (!length) return;
  soup_message_body_set_accumulate(request_body, FALSE);
  uint64_t id = Track(message);
  // Marked early, so Route later finds this exchange and only reports the body as read.
  // request_read stays false until then.
  exchanges[id].request_read = false;
  exchanges[id].in_tunnel = in_tunnel;
  exchanges[id].early = true;
  if (target.route == RequestRoute::kForward) {
    Forward(id, message, soup_server_message_get_uri(message), *length);
    return;
  }
  ServeInternalHost(id, message, soup_server_message_get_uri(message), in_tunnel, *length);
}

std::optional<uint64_t> InternalHostEndpoint::Core::EarlyExchange(SoupServerMessage* message) const {
  // A linear scan over all exchanges. Only early ones match, so a message tracked by Route is
  // never taken for one.
  for (const auto& [id, exchange] : exchanges) {
    if (exchange.message == message && exchange.early) return id;
  }
  return std::nullopt;
}

void InternalHostEndpoint::Core::Route(SoupServerMessage* message, bool in_tunnel) {
  // This message already started in RouteEarly, and its body has now fully arrived.
  if (auto early = EarlyExchange(message)) {
    RequestRead(*early);
    return;
  }
  const RequestTarget target = Target(message, in_tunnel);
  switch (target.route) {
    case RequestRoute::kRefused:
      soup_server_message_set_status(message, SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED, nullptr);
      soup_message_headers_replace(soup_server_message_get_response_headers(message), "Proxy-Authenticate",
                                   (std::string("Basic realm=\"") + kRealm + "\"").c_str());
      return;
    case RequestRoute::kBadRequest:
      soup_server_message_set_status(message, SOUP_STATUS_BAD_REQUEST, nullptr);
      return;
    case RequestRoute::kNotAllowed:
      soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    case RequestRoute::kMisdirected:
      soup_server_message_set_status(message, SOUP_STATUS_MISDIRECTED_REQUEST, nullptr);
      return;
    case RequestRoute::kTunnelToInternalHost:
    case RequestRoute::kTunnel:
      // Both kinds of CONNECT go to Connect, and the target says which tunnel to make.
      Connect(message, target);
      return;
    case RequestRoute::kForward:
    case RequestRoute::kInternalHost:
      break;
  }
  uint64_t id = Track(message);
  // Paused so libsoup sends no answer until the forward or the handler has given one.
  soup_server_message_pause(message);
  if (target.route == RequestRoute::kForward) {
    Forward(id, message, soup_server_message_get_uri(message));
    return;
  }
  ServeInternalHost(id, message, soup_server_message_get_uri(message), in_tunnel);
}

uint64_t InternalHostEndpoint::Core::Track(SoupServerMessage* message) {
  // Ids start at 1 and are never reused within a run.
  uint64_t id = next_id++;
  exchanges[id].message = message;
  struct Tag {
    Core* core;
    uint64_t id;
  };
  // Each signal gets its own Tag, deleted by that signal's destroy notify, so neither frees the
  // other's.
  auto* tag = new Tag{this, id};
  auto on_end = +[](SoupServerMessage*, gpointer data) {
    auto* t = static_cast<Tag*>(data);
    auto it = t->core->exchanges.find(t->id);
    // The exchange may already have been erased, for example by the clear in Serve's teardown.
    if (it == t->core->exchanges.end()) return;
    // Finished before the whole answer was handed over: the client has gone.
    bool complete = false;
    // With a pipe, EndPipe says whether the whole body was handed over. Without one, a completion
    // still pending means no answer was given before the client left.
    if (auto pipe = it->second.pipe) {
      complete = EndPipe(*pipe);
    } else if (it->second.completion) {
      complete = it->second.completion->outcome() != ResourceCompletion::Outcome::kPending;
    }
    if (!complete && it->second.completion) it->second.completion->MarkCancelledByEngine();
    if (it->second.inflow) FailInflow(*it->second.inflow);
    if (it->second.relay) {
      g_cancellable_cancel(it->second.relay->cancellable.get());
      t->core->DropOutflow(it->second);
    }
    Core::StopWatch(it->second);
    t->core->exchanges.erase(it);
  };
  g_signal_connect_data(
      message, "finished", G_CALLBACK(on_end), tag, [](gpointer data, GClosure*) { delete static_cast<Tag*>(data); },
      GConnectFlags(0));
  g_signal_connect_data(
      message, "wrote-body-data", G_CALLBACK(+[](SoupServerMessage*, guint size, gpointer data) {
        auto* t = static_cast<Tag*>(data);
        t->core->AnswerBodyWritten(t->id, size);
      }),
      new Tag{this, id}, [](gpointer data, GClosure*) { delete static_cast<Tag*>(data); }, GConnectFlags(0));
  return id;
}

// Only signals cancellation. Exchanges stay in the map until their "finished" signal erases them
// or Serve clears the map.
void InternalHostEndpoint::Core::CancelAll() {
  for (auto& [id, exchange] : exchanges) {
    if (exchange.completion) exchange.completion->MarkCancelledByEngine();
    if (exchange.pipe) CancelPipe(*exchange.pipe);
    if (exchange.relay) g_cancellable_cancel(exchange.relay->cancellable.get());
    if (exchange.inflow) FailInflow(*exchange.inflow);
  }
}

}  // namespace kestrune::engine
