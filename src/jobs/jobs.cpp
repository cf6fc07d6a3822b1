/*
 * Runs the long library jobs on threads of their own. Each start function makes a channel, gives
 * the sender to the thread and returns a job object that holds the receiver. Jobs that need the
 * library open it inside the thread, and their work passes through guarded(), so that success,
 * error and exception all end as one last message. Export needs no library and turns exceptions
 * into failure texts photo by photo. A repaint call follows each send, in that order, so that the
 * message is already waiting when the window redraws.
 */
#include "jobs/jobs.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "base/idle.h"
#include "base/log.h"
#include "base/thread.h"
#include "develop/level.h"
#include "imaging/cache.h"
#include "imaging/kind.h"
#include "imaging/render.h"
#include "jobs/render_local.h"
#include "jobs/similar.h"

namespace brisolt::jobs {

namespace {

// Runs the job's work; an exception (memory exhausted by a huge photo, say) becomes its error text
// so that the thread still ends with exactly one final message.
template <class Msg, class Work, class OnError>
Msg guarded(Work&& work, OnError&& on_error) {
  try {
    return work();
  } catch (const std::exception& e) {
    return on_error(std::string(e.what()));
  }
}

// The channel is the only link back to the window; the process's thread set joins the thread
// before the process ends.
template <class Fn>
void spawn(const char* name, const char* what, Fn&& body) {
  auto started = base::process_threads().spawn(name, std::forward<Fn>(body));
  // Without its thread a job would never send its last message and the receiver would wait in
  // vain, so a failed start ends the process.
  if (!started) {
    std::fprintf(stderr, "%s: %s\n", what, started.error().c_str());
    std::abort();
  }
}

// Raised when the process ends: long passes stop early, their result unread.
const std::atomic<bool>& stopping() { return base::process_threads().stopping(); }

void repaint_now(const Repaint& repaint) {
  if (repaint) repaint();
}

std::string catalog_text(catalog::Error e) { return import::Error::from_catalog(std::move(e)).display(); }

std::optional<catalog::LevelFound> to_found(const std::optional<develop::level::Level>& level) {
  if (!level) return std::nullopt;
  catalog::LevelFound f;
  f.angle = level->angle;
  f.confidence = level->confidence;
  f.x0 = level->x0;
  f.y0 = level->y0;
  f.x1 = level->x1;
  f.y1 = level->y1;
  switch (level->kind) {
    case develop::level::LevelKind::Horizon: f.kind = catalog::LevelKind::horizon; break;
    case develop::level::LevelKind::Verticals: f.kind = catalog::LevelKind::verticals; break;
  }
  return f;
}

ImportProgress progress_of(const import::Report& r) {
  // The values are matched to the fields by position, so their order must follow the declaration
  // of ImportProgress.
  return {r.groups, r.done, r.imported, r.duplicates, r.known, r.failed, r.matched};
}

}  // namespace

// --- import ---

ImportJob ImportJob::start(import::LibraryPaths paths, std::string folder, import::Options options, Repaint repaint) {
  auto [tx, rx] = base::channel<ImportMsg>();
  // Shared by the job and the thread, so that the flag outlives whichever of the two ends first.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Built before the thread is started, because the capture list below moves `folder` away.
  ImportJob job{std::move(rx), folder, cancel, {}};
  spawn("import", "spawn import thread",
        [tx = std::move(tx), paths = std::move(paths), folder = std::move(folder), options = std::move(options), cancel,
         repaint = std::move(repaint)]() {
          ImportMsg last = guarded<ImportMsg>(
              [&]() -> ImportMsg {
                auto opened = paths.open();
                if (!opened) return ImportFailed{opened.error().display()};
                auto& [catalog, previews] = *opened;
                const imaging::PreviewCache cache(previews);
                auto report = import::import(catalog, cache, std::filesystem::path(folder), options, cancel.get(),
                                             [&](const import::Report& r) {
                                               tx.send(progress_of(r));
                                               repaint_now(repaint);
                                             });
                if (!report) return ImportFailed{report.error().display()};
                Summary s;
                for (const auto& [path, error] : report->failures) s.failures.push_back(error.display());
                s.groups = report->groups;
                s.done = report->done;
                s.imported = report->imported;
                s.duplicates = report->duplicates;
                s.known = report->known;
                s.failed = report->failed;
                s.matched = report->matched;
                s.bytes = report->bytes;
                // A cancelled import that returns a report still ends as ImportDone, with this
                // flag set, and not as ImportFailed.
                s.cancelled = report->cancelled;
                return ImportDone{std::move(s)};
              },
              [](std::string text) -> ImportMsg { return ImportFailed{std::move(text)}; });
          tx.send(std::move(last));
          repaint_now(repaint);
        });
  return job;
}

// --- similar ---

SimilarJob SimilarJob::start(import::LibraryPaths paths, Repaint repaint) {
  auto [tx, rx] = base::channel<SimilarMsg>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  spawn("similar", "spawn similarity thread",
        [tx = std::move(tx), paths = std::move(paths), repaint = std::move(repaint), cancel]() {
          SimilarMsg last = guarded<SimilarMsg>(
              [&]() -> SimilarMsg {
                auto opened = paths.open();
                if (!opened) return std::unexpected(opened.error().display());
                auto& [catalog, previews] = *opened;
                // The same flag reaches the catalog connection and the scan, so that a cancel can
                // also cut short a long read.
                catalog.conn.stop_when(cancel.get());
                const imaging::PreviewCache cache(previews);
                auto found = similar::scan(catalog, cache, cancel.get());
                if (!found) return std::unexpected(catalog_text(std::move(found.error())));
                auto made = similar::apply(catalog, found->stacks);
                if (!made) return std::unexpected(made.error().display());
                return SimilarResult{std::move(found->duplicates), *made, found->count(model::StackKind::bracket),
                                     found->count(model::StackKind::burst), found->count(model::StackKind::pair)};
              },
              [](std::string text) -> SimilarMsg { return std::unexpected(std::move(text)); });
          tx.send(std::move(last));
          repaint_now(repaint);
        });
  return SimilarJob{std::move(rx), std::move(cancel)};
}

// --- level ---

unsigned level_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() returns 0 when it cannot tell, hence the fixed 2. Otherwise half the
  // threads are used: 8 gives 4, 5 gives 2, and 1 gives 0, which is raised to 1.
  if (n == 0) return 2;
  return std::max(n / 2, 1u);
}

level::PhotoFn level_photo_fn() {
  return [](const level::WorkItem& item) -> std::optional<level::Analysed> {
    // A photo none of whose files can render (a video) has no horizon: stored as none found, so
    // that no later scan tries it again.
    const bool any = std::any_of(item.files.begin(), item.files.end(), [](const catalog::query::FileRow& f) {
      // A name that classify() does not know counts as an image. A photo is therefore ruled out
      // only when each of its files is a sidecar, a motion file or of a kind that cannot render.
      return f.role != model::FileRole::sidecar && f.role != model::FileRole::motion &&
             imaging::render::renders(imaging::kind::classify(f.name).value_or(imaging::FileKind::Image));
    });
    if (!any) return level::Analysed{};
    auto rendered = render_local(item.files, item.orientation, 1600);
    // No result, unlike the empty Analysed above: some file is of a kind that renders but gave no
    // image this time, perhaps because its drive is not mounted, so the photo is left for a later
    // scan.
    if (!rendered) return std::nullopt;
    return level::Analysed{to_found(develop::level::find_level(rendered->first))};
  };
}

level::ProgressFn level_progress(base::Sender<LevelMsg> tx, Repaint repaint) {
  // Held through a shared_ptr because std::function needs a copyable callable and an atomic cannot
  // be copied; all copies then compare against the same last value.
  auto last = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [tx = std::move(tx), repaint = std::move(repaint), last](std::uint64_t done, std::uint64_t total) {
    // With a total of 400, done = 1 to 3 give 0, which equals the starting value and sends
    // nothing; done = 4 gives 1 and sends. The divisor is at least 1, so a total of 0 does not
    // divide by zero.
    const std::uint64_t pct = done * 100 / std::max<std::uint64_t>(total, 1);
    // exchange() stores and compares in one step: when several threads reach the same new
    // percentage together, only the first sends it.
    if (last->exchange(pct) != pct) {
      tx.send(LevelProgress{done, total});
      repaint_now(repaint);
    }
  };
}

LevelJob LevelJob::start(import::LibraryPaths paths, Repaint repaint) {
  return start_with(std::move(paths), std::move(repaint), level_threads(), level_photo_fn());
}

LevelJob LevelJob::start_with(import::LibraryPaths paths, Repaint repaint, unsigned threads, level::PhotoFn analyse) {
  auto [tx, rx] = base::channel<LevelMsg>();
  spawn("levels", "spawn level thread",
        [tx = std::move(tx), paths = std::move(paths), repaint = std::move(repaint), threads,
         analyse = std::move(analyse)]() {
          LevelMsg last = guarded<LevelMsg>(
              [&]() -> LevelMsg {
                auto opened = paths.open();
                if (!opened) return LevelFailed{opened.error().display()};
                auto& catalog = opened->first;
                // At a large library its reads take long: the process's end cuts them short.
                catalog.conn.stop_when(&stopping());
                // At the process's end the rest of the chunk is skipped too: unstored, so analysed
                // by the next scan.
                // Each photo waits while the user interacts; a stop meanwhile skips it.
                const level::PhotoFn unless_stopping = [&analyse](const level::WorkItem& item) {
                  // The stop flag is tested on both sides of the wait: before it, so that a stop
                  // skips the wait altogether, and after it, because the stop may be raised just
                  // as the wait ends.
                  const bool go_on =
                      !stopping() && base::interaction().wait_quiet(base::process_threads().stop_token());
                  return go_on && !stopping() ? analyse(item) : std::nullopt;
                };
                // The sender and the repaint function are copied here, since the last message
                // below still needs both.
                auto totals = level::scan(catalog, threads, &stopping(), unless_stopping, level_progress(tx, repaint));
                if (!totals) return LevelFailed{totals.error().display()};
                return LevelDone{*totals};
              },
              [](std::string text) -> LevelMsg { return LevelFailed{std::move(text)}; });
          tx.send(std::move(last));
          repaint_now(repaint);
        });
  return LevelJob{std::move(rx)};
}

// --- merge ---

MergeJob MergeJob::start(import::LibraryPaths paths, std::vector<model::AssetId> ids, std::filesystem::path originals,
                         Repaint repaint) {
  auto [tx, rx] = base::channel<MergeMsg>();
  // Read before the capture list moves `ids` away, which leaves the vector empty.
  const std::size_t count = ids.size();
  spawn("merge", "spawn merge thread",
        [tx = std::move(tx), paths = std::move(paths), ids = std::move(ids), originals = std::move(originals),
         repaint = std::move(repaint)]() {
          MergeMsg last = guarded<MergeMsg>(
              [&]() -> MergeMsg {
                auto opened = paths.open();
                if (!opened) return std::unexpected(opened.error().display());
                auto& [catalog, previews] = *opened;
                const imaging::PreviewCache cache(previews);
                // No cancel or stop flag is handed on, so a merge that has begun runs until it
                // succeeds or fails.
                auto merged = hdr::merge(catalog, cache, ids, originals);
                if (!merged) return std::unexpected(merged.error().display());
                return std::move(*merged);
              },
              [](std::string text) -> MergeMsg { return std::unexpected(std::move(text)); });
          tx.send(std::move(last));
          repaint_now(repaint);
        });
  return MergeJob{std::move(rx), count};
}

// --- export ---

ExportJob ExportJob::start(std::vector<ExportItem> items, std::filesystem::path folder, Repaint repaint) {
  auto [tx, rx] = base::channel<ExportMsg>();
  const std::size_t total = items.size();
  spawn("export", "spawn export thread",
        [tx = std::move(tx), items = std::move(items), folder = std::move(folder), repaint = std::move(repaint)]() {
          std::atomic<std::size_t> counter{0};
          // One slot per item, made in advance: the parallel iterations write to different slots
          // and need no lock, and the failures come out in item order whatever order the photos
          // finish in. The empty starting text is replaced on each path through the loop.
          std::vector<std::expected<std::filesystem::path, std::string>> outcomes(items.size(),
                                                                                  std::unexpected(std::string()));
          tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t i) {
            // Items not yet begun become failures without a progress message, while exports
            // already under way run to their end.
            if (stopping()) {
              outcomes[i] = std::unexpected(fmt::format("{}: not exported, the application closed", items[i].name));
              return;
            }
            // Caught for each photo, since an exception that left the loop body would make
            // parallel_for cancel the remaining items.
            try {
              outcomes[i] = export_one(items[i], folder);
            } catch (const std::exception& e) {
              outcomes[i] = std::unexpected(fmt::format("{}: {}", items[i].name, e.what()));
            }
            // The counter gives the number of photos finished, not the item's index: if items 3
            // and 0 finish first, the counts sent are 1 and 2.
            tx.send(ExportProgress{counter.fetch_add(1) + 1});
            repaint_now(repaint);
          });
          ExportDone done;
          done.folder = folder;
          // Each outcome is either counted or listed, so the two add up to the number of items.
          for (auto& o : outcomes) {
            if (o) ++done.exported;
            else done.failures.push_back(std::move(o.error()));
          }
          tx.send(std::move(done));
          repaint_now(repaint);
        });
  return ExportJob{std::move(rx), total, 0};
}

}  // namespace brisolt::jobs
