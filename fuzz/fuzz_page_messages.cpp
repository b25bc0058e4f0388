// Page-bridge messages as the web process sends them: GVariant bytes of any type (the first
// byte chooses between the message's own type and a variant holding any type), read as the
// shell reads them. What is read keeps the bounds on items and text, and its strings are UTF-8.
#include <glib.h>

#include <string>

#include "platform/engine/page_message_reader.h"
#include "platform/engine/web_extension/page_message_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::engine;
  if (size == 0) return 0;
  const bool any_type = data[0] & 1;
  GBytes* bytes = g_bytes_new(data + 1, size - 1);
  GVariant* outer = g_variant_ref_sink(g_variant_new_from_bytes(
      any_type ? G_VARIANT_TYPE_VARIANT : G_VARIANT_TYPE(kPageMessageVariantType), bytes, FALSE));
  g_bytes_unref(bytes);
  GVariant* parameters = any_type ? g_variant_get_variant(outer) : g_variant_ref(outer);
  if (const auto message = ReadPageMessage("kvrfuzz", parameters)) {
    if (message->arguments.size() > kPageMessageMaxItems) __builtin_trap();
    size_t text = 0;
    for (const ProcessValue& value : message->arguments) {
      if (const auto* string = std::get_if<std::string>(&value)) {
        text += string->size();
        if (!g_utf8_validate(string->data(), static_cast<gssize>(string->size()), nullptr)) __builtin_trap();
      }
    }
    if (text > kPageMessageMaxTextBytes) __builtin_trap();
    if (!g_utf8_validate(message->frame_url.data(), static_cast<gssize>(message->frame_url.size()), nullptr))
      __builtin_trap();
  }
  g_variant_unref(parameters);
  g_variant_unref(outer);
  return 0;
}
