// A machine's peer identity: its Ed25519 key, shown to other machines in a self-signed
// certificate. Only the key counts; names and dates in the certificate are decoration.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "peers/error.h"
#include "peers/peer.h"

namespace brisolt::peers {

using Secret = std::array<uint8_t, 32>;

class Identity {
 public:
  // From the 32-byte secret (the Ed25519 seed).
  [[nodiscard]] static Result<Identity> from_secret(const Secret& secret);
  // A fresh random secret.
  static Secret random_secret();

  const Key& key() const { return key_; }
  // The GnuTLS certificate credentials holding the certificate and key (gnutls_certificate_credentials_t).
  void* credentials() const;

 private:
  struct Creds;
  Key key_{};
  std::shared_ptr<Creds> creds_;
};

// The Ed25519 key of a peer's certificate (DER), or an error for any other kind of key.
[[nodiscard]] Result<Key> key_of_certificate(const uint8_t* der, size_t len);

}  // namespace brisolt::peers
