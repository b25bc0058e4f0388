// A self-signed TLS server certificate for one host name, made in memory at each start: the
// endpoint terminates https for the internal host with it, and the engine accepts exactly it.
#pragma once

#include <string>

namespace kestrune::engine {

struct RunCertificate {
  RunCertificate() = default;
  RunCertificate(RunCertificate&& other) noexcept;
  RunCertificate& operator=(RunCertificate&&) = delete;
  RunCertificate(const RunCertificate&) = delete;
  RunCertificate& operator=(const RunCertificate&) = delete;
  // Overwrites the private key before its memory is given back.
  ~RunCertificate();

  std::string certificate_pem;  // the public part, "-----BEGIN CERTIFICATE-----"
  std::string private_key_pem;  // unencrypted PKCS#8, "-----BEGIN PRIVATE KEY-----"; never logged or written
};

// A fresh ECDSA P-256 key and a certificate for host (its subject name and only DNS name), valid
// from an hour ago for a year, for TLS servers only. Throws Error when it cannot be made.
RunCertificate MakeRunCertificate(const std::string& host);

// Overwrites text in a way the compiler keeps, then empties it.
void WipeSecret(std::string& text);

}  // namespace kestrune::engine
