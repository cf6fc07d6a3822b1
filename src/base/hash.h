// Content hashes of photo files: BLAKE3 (the library's identity of bytes) and SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brisolt::base {

std::string to_hex(std::span<const uint8_t> bytes);

// Streaming BLAKE3 (32-byte output).
class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  void update(const void* data, size_t n);
  std::array<uint8_t, 32> finish() const;
  std::string finish_hex() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Streaming SHA-256 through OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(const void* data, size_t n);
  std::array<uint8_t, 32> finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::string blake3_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view text);  // of the text's bytes

// The SIMD kernel BLAKE3's dispatcher uses on this CPU: "avx512", "avx2", "sse41", "sse2" or "portable".
std::string_view blake3_kernel();

}  // namespace brisolt::base
