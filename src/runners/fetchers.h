// The threads that serve the interface's requests while sync runs: four preview fetchers
// ("preview-fetch-0" to "preview-fetch-3") that download a missing preview into the preview cache,
// and one original fetcher ("original-fetch") that brings a missing original here from a nearby
// machine or the backup and reports its progress in the media status record.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/clock.h"
#include "imaging/cache.h"
#include "jobs/jobs.h"
#include "model/ids.h"
#include "runners/media.h"
#include "runners/requests.h"

namespace brisolt::catalog {
struct Catalog;
}
namespace brisolt::sync {
class Media;
}

namespace brisolt::desktop::media {

inline constexpr std::size_t kPreviewFetchers = 4;
// Progress of an original repaints at most once per this many bytes received, plus the last.
inline constexpr std::uint64_t kRepaintEveryBytes = 262'144;

// The media status record as the media threads hold it: the record under its mutex, the flag
// that tells the frame loop to reload previews and the listing, and the two repaints.
struct StatusBoard {
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<MediaStatus> status;
  std::shared_ptr<std::atomic<bool>> changed;
  jobs::Repaint now;            // at once: an arrival the user waits for
  std::function<void()> later;  // about 250 ms later: progress, so a burst costs one frame

  // Copies values in under the mutex; no repaint.
  template <class F>
  void edit(F&& f) const {
    std::lock_guard lock(*mutex);
    f(*status);
  }
  MediaStatus copy() const {
    std::lock_guard lock(*mutex);
    return *status;
  }
  void repaint_now() const {
    if (now) now();
  }
  void repaint_later() const {
    if (later) later();
  }
};

// The originals brought here on request during the runner's life; the free-up step never frees
// them.
class BroughtBack {
 public:
  void add(const model::AssetId& asset) {
    std::lock_guard lock(mu_);
    assets_.insert(asset);
  }
  std::unordered_set<model::AssetId> copy() const {
    std::lock_guard lock(mu_);
    return assets_;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<model::AssetId> assets_;
};

// One preview request: reported at once when the cache holds it, else downloaded (the body read
// whole up to the preview limit) and stored. True when it arrived. Failures drop it silently.
bool fetch_preview(const imaging::PreviewCache& cache, brisolt::sync::Media& media, Requests& requests,
                   const PreviewPair& pair, const jobs::Repaint& repaint);

// A preview fetcher's loop until the stop flag is seen (within 500 ms).
void preview_fetcher(const std::filesystem::path& preview_root, std::shared_ptr<Requests> requests,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<brisolt::sync::Media> media,
                     jobs::Repaint repaint);

// When a progress report of an original is worth a repaint: the count went down, the fetch is
// complete, or more than 256 KiB came since the last repaint.
class ProgressThrottle {
 public:
  bool due(std::uint64_t received, std::uint64_t total);

 private:
  std::uint64_t last_ = 0;
};

// The progress callback of one original's fetch: the fetch's fields of the status record, the
// sending machine's name when one is given, and a repaint at the throttle's pace. Called from the
// fetching thread and the nearby race's; the throttle is kept under the status mutex.
class OriginalProgress {
 public:
  OriginalProgress(StatusBoard board, model::AssetId asset, base::SteadyTime start)
      : board_(std::move(board)), asset_(asset), start_(start) {}
  void operator()(std::uint64_t received, std::uint64_t total, std::optional<std::string_view> from);

 private:
  StatusBoard board_;
  model::AssetId asset_;
  base::SteadyTime start_;
  ProgressThrottle throttle_;
};

// What the original fetcher works with.
struct OriginalParts {
  std::filesystem::path originals;  // where fetched originals are filed
  std::shared_ptr<Requests> requests;
  std::shared_ptr<std::atomic<bool>> stop;
  StatusBoard board;
  std::shared_ptr<brisolt::sync::Media> media;
  std::shared_ptr<BroughtBack> brought_back;
  base::Steady clock = base::Steady::system();
};

// One original request, start to end, with its status updates.
void fetch_original(catalog::Catalog& catalog, const OriginalParts& parts, const model::AssetId& asset);

// The original fetcher's loop: opens its own catalog connection (the thread ends silently when
// it cannot) and serves requests until the stop flag is seen.
void original_fetcher(const std::filesystem::path& catalog_path, OriginalParts parts);

}  // namespace brisolt::desktop::media
