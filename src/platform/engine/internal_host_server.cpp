// Requests for the internal host, over http or inside a TLS tunnel: each becomes a
// ResourceRequest for the handler, whose answer (from any thread) is carried back to the server
// thread and written out; while it is pending, the client's socket is watched so that a client
// that leaves marks the request cancelled.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/text.h"
#include "platform/engine/internal_host_endpoint_core.h"

namespace kestrune::engine {

namespace {

// How often a pending request inside a TLS tunnel looks again whether its client has gone.
constexpr guint kTunnelRecheckMs = 200;

std::optional<uint64_t> ParseLength(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

void InternalHostEndpoint::Core::ServeInternalHost(uint64_t id, SoupServerMessage* message, GUri* uri, bool in_tunnel,
                                                   std::optional<uint64_t> streamed_length) {
  ResourceRequest request;
  request.method = soup_server_message_get_method(message);
  if (in_tunnel) {
    // The address the page asked for: https, the default port left out.
    const int port = g_uri_get_port(uri);
    g_autoptr(GUri) secure = g_uri_build(g_uri_get_flags(uri), "https", nullptr, g_uri_get_host(uri),
                                         port == 443 ? -1 : port, g_uri_get_path(uri), g_uri_get_query(uri), nullptr);
    g_autofree gchar* text = g_uri_to_string(secure);
    request.url = text;
  } else {
    g_autofree gchar* text = g_uri_to_string_partial(uri, G_URI_HIDE_PASSWORD);
    request.url = text;
  }
  request.headers = HandlerHeaders(soup_server_message_get_request_headers(message));
  exchanges[id].head = request.method == "HEAD";
  if (streamed_length) {
    // libsoup reads the body on; the client is watched once it has all come.
    request.body = StreamRequestBody(id, *streamed_length);
  } else {
    request.body = TakeRequestBody(message);
    if (in_tunnel) {
      WatchTunnelClient(id);
    } else {
      WatchClient(id);
    }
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

void InternalHostEndpoint::Core::RequestRead(uint64_t id) {
  auto it = exchanges.find(id);
  if (it == exchanges.end()) return;
  Exchange& exchange = it->second;
  exchange.request_read = true;
  soup_server_message_pause(exchange.message);
  if (exchange.relay) {
    Relay& relay = *exchange.relay;
    // Nothing is pending here: while some was, the client's message was paused.
    if (relay.body_writer && !relay.body_dropped) g_socket_shutdown(relay.body_writer.get(), FALSE, TRUE, nullptr);
    if (relay.early_head) {
      platform::GObjectPtr<GInputStream> stream = std::move(*relay.early_head);
      relay.early_head.reset();
      RelayHead(id, std::move(stream));
    }
    return;
  }
  if (!exchange.inflow) return;
  {
    std::lock_guard lock(exchange.inflow->mutex);
    exchange.inflow->ended = true;
    exchange.inflow->paused = false;
  }
  exchange.inflow->changed.notify_all();
  if (exchange.early_answer) {
    std::optional<ResourceResponse> response = std::move(*exchange.early_answer);
    exchange.early_answer.reset();
    Answer(id, std::move(response));
    return;
  }
  if (exchange.in_tunnel) {
    WatchTunnelClient(id);
  } else {
    WatchClient(id);
  }
}

void InternalHostEndpoint::Core::Answer(uint64_t id, std::optional<ResourceResponse> response) {
  auto it = exchanges.find(id);
  if (it == exchanges.end()) return;  // the client has gone
  if (!it->second.request_read) {
    // libsoup writes an answer only after the whole request has been read.
    it->second.early_answer = std::move(response);
    return;
  }
  StopWatch(it->second);  // from here on libsoup's own IO notices a client that leaves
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
  SendAnswerBody(id, message, std::move(response->body), length);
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

// Inside a TLS tunnel a client that leaves may send its closing alert first, so bytes waiting on
// the socket say nothing; what counts is whether it has closed its side. Once bytes wait, the
// socket stays readable, so from then on it is looked at now and then instead.
void InternalHostEndpoint::Core::WatchTunnelClient(uint64_t id) {
  auto it = exchanges.find(id);
  platform::GObjectPtr<GSocket> socket = TunnelSocket(soup_server_message_get_remote_address(it->second.message));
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

void InternalHostEndpoint::Core::StopWatch(Exchange& exchange) {
  if (!exchange.watch) return;
  g_source_destroy(exchange.watch.get());
  exchange.watch.reset();
}

}  // namespace kestrune::engine
