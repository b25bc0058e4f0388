// Listening, admitting peers and serving IPC connections, one thread each.
#include "ipc/ipc_server.h"

#include <cstdio>

#include "base/error.h"
#include "base/text.h"
#include "platform/os/socket/ipc_socket.h"
#include "platform/os/socket/unix_socket.h"

namespace kestrune {
namespace {

// Each accept and each idle read waits at most this long, so the listening thread and every
// connection thread check stopping_ about ten times a second. It is also the pause after a failed
// accept.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

}  // namespace

// One admitted peer: its stream, the thread serving it, and a flag that Serve sets as its very
// last step, so ReapFinished can tell which threads are done.
struct TIPCServer::Connection {
  os::UnixStream stream;
  std::thread thread;
  // Atomic because Serve writes it on the connection thread while ReapFinished reads it on the
  // listening thread.
  std::atomic<bool> finished{false};
};

TIPCServer::TIPCServer(IpcServerOptions options, IpcRequestHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

TIPCServer::~TIPCServer() { Stop(); }

std::string TIPCServer::SocketPath() const { return WithTrailingSlash(options_.folder) + options_.name; }

// Holding lifecycle_mutex_ keeps Start and Stop from interleaving. A second Start while listening
// returns before a second listener is made.
void TIPCServer::Start() {
  std::lock_guard lock(lifecycle_mutex_);
  if (listening_) return;
  // The listener and the wake signal are made fresh on each start because Stop resets the
  // listener. If Create throws, listening_ stays false and no thread is started.
  listener_ = std::make_unique<os::UnixListener>(os::UnixListener::Create(options_.folder, options_.name));
  stop_listening_ = std::make_unique<os::WakeSignal>();
  // Reset before the thread starts; otherwise a restart after Stop would leave the listening loop
  // at once.
  stopping_ = false;
  listening_ = true;
  listen_thread_ = std::thread([this] { Listen(); });
}

void TIPCServer::Stop() {
  std::lock_guard lock(lifecycle_mutex_);
  if (!listening_ && !listen_thread_.joinable()) return;
  stopping_ = true;
  // Raise ends Accept's wait early, so the join below does not sit out a whole slice.
  if (stop_listening_) stop_listening_->Raise();
  // Joined before listener_ is reset, because Listen dereferences listener_ and stop_listening_.
  if (listen_thread_.joinable()) listen_thread_.join();
  listener_.reset();  // closes the socket and removes its file
  {
    std::lock_guard connections(connections_mutex_);
    // Shutting down each stream ends reads and writes pending on it. An idle reader also sees
    // stopping_ when its slice runs out.
    for (auto& connection : connections_) connection->stream.Shutdown();
  }
  // With all set, every connection thread is joined, finished or not, so a request in its handler
  // runs to its end first.
  ReapFinished(true);
  // Cleared last, so Listening() stays true until every thread has been joined.
  listening_ = false;
}

void TIPCServer::Listen() {
  while (!stopping_) {
    os::UnixStream stream;
    try {
      // Accept returns at the deadline or when the signal is raised, and then gives an invalid
      // stream.
      stream = listener_->Accept(os::Clock::now() + kPollSlice, stop_listening_.get());
    } catch (const std::exception& error) {
      // Out of descriptors and the like: wait a moment rather than spin.
      if (options_.log) options_.log(std::string("IPC accept failed: ") + error.what());
      std::this_thread::sleep_for(kPollSlice);
      continue;
    }
    // Finished connections are reaped on each pass, at least once per slice, so threads of closed
    // connections do not pile up while listening.
    ReapFinished(false);
    if (!stream.valid()) continue;
    if (!Admit(stream)) continue;
    std::lock_guard lock(connections_mutex_);
    // Connections live in a std::list of unique_ptr, so each one keeps its address. The thread's
    // &ref stays valid until ReapFinished removes and joins it.
    auto connection = std::make_unique<Connection>();
    connection->stream = std::move(stream);
    Connection& ref = *connection;
    connections_.push_back(std::move(connection));
    // The thread is stored while connections_mutex_ is held, so ReapFinished, which takes the same
    // lock, cannot move the connection out and join it before the std::thread is assigned.
    ref.thread = std::thread([this, &ref] { Serve(ref); });
    ++admitted_peers_;
  }
}

// A peer is let in only when it runs as the current user and, if is_our_process is set, that
// callback accepts its pid. A failure to read the credentials refuses the peer.
bool TIPCServer::Admit(const os::UnixStream& stream) {
  try {
    const os::PeerCredentials peer = stream.Peer();
    if (os::PeerRunsAsCurrentUser(peer) && (!options_.is_our_process || options_.is_our_process(peer.pid))) return true;
    if (options_.log)
      options_.log("IPC peer refused: pid " + std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid));
  } catch (const std::exception& error) {
    if (options_.log) options_.log(std::string("IPC peer unknown, refused: ") + error.what());
  }
  ++refused_peers_;
  return false;
}

// The chosen connections are moved out under the lock and joined after it is released, so a slow
// thread never holds connections_mutex_ and never blocks Listen.
void TIPCServer::ReapFinished(bool all) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->finished) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : done) connection->thread.join();
}

void TIPCServer::Serve(Connection& connection) {
  os::UnixStream& stream = connection.stream;
  // Fills exactly size bytes. It returns false only when no byte of a new frame has arrived and
  // the peer closed or the server is stopping; a cut-off frame throws.
  const IpcReadExact read = [&](void* buffer, size_t size, bool frame_start) {
    auto* out = static_cast<char*>(buffer);
    size_t got = 0;
    auto stall_deadline = os::Clock::now() + options_.stall_timeout;
    while (got < size) {
      // While waiting for a frame's first byte the wait is unbounded, in slices. Once any byte has
      // arrived, stall_timeout applies: with 10000 ms, a peer that pauses 10 s mid-frame is
      // dropped.
      const bool idle = frame_start && got == 0;
      const auto deadline = idle ? os::Clock::now() + kPollSlice : stall_deadline;
      const os::ReadResult result = stream.Read(out + got, size - got, deadline);
      if (result.status == os::ReadStatus::kData) {
        got += result.count;
        // The stall deadline restarts after every chunk, so it bounds the pause between bytes, not
        // the whole frame.
        stall_deadline = os::Clock::now() + options_.stall_timeout;
      } else if (result.status == os::ReadStatus::kClosed) {
        if (got == 0) return false;
        throw FormatError("IPC connection closed part-way through a frame");
      } else if (stopping_) {
        if (idle) return false;
        throw Error("IPC server stopping");
      } else if (!idle) {
        throw FormatError("IPC peer stalled inside a frame");
      }
    }
    return true;
  };

  try {
    while (auto frame = ReadIpcRequest(read, options_.limits)) {
      const TStreamStorage request = TStreamStorage::Parse(frame->data);
      TStreamStorage reply;
      try {
        handler_(request, reply);
      } catch (const std::exception& error) {
        // The command failed after it may have acted (a script routine with effects): the
        // PHP side gets why, so it neither sends it again nor loses its connection.
        if (options_.log) options_.log(std::string("IPC command failed: ") + error.what());
        // Discards whatever the handler wrote before it threw, so the reply holds only the error
        // entry.
        reply = TStreamStorage();
        // An empty what() is replaced because WriteBytes leaves out empty values, and the error
        // entry would otherwise be missing.
        const std::string_view why = *error.what() ? std::string_view(error.what()) : "the command failed";
        reply.WriteBytes(kIpcErrorName, why);
      }
      const std::string data = reply.Serialize();
      // A single deadline covers every write of this reply.
      const auto deadline = os::Clock::now() + options_.stall_timeout;
      stream.WriteAll(IpcReplyIdPart(), deadline);
      stream.WriteAll(IpcDataSizePart(data.size()), deadline);
      // substr clamps the last piece, so data of two and a half pieces goes out in three writes,
      // the last one shorter.
      for (size_t at = 0; at < data.size(); at += kIpcPieceSize)
        stream.WriteAll(std::string_view(data).substr(at, kIpcPieceSize), deadline);
    }
  } catch (const std::exception& error) {
    // A damaged frame ends the connection without a reply; the PHP side opens a new one for
    // its next call.
    if (options_.log) options_.log(std::string("IPC connection ended: ") + error.what());
  } catch (...) {
    if (options_.log) options_.log("IPC connection ended by an unknown failure");
  }
  // The peer sees the end first; finished is set last, so the reaper joins only a thread that is
  // past all its work.
  stream.Shutdown();
  connection.finished = true;
}

}  // namespace kestrune
