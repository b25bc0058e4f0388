// The state the parts of the internal host's endpoint share, and their functions. Private to the
// engine layer: only the endpoint's own files include it. Each group of functions lives in the
// file named above it; the server thread is the one that runs Serve, and everything here is
// used on it unless a comment says otherwise.
#pragma once

#include <libsoup/soup.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/worker_pool.h"
#include "platform/engine/internal_host_endpoint.h"
#include "platform/engine/internal_host_request.h"
#include "platform/engine/resource_request.h"
#include "platform/glib/glib_ptr.h"

namespace kestrune::engine {

struct InternalHostEndpoint::Core : std::enable_shared_from_this<Core> {
  // Hands answer body chunks from the pump threads to the server thread. While `pumping` is set
  // one turn owns `reader` (queued or running); a body that is not pumping waits for its client
  // (or has ended) and holds no thread.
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

  // A request body for the internal host on its way from the client to the handler, which
  // starts before the body has come: the server thread adds what arrives, the handler's
  // thread takes it. Reading from the client pauses while kInflowWindow bytes wait.
  struct Inflow {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> chunks;
    size_t offset = 0;  // into the first chunk
    size_t held = 0;
    bool ended = false;        // the whole body has come
    bool failed = false;       // it never will: the client left or the endpoint ends
    bool reader_gone = false;  // what still comes is dropped
    bool paused = false;       // the client's message is paused until the reader has taken some
  };

  // A forwarded answer on its way from the other site to the client, on the server thread.
  struct Relay {
    platform::GObjectPtr<SoupMessage> outgoing;
    platform::GObjectPtr<GCancellable> cancellable;  // cancelled when the client's message ends
    platform::GObjectPtr<GInputStream> stream;       // the answer's body, once its head has come
    size_t in_flight = 0;                            // handed to libsoup, not yet written to the client
    bool reading = false;
    bool ended = false;
    // The answer's head when it came before the request's body had all been read (null stream:
    // no answer), given to the client once it has.
    std::optional<platform::GObjectPtr<GInputStream>> early_head;
    // A request body that streams to the other site: written into one end of a socket pair
    // whose buffer is the window; the session reads the other end.
    platform::GObjectPtr<GSocket> body_writer;
    platform::GObjectPtr<GIOStream> body_reader;
    std::string body_pending;                             // what the socket pair had no room for
    platform::GLibPtr<GSource, g_source_unref> writable;  // waits for room while the client is paused
    bool body_dropped = false;                            // the site takes no more: the rest is dropped
  };

  // A request in progress: a forward, a CONNECT to another host, or one for the internal host.
  struct Exchange {
    SoupServerMessage* message = nullptr;
    platform::GLibPtr<GSource, g_source_unref> watch;  // notices a client that leaves while the answer is pending
    std::shared_ptr<ResourceCompletion> completion;
    std::shared_ptr<Pipe> pipe;
    std::shared_ptr<Relay> relay;
    std::shared_ptr<Inflow> inflow;
    bool early = false;        // started once its head had come, its body streaming
    bool request_read = true;  // false while a streamed request body is still coming
    bool in_tunnel = false;
    // An answer that came before its request's body had all been read, held until it has.
    std::optional<std::optional<ResourceResponse>> early_answer;
    bool head = false;
  };

  // A TLS tunnel's raw socket, held weakly, so that it closes with its connection.
  struct WeakSocket {
    explicit WeakSocket(GSocket* socket) { g_weak_ref_init(&ref, socket); }
    ~WeakSocket() { g_weak_ref_clear(&ref); }
    WeakSocket(const WeakSocket&) = delete;
    WeakSocket& operator=(const WeakSocket&) = delete;
    GWeakRef ref;
  };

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
  platform::GObjectPtr<SoupSession> session;         // the proxy's client for other hosts
  std::thread thread;
  uint16_t port = 0;
  // Server thread only.
  uint64_t next_id = 1;
  std::map<uint64_t, Exchange> exchanges;
  // The raw sockets of the TLS tunnels to the internal host, by the client's port.
  std::map<uint16_t, std::unique_ptr<WeakSocket>> tunnel_sockets;
  // Joined before the rest of the core goes, so a turn may use the core and its context.
  WorkerPool pump_threads{kBodyPumpThreads};

  ~Core() { pump_threads.Stop(); }

  // --- The assembly (internal_host_endpoint.cpp): the server thread, routing, exchanges.

  // Runs work on the server thread, from any thread; dropped when the endpoint has gone.
  static void Invoke(const std::weak_ptr<Core>& weak, GMainContext* context, std::function<void(Core&)> work);
  void Serve(std::promise<void>& ready);
  static void OnRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);
  static void OnTunnelRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);
  void Route(SoupServerMessage* message, bool in_tunnel);
  // Called once a request's head has come, before its body: a request for the internal host
  // or a forward whose body has a length starts here, and its body follows as it arrives.
  static void OnEarlyRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);
  static void OnEarlyTunnelRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);
  void RouteEarly(SoupServerMessage* message, bool in_tunnel);
  RequestTarget Target(SoupServerMessage* message, bool in_tunnel) const;
  // The exchange a request started before its body had come, if any.
  std::optional<uint64_t> EarlyExchange(SoupServerMessage* message) const;
  // Starts an exchange for the message; it ends when libsoup finishes the message.
  uint64_t Track(SoupServerMessage* message);
  void CancelAll();

  // --- The proxy (internal_host_proxy.cpp): plain http to other hosts, forwarded outward.

  // With `streamed_length`, the request body goes to the site as it comes.
  void Forward(uint64_t id, SoupServerMessage* message, GUri* uri,
               std::optional<uint64_t> streamed_length = std::nullopt);
  // Makes the socket pair a forwarded request body goes through; false when there is none.
  bool StreamForwardedBody(uint64_t id, SoupServerMessage* message, Relay& relay, uint64_t length);
  // libsoup read a piece of a forwarded request body: the socket pair takes what it has room
  // for, and the client waits while the rest is pending.
  void OutflowChunk(uint64_t id, GBytes* chunk);
  // Writes what is pending; true once nothing is (or the rest has been dropped).
  bool FlushOutflow(uint64_t id);
  // The site takes no more of the request body: what still comes is read and dropped.
  void DropOutflow(Exchange& exchange);
  // Gives the client the forwarded answer's head, or 502 when there is none (`stream` null),
  // and starts on its body.
  void RelayHead(uint64_t id, platform::GObjectPtr<GInputStream> stream);
  void RelayMore(uint64_t id);
  // libsoup wrote `size` bytes of a forwarded body to the client.
  void RelayWritten(Relay& relay, uint64_t id, size_t size);

  // --- The TLS tunnel (internal_host_tunnel.cpp): CONNECT, to the internal host or elsewhere.

  // Makes tunnel_server, which serves what comes through TLS tunnels to the internal host.
  void OpenTunnelServer();
  void ListenNowhere();
  void Connect(SoupServerMessage* message, const RequestTarget& target);
  void OpenTunnel(uint64_t id, const std::string& target, uint16_t port);
  // The connection taken, its addresses and its socket.
  using TakeConnection = std::function<void(Core&, platform::GObjectPtr<GIOStream>, GSocketAddress* local,
                                            GSocketAddress* remote, GSocket* socket)>;
  void AfterConnectAnswer(SoupServerMessage* message, TakeConnection take);
  void StartTls(platform::GObjectPtr<GIOStream> stream, GSocketAddress* local, GSocketAddress* remote, GSocket* socket);
  // The raw socket of the tunnel a request inside one came through (by its remote address), or
  // null when it is not known or has closed.
  platform::GObjectPtr<GSocket> TunnelSocket(GSocketAddress* remote);

  // --- The internal-host server (internal_host_server.cpp): requests for the internal host,
  // handed to the handler, and its answers.

  // With `streamed_length`, the body is handed over as it comes (the exchange's inflow).
  void ServeInternalHost(uint64_t id, SoupServerMessage* message, GUri* uri, bool in_tunnel,
                         std::optional<uint64_t> streamed_length = std::nullopt);
  // The streamed body of an exchange has all come: its answer may go out.
  void RequestRead(uint64_t id);
  void Answer(uint64_t id, std::optional<ResourceResponse> response);
  void WatchClient(uint64_t id);
  void WatchTunnelClient(uint64_t id);
  static gboolean CheckTunnelClient(gpointer data);
  void ClientGone(uint64_t id);
  static void StopWatch(Exchange& exchange);

  // --- The body pumps (internal_host_body_pumps.cpp): request bodies in, answer bodies out.

  // The body of a request for the internal host, as the handler gets it.
  static RequestBody TakeRequestBody(SoupServerMessage* message);
  // The body of a request for the internal host as it arrives, read by the handler.
  RequestBody StreamRequestBody(uint64_t id, uint64_t length);
  // libsoup read a piece of an exchange's streamed request body.
  void InflowChunk(uint64_t id, GBytes* chunk);
  // The reader of a streamed body has taken enough that reading from the client goes on.
  void ResumeInflow(uint64_t id);
  static void FailInflow(Inflow& inflow);
  // Gives a forwarded request the body its client sent.
  static void ForwardRequestBody(SoupServerMessage* incoming, SoupMessage* outgoing);
  // Sends a handler's body as the answer whose headers are set (its length among them when it
  // is known), and lets libsoup go on with the message.
  void SendAnswerBody(uint64_t id, SoupServerMessage* message, std::unique_ptr<BodyReader> body,
                      std::optional<uint64_t> length);
  static void AnswerWhole(SoupServerMessage* message, BodyReader& reader, size_t length);
  void StartPump(uint64_t id, std::unique_ptr<BodyReader> body);
  void PostPumpTurn(uint64_t id, std::shared_ptr<Pipe> pipe);
  void PumpTurn(uint64_t id, const std::shared_ptr<Pipe>& pipe);
  void ScheduleFlush(uint64_t id, Pipe& pipe);
  void Flush(uint64_t id);
  // libsoup wrote `size` bytes of an exchange's answer body: a pump that waited may go on.
  void AnswerBodyWritten(uint64_t id, size_t size);
  // The exchange's message finished: stops its pump; true when its whole body had been handed over.
  static bool EndPipe(Pipe& pipe);
  static void CancelPipe(Pipe& pipe);
};

}  // namespace kestrune::engine
