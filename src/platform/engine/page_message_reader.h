// Reading a page message's parameters as the web process sent them: GLib only, so that the
// reading can be checked without WebKit.
#pragma once

#include <glib.h>

#include <optional>
#include <string_view>

#include "platform/engine/browser_events.h"

namespace kestrune::engine {

// The message named `name` from parameters of the type (tsav) (page_message_format.h): the
// request id, the sending frame's address and the list. Nullopt when the parameters are of
// another type, or the list holds other kinds or more than the bounds allow.
std::optional<ProcessMessage> ReadPageMessage(std::string_view name, GVariant* parameters);

}  // namespace kestrune::engine
