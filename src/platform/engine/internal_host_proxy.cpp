// The endpoint as a proxy for plain http to every host but the internal one: the request goes
// out through the endpoint's own session with its hop-by-hop headers dropped and redirects left
// to the browser. The answer's head goes to the client as soon as it has come; its body follows
// as it arrives, at most kRelayWindow bytes ahead of what the client has taken, so a slow client
// holds the other site up instead of filling the endpoint. A request body of known length goes
// the other way the same: through a socket pair the session reads, the client paused while the
// site has not taken what is in it.
#include <sys/socket.h>
#include <unistd.h>

#include "platform/engine/internal_host_endpoint_core.h"

namespace kestrune::engine {

namespace {

constexpr gsize kRelayChunk = 64 * 1024;
// Of a request body on its way to the site, at most this much waits in the socket pair.
constexpr size_t kBodyWindow = 512 * 1024;
constexpr size_t kRelayWindow = 512 * 1024;
// A body waiting for its client reads on once this little is still unwritten.
constexpr size_t kRelayResume = kRelayWindow / 2;

// What a callback of the session needs to find its exchange again; the callback takes it back.
struct RelayCall {
  std::weak_ptr<InternalHostEndpoint::Core> core;
  uint64_t id;
  std::shared_ptr<InternalHostEndpoint::Core::Relay> relay;
};

}  // namespace

void InternalHostEndpoint::Core::Forward(uint64_t id, SoupServerMessage* message, GUri* uri,
                                         std::optional<uint64_t> streamed_length) {
  auto relay = std::make_shared<Relay>();
  relay->outgoing.reset(soup_message_new_from_uri(soup_server_message_get_method(message), uri));
  relay->cancellable.reset(g_cancellable_new());
  SoupMessage* outgoing = relay->outgoing.get();
  soup_message_add_flags(outgoing, SOUP_MESSAGE_NO_REDIRECT);
  CopyForwardedHeaders(soup_server_message_get_request_headers(message), soup_message_get_request_headers(outgoing));
  exchanges[id].relay = relay;
  if (!streamed_length) {
    ForwardRequestBody(message, outgoing);
  } else if (!StreamForwardedBody(id, message, *relay, *streamed_length)) {
    soup_server_message_set_status(message, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    DropOutflow(exchanges[id]);
    exchanges[id].relay.reset();
    return;
  }
  soup_session_send_async(
      session.get(), outgoing, G_PRIORITY_DEFAULT, relay->cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<RelayCall> call(static_cast<RelayCall*>(data));
        g_autoptr(GError) error = nullptr;
        platform::GObjectPtr<GInputStream> stream(soup_session_send_finish(SOUP_SESSION(source), result, &error));
        auto core = call->core.lock();
        if (!core) return;
        auto it = core->exchanges.find(call->id);
        if (it == core->exchanges.end() || it->second.relay != call->relay) return;  // the client has gone
        if (!stream) g_debug("forward failed: %s", error ? error->message : "?");
        core->RelayHead(call->id, std::move(stream));
      },
      new RelayCall{weak_from_this(), id, relay});
}

void InternalHostEndpoint::Core::RelayHead(uint64_t id, platform::GObjectPtr<GInputStream> stream) {
  Exchange& exchange = exchanges[id];
  SoupServerMessage* message = exchange.message;
  Relay& relay = *exchange.relay;
  if (!exchange.request_read) {
    // The site answered (or failed) before the client had sent its whole body: it reads no
    // more of it, so the rest is read and dropped, and the answer goes out once it has come.
    relay.early_head = std::move(stream);
    const bool was_held = relay.writable != nullptr;
    DropOutflow(exchange);
    if (was_held) soup_server_message_unpause(message);
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  if (!stream) {
    soup_server_message_set_status(message, SOUP_STATUS_BAD_GATEWAY, nullptr);
    soup_message_headers_set_content_length(headers, 0);
    soup_message_body_complete(body);
    soup_server_message_unpause(message);
    return;
  }
  SoupMessage* outgoing = relay.outgoing.get();
  soup_server_message_set_status(message, soup_message_get_status(outgoing), soup_message_get_reason_phrase(outgoing));
  SoupMessageHeaders* answer = soup_message_get_response_headers(outgoing);
  CopyForwardedHeaders(answer, headers);
  // The length the other site gave passes on (the session decodes nothing, so the bytes are
  // the ones it counted); a body of unknown length goes out in chunks.
  if (soup_message_headers_get_encoding(answer) == SOUP_ENCODING_CONTENT_LENGTH) {
    soup_message_headers_set_content_length(headers, soup_message_headers_get_content_length(answer));
  } else {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  }
  soup_message_body_set_accumulate(body, FALSE);
  relay.stream = std::move(stream);
  soup_server_message_unpause(message);
  RelayMore(id);
}

// Reads the next piece of a forwarded body unless one read is under way, the body has ended or
// the client has a window's worth still to take.
void InternalHostEndpoint::Core::RelayMore(uint64_t id) {
  auto it = exchanges.find(id);
  if (it == exchanges.end() || !it->second.relay) return;
  std::shared_ptr<Relay> relay = it->second.relay;
  if (!relay->stream || relay->reading || relay->ended || relay->in_flight >= kRelayWindow) return;
  relay->reading = true;
  g_input_stream_read_bytes_async(
      relay->stream.get(), kRelayChunk, G_PRIORITY_DEFAULT, relay->cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<RelayCall> call(static_cast<RelayCall*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GBytes) bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
        call->relay->reading = false;
        auto core = call->core.lock();
        if (!core) return;
        auto it = core->exchanges.find(call->id);
        if (it == core->exchanges.end() || it->second.relay != call->relay) return;  // the client has gone
        SoupServerMessage* message = it->second.message;
        if (!bytes) {
          // A body that broke off must not look complete: drop the connection.
          g_debug("forwarded body broke off: %s", error ? error->message : "?");
          call->relay->ended = true;
          if (GSocket* socket = soup_server_message_get_socket(message)) g_socket_close(socket, nullptr);
          soup_server_message_unpause(message);
          return;
        }
        SoupMessageBody* body = soup_server_message_get_response_body(message);
        const gsize size = g_bytes_get_size(bytes);
        if (size == 0) {
          call->relay->ended = true;
          soup_message_body_complete(body);
        } else {
          call->relay->in_flight += size;
          soup_message_body_append_bytes(body, bytes);
        }
        soup_server_message_unpause(message);
        core->RelayMore(call->id);
      },
      new RelayCall{weak_from_this(), id, relay});
}

bool InternalHostEndpoint::Core::StreamForwardedBody(uint64_t id, SoupServerMessage* message, Relay& relay,
                                                     uint64_t length) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    g_debug("no socket pair for a request body: %s", g_strerror(errno));
    return false;
  }
  // Each end belongs to its GSocket from here on; one that cannot be made is closed at once.
  relay.body_writer.reset(g_socket_new_from_fd(ends[0], nullptr));
  if (!relay.body_writer) close(ends[0]);
  platform::GObjectPtr<GSocket> reading(g_socket_new_from_fd(ends[1], nullptr));
  if (!reading) close(ends[1]);
  if (!relay.body_writer || !reading) return false;
  const int window = static_cast<int>(kBodyWindow / 2);
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &window, sizeof window);
  setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  g_socket_set_blocking(relay.body_writer.get(), FALSE);
  relay.body_reader.reset(G_IO_STREAM(g_socket_connection_factory_create_connection(reading.get())));
  const char* type = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Content-Type");
  soup_message_set_request_body(relay.outgoing.get(), type, g_io_stream_get_input_stream(relay.body_reader.get()),
                                static_cast<gssize>(length));
  struct Tag {
    Core* core;
    uint64_t id;
  };
  g_signal_connect_data(
      message, "got-chunk", G_CALLBACK(+[](SoupServerMessage*, GBytes* chunk, gpointer data) {
        auto* tag = static_cast<Tag*>(data);
        tag->core->OutflowChunk(tag->id, chunk);
      }),
      new Tag{this, id}, [](gpointer data, GClosure*) { delete static_cast<Tag*>(data); }, GConnectFlags(0));
  return true;
}

void InternalHostEndpoint::Core::OutflowChunk(uint64_t id, GBytes* chunk) {
  auto it = exchanges.find(id);
  if (it == exchanges.end() || !it->second.relay) return;
  Relay& relay = *it->second.relay;
  if (relay.body_dropped) return;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  relay.body_pending.append(data, size);
  if (FlushOutflow(id) || relay.writable) return;
  // No room: the client waits until the site has taken some.
  soup_server_message_pause(it->second.message);
  relay.writable.reset(g_socket_create_source(relay.body_writer.get(), G_IO_OUT, nullptr));
  struct Tag {
    Core* core;
    uint64_t id;
  };
  g_source_set_callback(relay.writable.get(), G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) -> gboolean {
                          auto* tag = static_cast<Tag*>(data);
                          auto found = tag->core->exchanges.find(tag->id);
                          if (found == tag->core->exchanges.end() || !found->second.relay) return G_SOURCE_REMOVE;
                          Relay& waiting = *found->second.relay;
                          if (!tag->core->FlushOutflow(tag->id)) return G_SOURCE_CONTINUE;
                          waiting.writable.reset();  // this source is removed on return
                          soup_server_message_unpause(found->second.message);
                          return G_SOURCE_REMOVE;
                        }),
                        new Tag{this, id}, [](gpointer data) { delete static_cast<Tag*>(data); });
  g_source_attach(relay.writable.get(), context.get());
}

// Writes what is pending; true once nothing is (or the rest has been dropped).
bool InternalHostEndpoint::Core::FlushOutflow(uint64_t id) {
  Exchange& exchange = exchanges[id];
  Relay& relay = *exchange.relay;
  while (!relay.body_pending.empty() && !relay.body_dropped) {
    g_autoptr(GError) error = nullptr;
    const gssize sent =
        g_socket_send(relay.body_writer.get(), relay.body_pending.data(), relay.body_pending.size(), nullptr, &error);
    if (sent < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return false;
    if (sent <= 0) {
      g_debug("forwarded request body not taken: %s", error ? error->message : "?");
      relay.body_dropped = true;
      relay.body_pending.clear();
      break;
    }
    relay.body_pending.erase(0, static_cast<size_t>(sent));
  }
  return true;
}

void InternalHostEndpoint::Core::DropOutflow(Exchange& exchange) {
  if (!exchange.relay) return;
  Relay& relay = *exchange.relay;
  relay.body_dropped = true;
  relay.body_pending.clear();
  if (relay.writable) {
    g_source_destroy(relay.writable.get());
    relay.writable.reset();
  }
  if (relay.body_writer) g_socket_close(relay.body_writer.get(), nullptr);
}

void InternalHostEndpoint::Core::RelayWritten(Relay& relay, uint64_t id, size_t size) {
  relay.in_flight -= std::min(size, relay.in_flight);
  if (relay.in_flight <= kRelayResume) RelayMore(id);
}

}  // namespace kestrune::engine
