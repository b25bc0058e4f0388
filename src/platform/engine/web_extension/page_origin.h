// Which frames may use the page bridge: those whose document comes from the shell itself, that
// is from one of its private schemes or over http or https from its internal host. Shared by the
// web-process extension (which offers the bridge only to such frames) and the engine (which
// accepts page messages only from them). Needs nothing but GLib, so the extension, built on its
// own, can include it.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::engine {

struct ShellOrigins {
  std::vector<std::string> schemes;  // e.g. "tzv"; any host
  std::string internal_host;         // empty: none
};

// url: the frame's document address as the engine reports it. For the internal host only http
// and https on their default ports count: the shell's endpoint answers nothing else. User names,
// blob:, data:, about: and every unparsable address are refused.
inline bool IsShellOrigin(std::string_view url, const ShellOrigins& origins) {
  if (url.empty() || url.size() > 64 * 1024) return false;
  const std::string text(url);
  g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  if (!scheme) return false;
  for (const std::string& own : origins.schemes) {
    if (!own.empty() && g_ascii_strcasecmp(scheme, own.c_str()) == 0) return true;
  }
  if (origins.internal_host.empty()) return false;
  const bool secure = g_ascii_strcasecmp(scheme, "https") == 0;
  if (!secure && g_ascii_strcasecmp(scheme, "http") != 0) return false;
  const char* host = g_uri_get_host(uri);
  const int port = g_uri_get_port(uri);
  return host && g_ascii_strcasecmp(host, origins.internal_host.c_str()) == 0 &&
         (port == -1 || port == (secure ? 443 : 80)) && g_uri_get_userinfo(uri) == nullptr;
}

// Whether url has one of the shell's link schemes, which run the publication's routines and open
// its files: "dodudizu:", "zvopenit:", "zvopenext:", "zvexternal:" (any letter case).
inline bool IsShellLinkScheme(std::string_view url) {
  for (std::string_view scheme : {"dodudizu:", "zvopenit:", "zvopenext:", "zvexternal:"}) {
    if (url.size() >= scheme.size() && g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

// How the origins travel to the web process (its initialisation data): (as s).
inline constexpr const char* kShellOriginsVariantType = "(ass)";

}  // namespace kestrune::engine
