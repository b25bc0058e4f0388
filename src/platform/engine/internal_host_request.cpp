/*
 * Decides from a parsed request head alone what the endpoint does with it, and which header lines
 * pass on. RouteRequest checks the proxy secret first, then treats CONNECT apart from other
 * methods and compares the target host with the internal one. CopyForwardedHeaders filters through
 * IsHopByHop, while HandlerHeaders drops only the two proxy lines.
 */
#include "platform/engine/internal_host_request.h"

#include "base/text.h"

namespace kestrune::engine {

bool IsHopByHop(std::string_view name) {
  // Content-Length and Host are dropped as well: the relay sets length and encoding itself, and
  // the outgoing message takes its host from its URI.
  static constexpr std::string_view kNames[] = {"Connection",
                                                "Keep-Alive",
                                                "Proxy-Authorization",
                                                "Proxy-Authenticate",
                                                "Proxy-Connection",
                                                "TE",
                                                "Trailer",
                                                "Transfer-Encoding",
                                                "Upgrade",
                                                "Content-Length",
                                                "Host"};
  for (auto hop : kNames) {
    if (EqualsIgnoreAsciiCase(name, hop)) return true;
  }
  return false;
}

bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  // OR of each byte pair's XOR over the whole length, so the loop never stops early; diff stays
  // zero only if every byte agrees. A length mismatch still returns at once.
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

namespace {

RequestTarget Routed(RequestRoute route) {
  RequestTarget target;
  target.route = route;
  return target;
}

}  // namespace

RequestTarget RouteRequest(std::string_view method, GUri* uri, const char* authorization,
                           std::string_view expected_authorization, std::string_view internal_host, bool in_tunnel) {
  // Outside a tunnel, a missing or wrong secret returns the default target, kRefused, before the
  // method or host is looked at.
  if (!in_tunnel && (!authorization || !ConstantTimeEquals(authorization, expected_authorization))) return {};
  const char* uri_host = uri ? g_uri_get_host(uri) : nullptr;
  if (method == "CONNECT") {
    if (in_tunnel) return Routed(RequestRoute::kNotAllowed);
    const int port = uri ? g_uri_get_port(uri) : -1;
    // A port of 0 or 70000 gives 400, which also keeps the uint16_t cast below in range.
    if (!uri_host || !*uri_host || port <= 0 || port > 65535) return Routed(RequestRoute::kBadRequest);
    if (EqualsIgnoreAsciiCase(uri_host, internal_host)) return Routed(RequestRoute::kTunnelToInternalHost);
    return {RequestRoute::kTunnel, uri_host, static_cast<uint16_t>(port)};
  }
  // The internal host is served whatever the method or scheme; any other host inside a tunnel is
  // misdirected.
  const bool internal = uri_host && EqualsIgnoreAsciiCase(uri_host, internal_host);
  if (internal) return Routed(RequestRoute::kInternalHost);
  if (in_tunnel) return Routed(RequestRoute::kMisdirected);
  if (!uri || g_strcmp0(g_uri_get_scheme(uri), "http") != 0) return Routed(RequestRoute::kBadRequest);
  return Routed(RequestRoute::kForward);
}

void CopyForwardedHeaders(SoupMessageHeaders* from, SoupMessageHeaders* to) {
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, from);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (!IsHopByHop(name)) soup_message_headers_append(to, name, value);
  }
}

HttpHeaders HandlerHeaders(SoupMessageHeaders* headers) {
  HttpHeaders lines;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (EqualsIgnoreAsciiCase(name, "Proxy-Authorization") || EqualsIgnoreAsciiCase(name, "Proxy-Connection")) continue;
    lines.push_back({name, value});
  }
  return lines;
}

std::optional<uint64_t> StreamedBodyLength(SoupMessageHeaders* headers) {
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
  const goffset length = soup_message_headers_get_content_length(headers);
  // A declared length of zero counts as no streamed body.
  if (length <= 0) return std::nullopt;
  return static_cast<uint64_t>(length);
}

}  // namespace kestrune::engine
