// The bodies that pass through the endpoint. A request body of known length for the internal
// host goes to the handler as it arrives, at most kInflowWindow bytes ahead of its reader; any
// other request body is read whole by libsoup before the request is handled and is handed on as
// it stands. A handler's answer body is streamed: a fixed
// set of pump threads reads the BodyReaders in turns and hands chunks to the server thread, at
// most kMaxInFlight bytes ahead of what the socket has taken; a small one held in memory is
// copied out on the server thread instead.
#include <cstring>
#include <utility>

#include "base/error.h"
#include "platform/engine/internal_host_endpoint_core.h"

namespace kestrune::engine {

namespace {

constexpr size_t kInflowWindow = 1024 * 1024;
// A client held up by its reader is read on once this little is still waiting.
constexpr size_t kInflowResume = kInflowWindow / 2;

// A streamed request body as the handler reads it, on its own thread.
class InflowSource final : public RequestBodySource {
 public:
  InflowSource(std::shared_ptr<InternalHostEndpoint::Core::Inflow> inflow, uint64_t length,
               std::weak_ptr<InternalHostEndpoint::Core> core, std::shared_ptr<GMainContext> context, uint64_t id)
      : inflow_(std::move(inflow)), length_(length), core_(std::move(core)), context_(std::move(context)), id_(id) {}
  ~InflowSource() override {
    bool resume = false;
    {
      std::lock_guard lock(inflow_->mutex);
      inflow_->reader_gone = true;
      inflow_->chunks.clear();
      inflow_->held = 0;
      resume = std::exchange(inflow_->paused, false);
    }
    if (resume) Resume();
  }
  InflowSource(const InflowSource&) = delete;
  InflowSource& operator=(const InflowSource&) = delete;

  size_t Read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    bool resume = false;
    size_t taken = 0;
    {
      std::unique_lock lock(inflow_->mutex);
      inflow_->changed.wait(lock, [&] { return !inflow_->chunks.empty() || inflow_->ended || inflow_->failed; });
      if (inflow_->chunks.empty()) {
        if (!inflow_->ended) throw Error("the request body broke off");
        return 0;
      }
      while (taken < buffer.size() && !inflow_->chunks.empty()) {
        const std::string& chunk = inflow_->chunks.front();
        const size_t count = std::min(buffer.size() - taken, chunk.size() - inflow_->offset);
        std::memcpy(buffer.data() + taken, chunk.data() + inflow_->offset, count);
        taken += count;
        inflow_->offset += count;
        if (inflow_->offset == chunk.size()) {
          inflow_->chunks.pop_front();
          inflow_->offset = 0;
        }
      }
      inflow_->held -= taken;
      if (inflow_->paused && inflow_->held <= kInflowResume) {
        inflow_->paused = false;
        resume = true;
      }
    }
    if (resume) Resume();
    return taken;
  }
  // The client said how long its body is; one that sends less makes Read fail.
  uint64_t CountLength(uint64_t most) override { return length_ > most ? most + 1 : length_; }

 private:
  void Resume() {
    InternalHostEndpoint::Core::Invoke(core_, context_.get(),
                                       [id = id_](InternalHostEndpoint::Core& core) { core.ResumeInflow(id); });
  }

  std::shared_ptr<InternalHostEndpoint::Core::Inflow> inflow_;
  uint64_t length_;
  std::weak_ptr<InternalHostEndpoint::Core> core_;
  std::shared_ptr<GMainContext> context_;
  uint64_t id_;
};

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kMaxInFlight = 512 * 1024;
// A body waiting for its client resumes once this little is still unwritten.
constexpr size_t kResumeInFlight = kMaxInFlight / 2;
// Reads one turn of a pump thread may make before the other bodies get theirs.
constexpr int kReadsPerTurn = 8;

}  // namespace

RequestBody InternalHostEndpoint::Core::TakeRequestBody(SoupServerMessage* message) {
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  if (g_autoptr(GBytes) bytes = soup_message_body_flatten(body); bytes) {
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    if (size > 0) return RequestBody(std::string(static_cast<const char*>(data), size));
  }
  return {};
}

RequestBody InternalHostEndpoint::Core::StreamRequestBody(uint64_t id, uint64_t length) {
  Exchange& exchange = exchanges[id];
  exchange.inflow = std::make_shared<Inflow>();
  struct Tag {
    Core* core;
    uint64_t id;
  };
  g_signal_connect_data(
      exchange.message, "got-chunk", G_CALLBACK(+[](SoupServerMessage*, GBytes* chunk, gpointer data) {
        auto* tag = static_cast<Tag*>(data);
        tag->core->InflowChunk(tag->id, chunk);
      }),
      new Tag{this, id}, [](gpointer data, GClosure*) { delete static_cast<Tag*>(data); }, GConnectFlags(0));
  std::shared_ptr<GMainContext> ctx(g_main_context_ref(context.get()), g_main_context_unref);
  return RequestBody(std::make_shared<InflowSource>(exchange.inflow, length, weak_from_this(), std::move(ctx), id));
}

void InternalHostEndpoint::Core::InflowChunk(uint64_t id, GBytes* chunk) {
  auto it = exchanges.find(id);
  if (it == exchanges.end() || !it->second.inflow) return;
  Inflow& inflow = *it->second.inflow;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  bool pause = false;
  {
    std::lock_guard lock(inflow.mutex);
    if (inflow.reader_gone || size == 0) return;
    inflow.chunks.emplace_back(data, size);
    inflow.held += size;
    if (inflow.held >= kInflowWindow) pause = inflow.paused = true;
  }
  inflow.changed.notify_all();
  if (pause) soup_server_message_pause(it->second.message);
}

void InternalHostEndpoint::Core::ResumeInflow(uint64_t id) {
  auto it = exchanges.find(id);
  if (it == exchanges.end() || it->second.request_read) return;
  soup_server_message_unpause(it->second.message);
}

void InternalHostEndpoint::Core::FailInflow(Inflow& inflow) {
  {
    std::lock_guard lock(inflow.mutex);
    if (inflow.ended) return;
    inflow.failed = true;
  }
  inflow.changed.notify_all();
}

void InternalHostEndpoint::Core::ForwardRequestBody(SoupServerMessage* incoming, SoupMessage* outgoing) {
  g_autoptr(GBytes) body = soup_message_body_flatten(soup_server_message_get_request_body(incoming));
  if (body && g_bytes_get_size(body) > 0) {
    const char* type = soup_message_headers_get_one(soup_server_message_get_request_headers(incoming), "Content-Type");
    soup_message_set_request_body_from_bytes(outgoing, type, body);
  }
}

void InternalHostEndpoint::Core::SendAnswerBody(uint64_t id, SoupServerMessage* message,
                                                std::unique_ptr<BodyReader> body, std::optional<uint64_t> length) {
  if (length && *length <= kChunkSize && body->InMemory()) {
    AnswerWhole(message, *body, static_cast<size_t>(*length));
    return;
  }
  StartPump(id, std::move(body));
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
      const size_t n = reader.Read(std::span<char>(bytes.data() + got, bytes.size() - got));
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
// kMaxInFlight ahead of its client (AnswerBodyWritten posts the next turn), or has had its reads
// for this turn (then it queues behind the other bodies).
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
      got = pipe->reader->Read(std::span<char>(chunk.data(), chunk.size()));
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

void InternalHostEndpoint::Core::AnswerBodyWritten(uint64_t id, size_t size) {
  auto it = exchanges.find(id);
  if (it == exchanges.end()) return;
  if (auto relay = it->second.relay) {
    RelayWritten(*relay, id, size);
    return;
  }
  if (!it->second.pipe) return;
  std::shared_ptr<Pipe> pipe = it->second.pipe;
  bool resume = false;
  {
    std::lock_guard lock(pipe->mutex);
    pipe->in_flight -= std::min<size_t>(size, pipe->in_flight);
    if (!pipe->pumping && pipe->reader && !pipe->ended && !pipe->cancelled && pipe->in_flight <= kResumeInFlight) {
      pipe->pumping = true;
      resume = true;
    }
  }
  if (resume) PostPumpTurn(id, std::move(pipe));
}

bool InternalHostEndpoint::Core::EndPipe(Pipe& pipe) {
  std::lock_guard lock(pipe.mutex);
  pipe.cancelled = true;
  return pipe.ended && pipe.chunks.empty();
}

void InternalHostEndpoint::Core::CancelPipe(Pipe& pipe) {
  std::lock_guard lock(pipe.mutex);
  pipe.cancelled = true;
}

}  // namespace kestrune::engine
