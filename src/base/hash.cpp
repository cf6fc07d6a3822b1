/*
 * Computes BLAKE3 and SHA-256 digests, either streamed through an object or in one call over a
 * byte range, and names the SIMD kernel for this CPU. Both streaming classes keep the library's
 * context in a State that the constructor allocates and prepares. Bytes go in through update in
 * order, and finish yields 32 bytes, which to_hex turns into 64 characters. Moving hands over the
 * State, so a moved-from object has none and must be assigned to before it hashes again.
 */
#include "base/hash.h"

#include <blake3.h>
#include <openssl/evp.h>

#include <cassert>
#include <stdexcept>

namespace brisolt::base {

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High half first: the byte 0xAF becomes "af".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

struct Blake3::State {
  blake3_hasher h;
};

Blake3::Blake3() : s_(std::make_unique<State>()) { blake3_hasher_init(&s_->h); }
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;
void Blake3::update(const void* data, size_t n) { blake3_hasher_update(&s_->h, data, n); }
// Finalizing leaves the hasher as it was, so this can be const, and update may go on afterwards.
std::array<uint8_t, 32> Blake3::finish() const {
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&s_->h, out.data(), out.size());
  return out;
}
std::string Blake3::finish_hex() const { return to_hex(finish()); }

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so this also holds when the constructor throws because
  // EVP_MD_CTX_new failed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  // Allocation failure inside OpenSSL is not an input error; treat as fatal.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 initialisation failed");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(const void* data, size_t n) {
  if (EVP_DigestUpdate(s_->ctx, data, n) != 1) throw std::runtime_error("SHA-256 update failed");
}
// Not const, unlike Blake3::finish: it ends the context, so call it once, after the last update.
std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(s_->ctx, out.data(), &len) != 1 || len != 32)
    throw std::runtime_error("SHA-256 finish failed");
  return out;
}
std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string blake3_hex(std::span<const uint8_t> bytes) {
  Blake3 h;
  h.update(bytes.data(), bytes.size());
  return h.finish_hex();
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.finish_hex();
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string_view blake3_kernel() {
  // Mirrors the order in which the BLAKE3 dispatcher prefers its kernels.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return "avx512";
  if (__builtin_cpu_supports("avx2")) return "avx2";
  if (__builtin_cpu_supports("sse4.1")) return "sse41";
  if (__builtin_cpu_supports("sse2")) return "sse2";
  return "portable";
}

}  // namespace brisolt::base
