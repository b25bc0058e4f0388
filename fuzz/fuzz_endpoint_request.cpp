// Requests to the internal host's loopback endpoint as a local client writes them: the head is
// parsed by libsoup's own request parser and made into an address the way libsoup's server
// makes it, then read by the endpoint's own functions: the secret, the route (proxy requests,
// CONNECT targets, requests inside a tunnel), the header lines a forward copies and those the
// handler gets, and whether the body streams. The first byte picks the case: bit 0, the request
// came through a tunnel; bit 1, "@S@" in the head stands for the right Proxy-Authorization and
// "@S<digit>@" for it without its last <digit> bytes.
#include <libsoup/soup.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/engine/internal_host_request.h"

namespace {

using namespace kestrune;
using namespace kestrune::engine;

constexpr std::string_view kHost = "kestrune.invalid";
constexpr std::string_view kExpected = "Basic a2VzdHJ1bmU6MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr auto kUriFlags =
    static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY |
                           G_URI_FLAGS_ENCODED_FRAGMENT | G_URI_FLAGS_SCHEME_NORMALIZE);

// The address libsoup's server gives a request: the authority of a CONNECT, an absolute
// address as it stands, or the Host line before a path.
GUri* RequestUri(const char* method, const char* path, SoupMessageHeaders* headers, bool secure) {
  const char* host = soup_message_headers_get_one(headers, "Host");
  if (host && std::strchr(host, '/')) return nullptr;
  GUri* uri = nullptr;
  if (std::string_view(method) == "CONNECT") {
    std::string text = std::string("http://") + path;
    uri = g_uri_parse(text.c_str(), kUriFlags, nullptr);
    if (uri && (g_uri_get_user(uri) || g_uri_get_query(uri) || g_uri_get_fragment(uri) || !g_uri_get_host(uri) ||
                g_uri_get_port(uri) <= 0 || std::strcmp(g_uri_get_path(uri), "/") != 0)) {
      g_uri_unref(uri);
      uri = nullptr;
    }
  } else if (*path != '/') {
    uri = g_uri_parse(path, kUriFlags, nullptr);
  } else if (host) {
    std::string text = std::string(secure ? "https://" : "http://") + host + path;
    uri = g_uri_parse(text.c_str(), kUriFlags, nullptr);
  }
  if (uri && !g_uri_get_host(uri)) {
    g_uri_unref(uri);
    uri = nullptr;
  }
  return uri;
}

void CheckRoute(const RequestTarget& target, std::string_view method, GUri* uri, const char* authorization,
                bool in_tunnel) {
  const bool authorized = in_tunnel || (authorization && std::string_view(authorization) == kExpected);
  // The secret is taken exactly as it is: no prefix, no longer value, no empty one.
  if (authorized != (target.route != RequestRoute::kRefused)) __builtin_trap();
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  const bool internal = host && EqualsIgnoreAsciiCase(host, kHost);
  switch (target.route) {
    case RequestRoute::kRefused:
    case RequestRoute::kBadRequest:
      break;
    case RequestRoute::kNotAllowed:
      if (!in_tunnel || method != "CONNECT") __builtin_trap();
      break;
    case RequestRoute::kMisdirected:
      if (!in_tunnel || internal) __builtin_trap();
      break;
    case RequestRoute::kTunnelToInternalHost:
      if (in_tunnel || method != "CONNECT" || !internal) __builtin_trap();
      break;
    case RequestRoute::kTunnel:
      // A blind tunnel goes only where the CONNECT said, never to the internal host.
      if (in_tunnel || method != "CONNECT" || internal || target.host.empty() || target.host != host ||
          target.port == 0 || target.port != g_uri_get_port(uri))
        __builtin_trap();
      break;
    case RequestRoute::kForward:
      if (in_tunnel || method == "CONNECT" || internal || std::string_view(g_uri_get_scheme(uri)) != "http")
        __builtin_trap();
      break;
    case RequestRoute::kInternalHost:
      if (method == "CONNECT" || !internal) __builtin_trap();
      break;
  }
}

void CheckHeaders(SoupMessageHeaders* headers) {
  SoupMessageHeaders* copied = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
  CopyForwardedHeaders(headers, copied);
  // A forward keeps every line that is not hop-by-hop, in order, and none that is.
  SoupMessageHeadersIter from, to;
  soup_message_headers_iter_init(&from, headers);
  soup_message_headers_iter_init(&to, copied);
  const char *name, *value, *copied_name, *copied_value;
  while (soup_message_headers_iter_next(&from, &name, &value)) {
    if (IsHopByHop(name)) continue;
    if (!soup_message_headers_iter_next(&to, &copied_name, &copied_value) || std::strcmp(name, copied_name) != 0 ||
        std::strcmp(value, copied_value) != 0)
      __builtin_trap();
  }
  if (soup_message_headers_iter_next(&to, &copied_name, &copied_value)) __builtin_trap();
  soup_message_headers_unref(copied);
  // The handler never sees the secret.
  for (const HttpHeader& header : HandlerHeaders(headers)) {
    if (EqualsIgnoreAsciiCase(header.name, "Proxy-Authorization") ||
        EqualsIgnoreAsciiCase(header.name, "Proxy-Connection"))
      __builtin_trap();
  }
  if (auto length = StreamedBodyLength(headers)) {
    if (*length == 0 || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const bool in_tunnel = data[0] & 1;
  std::string head(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 2) {
    // "@S@" is the whole value, "@S<digit>@" the value without its last <digit> bytes.
    for (size_t at = 0; (at = head.find("@S", at)) != std::string::npos;) {
      if (at + 2 < head.size() && head[at + 2] == '@') {
        head.replace(at, 3, kExpected);
        at += kExpected.size();
      } else if (at + 3 < head.size() && head[at + 2] >= '0' && head[at + 2] <= '9' && head[at + 3] == '@') {
        const std::string_view prefix = kExpected.substr(0, kExpected.size() - static_cast<size_t>(head[at + 2] - '0'));
        head.replace(at, 4, prefix);
        at += prefix.size();
      } else {
        at += 2;
      }
    }
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
  char* method = nullptr;
  char* path = nullptr;
  SoupHTTPVersion version;
  const guint status =
      soup_headers_parse_request(head.c_str(), static_cast<unsigned>(head.size()), headers, &method, &path, &version);
  if (SOUP_STATUS_IS_SUCCESSFUL(status)) {
    GUri* uri = RequestUri(method, path, headers, in_tunnel);
    if (uri) {
      const char* authorization = soup_message_headers_get_one(headers, "Proxy-Authorization");
      const RequestTarget target = RouteRequest(method, uri, authorization, kExpected, kHost, in_tunnel);
      CheckRoute(target, method, uri, authorization, in_tunnel);
      CheckHeaders(headers);
      g_uri_unref(uri);
    }
  }
  g_free(method);
  g_free(path);
  soup_message_headers_unref(headers);
  return 0;
}
