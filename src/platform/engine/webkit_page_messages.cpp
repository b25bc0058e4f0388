// Page messages between a view and the shell's web-process extension. Both ways the parameters
// are (t s av): request id, sending frame's address, list (page_message_format.h). A message
// from the page reaches the browser's client only when the frame that sent it shows one of the
// shell's own pages; the web process reports that frame, the page has no say in it.
#include <glib.h>

#include <optional>

#include "platform/engine/web_extension/page_message_format.h"
#include "platform/engine/webkit_internal.h"

namespace kestrune::engine {
namespace {

// The list, or nullopt when it holds other kinds or more than the bounds allow.
std::optional<std::vector<ProcessValue>> ReadList(GVariant* list) {
  std::vector<ProcessValue> items;
  const gsize count = g_variant_n_children(list);
  if (count > kPageMessageMaxItems) return std::nullopt;
  size_t text_bytes = 0;
  for (gsize i = 0; i < count; ++i) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(list, i);
    g_autoptr(GVariant) value = g_variant_get_variant(boxed);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      gsize length = 0;
      const gchar* text = g_variant_get_string(value, &length);
      text_bytes += length;
      if (text_bytes > kPageMessageMaxTextBytes) return std::nullopt;
      items.emplace_back(std::string(text, length));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      items.emplace_back(static_cast<int32_t>(g_variant_get_int32(value)));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      items.emplace_back(static_cast<bool>(g_variant_get_boolean(value)));
    } else {
      return std::nullopt;
    }
  }
  return items;
}

// A message string from the shell's text: not valid UTF-8 (a value read from an older state
// file) is mended rather than dropped; a NUL ends it.
GVariant* NewMessageString(const std::string& text) {
  if (g_utf8_validate(text.c_str(), -1, nullptr)) return g_variant_new_string(text.c_str());
  g_autofree gchar* valid = g_utf8_make_valid(text.c_str(), -1);
  return g_variant_new_string(valid);
}

}  // namespace

ShellOrigins WebKitEngine::PageOrigins() const {
  ShellOrigins origins;
  for (const auto& entry : schemes_) origins.schemes.push_back(entry->scheme);
  origins.internal_host = internal_host_;
  return origins;
}

void WebKitEngine::OfferPageOrigins() {
  // Asked for every web process about to start, so schemes and the host registered after the
  // engine's start count too.
  g_signal_connect(context_.get(), "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
                     const ShellOrigins origins = static_cast<WebKitEngine*>(self)->PageOrigins();
                     g_auto(GVariantBuilder) schemes = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("as"));
                     for (const std::string& scheme : origins.schemes)
                       g_variant_builder_add(&schemes, "s", scheme.c_str());
                     webkit_web_context_set_web_extensions_initialization_user_data(
                         context, g_variant_new(kShellOriginsVariantType, &schemes, origins.internal_host.c_str()));
                   }),
                   this);
}

gboolean ReceivePageMessage(WebKitBrowser& browser, WebKitUserMessage* user_message) {
  const char* name = webkit_user_message_get_name(user_message);
  GVariant* parameters = webkit_user_message_get_parameters(user_message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageMessageVariantType))) {
    g_debug("page message \"%s\" in an unknown form ignored", name);
    return FALSE;
  }
  ProcessMessage message;
  message.name = name;
  guint64 request_id = 0;
  const gchar* frame_url = nullptr;
  g_autoptr(GVariant) list = nullptr;
  g_variant_get(parameters, "(t&s@av)", &request_id, &frame_url, &list);
  message.request_id = request_id;
  message.frame_url = frame_url;
  if (!IsShellOrigin(message.frame_url, browser.engine().PageOrigins())) {
    g_debug("page message \"%s\" from a frame outside the shell's pages refused", name);
    return FALSE;
  }
  auto items = ReadList(list);
  if (!items) {
    g_debug("page message \"%s\" with unreadable or oversized parameters ignored", name);
    return FALSE;
  }
  message.arguments = std::move(*items);
  if (browser.ReceiveFrameMessage(message)) return TRUE;
  return browser.Client().OnProcessMessage(browser, message);
}

void SendPageMessage(WebKitWebView* view, const ProcessMessage& message) {
  g_auto(GVariantBuilder) list = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
  for (const auto& argument : message.arguments) {
    GVariant* value = nullptr;
    if (auto* text = std::get_if<std::string>(&argument)) value = NewMessageString(*text);
    if (auto* number = std::get_if<int32_t>(&argument)) value = g_variant_new_int32(*number);
    if (auto* flag = std::get_if<bool>(&argument)) value = g_variant_new_boolean(*flag);
    g_variant_builder_add(&list, "v", value);
  }
  GVariant* children[] = {g_variant_new_uint64(message.request_id), g_variant_new_string(""),
                          g_variant_builder_end(&list)};
  // The floating message takes the floating parameters; the view consumes the message.
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(message.name.c_str(), g_variant_new_tuple(children, 3)), nullptr, nullptr, nullptr);
}

}  // namespace kestrune::engine
