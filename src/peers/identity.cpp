/*
 * Turns a 32-byte secret into an Ed25519 key and a self-signed certificate held in GnuTLS
 * credentials, and reads the key back out of a certificate. The same secret gives the same key,
 * while the certificate is built anew on each call with a random serial and the current time.
 * GnuTLS handles sit in small holders, so an early error return releases them.
 */
#include "peers/identity.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <ctime>

namespace brisolt::peers {

// Held through a shared_ptr, so copies of an Identity share one credentials object and the last
// copy frees it.
struct Identity::Creds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Creds() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

Error tls_error(const char* step, int rv) { return net(std::string(step) + ": " + gnutls_strerror(rv)); }

struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  ~X509Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct X509Crt {
  gnutls_x509_crt_t c = nullptr;
  ~X509Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

}  // namespace

Secret Identity::random_secret() {
  // sodium_init returns 1 when already started, so only a negative value is failure. No error can
  // be returned here, so the process stops rather than hand out a secret that isn't random.
  if (sodium_init() < 0) std::abort();
  Secret s;
  randombytes_buf(s.data(), s.size());
  return s;
}

Result<Identity> Identity::from_secret(const Secret& secret) {
  if (sodium_init() < 0) return std::unexpected(net("libsodium cannot start"));
  Identity id;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(id.key_.data(), sk.data(), secret.data());
  // libsodium's secret key embeds the seed. The import below takes the seed itself, so this copy
  // is wiped at once.
  sodium_memzero(sk.data(), sk.size());

  X509Key key;
  int rv = gnutls_x509_privkey_init(&key.k);
  if (rv < 0) return std::unexpected(tls_error("key", rv));
  gnutls_datum_t x{const_cast<uint8_t*>(id.key_.data()), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(secret.data()), 32};
  rv = gnutls_x509_privkey_import_ecc_raw(key.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return std::unexpected(tls_error("key", rv));

  X509Crt crt;
  rv = gnutls_x509_crt_init(&crt.c);
  if (rv < 0) return std::unexpected(tls_error("certificate", rv));
  const time_t now = time(nullptr);
  uint8_t serial[8];
  randombytes_buf(serial, sizeof serial);
  // DER integers are signed: clearing the top bit keeps the serial positive (0xff becomes 0x7f).
  serial[0] &= 0x7f;
  const char* cn = "brisolt peer";
  if ((rv = gnutls_x509_crt_set_version(crt.c, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.c, now - 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.c, now + time_t{20} * 365 * 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn, std::strlen(cn))) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.c, key.k)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA512, 0)) < 0) {
    return std::unexpected(tls_error("certificate", rv));
  }

  auto creds = std::make_shared<Creds>();
  rv = gnutls_certificate_allocate_credentials(&creds->cred);
  if (rv < 0) return std::unexpected(tls_error("credentials", rv));
  rv = gnutls_certificate_set_x509_key(creds->cred, &crt.c, 1, key.k);
  if (rv < 0) return std::unexpected(tls_error("credentials", rv));
  id.creds_ = std::move(creds);
  return id;
}

// Borrowed: valid while some copy of this Identity lives, and null for one not made by
// from_secret.
void* Identity::credentials() const { return creds_ ? creds_->cred : nullptr; }

Result<Key> key_of_certificate(const uint8_t* der, size_t len) {
  X509Crt crt;
  int rv = gnutls_x509_crt_init(&crt.c);
  if (rv < 0) return std::unexpected(tls_error("certificate", rv));
  gnutls_datum_t d{const_cast<uint8_t*>(der), static_cast<unsigned>(len)};
  rv = gnutls_x509_crt_import(crt.c, &d, GNUTLS_X509_FMT_DER);
  if (rv < 0) return std::unexpected(tls_error("certificate", rv));
  gnutls_pubkey_t pub = nullptr;
  if ((rv = gnutls_pubkey_init(&pub)) < 0) return std::unexpected(tls_error("certificate", rv));
  rv = gnutls_pubkey_import_x509(pub, crt.c, 0);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  if (rv >= 0) rv = gnutls_pubkey_export_ecc_raw(pub, &curve, &x, nullptr);
  // Released before rv is tested, so both outcomes free it; x has its own memory.
  gnutls_pubkey_deinit(pub);
  if (rv < 0) return std::unexpected(net("the certificate's key is not Ed25519"));
  Key key{};
  // Length alone is not enough: a P-256 x coordinate is usually 32 bytes too.
  const bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == key.size();
  if (ok) std::memcpy(key.data(), x.data, key.size());
  gnutls_free(x.data);
  if (!ok) return std::unexpected(net("the certificate's key is not Ed25519"));
  return key;
}

}  // namespace brisolt::peers
