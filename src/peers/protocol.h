// The originals protocol: one request per bidirectional stream. The asker sends the 64 hex
// characters of a BLAKE3 hash and finishes; the server answers an 8-byte big-endian size (all
// bits set: not here) and exactly that many bytes, then finishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "peers/error.h"

namespace brisolt::peers {

namespace quic {
class Conn;
class Stream;
}  // namespace quic

inline constexpr uint64_t kNotHere = ~uint64_t{0};
inline constexpr size_t kRequestSize = 64;
inline constexpr std::string_view kNotAccountDevice = "not one of this account's devices";
inline constexpr size_t kServeBuffer = 1024 * 1024;

// Where this machine holds the original with a hash, and the size the catalog records for it
// when known (a file of another size is not served).
struct Located {
  Located(std::filesystem::path p, std::optional<uint64_t> s = std::nullopt) : path(std::move(p)), size(s) {}
  std::filesystem::path path;
  std::optional<uint64_t> size;
};
// Given 64 lower- or upper-case hex digits.
using Locate = std::function<std::optional<Located>(const std::string& hash)>;
// Writes all bytes or fails (its error reaches the asker as Error::Io).
using Sink = std::function<Result<void>(std::span<const uint8_t> bytes)>;
using Progress = std::function<void(uint64_t received, uint64_t size)>;

struct AskTimers {
  std::chrono::milliseconds answer{3'000};    // opening, sending and the size header together
  std::chrono::milliseconds silence{30'000};  // then: the longest wait for any read
  base::Steady clock = base::Steady::system();
};

// The serving side's limits: a request's 64 bytes must come within `request`; a reply whose
// bytes the asker stops taking is reset after `progress` without any acknowledged.
struct ServeTimers {
  std::chrono::milliseconds request{10'000};
  std::chrono::milliseconds progress{15'000};
  base::Steady clock = base::Steady::system();
};

// 64 characters, each 0-9, a-f or A-F.
bool is_hex_hash(std::string_view hash);

// One request on `conn`: the size sent, none when the other side does not hold it, or an error.
// With `expected`, another announced size is refused and no byte past it reaches the sink.
[[nodiscard]] Result<std::optional<uint64_t>> ask(quic::Conn& conn, std::string_view hash, const Sink& sink,
                                                  const Progress& progress, const AskTimers& timers = {},
                                                  std::optional<uint64_t> expected = std::nullopt);

// Answers one request on `stream`: the size sent, none for a not-here answer, or an error.
[[nodiscard]] Result<std::optional<uint64_t>> serve_one(quic::Stream& stream, const Locate& locate,
                                                        const ServeTimers& timers = {});

}  // namespace brisolt::peers
