// CONNECT through the endpoint. The internal host is answered here, over TLS with the run's
// certificate, by a second server that only such tunnels lead to; any other host gets a tunnel
// of plain bytes, so its certificate is checked by the client as without a proxy.
#include <sys/socket.h>
#include <unistd.h>

#include "platform/engine/internal_host_endpoint_core.h"

namespace kestrune::engine {

void InternalHostEndpoint::Core::OpenTunnelServer() {
  tunnel_server.reset(soup_server_new("server-header", "kestrune", nullptr));
  soup_server_add_early_handler(tunnel_server.get(), nullptr, &Core::OnEarlyTunnelRequest, this, nullptr);
  soup_server_add_handler(tunnel_server.get(), nullptr, &Core::OnTunnelRequest, this, nullptr);
  ListenNowhere();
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

// CONNECT host:port.
void InternalHostEndpoint::Core::Connect(SoupServerMessage* message, const RequestTarget& target) {
  if (target.route == RequestRoute::kTunnelToInternalHost) {
    soup_server_message_set_status(message, SOUP_STATUS_OK, "Connection established");
    AfterConnectAnswer(
        message, [](Core& core, platform::GObjectPtr<GIOStream> stream, GSocketAddress* local, GSocketAddress* remote,
                    GSocket* socket) { core.StartTls(std::move(stream), local, remote, socket); });
    return;
  }
  uint64_t id = Track(message);
  soup_server_message_pause(message);
  OpenTunnel(id, target.host, target.port);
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

platform::GObjectPtr<GSocket> InternalHostEndpoint::Core::TunnelSocket(GSocketAddress* remote) {
  if (!G_IS_INET_SOCKET_ADDRESS(remote)) return {};
  auto found = tunnel_sockets.find(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote)));
  if (found == tunnel_sockets.end()) return {};
  return platform::GObjectPtr<GSocket>(static_cast<GSocket*>(g_weak_ref_get(&found->second->ref)));
}

}  // namespace kestrune::engine
