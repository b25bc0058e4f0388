/*
 * Turns a page message's parameters from the web process into a ProcessMessage: ReadPageMessage
 * checks the tuple's type and takes the request id, the frame's address and the list, and ReadList
 * unboxes each list item into a ProcessValue within the bounds of page_message_format.h. Any
 * mismatch gives nullopt, never a partial message; an empty list gives a message with no
 * arguments.
 */
#include "platform/engine/page_message_reader.h"

#include <string>
#include <vector>

#include "platform/engine/web_extension/page_message_format.h"

namespace kestrune::engine {
namespace {

// The list, or nullopt when it holds other kinds or more than the bounds allow.
std::optional<std::vector<ProcessValue>> ReadList(GVariant* list) {
  std::vector<ProcessValue> items;
  const gsize count = g_variant_n_children(list);
  // The count is checked before any item is unboxed, so an overlong list is refused unread.
  if (count > kPageMessageMaxItems) return std::nullopt;
  size_t text_bytes = 0;
  for (gsize i = 0; i < count; ++i) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(list, i);
    g_autoptr(GVariant) value = g_variant_get_variant(boxed);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      gsize length = 0;
      const gchar* text = g_variant_get_string(value, &length);
      // The bound is on the text of all items together, not on each one.
      text_bytes += length;
      if (text_bytes > kPageMessageMaxTextBytes) return std::nullopt;
      items.emplace_back(std::string(text, length));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      items.emplace_back(static_cast<int32_t>(g_variant_get_int32(value)));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      items.emplace_back(static_cast<bool>(g_variant_get_boolean(value)));
    } else {
      // Any other kind, such as a double or a nested array, refuses the whole list.
      return std::nullopt;
    }
  }
  return items;
}

}  // namespace

std::optional<ProcessMessage> ReadPageMessage(std::string_view name, GVariant* parameters) {
  // The type is checked first because g_variant_get below reads exactly this layout; null
  // parameters are refused too.
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageMessageVariantType))) return std::nullopt;
  ProcessMessage message;
  message.name = name;
  guint64 request_id = 0;
  const gchar* frame_url = nullptr;
  g_autoptr(GVariant) list = nullptr;
  // "&s" borrows the string from parameters, while "@av" gives a new reference to the list,
  // released by g_autoptr.
  g_variant_get(parameters, "(t&s@av)", &request_id, &frame_url, &list);
  message.request_id = request_id;
  message.frame_url = frame_url;
  auto items = ReadList(list);
  if (!items) return std::nullopt;
  message.arguments = std::move(*items);
  return message;
}

}  // namespace kestrune::engine
