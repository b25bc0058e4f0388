// The loopback HTTP endpoint the engine uses as its proxy for http and https: requests for the
// internal host go to the ResourceHandler, requests for every other host are forwarded. Clients
// must present the per-run secret as proxy credentials (Basic); anything else gets 407. A CONNECT
// to the internal host is answered here over TLS with the run's own certificate; a CONNECT to
// any other host becomes a blind tunnel to it, whose certificate the client checks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/engine/resource_request.h"

namespace kestrune::engine {

class InternalHostEndpoint {
 public:
  // Threads reading answer bodies, shared in turns by all bodies in progress; a body whose
  // client is slow holds none while it waits.
  static constexpr size_t kBodyPumpThreads = 4;

  // Listens on 127.0.0.1 at a free port, on a thread of its own. Throws Error when it cannot.
  InternalHostEndpoint(std::string internal_host, std::shared_ptr<ResourceHandler> handler);
  // Cancels every request in progress, closes the connections and joins its threads (a body
  // read under way is waited for).
  ~InternalHostEndpoint();
  InternalHostEndpoint(const InternalHostEndpoint&) = delete;
  InternalHostEndpoint& operator=(const InternalHostEndpoint&) = delete;

  uint16_t port() const;
  std::string ProxyUrl() const;  // "http://127.0.0.1:<port>"
  // The proxy credentials; the secret is random per run and never written anywhere.
  const std::string& user() const;
  const std::string& secret() const;
  // The run's self-signed certificate for the internal host (PEM, the public part only); its
  // private key stays inside the endpoint.
  const std::string& certificate_pem() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// A 256-bit random secret as 64 hex digits (from the kernel's random source).
std::string MakeRunSecret();

}  // namespace kestrune::engine
