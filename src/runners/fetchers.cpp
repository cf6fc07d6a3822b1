/*
 * Takes requests from the shared queue one at a time and turns each into a cached preview or an
 * original filed on disk. A preview is looked up, downloaded, stored and only then reported as
 * arrived. An original's status is filled in before the fetch, updated by OriginalProgress during
 * it and closed at the end whatever the outcome. Status changes are made under the board's mutex,
 * and repaints follow after it is released.
 */
#include "runners/fetchers.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/log.h"
#include "catalog/catalog.h"
#include "sync/media.h"
#include "sync/originals.h"
#include "sync/previews.h"

namespace brisolt::desktop::media {

namespace {

std::shared_ptr<spdlog::logger> fetchers_log() {
  static auto l = base::logger("brisolt_desktop::media");
  return l;
}

}  // namespace

bool fetch_preview(const imaging::PreviewCache& cache, brisolt::sync::Media& media, Requests& requests,
                   const PreviewPair& pair, const jobs::Repaint& repaint) {
  // The arrival is recorded before the repaint, so the frame it causes can already take it into
  // account.
  auto arrived = [&] {
    requests.arrived(pair.key, pair.size);
    if (repaint) repaint();
    return true;
  };
  // Another thread (or the preview pass) may have stored it meanwhile: no request then.
  if (cache.get(pair.key, pair.size)) return arrived();
  auto got = media.get(brisolt::sync::MediaKind::Preview, brisolt::sync::remote(pair.key, pair.size));
  if (!got) {
    fetchers_log()->debug("preview not fetched: {} (key={})", got.error().display(), pair.key);
    return false;
  }
  // A call that succeeded but carries no reply ends the request without a log line, unlike an
  // error.
  if (!*got) return false;
  // Read whole, so capped: a server that sends more than any preview is given up on.
  brisolt::sync::Reply body = std::move(**got).into_reply(brisolt::sync::kPreviewLimit);
  // A broken or empty body must not reach the cache, which would answer later requests for this
  // pair with it.
  if (body.body_error || body.body.empty()) return false;
  auto stored = cache.put(pair.key, pair.size,
                          std::span(reinterpret_cast<const std::uint8_t*>(body.body.data()), body.body.size()));
  if (!stored) {
    fetchers_log()->debug("preview not stored: {} (key={})", stored.error().detail, pair.key);
    return false;
  }
  return arrived();
}

void preview_fetcher(const std::filesystem::path& preview_root, std::shared_ptr<Requests> requests,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<brisolt::sync::Media> media,
                     jobs::Repaint repaint) {
  const imaging::PreviewCache cache(preview_root);
  // A pair that did not arrive is not asked for again while sync runs: it stays in the asked set.
  while (auto pair = requests->next_preview(*stop)) fetch_preview(cache, *media, *requests, *pair, repaint);
}

bool ProgressThrottle::due(std::uint64_t received, std::uint64_t total) {
  // From last_ = 0, a report of 262,144 bytes is held back and one of 262,145 passes, as the gap
  // must exceed the limit. last_ moves only on a pass, so small reports add up. A falling count
  // passes at once and restarts the measure from the lower value.
  if (received < last_ || received == total || received - last_ > kRepaintEveryBytes) {
    last_ = received;
    return true;
  }
  return false;
}

void OriginalProgress::operator()(std::uint64_t received, std::uint64_t total, std::optional<std::string_view> from) {
  const bool named = from && !from->empty();
  bool repaint = false;
  board_.edit([&](MediaStatus& s) {
    if (named && s.fetching_from != *from) s.fetching_from = std::string(*from);
    s.fetching_since = start_;
    s.fetching_asset = asset_;
    s.fetching_received = received;
    s.fetching_total = total;
    // An unnamed report clears this flag but leaves the last name in fetching_from, so the name
    // counts only while the flag is set.
    s.fetching_nearby = named;
    repaint = throttle_.due(received, total);
  });
  if (repaint) board_.repaint_now();
}

void fetch_original(catalog::Catalog& catalog, const OriginalParts& parts, const model::AssetId& asset) {
  const StatusBoard& board = parts.board;
  const base::SteadyTime start = parts.clock.now();
  board.edit([&](MediaStatus& s) {
    s.fetching_since = start;
    s.fetching_asset = asset;
    s.fetching_received = 0;
    s.fetching_total = 0;
    s.fetching_nearby = false;
  });
  board.repaint_now();

  OriginalProgress tracker(board, asset, start);
  // Captures the tracker by reference, so copies of this callback still share one throttle. The
  // tracker must therefore outlive the bring_back call.
  auto progress = [&tracker](std::uint64_t received, std::uint64_t total, std::optional<std::string_view> from) {
    tracker(received, total, from);
  };

  auto brought = brisolt::sync::bring_back(catalog, *parts.media, asset, parts.originals, progress);
  // A positive count is a success, zero means no source had the original, and an error leaves the
  // question open, so only zero marks the asset unavailable. Both failures are reported to the
  // request queue.
  if (brought && *brought > 0) {
    parts.brought_back->add(asset);
    board.changed->store(true);
  } else if (brought) {
    board.edit([&](MediaStatus& s) { s.unavailable = asset; });
    parts.requests->original_failed(asset);
  } else {
    fetchers_log()->warn("couldn't bring an original back: {}", brought.error().display());
    parts.requests->original_failed(asset);
  }

  // The mark may also date from an earlier request for this asset, so a fetch that succeeded now
  // can clear it too. If the file query fails, the mark stays.
  board.edit([&](MediaStatus& s) {
    if (s.unavailable == asset) {
      // Found nowhere, yet some file of it is here after all: nothing to report as missing.
      auto files = catalog.asset_files(asset);
      if (files && std::ranges::any_of(*files, [](const catalog::query::FileRow& f) { return f.path.has_value(); }))
        s.unavailable.reset();
    }
    s.fetching_since.reset();
  });
  board.repaint_now();
}

void original_fetcher(const std::filesystem::path& catalog_path, OriginalParts parts) {
  auto opened = catalog::Catalog::open(catalog_path);
  if (!opened) {
    fetchers_log()->debug("original fetcher: can't open the catalog: {}", opened.error().display());
    return;
  }
  while (auto asset = parts.requests->next_original(*parts.stop)) fetch_original(*opened, parts, *asset);
}

}  // namespace brisolt::desktop::media
