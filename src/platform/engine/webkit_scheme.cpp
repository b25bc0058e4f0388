// The private scheme on WebKit: a WebKitURISchemeRequest becomes a ResourceRequest; the
// handler's answer becomes a WebKitURISchemeResponse whose body is a GInputStream over the
// BodyReader (WebKit reads it on GLib worker threads).
#include <gio/gio.h>

#include "base/text.h"
#include "platform/engine/stream_request_body.h"
#include "platform/engine/webkit_internal.h"

namespace kestrune::engine {

namespace {

struct BodyStreamState {
  std::unique_ptr<BodyReader> reader;
  std::shared_ptr<ResourceCompletion> completion;
  bool ended = false;
};

}  // namespace

}  // namespace kestrune::engine

// A GInputStream over a BodyReader. GIO runs one operation at a time on a stream, so the
// reader needs no lock of its own.
struct KestruneBodyStream {
  GInputStream parent_instance;
  kestrune::engine::BodyStreamState* state;
};
struct KestruneBodyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(KestruneBodyStream, kestrune_body_stream, G_TYPE_INPUT_STREAM)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(KestruneBodyStream, g_object_unref)

// The type's functions stay static at file scope: G_DEFINE_TYPE declares its init functions so.
// NOLINTBEGIN(misc-use-anonymous-namespace)
static void kestrune_body_stream_interrupt(GCancellable*, gpointer reader) {
  static_cast<kestrune::engine::BodyReader*>(reader)->Interrupt();
}

static gssize kestrune_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                        GError** error) {
  auto* state = reinterpret_cast<KestruneBodyStream*>(stream)->state;
  if (!state->reader) return 0;
  // A body still being made may keep this read waiting: the engine's cancel ends the wait.
  const gulong interrupt = cancellable ? g_cancellable_connect(cancellable, G_CALLBACK(kestrune_body_stream_interrupt),
                                                               state->reader.get(), nullptr)
                                       : 0;
  gssize result;
  try {
    size_t got = state->reader->Read(std::span<char>(static_cast<char*>(buffer), count));
    if (got == 0) state->ended = true;
    result = static_cast<gssize>(got);
  } catch (const std::exception& failure) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", failure.what());
    result = -1;
  }
  if (interrupt) g_cancellable_disconnect(cancellable, interrupt);
  return result;
}

static gssize kestrune_body_stream_skip(GInputStream* stream, gsize count, GCancellable*, GError** error) {
  auto* state = reinterpret_cast<KestruneBodyStream*>(stream)->state;
  if (!state->reader) return 0;
  try {
    return static_cast<gssize>(state->reader->Skip(count));
  } catch (const std::exception& failure) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", failure.what());
    return -1;
  }
}

static gboolean kestrune_body_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* state = reinterpret_cast<KestruneBodyStream*>(stream)->state;
  // Closed before the end: the engine gave up on the answer.
  if (!state->ended && state->completion) state->completion->MarkCancelledByEngine();
  state->reader.reset();
  return TRUE;
}

static void kestrune_body_stream_finalize(GObject* object) {
  delete reinterpret_cast<KestruneBodyStream*>(object)->state;
  G_OBJECT_CLASS(kestrune_body_stream_parent_class)->finalize(object);
}

static void kestrune_body_stream_class_init(KestruneBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kestrune_body_stream_finalize;
  auto* stream_class = G_INPUT_STREAM_CLASS(klass);
  stream_class->read_fn = kestrune_body_stream_read;
  stream_class->skip = kestrune_body_stream_skip;
  stream_class->close_fn = kestrune_body_stream_close;
}

static void kestrune_body_stream_init(KestruneBodyStream* stream) {
  stream->state = new kestrune::engine::BodyStreamState();
}
// NOLINTEND(misc-use-anonymous-namespace)

namespace kestrune::engine {

namespace {

void Finish(WebKitURISchemeRequest* request, std::shared_ptr<ResourceCompletion> completion,
            std::optional<ResourceResponse> response) {
  if (!response) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "The request was cancelled.");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  g_autoptr(KestruneBodyStream) stream =
      static_cast<KestruneBodyStream*>(g_object_new(kestrune_body_stream_get_type(), nullptr));
  stream->state->reader = std::move(response->body);
  stream->state->completion = std::move(completion);
  gint64 length = response->content_length ? static_cast<gint64>(*response->content_length) : -1;
  g_autoptr(SoupMessageHeaders) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type = response->mime_type;
  for (const auto& header : response->headers) {
    if (EqualsIgnoreAsciiCase(header.name, "Content-Type")) {
      content_type = header.value;
      continue;
    }
    if (EqualsIgnoreAsciiCase(header.name, "Content-Length")) {
      if (length < 0) length = g_ascii_strtoll(header.value.c_str(), nullptr, 10);
      continue;
    }
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  }
  // WebKit drops the MIME type unless Content-Type is among the header lines too.
  if (!content_type.empty()) soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  // The answer and the request take references of their own.
  g_autoptr(WebKitURISchemeResponse) answer = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), length);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response->status),
                                        response->status_text.empty() ? nullptr : response->status_text.c_str());
  if (!content_type.empty()) {
    std::string bare = content_type.substr(0, content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(answer, Trim(bare).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, g_steal_pointer(&headers));  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
}

}  // namespace

void HandleSchemeRequest(WebKitURISchemeRequest* request, WebKitEngine& engine,
                         std::shared_ptr<ResourceHandler> handler) {
  ResourceRequest incoming;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  incoming.method = method ? method : "GET";
  incoming.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) incoming.headers.push_back({name, value});
  }
  // GET and HEAD carry no body. Another method's body is handed on unread: whoever answers reads
  // it on a worker as it goes, and counts its length on a second stream first, since WebKit
  // gives none. The main thread never waits for a body.
  if (incoming.method != "GET" && incoming.method != "HEAD") {
    if (GInputStream* reading = webkit_uri_scheme_request_get_http_body(request)) {
      ui::Application& application = engine.ui();
      incoming.body = RequestBody(std::make_shared<GInputStreamBodySource>(
          reading, webkit_uri_scheme_request_get_http_body(request),
          [&application](std::function<void()> task) { application.Post(std::move(task)); }));
    }
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (WebKitBrowser* browser = engine.BrowserOfView(view)) incoming.browser_id = browser->Identifier();
  }

  // Held by hand across the post rather than by an owner in the task: the reference is dropped
  // inside the task on the main thread, never where a task dropped at shutdown is destroyed
  // (possibly after the web context has gone).
  g_object_ref(request);
  ui::Application& application = engine.ui();
  auto completion_slot = std::make_shared<std::weak_ptr<ResourceCompletion>>();
  auto completion =
      ResourceCompletion::Create([&application, request, completion_slot](std::optional<ResourceResponse> response) {
        auto held = std::make_shared<std::optional<ResourceResponse>>(std::move(response));
        // WebKit's request object lives on the main thread.
        application.Post([request, held, completion_slot] {
          Finish(request, completion_slot->lock(), std::move(*held));
          g_object_unref(request);
        });
      });
  *completion_slot = completion;
  try {
    handler->StartRequest(std::move(incoming), completion);
  } catch (const std::exception& error) {
    g_debug("scheme handler failed: %s", error.what());
    completion->Cancel();
  }
}

}  // namespace kestrune::engine
