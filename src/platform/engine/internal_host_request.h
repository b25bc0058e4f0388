// The endpoint's own reading of a request once libsoup has parsed its head: whether it carries
// the secret, where it goes, which of its header lines are passed on and whether its body
// streams. Functions of the parsed head alone, so that the fuzz target runs them without a
// server. Private to the engine layer: only the endpoint's own files include it.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/resource_request.h"

namespace kestrune::engine {

// Header lines that belong to one connection and are never passed on (nor taken from a handler).
bool IsHopByHop(std::string_view name);

// Whether `given` is exactly `expected`, in a time that does not tell where they first differ.
bool ConstantTimeEquals(std::string_view given, std::string_view expected);

enum class RequestRoute {
  kRefused,               // 407: the secret is missing or wrong
  kBadRequest,            // 400: a CONNECT without a usable target, or a forward that is not http
  kNotAllowed,            // 405: a CONNECT inside a tunnel
  kMisdirected,           // 421: another host inside a tunnel to the internal host
  kTunnelToInternalHost,  // a CONNECT answered here over TLS
  kTunnel,                // a CONNECT to another host: a blind tunnel to `host`:`port`
  kForward,               // plain http to another host
  kInternalHost,          // for the handler
};

struct RequestTarget {
  RequestRoute route = RequestRoute::kRefused;
  std::string host;  // a tunnel's target
  uint16_t port = 0;
};

// `uri` is the address libsoup made of the request line (and Host), `authorization` its
// Proxy-Authorization line (null: none). A request inside a TLS tunnel needs no secret: its
// CONNECT gave it.
RequestTarget RouteRequest(std::string_view method, GUri* uri, const char* authorization,
                           std::string_view expected_authorization, std::string_view internal_host, bool in_tunnel);

// Every header line but the hop-by-hop ones, in order.
void CopyForwardedHeaders(SoupMessageHeaders* from, SoupMessageHeaders* to);

// The request's header lines as the handler gets them: all but the proxy's own, in order.
HttpHeaders HandlerHeaders(SoupMessageHeaders* headers);

// The length of a request body that goes to the handler as it arrives: one of known length.
// None for no body and for one sent in chunks, which is taken whole, as its length has to be
// known before PHP starts.
std::optional<uint64_t> StreamedBodyLength(SoupMessageHeaders* headers);

}  // namespace kestrune::engine
