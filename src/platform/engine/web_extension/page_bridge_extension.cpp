// The page bridge's half inside each web process: gives every frame the global object
// "kestrune" and the window functions resizeTo, moveTo and exportPDF, turns each call into a
// page message for the shell, and calls back the page when the answer "kvrres" arrives.
// Messages carry their arguments as an array of variants (strings, 32-bit integers, booleans),
// as the engine layer reads them.
#include <webkit2/webkit-web-extension.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// References in function bodies are held by g_autoptr / g_autofree. The module is built on its
// own, without the shell's headers, so the one reference kept beyond a call (a waiting page
// callback) has this owner of its own.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using JsValuePtr = std::unique_ptr<JSCValue, ObjectUnref>;

enum class Kind { kString, kFunction, kBoolean, kAny };

struct BridgeFunction {
  const char* name;
  const char* message;
  std::vector<Kind> arguments;  // checked in order; the minimum count is their number
  int callback_index;           // -1: the call waits for no answer
};

const BridgeFunction kFunctions[] = {
    {"GotoPage", "kvrgoto", {Kind::kString, Kind::kString}, -1},
    {"ShowWinNotif", "kvrwinnotif", {Kind::kString, Kind::kString}, -1},
    {"CloseCurrentWindow", "kvrclosedlg", {}, -1},
    {"RunDODudizuCode", "kvrruncode", {Kind::kString}, -1},
    {"RunDODudizuCom", "kvrrunzvs", {Kind::kString}, -1},
    {"SetGlobalVariable", "kvrsetvar", {Kind::kString, Kind::kAny, Kind::kBoolean}, -1},
    {"GetString", "kvrgetstr", {Kind::kString, Kind::kFunction}, 1},
    {"GetDODudizuCom", "kvrgetzvs", {Kind::kString, Kind::kFunction}, 1},
    {"GetGlobalVariable", "kvrgetvar", {Kind::kString, Kind::kString, Kind::kFunction}, 2},
};

// A page callback waiting for its answer, keyed by the request's first argument (exact text).
// Used on the web process's main thread only.
struct PendingCallback {
  JsValuePtr callback;
  guint64 frame_id = 0;
};
std::map<std::string, PendingCallback>& Pending() {
  // Never destroyed: callbacks still waiting when the web process exits are left to the end of
  // the process, as they always were; releasing them from a static destructor could reach a
  // JavaScript engine that is already shutting down.
  static auto* const table = new std::map<std::string, PendingCallback>();
  return *table;
}
WebKitWebExtension* g_extension = nullptr;

struct Binding {
  const BridgeFunction* function = nullptr;  // null for the window functions
  std::string window_function;
  guint64 page_id = 0;
  guint64 frame_id = 0;
};

bool Matches(JSCValue* value, Kind kind) {
  switch (kind) {
    case Kind::kString:
      return jsc_value_is_string(value);
    case Kind::kFunction:
      return jsc_value_is_function(value);
    case Kind::kBoolean:
      return jsc_value_is_boolean(value);
    case Kind::kAny:
      return true;
  }
  return false;
}

std::string Text(JSCValue* value) {
  g_autofree gchar* text = jsc_value_to_string(value);
  return text ? text : "";
}

// A whole number from 0 to 4294967295, as the window functions accept.
bool UnsignedInteger(JSCValue* value, gint32& out) {
  if (!jsc_value_is_number(value)) return false;
  double number = jsc_value_to_double(value);
  if (!(number >= 0 && number <= 4294967295.0) || std::floor(number) != number) return false;
  out = static_cast<gint32>(static_cast<guint32>(number));
  return true;
}

void Send(guint64 page_id, const char* name, GVariantBuilder* builder) {
  g_autoptr(GVariant) parameters = g_variant_ref_sink(g_variant_builder_end(builder));
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page) return;  // the page has gone: dropped
  // The message takes a reference of its own to the parameters; the page consumes the floating message.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr, nullptr, nullptr);
}

void CallBridge(GPtrArray* arguments, Binding* binding) {
  const BridgeFunction& function = *binding->function;
  if (arguments->len < function.arguments.size()) return;
  for (size_t i = 0; i < function.arguments.size(); ++i) {
    if (!Matches(static_cast<JSCValue*>(g_ptr_array_index(arguments, i)), function.arguments[i])) return;
  }
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
  for (size_t i = 0; i < function.arguments.size(); ++i) {
    if (static_cast<int>(i) == function.callback_index) continue;
    auto* value = static_cast<JSCValue*>(g_ptr_array_index(arguments, i));
    GVariant* item = function.arguments[i] == Kind::kBoolean ? g_variant_new_boolean(jsc_value_to_boolean(value))
                                                             : g_variant_new_string(Text(value).c_str());
    g_variant_builder_add(&builder, "v", item);
  }
  if (function.callback_index >= 0) {
    // Recorded before sending, so an answer can never arrive before its entry.
    std::string key = Text(static_cast<JSCValue*>(g_ptr_array_index(arguments, 0)));
    auto* callback = static_cast<JSCValue*>(g_ptr_array_index(arguments, function.callback_index));
    Pending()[key] = PendingCallback{JsValuePtr(static_cast<JSCValue*>(g_object_ref(callback))), binding->frame_id};
  }
  Send(binding->page_id, function.message, &builder);
}

void CallWindowFunction(GPtrArray* arguments, Binding* binding) {
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
  const std::string& name = binding->window_function;
  if (name == "exportPDF") {
    if (arguments->len < 1 || !jsc_value_is_string(static_cast<JSCValue*>(g_ptr_array_index(arguments, 0)))) return;
    g_variant_builder_add(&builder, "v",
                          g_variant_new_string(Text(static_cast<JSCValue*>(g_ptr_array_index(arguments, 0))).c_str()));
    Send(binding->page_id, "kvrexportpdf", &builder);
    return;
  }
  gint32 first = 0, second = 0;
  if (arguments->len < 2 || !UnsignedInteger(static_cast<JSCValue*>(g_ptr_array_index(arguments, 0)), first) ||
      !UnsignedInteger(static_cast<JSCValue*>(g_ptr_array_index(arguments, 1)), second)) {
    return;
  }
  g_variant_builder_add(&builder, "v", g_variant_new_int32(first));
  g_variant_builder_add(&builder, "v", g_variant_new_int32(second));
  Send(binding->page_id, name == "resizeTo" ? "kvrresizewin" : "kvrmovwin", &builder);
}

void DeleteBinding(gpointer data) { delete static_cast<Binding*>(data); }

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  guint64 frame_id = webkit_frame_get_id(frame);
  // A new document in the frame: callbacks of the old one can never be answered usefully.
  std::erase_if(Pending(), [frame_id](const auto& entry) { return entry.second.frame_id == frame_id; });
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  guint64 page_id = webkit_web_page_get_id(page);
  g_autoptr(JSCValue) bridge = nullptr;
  if (jsc_value_object_has_property(global, "kestrune")) {
    g_autoptr(JSCValue) found = jsc_value_object_get_property(global, "kestrune");
    if (found && jsc_value_is_object(found)) bridge = g_steal_pointer(&found);
  }
  if (!bridge) {
    bridge = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(global, "kestrune", bridge);
  }
  for (const auto& function : kFunctions) {
    auto* binding = new Binding{&function, "", page_id, frame_id};
    g_autoptr(JSCValue) native = jsc_value_new_function_variadic(context, function.name, G_CALLBACK(CallBridge),
                                                                 binding, DeleteBinding, G_TYPE_NONE);
    jsc_value_object_set_property(bridge, function.name, native);
  }
  for (const char* name : {"resizeTo", "moveTo", "exportPDF"}) {
    auto* binding = new Binding{nullptr, name, page_id, frame_id};
    g_autoptr(JSCValue) native = jsc_value_new_function_variadic(context, name, G_CALLBACK(CallWindowFunction), binding,
                                                                 DeleteBinding, G_TYPE_NONE);
    jsc_value_object_set_property(global, name, native);
  }
}

gboolean OnMessageToPage(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "kvrres") != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("av")) || g_variant_n_children(parameters) < 2) {
    return FALSE;
  }
  std::string texts[2];
  for (gsize i = 0; i < 2; ++i) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(parameters, i);
    g_autoptr(GVariant) value = g_variant_get_variant(boxed);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) texts[i] = g_variant_get_string(value, nullptr);
  }
  auto it = Pending().find(texts[1]);
  if (it == Pending().end()) return FALSE;
  // Out of the table before the call: the page may ask again from inside its callback.
  JsValuePtr callback = std::move(it->second.callback);
  Pending().erase(it);
  g_autoptr(JSCValue) result = jsc_value_function_call(callback.get(), G_TYPE_STRING, texts[0].c_str(), G_TYPE_NONE);
  return TRUE;
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnMessageToPage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   nullptr);
}
