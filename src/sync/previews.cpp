/*
 * Exchanges cached previews with the server, in two phases that share one media ledger. Photos
 * with files on this machine give uploads and the others give downloads, each checked against the
 * ledger and the cache and then put to the server in one question about all the keys. Uploads run
 * one by one on the calling thread. Downloads run on worker threads, which store into the cache
 * and send each outcome through a channel to the calling thread, and that thread alone writes the
 * ledger and reports events.
 */
#include "sync/previews.h"

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "imaging/decode.h"
#include "sync/internal/passes.h"
#include "sync/originals.h"

namespace brisolt::sync {
namespace {

using imaging::PreviewSize;
using Ledger = std::unordered_map<std::string, catalog::LedgerEntry>;

std::shared_ptr<spdlog::logger> previews_log() { return base::logger("brisolt_sync::media"); }

constexpr PreviewSize kSizes[] = {PreviewSize::Thumb, PreviewSize::Large};

// A cached preview to send. The key is the one remote() builds from cache key and size, and the
// ledger uses it too.
struct Upload {
  std::string key;
  std::filesystem::path path;
  PreviewSize size;
};

struct Fetch {
  std::string key;
  // Names the preview in the local cache, while key names it on the server and in the ledger.
  std::string cache_key;
  PreviewSize size;
};

// What a fetch worker sends back: a failure, or whether a preview was stored.
struct Fetched {
  // Position in the pass's item list, from which the receiver finds the key to mark.
  size_t index;
  Result<bool> stored;
};

// Puts thumbnails before large previews and keeps the photo order within each size: A-thumb,
// A-large, B-thumb, B-large becomes A-thumb, B-thumb, A-large, B-large.
template <class T>
void thumbs_first(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.size == PreviewSize::Thumb && b.size != PreviewSize::Thumb; });
}

// Counts photos that have a cache key, and those among them whose thumbnail the ledger holds in
// any state but "absent". Large previews do not count, so a photo adds at most one to each number.
MediaEvent::PreviewTotals totals(const std::vector<catalog::query::AssetRow>& rows, const Ledger& ledger) {
  MediaEvent::PreviewTotals t;
  for (const auto& row : rows) {
    auto key = row.cache_key();
    if (!key) continue;
    ++t.photos;
    auto it = ledger.find(remote(*key, PreviewSize::Thumb));
    if (it != ledger.end() && it->second.state != "absent") ++t.previews;
  }
  return t;
}

// One fetch: success with or without a stored preview, or the failure of the request.
Result<bool> fetch_one(Media& media, const imaging::PreviewCache& cache, const Fetch& item) {
  auto got = media.get(MediaKind::Preview, item.key);
  if (!got) return std::unexpected(std::move(got.error()));
  // No preview behind the key is an ordinary outcome, not a failure, so the worker goes on to its
  // next item.
  if (!*got) return false;
  Reply body = std::move(**got).into_reply(kPreviewLimit);
  // A body that broke off or is empty must not reach the cache, where it would pass for a preview
  // and stop later passes from fetching it.
  if (body.body_error || body.body.empty()) return false;
  auto stored =
      cache.put(item.cache_key, item.size, {reinterpret_cast<const uint8_t*>(body.body.data()), body.body.size()});
  if (!stored) {
    previews_log()->debug("preview not stored: {}", stored.error().detail);
    return false;
  }
  return true;
}

}  // namespace

Result<void> preview_pass(catalog::Catalog& catalog, Media& media, const imaging::PreviewCache& cache,
                          const std::atomic<bool>& stop, const Report& report) {
  auto emit = [&](MediaEvent e) {
    if (report) report(e);
  };
  auto rows = catalog.list_assets(catalog::query::AssetFilter{});
  if (!rows) return std::unexpected(Error::from_catalog(std::move(rows.error())));
  auto local = catalog.assets_with_local_files();
  if (!local) return std::unexpected(Error::from_catalog(std::move(local.error())));
  const int64_t now = internal::now_ms();
  auto ledger = catalog.media_ledger("preview");
  if (!ledger) return std::unexpected(Error::from_catalog(std::move(ledger.error())));
  emit(MediaEvent{totals(*rows, *ledger)});

  // Sending.
  std::vector<Upload> uploads;
  for (const auto& row : *rows) {
    if (!local->contains(row.id)) continue;
    auto key = row.cache_key();
    if (!key) continue;
    for (PreviewSize size : kSizes) {
      std::string server_key = remote(*key, size);
      if (ledger->contains(server_key)) continue;
      if (auto path = cache.get(*key, size)) uploads.push_back(Upload{std::move(server_key), std::move(*path), size});
    }
  }
  thumbs_first(uploads);
  if (!uploads.empty()) {
    std::vector<std::string> keys;
    for (const auto& u : uploads) keys.push_back(u.key);
    auto held = media.have(MediaKind::Preview, keys);
    if (!held) return std::unexpected(std::move(held.error()));
    // Media::have answers only keys it was asked about, so a server cannot fill the ledger.
    std::vector<std::string> sent(held->begin(), held->end());
    // Keys the server already holds are recorded without an upload, so the next pass passes over
    // them at the ledger check.
    if (auto r = internal::mark(catalog, "preview", std::move(sent), "sent"); !r) return r;
    std::erase_if(uploads, [&](const Upload& u) { return held->contains(u.key); });
  }
  for (size_t i = 0; i < uploads.size(); ++i) {
    if (stop.load()) return {};
    emit(MediaEvent{MediaEvent::Progress{i, uploads.size(), kSendingPreviews}});
    auto bytes = imaging::read_file(uploads[i].path);
    // A cached file that can't be read is passed over and left unmarked, so a later pass can try
    // it again.
    if (!bytes) continue;
    auto put =
        media.put_bytes(MediaKind::Preview, uploads[i].key, std::string(bytes->begin(), bytes->end()), "image/jpeg");
    // Leaves only the sending loop, and the fetching below still runs. Any other refusal ends the
    // pass here.
    if (!put && put.error().is_refused(507)) break;
    if (!put) return std::unexpected(std::move(put.error()));
    // Marked after each upload rather than at the end, so a stop or failure further on loses no
    // record of what was sent.
    if (auto r = internal::mark(catalog, "preview", {uploads[i].key}, "sent"); !r) return r;
    emit(MediaEvent{MediaEvent::PreviewSent{}});
  }

  // Fetching.
  ledger = catalog.media_ledger("preview");
  // Read again because the sending phase has added marks since the first read, and the totals
  // should include them.
  if (!ledger) return std::unexpected(Error::from_catalog(std::move(ledger.error())));
  emit(MediaEvent{totals(*rows, *ledger)});
  std::vector<Fetch> items;
  for (const auto& row : *rows) {
    if (local->contains(row.id)) continue;
    auto key = row.cache_key();
    if (!key) continue;
    for (PreviewSize size : kSizes) {
      if (cache.get(*key, size)) continue;
      std::string server_key = remote(*key, size);
      auto it = ledger->find(server_key);
      // A key found absent 10 minutes ago (600,000 ms, under 1,800,000) is left alone; at 30
      // minutes or more the server is asked again.
      if (it != ledger->end() && it->second.state == "absent" && now - it->second.at < kAbsentForMs) continue;
      items.push_back(Fetch{std::move(server_key), *key, size});
    }
  }
  if (items.empty()) return {};
  thumbs_first(items);
  {
    std::vector<std::string> keys;
    for (const auto& f : items) keys.push_back(f.key);
    auto held = media.have(MediaKind::Preview, keys);
    if (!held) return std::unexpected(std::move(held.error()));
    std::vector<std::string> absent;
    for (const auto& k : keys)
      if (!held->contains(k)) absent.push_back(k);
    // Marks what the server lacks before any download starts, so these keys are not asked about
    // again until the mark has aged.
    if (auto r = internal::mark(catalog, "preview", std::move(absent), "absent"); !r) return r;
    std::erase_if(items, [&](const Fetch& f) { return !held->contains(f.key); });
  }

  std::atomic<size_t> next{0};
  std::atomic<bool> quit{false};
  auto channel = base::channel<Fetched>();
  std::vector<std::thread> workers;
  const base::Steady& clock = media.clock();
  for (size_t w = 0; w < std::min(items.size(), kPreviewFetchers); ++w)
    workers.emplace_back([&, tx = channel.first]() mutable {
      const auto out = std::move(tx);
      for (;;) {
        // Each worker claims the next index atomically, so no item is fetched twice. Indexes past
        // the end just end the worker.
        const size_t i = next.fetch_add(1);
        if (i >= items.size() || stop.load() || quit.load()) return;
        while (media.paused.load()) {
          clock.wait_until(base::saturating_add(clock.now(), kPauseStep), {});
          if (stop.load()) return;
        }
        Result<bool> stored = fetch_one(media, cache, items[i]);
        const bool failed = !stored;
        // A failed request ends only the worker that met it, after its error is sent. The others
        // carry on, so one failure does not discard the rest of the pass.
        if (!out.send(Fetched{i, std::move(stored)}) || failed) return;
      }
    });
  {
    // Gives up the original sender once each worker has its copy. While it lived, the channel
    // would still have a sender and the receiving loop would have no end.
    auto drop = std::move(channel.first);
  }

  std::optional<Error> first;
  std::optional<Error> catalog_failure;
  uint64_t received = 0;
  auto& rx = channel.second;
  for (;;) {
    auto got = rx.recv_for(std::chrono::seconds(1));
    if (!got) {
      // An empty receive can be a quiet second or the end of the channel; only the latter leaves
      // the loop.
      if (rx.finished()) break;
      continue;
    }
    ++received;
    emit(MediaEvent{MediaEvent::Progress{received, items.size(), kFetchingPreviews}});
    if (!got->stored) {
      // Keeps the first failure for the return value and goes on receiving, so previews that other
      // workers stored still get their marks.
      if (!first) first = std::move(got->stored.error());
      continue;
    }
    if (!*got->stored) continue;
    if (auto r = internal::mark(catalog, "preview", {items[got->index].key}, "got"); !r) {
      catalog_failure = std::move(r.error());
      quit = true;
      break;
    }
    emit(MediaEvent{MediaEvent::PreviewFetched{}});
    if (received % kArrivedEvery == 0 || received == items.size()) emit(MediaEvent{MediaEvent::PreviewsArrived{}});
  }
  // Workers use this function's locals by reference, so all must have ended before it returns, on
  // the failure path too.
  for (auto& w : workers) w.join();
  if (catalog_failure) return std::unexpected(std::move(*catalog_failure));
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace brisolt::sync
