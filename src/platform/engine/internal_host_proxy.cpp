// The endpoint as a proxy for plain http to every host but the internal one: the request goes
// out through the endpoint's own session with its hop-by-hop headers dropped and redirects left
// to the browser, and the answer comes back whole once it has all arrived.
#include "platform/engine/internal_host_endpoint_core.h"

namespace kestrune::engine {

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
  ForwardRequestBody(message, outgoing.get());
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
        if (!core) return;
        auto it = core->exchanges.find(pending->id);
        if (it == core->exchanges.end()) return;  // the client has gone
        RelayForwardedAnswer(it->second.message, pending->outgoing.get(), bytes);
      },
      pending.release());
}

void InternalHostEndpoint::Core::RelayForwardedAnswer(SoupServerMessage* message, SoupMessage* outgoing,
                                                      GBytes* bytes) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  if (!bytes) {
    soup_server_message_set_status(message, SOUP_STATUS_BAD_GATEWAY, nullptr);
    soup_message_headers_set_content_length(headers, 0);
  } else {
    soup_server_message_set_status(message, soup_message_get_status(outgoing),
                                   soup_message_get_reason_phrase(outgoing));
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_message_get_response_headers(outgoing));
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      if (!IsHopByHop(name)) soup_message_headers_append(headers, name, value);
    }
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    soup_message_headers_set_content_length(headers, static_cast<goffset>(size));
    soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY, data, size);
  }
  soup_message_body_complete(soup_server_message_get_response_body(message));
  soup_server_message_unpause(message);
}

}  // namespace kestrune::engine
