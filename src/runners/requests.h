// The board where the interface tells the media threads what it wants now: previews missing from
// the local preview cache and originals that are not on this machine, each served newest first.
// Shared by reference counting between the interface and the media runner's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "imaging/cache.h"
#include "model/ids.h"

namespace brisolt::desktop {

// A preview: the photo's cache key and the size.
struct PreviewPair {
  std::string key;
  imaging::PreviewSize size = imaging::PreviewSize::Thumb;
  friend bool operator==(const PreviewPair&, const PreviewPair&) = default;
};

// The same, borrowed: lets lookups by a key the caller holds skip making a string.
struct PreviewRef {
  std::string_view key;
  imaging::PreviewSize size = imaging::PreviewSize::Thumb;
  PreviewRef(std::string_view k, imaging::PreviewSize s) : key(k), size(s) {}
  PreviewRef(const PreviewPair& p) : key(p.key), size(p.size) {}  // NOLINT: implicit by design
  friend bool operator==(const PreviewRef&, const PreviewRef&) = default;
};

struct PreviewHash {
  using is_transparent = void;
  std::size_t operator()(PreviewRef p) const {
    return std::hash<std::string_view>{}(p.key) * 2 + static_cast<std::size_t>(p.size);
  }
};

struct PreviewEq {
  using is_transparent = void;
  bool operator()(PreviewRef a, PreviewRef b) const { return a == b; }
};

using PreviewSet = std::unordered_set<PreviewPair, PreviewHash, PreviewEq>;
template <class V>
using PreviewMap = std::unordered_map<PreviewPair, V, PreviewHash, PreviewEq>;

namespace media {

// After a failed fetch, the same original is not asked for again until this many whole seconds
// have passed.
inline constexpr int kOriginalRetrySeconds = 10;

class Requests {
 public:
  // `clock` times the failure memory of originals.
  explicit Requests(base::Steady clock = base::Steady::system()) : clock_(std::move(clock)) {}

  // Queues the pair once in the life of this board, whether its fetch succeeds or not.
  void want_preview(std::string_view key, imaging::PreviewSize size);
  // Queues the original, or moves it to the top when it still waits; ignored within the retry
  // time after a failed fetch, and when a fetcher already took it or brought it.
  void want_original(const model::AssetId& asset);
  // The original fetcher's report of a failed fetch: the original may be asked for again later.
  void original_failed(const model::AssetId& asset);

  // The newest wanted preview or original, waiting in steps of at most 500 ms; none once `stop`
  // is set.
  std::optional<PreviewPair> next_preview(const std::atomic<bool>& stop);
  std::optional<model::AssetId> next_original(const std::atomic<bool>& stop);

  // How many wait to be taken.
  std::size_t previews_waiting();
  std::size_t originals_waiting();

  // A preview fetcher stored a preview in the cache.
  void arrived(std::string_view key, imaging::PreviewSize size);
  // The previews that arrived since the last call.
  std::vector<PreviewPair> landed();

  // Ends the media runner's wait now.
  void wake();
  // The media runner's side: whether a wake came since the last call.
  bool take_wake();

  // The nearby slot: how a ring reaches the running nearby transfer. Empty until the media runner
  // starts it.
  using Ring = std::function<void(std::string_view peer_key)>;
  void set_nearby(Ring ring);
  // Hands a ring on under the slot's lock; false (the ring dropped) while nearby transfer is off.
  bool ring(std::string_view peer_key);

 private:
  template <class T>
  std::optional<T> next(std::vector<T>& stack, const std::atomic<bool>& stop);

  base::Steady clock_;
  std::mutex mu_;
  std::condition_variable signal_;
  std::vector<PreviewPair> previews_;      // stack: the back is the top
  std::vector<model::AssetId> originals_;  // stack: the back is the top
  std::vector<PreviewPair> arrived_;
  PreviewSet asked_previews_;
  std::unordered_set<model::AssetId> asked_originals_;
  std::unordered_map<model::AssetId, base::SteadyTime> failed_;
  bool wake_ = false;

  std::mutex nearby_mu_;  // never held with mu_
  Ring nearby_;
};

// Timed samples of a running total, oldest first, from which readers derive a rate: the last ten
// minutes, but never fewer than the two newest.
struct Pace {
  static constexpr std::chrono::seconds kWindow{600};
  std::deque<std::pair<base::SteadyTime, std::uint64_t>> samples;

  void note(std::uint64_t total, base::SteadyTime now);
  friend bool operator==(const Pace&, const Pace&) = default;
};

}  // namespace media
}  // namespace brisolt::desktop
