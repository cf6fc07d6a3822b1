/*
 * Keeps a library's previews and originals moving between this machine, the account server and
 * nearby computers, in repeated cycles beside a few fetcher threads. run() opens the catalog,
 * makes the media client, starts the fetchers and wires the passes and hooks into a Cycle, whose
 * loop() alternates once() with wait(). The passes report through sink(), and handle() turns their
 * events into edits of the shared status and repaints. One stop flag is shared by the client, the
 * cycle and the fetchers, which are joined last.
 */
#include "runners/media_runner.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "base/log.h"
#include "base/thread.h"
#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "runners/disk.h"
#include "runners/publish.h"
#include "runners/web_index.h"
#include "sync/archive.h"
#include "sync/auth.h"
#include "sync/previews.h"

namespace brisolt::desktop::media {

std::atomic<bool> KEEP_UNDECIDED{false};

namespace {

using brisolt::sync::MediaEvent;
using brisolt::sync::Result;

std::shared_ptr<spdlog::logger> media_runner_log() {
  static auto l = base::logger("brisolt_desktop::media");
  return l;
}

// The status record holds fixed texts only: the passes' own labels.
std::optional<const char*> stage_label(std::string_view label) {
  // Returns the constant's own pointer, not the caller's view: the status keeps a bare const char*
  // that is copied out and read long after the event is gone.
  for (std::string_view known : {brisolt::sync::kSendingPreviews, brisolt::sync::kFetchingPreviews,
                                 brisolt::sync::kBackingUp, brisolt::sync::kBringingHere})
    if (label == known) return known.data();
  return std::nullopt;
}

// Joins the lambdas into one callable that picks by argument type, so an event kind without a
// matching lambda fails to compile in std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A thread that must exist; the process stops when the system refuses one.
template <class F>
std::thread spawn(std::string name, const char* refusal, F body) {
  // Guards the creation only: an exception leaving body is on the new thread, out of reach of this
  // catch, and ends the process.
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      base::set_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    media_runner_log()->critical("{}: {}", refusal, e.what());
    std::abort();
  }
}

}  // namespace

// Spaces repaints at least one delay apart: a request that comes too early is remembered, and a
// later request() or flush() fires it.
Coalesced::Coalesced(jobs::Repaint repaint, base::Steady clock, std::chrono::milliseconds delay)
    : repaint_(std::move(repaint)), clock_(std::move(clock)), delay_(delay) {}

void Coalesced::request() { fire_if_due(true); }

// Nothing here sets a timer, so a remembered request waits for this call; Cycle::wait() makes it
// at each step through flush_repaint.
void Coalesced::flush() { fire_if_due(false); }

// With a delay of 100 ms, requests at 0, 30 and 60 ms repaint once at 0; the other two fold into
// one repaint at the first call from 100 ms on.
void Coalesced::fire_if_due(bool asked) {
  {
    std::lock_guard lock(mu_);
    if (asked) pending_ = true;
    if (!pending_) return;
    const base::SteadyTime now = clock_.now();
    if (last_ && now - *last_ < delay_) return;
    last_ = now;
    pending_ = false;
  }
  // Called with the lock released, so a callback that asks for another repaint does not wait on
  // mu_.
  if (repaint_) repaint_();
}

// Finds the albums whose "stored" ledger entry is "on", counts how many of their photos are here,
// and gathers the photos in one set for freeing and fetching. Albums of 10 and 5 photos that share
// 2 keep their own totals but give a set of 13.
StoredAlbums stored_albums(catalog::Catalog& catalog) {
  StoredAlbums out;
  std::vector<model::CollectionId> kept;
  if (auto ledger = catalog.media_ledger("stored")) {
    for (const auto& [key, entry] : *ledger) {
      if (entry.state != "on") continue;
      if (auto id = model::CollectionId::from_str(key)) kept.push_back(*id);
    }
  }
  if (kept.empty()) return out;

  std::unordered_set<model::AssetId> missing;
  if (auto files = catalog.media_files(0)) {
    // A photo with its original here but an alternate without a path still counts as missing; with
    // both lacking a path, the set counts it once.
    for (const auto& f : *files)
      if ((f.role == model::FileRole::original || f.role == model::FileRole::alternate) && !f.path)
        missing.insert(f.asset);
  }
  for (const auto& album : kept) {
    catalog::query::AssetFilter filter;
    filter.collection = album;
    filter.trashed = false;
    filter.sort = catalog::query::Sort::capture_desc;
    auto rows = catalog.list_assets(filter);
    if (!rows) {
      media_runner_log()->debug("kept album not listed: {} (album={})", rows.error().display(), album.to_string());
      continue;
    }
    std::uint64_t lacking = 0;
    for (const auto& row : *rows) {
      if (missing.contains(row.id)) ++lacking;
      out.photos.insert(row.id);
    }
    const std::uint64_t photos = rows->size();
    // 10 photos with 3 lacking give {7, 10}; both numbers come from the same rows, so the
    // subtraction can't wrap.
    out.albums[album] = {photos - lacking, photos};
  }
  return out;
}

Cycle::Cycle(CycleParts parts) : parts_(std::move(parts)) {}

brisolt::sync::Report Cycle::sink() {
  return [this](const MediaEvent& e) { handle(e); };
}

// Counters and totals ask for the delayed repaint, since they can come in quick succession;
// arrived previews and originals also raise the changed flag and repaint at once.
void Cycle::handle(const MediaEvent& event) {
  const StatusBoard& board = parts_.board;
  std::visit(Overloaded{
                 [&](const MediaEvent::Progress& p) {
                   const auto label = stage_label(p.label);
                   if (!label) {
                     media_runner_log()->debug("progress of an unknown step left out: {}", p.label);
                     return;
                   }
                   board.edit([&](MediaStatus& s) {
                     s.stage = *label;
                     s.stage_done = p.done;
                     s.stage_total = p.total;
                   });
                   board.repaint_later();
                 },
                 [&](const MediaEvent::PreviewSent&) {
                   board.edit([](MediaStatus& s) { ++s.previews_sent; });
                   board.repaint_later();
                 },
                 [&](const MediaEvent::PreviewFetched&) {
                   board.edit([](MediaStatus& s) { ++s.previews_fetched; });
                   board.repaint_later();
                 },
                 [&](const MediaEvent::PreviewsArrived&) {
                   // Raised before the repaint, so the frame it brings about already finds the
                   // flag set.
                   board.changed->store(true);
                   board.repaint_now();
                 },
                 [&](const MediaEvent::OriginalFetched&) {
                   board.edit([](MediaStatus& s) { ++s.originals_fetched; });
                   board.repaint_later();
                   // A long fetch keeps the loop away from wait(), which otherwise refreshes this
                   // list between cycles.
                   refresh_macs();
                   board.changed->store(true);
                   board.repaint_now();
                 },
                 [&](const MediaEvent::Archived& a) {
                   const base::SteadyTime now = parts_.clock.now();
                   board.edit([&](MediaStatus& s) {
                     s.archived_bytes += a.bytes;
                     // The total is unsigned, so the subtraction is capped: 5 bytes waiting and 8
                     // archived leave 0 instead of wrapping round.
                     s.to_archive_bytes -= std::min(s.to_archive_bytes, a.bytes);
                     // The pace samples this running sum and not archived_bytes, which the next
                     // ArchiveTotals event overwrites.
                     s.backup_sent += a.bytes;
                     s.pace.note(s.backup_sent, now);
                   });
                   board.repaint_later();
                 },
                 [&](const MediaEvent::Freed& f) {
                   board.edit([&](MediaStatus& s) {
                     s.freed_count += f.files;
                     s.freed_bytes += f.bytes;
                   });
                   board.repaint_later();
                 },
                 [&](const MediaEvent::ArchiveTotals& t) {
                   board.edit([&](MediaStatus& s) {
                     s.archived_bytes = t.archived_bytes;
                     s.to_archive_bytes = t.pending_bytes;
                     s.cloud_only = t.archived_elsewhere;
                   });
                   board.repaint_later();
                 },
                 [&](const MediaEvent::PreviewTotals& t) {
                   board.edit([&](MediaStatus& s) {
                     s.previews_total = t.photos;
                     s.previews_done = t.previews;
                   });
                   board.repaint_later();
                 },
             },
             event.event);
}

// Publishes the nearby list when it differs from the one shown, and cuts wait() short when a
// computer that once() was hoping for turns reachable.
void Cycle::refresh_macs() {
  if (!nearby_on_.load()) return;
  auto fresh = parts_.passes.macs();
  // The exchange stands after the && so that the flag is used up only when a computer is
  // reachable; the signal then fires once until a later cycle arms it again.
  if (std::ranges::any_of(fresh, [](const peers::NearbyMac& m) { return m.reachable; }) &&
      await_reachable_.exchange(false)) {
    media_runner_log()->info("a computer turned reachable: bringing originals here now");
    reachable_came_.store(true);
  }
  bool stored = false;
  parts_.board.edit([&](MediaStatus& s) {
    if (s.macs == fresh) return;
    s.macs = std::move(fresh);
    stored = true;
  });
  if (stored) parts_.board.repaint_later();
}

// Calls free_up twice with the same keep set: a sweep with floor 0, then a run without the sweep
// at kOriginalsFloor. A failed sweep skips the second run, and nothing is freed while optimizing
// is off or the choice of how much to keep is open.
Result<void> Cycle::free_step(bool optimize, const std::unordered_set<model::AssetId>& stored) {
  if (!optimize || KEEP_UNDECIDED.load()) return {};
  std::unordered_set<model::AssetId> keep =
      parts_.brought_back ? parts_.brought_back->copy() : std::unordered_set<model::AssetId>{};
  keep.insert(stored.begin(), stored.end());
  brisolt::sync::FreeArgs args;
  args.folder = parts_.originals;
  args.sweep = true;
  args.floor = 0;
  args.keep = std::move(keep);
  args.probe = parts_.probe;
  args.report = sink();
  if (auto swept = parts_.passes.free_up(args); !swept) return swept;
  args.sweep = false;
  args.floor = kOriginalsFloor;
  return parts_.passes.free_up(args);
}

// Runs one cycle and returns how long to wait before the next. The order matters: the kept albums
// are read before freeing and fetching, which both use them. A failing step is logged or shown in
// the status, and the cycle goes on.
std::chrono::seconds Cycle::once() {
  CycleParts& p = parts_;
  const brisolt::sync::Report report = sink();

  // A device count of 1 leaves nearby transfer off. The check comes back each cycle until the
  // start succeeds, so a second computer added later is noticed.
  if (!nearby_on_.load()) {
    auto devices = p.passes.devices();
    if (!devices) {
      media_runner_log()->debug("device count: {}", devices.error().display());
    } else if (*devices >= 2) {
      if (p.passes.start_nearby()) nearby_on_.store(true);
      else media_runner_log()->debug("nearby transfer did not start; trying again next cycle");
    }
  }

  const Result<void> previews = p.passes.previews(report);

  // Without a pulled flag the first pull counts as done. With one, only publishing and the web
  // index wait for it; previews and originals go ahead.
  const bool pulled = !p.pulled || p.pulled->load();
  if (!pulled) media_runner_log()->debug("shared albums and the web index wait for the first pull");
  if (pulled && p.hooks.publish_all) {
    auto shares = p.hooks.publish_all(*p.catalog, *p.media);
    if (shares) {
      p.board.edit([&](MediaStatus& s) { s.shares = std::move(*shares); });
      p.board.repaint_later();
    } else {
      media_runner_log()->debug("shared albums: {}", shares.error().display());
    }
  }
  if (p.hooks.serve_wanted) {
    if (auto served = p.hooks.serve_wanted(*p.catalog, *p.media); !served)
      media_runner_log()->debug("previews wanted elsewhere: {}", served.error().display());
  }
  if (pulled && p.hooks.update_web_index) {
    if (auto updated = p.hooks.update_web_index(*p.catalog, *p.media); !updated)
      media_runner_log()->debug("library index for the web: {}", updated.error().display());
  }

  const StoredAlbums stored = stored_albums(*p.catalog);
  p.board.edit([&](MediaStatus& s) {
    s.kept_albums = stored.albums;
    s.stage.reset();
    s.preview_error = previews ? std::nullopt : std::optional(previews.error().display());
  });
  p.board.repaint_later();

  // Stays 0 when the allowance can't be read, so that cycle takes the branch without backup, which
  // frees nothing.
  std::uint64_t allowance = 0;
  if (auto gb = p.passes.archive_gb()) allowance = *gb;
  else media_runner_log()->debug("backup allowance: {}", gb.error().display());
  const bool on = nearby_on_.load();
  std::vector<peers::NearbyMac> macs = on ? p.passes.macs() : std::vector<peers::NearbyMac>{};
  const bool reachable = std::ranges::any_of(macs, [](const peers::NearbyMac& m) { return m.reachable; });
  // Armed only without a backup and with nobody reachable: a computer that turns up is then the
  // one source of originals, worth ending the wait for.
  await_reachable_.store(allowance == 0 && on && !reachable);
  reachable_came_.store(false);
  p.board.edit([&](MediaStatus& s) {
    s.archive_gb = allowance;
    s.peers_on = on;
    s.macs = std::move(macs);
  });
  p.board.repaint_later();

  auto fetch_args = [&](bool all) {
    brisolt::sync::FetchArgs a;
    a.folder = p.originals;
    a.all = all;
    a.stored = stored.photos;
    a.floor = kOriginalsFloor;
    a.probe = p.probe;
    a.stop = p.stop.get();
    a.report = report;
    return a;
  };
  std::optional<brisolt::sync::Error> fetch_failed;
  if (allowance > 0) {
    const bool optimize = p.optimize && p.optimize->load();
    // The callback frees space while the backup is still under way. Its failure is only logged,
    // because the call after the backup tries again and its error can reach the status.
    const Result<void> backed = p.passes.archive(report, [&] {
      if (auto freed = free_step(optimize, stored.photos); !freed)
        media_runner_log()->warn("freeing up space: {}", freed.error().display());
    });
    const Result<void> freed = free_step(optimize, stored.photos);
    const Result<void> fetched = p.passes.fetch_originals(fetch_args(!optimize));
    if (!fetched) fetch_failed = fetched.error();
    // One text stands for three steps and the earliest failure wins: if backup and fetch both
    // fail, the backup's is shown. No failure clears the text of the cycle before.
    std::optional<std::string> first;
    if (!backed) first = backed.error().display();
    else if (!freed) first = freed.error().display();
    else if (!fetched) first = fetched.error().display();
    p.board.edit([&](MediaStatus& s) {
      s.stage.reset();
      s.original_error = std::move(first);
    });
    p.board.repaint_later();
  } else {
    // No backup: only what a reachable machine can send.
    if (reachable) {
      if (auto fetched = p.passes.fetch_originals(fetch_args(true)); !fetched) fetch_failed = fetched.error();
    }
    p.board.edit([](MediaStatus& s) { s.stage.reset(); });
    p.board.repaint_later();
  }
  if (fetch_failed) media_runner_log()->warn("bringing originals here: {}", fetch_failed->display());

  // Freeing and fetching may have changed which files are here, so the counts published earlier in
  // the cycle are taken again.
  if (!stored.photos.empty()) {
    StoredAlbums again = stored_albums(*p.catalog);
    p.board.edit([&](MediaStatus& s) { s.kept_albums = std::move(again.albums); });
    p.board.repaint_later();
  }

  // Only a Wait error changes the pause: its retry_after is used, cut to kMaxWaitSeconds when
  // longer. Other failures get the usual kCycleWait.
  if (!previews && previews.error().kind == brisolt::sync::Error::Kind::Wait)
    return std::chrono::seconds(std::min(previews.error().retry_after, kMaxWaitSeconds));
  return kCycleWait;
}

// True means start the next cycle, false means stop. It sleeps in slices of kWaitStep because
// wakes, the stop flag and held-back repaints are polled; the stop token can end a slice early.
// The deadline is tested before the stop flag, so true may come back while stopping, and loop()
// tests again.
bool Cycle::wait(std::chrono::seconds length) {
  const base::Steady& clock = parts_.clock;
  const base::SteadyTime deadline = base::saturating_add(clock.now(), length);
  for (int step = 1;; ++step) {
    if (clock.now() >= deadline) return true;
    if (stopping()) return false;
    if (parts_.requests->take_wake() || reachable_came_.exchange(false)) return true;
    // Steps count from 1, so the list once() has just read is not fetched again at the start: an
    // interval of 4 would refresh at steps 4, 8 and 12.
    if (step % kMacsEverySteps == 0) refresh_macs();
    if (parts_.flush_repaint) parts_.flush_repaint();
    clock.wait_until(base::saturating_add(clock.now(), kWaitStep), parts_.stop_token);
  }
}

void Cycle::loop() {
  while (!stopping()) {
    const std::chrono::seconds length = once();
    if (!wait(length)) return;
  }
}

// Blocks until stop. Both early returns come before the first thread starts, so they leave nothing
// to join. The passes and hooks point into this frame, so the Cycle must end before the catalog,
// cache and client do.
void run(MediaPaths paths, std::shared_ptr<brisolt::sync::Session> session, std::shared_ptr<Requests> requests,
         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::mutex> status_mutex,
         std::shared_ptr<MediaStatus> status, std::shared_ptr<std::atomic<bool>> media_changed, jobs::Repaint repaint,
         RunOptions options) {
  auto opened = catalog::Catalog::open(paths.catalog);
  if (!opened) {
    media_runner_log()->debug("media runner: can't open the catalog: {}", opened.error().display());
    return;
  }
  catalog::Catalog& db = *opened;
  brisolt::sync::Media::Limits limits;
  limits.stop = stop;  // a stopped runner's transfers end at once
  auto made = brisolt::sync::Media::create(session, db.library, db.device, std::move(limits));
  if (!made) {
    media_runner_log()->debug("media runner: no media client: {}", made.error().display());
    return;
  }
  std::shared_ptr<brisolt::sync::Media> media = std::move(*made);

  // Shared by the board, which asks, and flush_repaint, which fires what was held back. When the
  // options bring their own repaint_later, nothing is ever pending here and the flush does
  // nothing.
  auto coalesced = std::make_shared<Coalesced>(repaint, options.clock);
  StatusBoard board{
      status_mutex, status, media_changed, repaint,
      options.repaint_later ? options.repaint_later : std::function<void()>([coalesced] { coalesced->request(); })};
  auto brought_back = std::make_shared<BroughtBack>();

  std::vector<std::thread> fetchers;
  for (std::size_t i = 0; i < kPreviewFetchers; ++i)
    fetchers.push_back(spawn(fmt::format("preview-fetch-{}", i), "spawn preview fetcher",
                             [root = paths.previews, requests, stop, media, repaint] {
                               preview_fetcher(root, requests, stop, media, repaint);
                             }));
  fetchers.push_back(spawn(
      "original-fetch", "spawn original fetcher",
      [catalog = paths.catalog,
       parts = OriginalParts{paths.originals, requests, stop, board, media, brought_back, options.clock}]() mutable {
        original_fetcher(catalog, std::move(parts));
      }));

  const imaging::PreviewCache cache(paths.previews);
  std::shared_ptr<peers::Nearby> nearby;  // written before nearby_on is raised, read after
  auto start_nearby = options.start_nearby
                          ? options.start_nearby
                          : [](const std::filesystem::path& catalog, std::shared_ptr<brisolt::sync::Session> s,
                               std::shared_ptr<std::atomic<bool>> flag) {
                              return peers::Nearby::start(catalog, std::move(s), std::move(flag));
                            };

  CyclePasses passes;
  passes.devices = [&] { return media->devices(); };
  passes.archive_gb = [&] { return media->archive_gb(); };
  passes.start_nearby = [&] {
    auto started = start_nearby(paths.catalog, session, stop);
    if (!started) return false;
    nearby = started;
    if (!media->set_nearby(started)) media_runner_log()->debug("the media client already had its nearby source");
    // Holds the shared pointer by value, because requests is shared with others and may outlive
    // this frame's nearby.
    requests->set_nearby([started](std::string_view key) { started->ring(key); });
    return true;
  };
  passes.macs = [&] { return nearby ? nearby->macs() : std::vector<peers::NearbyMac>{}; };
  passes.previews = [&](const brisolt::sync::Report& r) {
    return brisolt::sync::preview_pass(db, *media, cache, *stop, r);
  };
  passes.archive = [&](const brisolt::sync::Report& r, const std::function<void()>& tick) {
    return brisolt::sync::archive_pass(db, *media, *stop, r, tick);
  };
  passes.free_up = [&](const brisolt::sync::FreeArgs& a) { return brisolt::sync::free_up(db, *media, a); };
  passes.fetch_originals = [&](const brisolt::sync::FetchArgs& a) {
    return brisolt::sync::fetch_originals(db, *media, a);
  };
  // Comes after the defaults are set, so the caller can replace or wrap them.
  if (options.adjust_passes) options.adjust_passes(passes);

  CycleParts parts;
  parts.originals = paths.originals;
  parts.optimize = paths.optimize_storage;
  parts.catalog = &db;
  parts.media = media.get();
  parts.requests = requests;
  parts.stop = stop;
  parts.stop_token = options.stop_token;
  parts.board = board;
  parts.flush_repaint = [coalesced] { coalesced->flush(); };
  parts.clock = options.clock;
  parts.passes = std::move(passes);
  parts.hooks = options.hooks;
  // The index state lives as long as the runner: it remembers the version and time of its last build.
  auto index = std::make_shared<web_index::WebIndex>();
  if (!parts.hooks.publish_all)
    parts.hooks.publish_all = [session, &cache](catalog::Catalog& c, brisolt::sync::Media& m) {
      return shares::publish_all(c, *session, m, cache);
    };
  if (!parts.hooks.serve_wanted)
    parts.hooks.serve_wanted = [&cache](catalog::Catalog& c, brisolt::sync::Media& m) {
      return shares::serve_wanted(c, m, cache);
    };
  if (!parts.hooks.update_web_index)
    parts.hooks.update_web_index = [index](catalog::Catalog& c, brisolt::sync::Media& m) {
      return index->update(c, m);
    };
  parts.probe = [folder = paths.originals] { return disk::free_space(folder); };
  parts.brought_back = brought_back;
  parts.pulled = options.pulled;
  // The Cycle lives for this statement only and loop() returns once a stop is seen. The joins must
  // follow, since destroying a std::thread that is still joinable ends the process.
  Cycle(std::move(parts)).loop();

  // The fetchers see the stop flag within 500 ms; a fetch under way ends first.
  for (auto& t : fetchers) t.join();
}

}  // namespace brisolt::desktop::media
