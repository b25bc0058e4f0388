// Page messages between a view and the shell's web-process extension. Both ways the parameters
// are (t s av): request id, sending frame's address, list (page_message_format.h). A message
// from the page reaches the browser's client only when the frame that sent it shows one of the
// shell's own pages; the web process reports that frame, the page has no say in it.
#include <glib.h>

#include <optional>

#include "platform/engine/page_message_reader.h"
#include "platform/engine/web_extension/page_message_format.h"
#include "platform/engine/webkit_internal.h"

namespace kestrune::engine {
namespace {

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
  std::optional<ProcessMessage> read = ReadPageMessage(name, parameters);
  if (!read) {
    g_debug("page message \"%s\" with unreadable or oversized parameters ignored", name);
    return FALSE;
  }
  const ProcessMessage& message = *read;
  if (!IsShellOrigin(message.frame_url, browser.engine().PageOrigins())) {
    g_debug("page message \"%s\" from a frame outside the shell's pages refused", name);
    return FALSE;
  }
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
