// Checks of a request's head that the back end leaves to its user: framing a second reader
// could take differently (request smuggling), repeated Host headers, and a path that decodes to
// a NUL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_server.h"

namespace kestrune::http {

// Why the head must be refused, or nothing when it frames its body one way only. Refused: a
// Content-Length that is not a plain decimal number ("3, 40"), two that differ, one beside a
// Transfer-Encoding, more than one Transfer-Encoding, more than one Host.
std::optional<std::string> RequestHeadFault(const std::vector<Header>& headers);

// The path percent-decoded once ("+" stays), or nothing when it decodes to a NUL: the rest of
// the program holds paths as C strings would, and a NUL would cut them.
std::optional<std::string> DecodeRequestPath(std::string_view raw);

}  // namespace kestrune::http
