/*
 * Brings originals that the catalog lists without a local path into a folder, trying another
 * machine of the account first and the server's archive second. bring_back does this on demand for
 * one asset, while fetch_originals works in batches through the list that select_originals picks
 * and waits between files as long as bring_back holds media.paused. Both use watch_nearby, which
 * runs the transfer on a detached thread and follows it through RaceShared and a channel, so a
 * silent machine can be given up without joining that thread. A path is recorded only once the
 * file is in place, and "absent" marks in the media ledger keep later selections from asking the
 * same source again too soon.
 */
#include "sync/originals.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread.h"
#include "catalog/catalog.h"
#include "sync/internal/passes.h"

namespace brisolt::sync {
namespace {

using catalog::query::MediaFile;

std::shared_ptr<spdlog::logger> originals_log() { return base::logger("brisolt_sync::media"); }

using internal::cutoff_date;
using internal::mark;
using internal::now_ms;
using internal::size_of;

// The most an archive reply may announce for the file: its recorded size, when one is recorded.
std::optional<uint64_t> recorded_size(const catalog::query::MediaFile& f) {
  return f.size > 0 ? std::optional(size_of(f)) : std::nullopt;
}

// What the nearby thread ends with: filed there, not delivered, or failed.
using FindOutcome = std::variant<std::filesystem::path, Found, base::IoError>;

// Shared by the caller and one nearby thread, which may outlive the caller's interest.
struct RaceShared {
  // Added to by the nearby thread and polled by the caller, whose stall timer depends on it
  // changing.
  std::atomic<uint64_t> received{0};
  // Set by the caller when it gives up; file_with on the nearby thread is handed it to end the
  // transfer.
  std::atomic<bool> stop{false};
  // Guards `from`; the other members need no lock.
  std::mutex mu;
  std::string from;
  std::stop_source arrived;  // wakes the caller's wait once the outcome is sent
};

// Sends exactly one outcome. It stays Unreachable when no machine can be asked.
void race_nearby(const std::shared_ptr<Nearby>& nearby, const MediaFile& file, const std::filesystem::path& folder,
                 const std::shared_ptr<RaceShared>& shared, const base::Sender<FindOutcome>& out) {
  FindOutcome outcome = Found::Unreachable;
  if (nearby->any()) {
    // file_with only tells that nothing was filed; this carries the reason out of the fill.
    auto found = std::make_shared<Found>(Found::Unreachable);
    auto fill = from_nearby(
        nearby, file.blake3, [shared](uint64_t n) { shared->received += n; },
        [shared](std::string_view name) {
          std::lock_guard lock(shared->mu);
          shared->from = std::string(name);
        },
        found);
    auto filed = file_with(file, folder, kFromNearby, &shared->stop, fill);
    if (!filed) outcome = std::move(filed.error());
    else if (*filed) outcome = std::move(**filed);
    else outcome = *found;
  }
  // Sent before the stop request below: the other way round, the caller could wake to an empty
  // channel.
  if (!out.send(std::move(outcome))) originals_log()->debug("nearby outcome dropped: the caller stopped waiting");
  shared->arrived.request_stop();
}

// Silent means that not one byte came, Stalled that some came and then stopped. fetch_originals
// holds only Stalled against the other machine.
enum class GaveUp { No, Silent, Stalled };

// An empty outcome with GaveUp::No means the thread ended without sending one.
struct Watched {
  std::optional<FindOutcome> outcome;
  GaveUp gave_up = GaveUp::No;
};

// Runs the nearby transfer on a "nearby-fetch" thread and waits for it in polling steps. With a
// head start it is given up when it has sent nothing by then; it is always given up when no
// new byte came for the media's stall limit. `on_poll` gets (received, from) at every step.
Watched watch_nearby(Media& media, std::shared_ptr<Nearby> nearby, const MediaFile& file,
                     const std::filesystem::path& folder, bool head_start,
                     const std::function<void(uint64_t, std::string_view)>& on_poll) {
  // Shared ownership, because after giving up this function returns while the thread may still be
  // writing to it.
  auto shared = std::make_shared<RaceShared>();
  auto [tx, rx] = base::channel<FindOutcome>();
  const base::Steady& clock = media.clock();
  const base::SteadyTime start = clock.now();
  // Everything is captured by value: the thread is detached and can outlive the caller's file,
  // folder and Media.
  std::thread([nearby = std::move(nearby), file, folder, shared, tx = std::move(tx)] {
    base::set_thread_name("nearby-fetch");
    race_nearby(nearby, file, folder, shared, tx);
  }).detach();

  uint64_t seen = 0;
  base::SteadyTime last_change = start;
  for (;;) {
    if (auto o = rx.try_recv()) return Watched{std::move(*o), GaveUp::No};
    if (rx.finished()) return Watched{};
    // Sleeps for one poll step, or less when the outcome arrives.
    clock.wait_until(base::saturating_add(clock.now(), kRacePoll), shared->arrived.get_token());
    // Looked at again before the time limits, so a transfer that finished during the wait is not
    // given up.
    if (auto o = rx.try_recv()) return Watched{std::move(*o), GaveUp::No};
    const uint64_t got = shared->received.load();
    {
      std::lock_guard lock(shared->mu);
      // Runs under the lock, so a slow callback holds up the nearby thread when it sets the name.
      // The view is good only during the call.
      on_poll(got, shared->from);
    }
    const base::SteadyTime now = clock.now();
    // Any new byte restarts the stall limit, so a slow transfer that keeps moving is never given
    // up.
    if (got != seen) {
      seen = got;
      last_change = now;
    }
    // Applies only while nothing has come; after the first byte just the stall limit counts.
    if (got == 0 && head_start && now - start > kHeadStart) {
      shared->stop = true;
      return Watched{std::nullopt, GaveUp::Silent};
    }
    if (now - last_change >= media.stall_limit()) {
      shared->stop = true;
      // Not one byte: a computer that is closed or cannot be reached, which says nothing
      // about whether it holds the file.
      return Watched{std::nullopt, got == 0 ? GaveUp::Silent : GaveUp::Stalled};
    }
  }
}

std::string stalled_text(const Media& media) {
  return fmt::format("no data for {} s; gave up",
                     std::chrono::duration_cast<std::chrono::seconds>(media.stall_limit()).count());
}

// Clears the flag on every way out of bring_back, errors included; left set, it would keep
// fetch_originals waiting until it is stopped.
struct ClearPaused {
  Media& media;
  ~ClearPaused() { media.paused = false; }
};

// A mark counts for less than kAbsentForMs; once it is that old the source may be asked again.
Result<std::unordered_set<std::string>> recently_absent(catalog::Catalog& catalog, std::string_view kind) {
  auto ledger = catalog.media_ledger(kind);
  if (!ledger) return std::unexpected(Error::from_catalog(std::move(ledger.error())));
  const int64_t now = now_ms();
  std::unordered_set<std::string> out;
  for (const auto& [key, entry] : *ledger)
    if (entry.state == "absent" && now - entry.at < kAbsentForMs) out.insert(key);
  return out;
}

// Compares by subtraction so that the test itself cannot wrap: UINT64_MAX - 1 plus 5 gives
// UINT64_MAX, not 3.
uint64_t saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// The fill owns copies of all it needs, so it can run on another thread after this returns.
// `found` is set only when fetch returns without an error.
Fill from_nearby(std::shared_ptr<Nearby> nearby, std::string blake3, std::function<void(uint64_t)> progress,
                 std::function<void(std::string_view)> name, std::shared_ptr<Found> found) {
  return [=](Hashing& out) -> IoResult<bool> {
    auto got = nearby->fetch(blake3, out.sink(), progress, name);
    if (!got) return std::unexpected(std::move(got.error()));
    *found = *got;
    return *got == Found::Delivered;
  };
}

// Returns how many files were filed, which can be fewer than were missing: a file that no source
// has is passed over. A failure of the archive or of the catalog ends the call, and files already
// recorded stay.
Result<uint64_t> bring_back(catalog::Catalog& catalog, Media& media, const model::AssetId& asset,
                            const std::filesystem::path& folder, const BringProgress& progress) {
  auto files = catalog.media_files_of(asset);
  if (!files) return std::unexpected(Error::from_catalog(std::move(files.error())));
  if (auto r = internal::forget_gone(catalog, *files); !r) return std::unexpected(std::move(r.error()));
  std::vector<MediaFile> missing;
  uint64_t total = 0;
  for (auto& f : *files)
    if (!f.path) {
      // The size is read before the file is moved from.
      total = saturating_sum(total, size_of(f));
      missing.push_back(std::move(f));
    }
  uint64_t done = 0;
  progress(0, total, std::nullopt);

  media.paused = true;
  ClearPaused clear{media};
  auto account = media.account();
  if (!account) return std::unexpected(std::move(account.error()));
  const bool archive = account->archive_gb != 0;

  uint64_t count = 0;
  for (const MediaFile& file : missing) {
    // Nearby bytes are shown on top of `start` without changing `done`. With start 100 and a file
    // of 60, a transfer that stalls after 40 shows 140; the archive copy then counts up from 100
    // again.
    const uint64_t start = done;
    std::optional<std::filesystem::path> path;
    if (auto nearby = media.nearby(); nearby && nearby->any()) {
      // The head start applies only when there is an archive to fall back on; otherwise a silent
      // machine gets the whole stall limit.
      Watched w = watch_nearby(media, nearby, file, folder, archive, [&](uint64_t got, std::string_view from) {
        progress(saturating_sum(start, got), total, from);
      });
      if (w.gave_up == GaveUp::Stalled)
        originals_log()->warn("not from another computer: {} (file={})", stalled_text(media), file.name);
      if (w.outcome) {
        if (auto* p = std::get_if<std::filesystem::path>(&*w.outcome)) path = std::move(*p);
        else if (auto* e = std::get_if<base::IoError>(&*w.outcome))
          originals_log()->warn("not from another computer: {} (file={})", e->message, file.name);
      }
    }
    if (!path) {
      if (!archive) continue;
      auto got = media.get(MediaKind::Archive, file.blake3, recorded_size(file));
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) continue;
      Download& reply = **got;
      auto filed = file_with(file, folder, kFromServer, nullptr, [&](Hashing& out) {
        return copy_reply(
            reply,
            [&](uint64_t n) {
              done = saturating_sum(done, n);
              progress(done, total, std::nullopt);
            },
            out);
      });
      if (!filed) return std::unexpected(Error::bad_reply(fmt::format("{}: {}", file.name, filed.error().message)));
      path = std::move(**filed);
    }
    // Set from the recorded size whichever source delivered, so the next file starts from the same
    // sum that `total` was built from.
    done = saturating_sum(start, size_of(file));
    if (auto r = record_filed(catalog, file, *path); !r) return std::unexpected(std::move(r.error()));
    originals_log()->info("original brought back (file={}, path={})", file.name, path->string());
    ++count;
  }
  return count;
}

// Climbs until a folder answers: for /vol/a/b with only /vol present it asks about /vol/a/b,
// /vol/a and then /vol.
std::optional<uint64_t> free_bytes(const std::filesystem::path& path) {
  // The folder may not exist yet: its nearest existing parent is on the same volume.
  std::filesystem::path at = path;
  for (;;) {
    struct statvfs vfs{};
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // before multiplying so that large volumes don't overflow.
    if (::statvfs(at.c_str(), &vfs) == 0)
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    // Only a missing path is worth climbing from. At the root no relative part is left, which ends
    // the loop.
    if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

// Picks files that have no local path, are wanted here, and have at least one usable source not
// recently marked absent.
Result<Selection> select_originals(catalog::Catalog& catalog, const FetchArgs& args, bool archive, bool nearby) {
  const std::string cutoff = cutoff_date();
  auto opened_set = internal::opened_photos(catalog);
  if (!opened_set) return std::unexpected(std::move(opened_set.error()));
  const auto& opened = *opened_set;
  auto archive_absent = recently_absent(catalog, "archive");
  if (!archive_absent) return std::unexpected(std::move(archive_absent.error()));
  auto nearby_absent = recently_absent(catalog, "nearby");
  if (!nearby_absent) return std::unexpected(std::move(nearby_absent.error()));

  auto files = catalog.media_files(0);
  if (!files) return std::unexpected(Error::from_catalog(std::move(files.error())));
  if (auto r = internal::forget_gone(catalog, *files); !r) return std::unexpected(std::move(r.error()));
  Selection out;
  std::unordered_set<std::string> taken;
  for (auto& f : *files) {
    if (f.path) continue;
    const bool belongs = args.all || args.stored.contains(f.asset) || (f.capture_time && *f.capture_time >= cutoff) ||
                         f.picked || f.developed || opened.contains(f.asset.to_string());
    if (!belongs) continue;
    const bool source =
        (archive && !archive_absent->contains(f.blake3)) || (nearby && !nearby_absent->contains(f.blake3));
    if (!source) continue;
    // One entry per content, even when several assets share it. This test comes last, so a file
    // that was ruled out above cannot hide a later one with the same hash.
    if (!taken.insert(f.blake3).second) continue;
    out.files.push_back(std::move(f));
  }
  // Stored assets first, then the newest capture, undated files last. Ties compare as equal both
  // ways, and the stable sort leaves them in catalog order.
  std::stable_sort(out.files.begin(), out.files.end(), [&](const MediaFile& a, const MediaFile& b) {
    const bool sa = args.stored.contains(a.asset), sb = args.stored.contains(b.asset);
    if (sa != sb) return sa;
    if (a.capture_time && b.capture_time) return *a.capture_time > *b.capture_time;
    return a.capture_time.has_value() && !b.capture_time.has_value();
  });
  // Handed on so that fetch_originals can choose a source for each file without reading the ledger
  // again.
  out.nearby_absent = std::move(*nearby_absent);
  out.archive_absent = std::move(*archive_absent);
  return out;
}

// Being stopped, running low on space and having no source all count as success. A single file
// that fails to transfer is logged and passed over, while account, archive request and catalog
// errors end the run.
Result<void> fetch_originals(catalog::Catalog& catalog, Media& media, const FetchArgs& args) {
  if (const size_t swept = sweep_partials(args.folder); swept != 0)
    originals_log()->info("removed partial files of interrupted transfers (files={})", swept);
  auto account = media.account();
  if (!account) return std::unexpected(std::move(account.error()));
  const bool archive = account->archive_gb != 0;
  auto slot = media.nearby();
  const bool nearby = slot && slot->any();
  if (!archive && !nearby) return {};

  auto selection = select_originals(catalog, args, archive, nearby);
  if (!selection) return std::unexpected(std::move(selection.error()));
  const auto& files = selection->files;
  if (files.empty()) return {};

  auto stopped = [&] { return args.stop && args.stop->load(); };
  auto report = [&](MediaEvent e) {
    if (args.report) args.report(e);
  };
  const base::Steady& clock = media.clock();
  // `count` rises only for files that are tried, so the last progress can stay below the total:
  // with 10 selected and 3 found to have no source, it ends at 7 of 10.
  const uint64_t total = files.size();
  uint64_t count = 0;
  for (size_t from = 0; from < files.size(); from += kFetchBatch) {
    const size_t to = std::min(files.size(), from + kFetchBatch);
    // Stays empty without an archive, which makes in_archive false for each file below.
    std::unordered_set<std::string> held;
    if (archive) {
      std::vector<std::string> keys;
      for (size_t i = from; i < to; ++i) keys.push_back(files[i].blake3);
      auto have = media.have(MediaKind::Archive, keys);
      if (!have) return std::unexpected(std::move(have.error()));
      held = std::move(*have);
      std::vector<std::string> lacking, back;
      for (const auto& k : keys) {
        if (!held.contains(k)) lacking.push_back(k);
        else if (selection->archive_absent.contains(k)) back.push_back(k);
      }
      if (auto r = mark(catalog, "archive", std::move(lacking), "absent"); !r) return r;
      // The archive has it now: an old "absent" mark must not hide it for the rest of its term.
      if (auto r = mark(catalog, "archive", std::move(back), "sent"); !r) return r;
    }
    for (size_t i = from; i < to; ++i) {
      const MediaFile& file = files[i];
      const bool near_first = nearby && !selection->nearby_absent.contains(file.blake3);
      const bool in_archive = held.contains(file.blake3);
      if (!near_first && !in_archive) continue;
      // Looked at between files and while paused; a transfer already running is carried through.
      if (stopped()) return {};
      // Asked anew for each file, since every filed original uses up space. With a floor of 1000
      // and a size of 50, 1049 free bytes end the whole run; an unknown amount does not.
      if (args.probe)
        if (auto free = args.probe(); free && *free < saturating_sum(args.floor, size_of(file))) return {};
      while (media.paused && !stopped()) clock.wait_until(base::saturating_add(clock.now(), kPauseStep), {});
      ++count;
      report(MediaEvent{MediaEvent::Progress{count, total, kBringingHere}});

      std::optional<std::filesystem::path> path;
      if (near_first) {
        // Asked again for each file, because the machine may have gone since the run began.
        if (auto nb = media.nearby(); nb && nb->any()) {
          // No head start even when the archive has the file: nobody is waiting for this one, so
          // the other machine gets the whole stall limit.
          Watched w = watch_nearby(media, nb, file, args.folder, false, [](uint64_t, std::string_view) {});
          bool absent = w.gave_up == GaveUp::Stalled;
          if (absent)
            originals_log()->warn("couldn't get an original from another computer: {} (file={})", stalled_text(media),
                                  file.name);
          if (w.outcome) {
            if (auto* p = std::get_if<std::filesystem::path>(&*w.outcome)) {
              path = std::move(*p);
            } else if (auto* found = std::get_if<Found>(&*w.outcome)) {
              // Unreachable leaves no mark, so a later run may ask again.
              absent = *found == Found::NotThere;
            } else if (auto* e = std::get_if<base::IoError>(&*w.outcome)) {
              originals_log()->warn("couldn't get an original from another computer: {} (file={})", e->message,
                                    file.name);
              absent = true;
            }
          }
          if (absent)
            if (auto r = mark(catalog, "nearby", {file.blake3}, "absent"); !r) return r;
        }
      }
      if (!path) {
        if (!in_archive) continue;
        auto got = media.get(MediaKind::Archive, file.blake3, recorded_size(file));
        if (!got) return std::unexpected(std::move(got.error()));
        // The archive listed the file but gave no reply for it; it is passed over without a mark.
        if (!*got) continue;
        auto filed = file_it(std::move(**got), file, args.folder);
        // Unlike in bring_back, one file that cannot be filed does not end the run.
        if (!filed) {
          originals_log()->warn("couldn't bring an original here: {} (file={})", filed.error().message, file.name);
          continue;
        }
        path = std::move(*filed);
        // Replaces an earlier "absent" mark, now that the archive has delivered the file.
        if (auto r = mark(catalog, "archive", {file.blake3}, "sent"); !r) return r;
      }
      if (auto r = record_filed(catalog, file, *path); !r) return r;
      report(MediaEvent{MediaEvent::OriginalFetched{}});
    }
  }
  return {};
}

}  // namespace brisolt::sync
