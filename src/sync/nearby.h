// How the sync client reaches the account's other machines without knowing how they are
// reached: the program's one interface with virtual operations, implemented by the peers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "base/atomic_file.h"

namespace brisolt::sync {

template <class T>
using IoResult = std::expected<T, base::IoError>;

// Takes every byte given or fails (a write-all).
using Sink = std::function<IoResult<void>(std::span<const uint8_t>)>;

enum class Found : uint8_t {
  Delivered,    // the whole original went into the sink
  NotThere,     // nothing usable written; a machine said it does not hold it
  Unreachable,  // nothing usable written; no machine could be asked or none answered
};

// Both operations are called from several threads at once.
class Nearby {
 public:
  virtual ~Nearby() = default;

  // Whether another machine of the account is reachable now, from what is already known
  // (never waits on the network).
  virtual bool any() = 0;

  // Streams the original with this BLAKE3 hex into `sink` in order, calling `progress` after
  // each block with its size and `name` with the sending machine's name before its first block.
  // Only Delivered means the sink holds the original; a failing sink ends that transfer.
  [[nodiscard]] virtual IoResult<Found> fetch(std::string_view blake3, const Sink& sink,
                                              const std::function<void(uint64_t)>& progress,
                                              const std::function<void(std::string_view)>& name) = 0;

  // The same, held to `size`, the size the catalog records: a machine that announces another
  // size is refused, and no byte past `size` reaches the sink. Here only the sink is held to it;
  // implementations that see the announced size refuse it before any byte.
  [[nodiscard]] virtual IoResult<Found> fetch(std::string_view blake3, uint64_t size, const Sink& sink,
                                              const std::function<void(uint64_t)>& progress,
                                              const std::function<void(std::string_view)>& name) {
    uint64_t taken = 0;
    const Sink held = [&](std::span<const uint8_t> bytes) -> IoResult<void> {
      if (bytes.size() > size - taken) return std::unexpected(base::IoError{"more bytes than the catalog's size", 0});
      taken += bytes.size();
      return sink(bytes);
    };
    return fetch(blake3, held, progress, name);
  }
};

}  // namespace brisolt::sync
