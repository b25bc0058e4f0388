// The bodies that pass through the endpoint. A request body is read whole by libsoup before the
// request is handled and is handed on as it stands. A handler's answer body is streamed: a fixed
// set of pump threads reads the BodyReaders in turns and hands chunks to the server thread, at
// most kMaxInFlight bytes ahead of what the socket has taken; a small one held in memory is
// copied out on the server thread instead.
#include "platform/engine/internal_host_endpoint_core.h"

namespace kestrune::engine {

namespace {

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
  if (it == exchanges.end() || !it->second.pipe) return;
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
