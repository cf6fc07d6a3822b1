// The board where the interface tells the media threads what it wants now: previews missing from
// the local preview cache and originals that are not on this machine, each served newest first.
// Shared by reference counting between the interface and the media runner's threads.
#pragma once

#include <atomic>
#include <condition_variable>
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
};

}  // namespace media
}  // namespace brisolt::desktop
