// The per-run certificate on GnuTLS: key, certificate and self-signature in memory only.
#include "platform/engine/run_certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "base/error.h"

namespace kestrune::engine {

namespace {

constexpr time_t kValidBefore = 60 * 60;          // clocks that differ a little
constexpr time_t kValidFor = 365 * 24 * 60 * 60;  // longer than any run
constexpr size_t kMaxHostLength = 253;

void Check(int result, const char* step) {
  if (result < 0)
    throw Error(std::string("The run certificate cannot be made (") + step + "): " + gnutls_strerror(result));
}

struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CertificateDeleter {
  void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeleter>;

// A datum GnuTLS allocated, wiped (it may hold the key) and freed on every way out.
struct Datum {
  gnutls_datum_t value{nullptr, 0};
  ~Datum() {
    if (!value.data) return;
    explicit_bzero(value.data, value.size);
    gnutls_free(value.data);
  }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(value.data), value.size); }
};

}  // namespace

RunCertificate::RunCertificate(RunCertificate&& other) noexcept
    : certificate_pem(std::move(other.certificate_pem)), private_key_pem(std::move(other.private_key_pem)) {
  WipeSecret(other.private_key_pem);
}

RunCertificate::~RunCertificate() { WipeSecret(private_key_pem); }

void WipeSecret(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

RunCertificate MakeRunCertificate(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength) throw Error("The run certificate needs a host name.");
  gnutls_x509_privkey_t raw_key = nullptr;
  Check(gnutls_x509_privkey_init(&raw_key), "key");
  Key key(raw_key);
  Check(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key");

  gnutls_x509_crt_t raw_certificate = nullptr;
  Check(gnutls_x509_crt_init(&raw_certificate), "certificate");
  Certificate certificate(raw_certificate);
  gnutls_x509_crt_t crt = certificate.get();
  Check(gnutls_x509_crt_set_version(crt, 3), "version");
  unsigned char serial[16];
  Check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
  serial[0] &= 0x7f;  // a positive number
  serial[0] |= 0x01;  // without a leading zero byte
  Check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  const time_t now = time(nullptr);
  Check(gnutls_x509_crt_set_activation_time(crt, now - kValidBefore), "validity");
  Check(gnutls_x509_crt_set_expiration_time(crt, now + kValidFor), "validity");
  Check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, host.data(),
                                      static_cast<unsigned>(host.size())),
        "name");
  Check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, host.data(), static_cast<unsigned>(host.size()),
                                             GNUTLS_FSAN_SET),
        "name");
  Check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
  Check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  Check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "usage");
  Check(gnutls_x509_crt_set_key(crt, key.get()), "key");
  Check(gnutls_x509_crt_sign2(crt, crt, key.get(), GNUTLS_DIG_SHA256, 0), "signature");

  RunCertificate result;
  Datum certificate_text;
  Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &certificate_text.value), "export");
  result.certificate_pem = certificate_text.Text();
  Datum key_text;
  Check(gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key_text.value),
        "export");
  result.private_key_pem.reserve(key_text.value.size);  // one buffer: no copy of the key is left behind unwiped
  result.private_key_pem.assign(reinterpret_cast<const char*>(key_text.value.data), key_text.value.size);
  return result;
}

}  // namespace kestrune::engine
