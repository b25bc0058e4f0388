// The FastCGI pool's defaults, one value each for the publication's start and the pool of
// php-cgi engines that carries them out.
#pragma once

#include <cstddef>

namespace kestrune {

// Idle php-cgi processes kept for the next requests.
inline constexpr size_t kPhpPoolSize = 8;
// Requests one php-cgi process serves before it is replaced by a fresh one.
inline constexpr int kPhpRequestsPerProcess = 400;
// Connections one php-cgi start prepares: each is served by one process that php-cgi forks and
// that ends after its requests, so a start lasts this many processes' lives (with 400 requests
// each, an exec'd start per 51,200 requests). Each holds a descriptor of the shell's while it
// waits, and two starts overlap while the next one is made.
inline constexpr int kPhpConnectionsPerStart = 128;

}  // namespace kestrune
