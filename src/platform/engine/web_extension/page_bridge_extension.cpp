// The page bridge's half inside each web process: gives every frame of the shell's own pages the
// global object "kestrune" and the window functions resizeTo, moveTo and exportPDF, turns each
// call into a page message for the shell, and calls back the page when the answer "kvrres"
// arrives; it also hands the shell window.open with the shell's window names and clicks on the
// shell's links, and tells it when the page shows a frame of another origin. Frames of any other
// origin get none of it; their window.open is kept from the shell's window names
// (frame_scripts.h). Every request carries an id of its own and the address of the frame that
// made it (page_message_format.h). The functions, their arguments and their messages are the rows
// of page_bridge_messages.h, which the shell reads too.
#include <webkit2/webkit-web-extension.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/engine/page_bridge_messages.h"
#include "platform/engine/web_extension/frame_scripts.h"
#include "platform/engine/web_extension/page_message_format.h"
#include "platform/engine/web_extension/page_origin.h"

namespace {

using kestrune::engine::IsShellOrigin;
using kestrune::engine::kForeignFrameGuard;
using kestrune::engine::kForeignFrameMessage;
using kestrune::engine::kLinkClickMessage;
using kestrune::engine::kPageAnswerMessage;
using kestrune::engine::kPageBridgeMessages;
using kestrune::engine::kPageMessageMaxTextBytes;
using kestrune::engine::kPageMessageVariantType;
using kestrune::engine::kShellFrameWiring;
using kestrune::engine::kShellOriginsVariantType;
using kestrune::engine::kWindowTargetMessage;
using kestrune::engine::PageArgument;
using kestrune::engine::PageBridgeMessage;
using kestrune::engine::PageFunctionHome;
using kestrune::engine::ShellOrigins;

// References in function bodies are held by g_autoptr / g_autofree. The module is built on its
// own, without the shell's headers, so the one reference kept beyond a call (a waiting page
// callback) has this owner of its own.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using JsValuePtr = std::unique_ptr<JSCValue, ObjectUnref>;

// A page callback waiting for its answer, under the id of its request (ids grow, so the first
// entry is the oldest). Used on the web process's main thread only.
struct PendingCallback {
  JsValuePtr callback;
  std::string key;  // the request's first argument, for an answer that names no id
  guint64 page_id = 0;
  guint64 frame_id = 0;
};
// A page that asks and asks without ever being answered cannot grow the table without end: past
// this many, the oldest waiting callback is given up.
constexpr size_t kMaxPendingCallbacks = 4096;

std::map<guint64, PendingCallback>& Pending() {
  // Never destroyed: callbacks still waiting when the web process exits are left to the end of
  // the process; releasing them from a static destructor could reach a JavaScript engine that
  // is already shutting down.
  static auto* const table = new std::map<guint64, PendingCallback>();
  return *table;
}
guint64 g_next_request_id = 1;
WebKitWebExtension* g_extension = nullptr;
ShellOrigins g_origins;

struct Binding {
  const PageBridgeMessage* function = nullptr;  // null: one of the extension's own hooks
  std::string_view hook_message;
  guint64 page_id = 0;
  guint64 frame_id = 0;
  GWeakRef frame;
};

Binding* NewBinding(const PageBridgeMessage* function, WebKitWebPage* page, WebKitFrame* frame) {
  auto* binding = new Binding{function, {}, webkit_web_page_get_id(page), webkit_frame_get_id(frame), {}};
  g_weak_ref_init(&binding->frame, frame);
  return binding;
}

void DeleteBinding(gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  g_weak_ref_clear(&binding->frame);
  delete binding;
}

// The address of the frame a bound function belongs to, when that frame still exists and still
// shows one of the shell's own pages; empty otherwise (the call is then refused).
std::string CallingFrameAddress(Binding* binding) {
  g_autoptr(WebKitFrame) frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame));
  if (!frame) return {};
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !IsShellOrigin(uri, g_origins)) return {};
  return uri;
}

std::string Text(JSCValue* value) {
  g_autofree gchar* text = jsc_value_to_string(value);
  return text ? text : "";
}

// The value's whole text for a message; false when it holds a NUL character, which a message
// cannot carry (cutting the text there would pass on something the page never said).
bool MessageText(JSCValue* value, std::string& out) {
  g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  out.assign(data ? data : "", data ? size : 0);
  return out.find('\0') == std::string::npos && g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr);
}

JSCValue* Argument(GPtrArray* arguments, size_t index) {
  return static_cast<JSCValue*>(g_ptr_array_index(arguments, index));
}

// A whole number from 0 to 4294967295, as the window functions accept.
bool UnsignedInteger(JSCValue* value, gint32& out) {
  if (!jsc_value_is_number(value)) return false;
  double number = jsc_value_to_double(value);
  if (std::isnan(number) || number < 0 || number > 4294967295.0 || std::floor(number) != number) return false;
  out = static_cast<gint32>(static_cast<guint32>(number));
  return true;
}

bool Matches(JSCValue* value, PageArgument kind) {
  gint32 number = 0;
  switch (kind) {
    case PageArgument::kText:
      return jsc_value_is_string(value);
    case PageArgument::kCallback:
      return jsc_value_is_function(value);
    case PageArgument::kFlag:
      return jsc_value_is_boolean(value);
    case PageArgument::kWholeNumber:
      return UnsignedInteger(value, number);
    case PageArgument::kAnyAsText:
      return true;
  }
  return false;
}

void Send(guint64 page_id, const char* name, guint64 request_id, const std::string& frame_address,
          GVariantBuilder* items) {
  GVariant* children[] = {g_variant_new_uint64(request_id), g_variant_new_string(frame_address.c_str()),
                          g_variant_builder_end(items)};
  g_autoptr(GVariant) parameters = g_variant_ref_sink(g_variant_new_tuple(children, 3));
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page) return;  // the page has gone: dropped
  // The message takes a reference of its own to the parameters; the page consumes the floating message.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr, nullptr, nullptr);
}

void CallBridge(GPtrArray* arguments, Binding* binding) {
  const PageBridgeMessage& function = *binding->function;
  if (arguments->len < function.argument_count) return;
  for (size_t i = 0; i < function.argument_count; ++i) {
    if (!Matches(Argument(arguments, i), function.arguments[i])) return;
  }
  const std::string frame_address = CallingFrameAddress(binding);
  if (frame_address.empty()) return;
  const std::string name(function.function);
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
  size_t text_bytes = 0;
  for (size_t i = 0; i < function.argument_count; ++i) {
    JSCValue* value = Argument(arguments, i);
    GVariant* item = nullptr;
    switch (function.arguments[i]) {
      case PageArgument::kCallback:
        continue;
      case PageArgument::kFlag:
        item = g_variant_new_boolean(jsc_value_to_boolean(value));
        break;
      case PageArgument::kWholeNumber: {
        gint32 number = 0;
        UnsignedInteger(value, number);
        item = g_variant_new_int32(number);
        break;
      }
      case PageArgument::kText:
      case PageArgument::kAnyAsText: {
        std::string text;
        if (!MessageText(value, text)) {
          g_warning("page bridge: %s refused, argument %zu holds a NUL character", name.c_str(), i + 1);
          return;
        }
        text_bytes += text.size();
        item = g_variant_new_string(text.c_str());
        break;
      }
    }
    g_variant_builder_add(&builder, "v", item);
  }
  if (text_bytes > kPageMessageMaxTextBytes) {
    g_warning("page bridge: %s refused, its texts exceed %lu bytes", name.c_str(), kPageMessageMaxTextBytes);
    return;
  }
  guint64 request_id = g_next_request_id++;
  const size_t callback_index = function.CallbackIndex();
  if (callback_index < function.argument_count) {
    // Recorded before sending, so an answer can never arrive before its entry.
    if (Pending().size() >= kMaxPendingCallbacks) Pending().erase(Pending().begin());
    JSCValue* callback = Argument(arguments, callback_index);
    Pending()[request_id] = PendingCallback{JsValuePtr(static_cast<JSCValue*>(g_object_ref(callback))),
                                            Text(Argument(arguments, 0)), binding->page_id, binding->frame_id};
  }
  Send(binding->page_id, std::string(function.name).c_str(), request_id, frame_address, &builder);
}

// The two texts a hook of the frame's own wiring passes, sent as the hook's message; anything
// else is dropped.
void CallHook(GPtrArray* arguments, Binding* binding) {
  if (arguments->len < 2) return;
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
  size_t text_bytes = 0;
  for (guint i = 0; i < 2; ++i) {
    std::string text;
    if (!jsc_value_is_string(Argument(arguments, i)) || !MessageText(Argument(arguments, i), text)) return;
    text_bytes += text.size();
    g_variant_builder_add(&builder, "v", g_variant_new_string(text.c_str()));
  }
  if (text_bytes > kPageMessageMaxTextBytes) return;
  const std::string frame_address = CallingFrameAddress(binding);
  if (frame_address.empty()) return;
  Send(binding->page_id, std::string(binding->hook_message).c_str(), 0, frame_address, &builder);
}

void WireFrame(JSCContext* context, WebKitWebPage* page, WebKitFrame* frame) {
  g_autoptr(JSCValue) wiring = jsc_context_evaluate(context, kShellFrameWiring, -1);
  if (!wiring || !jsc_value_is_function(wiring)) return;
  auto hook = [&](std::string_view message, const char* name) {
    Binding* binding = NewBinding(nullptr, page, frame);
    binding->hook_message = message;
    return jsc_value_new_function_variadic(context, name, G_CALLBACK(CallHook), binding, DeleteBinding, G_TYPE_NONE);
  };
  g_autoptr(JSCValue) send_target = hook(kWindowTargetMessage, "sendTarget");
  g_autoptr(JSCValue) send_click = hook(kLinkClickMessage, "sendClick");
  [[maybe_unused]] g_autoptr(JSCValue) result =
      jsc_value_function_call(wiring, JSC_TYPE_VALUE, send_target, JSC_TYPE_VALUE, send_click, G_TYPE_NONE);
}

// A frame whose document is not one of the shell's pages, in a page of the shell's: the shell
// hears of it under the main frame's address. Blank documents take their maker's origin and are
// left out; a frame of another origin inside one is reported in its turn.
void ReportForeignFrame(WebKitWebPage* page, WebKitFrame* frame, const char* uri) {
  if (webkit_frame_is_main_frame(frame)) return;
  const std::string address = uri ? uri : "";
  if (address.empty() || address == "about:blank" || address == "about:srcdoc") return;
  const char* main_uri = webkit_web_page_get_uri(page);
  if (!main_uri || !IsShellOrigin(main_uri, g_origins)) return;
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
  Send(webkit_web_page_get_id(page), std::string(kForeignFrameMessage).c_str(), 0, main_uri, &builder);
}

// Run before any script of the frame's document, so the page never holds the engine's own open.
void GuardForeignFrame(WebKitFrame* frame, WebKitScriptWorld* world) {
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  [[maybe_unused]] g_autoptr(JSCValue) result = jsc_context_evaluate(context, kForeignFrameGuard, -1);
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  guint64 frame_id = webkit_frame_get_id(frame);
  // A new document in the frame: callbacks of the old one can never be answered usefully.
  std::erase_if(Pending(), [frame_id](const auto& entry) { return entry.second.frame_id == frame_id; });
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !IsShellOrigin(uri, g_origins)) {  // not one of the shell's pages: no bridge at all
    if (world == webkit_script_world_get_default()) {
      ReportForeignFrame(page, frame, uri);
      GuardForeignFrame(frame, world);
    }
    return;
  }
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  g_autoptr(JSCValue) bridge = nullptr;
  if (jsc_value_object_has_property(global, "kestrune")) {
    g_autoptr(JSCValue) found = jsc_value_object_get_property(global, "kestrune");
    if (found && jsc_value_is_object(found)) bridge = g_steal_pointer(&found);
  }
  if (!bridge) {
    bridge = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(global, "kestrune", bridge);
  }
  for (const PageBridgeMessage& function : kPageBridgeMessages) {
    const std::string name(function.function);
    g_autoptr(JSCValue) native = jsc_value_new_function_variadic(
        context, name.c_str(), G_CALLBACK(CallBridge), NewBinding(&function, page, frame), DeleteBinding, G_TYPE_NONE);
    jsc_value_object_set_property(function.home == PageFunctionHome::kWindow ? global : bridge, name.c_str(), native);
  }
  WireFrame(context, page, frame);
}

// An answer [result, key]: found by the id of its request; an answer without one goes to the
// oldest request of this page with that key.
gboolean OnMessageToPage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || name != kPageAnswerMessage) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageMessageVariantType))) return FALSE;
  guint64 request_id = 0;
  const gchar* frame_address = nullptr;
  g_autoptr(GVariant) list = nullptr;
  g_variant_get(parameters, "(t&s@av)", &request_id, &frame_address, &list);
  if (g_variant_n_children(list) < 2) return FALSE;
  std::string texts[2];
  for (gsize i = 0; i < 2; ++i) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(list, i);
    g_autoptr(GVariant) value = g_variant_get_variant(boxed);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) texts[i] = g_variant_get_string(value, nullptr);
  }
  const guint64 page_id = webkit_web_page_get_id(page);
  auto it = Pending().find(request_id);
  if (request_id == 0) {
    for (it = Pending().begin(); it != Pending().end(); ++it) {
      if (it->second.page_id == page_id && it->second.key == texts[1]) break;
    }
  }
  if (it == Pending().end() || it->second.page_id != page_id) return FALSE;
  // Out of the table before the call: the page may ask again from inside its callback.
  JsValuePtr callback = std::move(it->second.callback);
  Pending().erase(it);
  // Nothing reads what the callback returns: the variable only owns it, to let it go.
  [[maybe_unused]] g_autoptr(JSCValue) result =
      jsc_value_function_call(callback.get(), G_TYPE_STRING, texts[0].c_str(), G_TYPE_NONE);
  return TRUE;
}

void OnPageGone(gpointer page_id, GObject*) {
  const auto id = static_cast<guint64>(GPOINTER_TO_SIZE(page_id));
  std::erase_if(Pending(), [id](const auto& entry) { return entry.second.page_id == id; });
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnMessageToPage), nullptr);
  g_object_weak_ref(G_OBJECT(page), OnPageGone, GSIZE_TO_POINTER(static_cast<gsize>(webkit_web_page_get_id(page))));
}

void ReadOrigins(const GVariant* data) {
  if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE(kShellOriginsVariantType))) {
    g_warning("page bridge: the shell named none of its origins; no page gets the bridge");
    return;
  }
  g_autoptr(GVariantIter) schemes = nullptr;
  const gchar* host = nullptr;
  g_variant_get(const_cast<GVariant*>(data), "(as&s)", &schemes, &host);
  for (const gchar* scheme = nullptr; g_variant_iter_next(schemes, "&s", &scheme);)
    g_origins.schemes.emplace_back(scheme);
  g_origins.internal_host = host ? host : "";
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  g_extension = extension;
  ReadOrigins(data);
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   nullptr);
}
