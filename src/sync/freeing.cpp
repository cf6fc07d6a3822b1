/*
 * Deletes local originals that the archive is confirmed to hold, until enough space is free or, in
 * a sweep, for as many as qualify. free_up first ends deletions left pending by an earlier run,
 * then picks and orders candidates from the catalog and asks media.have about each batch before
 * deleting from it. For each file it checks the content, forgets the path and notes the deletion
 * in one transaction, unlinks, then clears the note. That order matters: the note is how a later
 * run finds a file the catalog no longer names.
 */
#include "sync/freeing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/fd.h"
#include "base/hash.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "sync/internal/passes.h"

namespace brisolt::sync {
namespace {

namespace fs = std::filesystem;
using catalog::query::MediaFile;
using internal::size_of;

std::shared_ptr<spdlog::logger> freeing_log() { return base::logger("brisolt_sync::media"); }

// file points into the list free_up loaded, which has to outlive the candidates and keep its
// elements in place.
struct Candidate {
  const MediaFile* file;
  fs::path canonical;
};

// `path` is below `folder` (both canonical), compared by whole components.
bool inside(const fs::path& folder, const fs::path& path) {
  // "/photos2/a" is not inside "/photos", though a text prefix would say so. The folder itself is
  // not inside either, as p is then at its end.
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() && p != path.end();
}

using Fd = base::UniqueFd;

// Reads from the descriptor's current position, so it needs one not read from yet. A read error
// gives nullopt, which equals no hash.
std::optional<std::string> blake3_of(int fd) {
  base::Blake3 hasher;
  std::vector<uint8_t> buf(size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return hasher.finish_hex();
    hasher.update(buf.data(), static_cast<size_t>(n));
  }
}

// The original checked and still in place: its folder (opened without following a link), its
// name there, and what the name held when it was checked.
struct Checked {
  // Kept open so that the later stat and unlink act in this very folder, even if its path is
  // renamed or replaced meanwhile.
  Fd dir;
  std::string name;
  struct stat st{};
};

// The canonical file when it still is the original the catalog describes.
std::optional<Checked> still_the_original(const MediaFile& file, const fs::path& canonical) {
  std::error_code ec;
  if (fs::canonical(*file.path, ec) != canonical || ec) return std::nullopt;
  Checked c;
  c.dir = Fd{::open(canonical.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (c.dir.get() < 0) return std::nullopt;
  c.name = canonical.filename().string();
  Fd fd{::openat(c.dir.get(), c.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.get() < 0) return std::nullopt;
  if (::fstat(fd.get(), &c.st) != 0 || !S_ISREG(c.st.st_mode) || c.st.st_size != file.size) return std::nullopt;
  // The size and the recorded modification second are enough. The content is hashed when the time
  // differs or none was recorded, so a file that was merely touched can still be freed.
  const bool same_time = file.mtime && c.st.st_mtim.tv_sec == *file.mtime;
  if (!same_time) {
    auto hash = blake3_of(fd.get());
    if (!hash || *hash != file.blake3) {
      freeing_log()->info("not freed: {} changed since it was recorded (file={})", canonical.string(), file.name);
      return std::nullopt;
    }
  }
  return c;
}

// The name still holds the file that was checked.
bool name_still_holds(const Checked& c) {
  struct stat named{};
  // The link itself is looked at, so one leading to the checked file doesn't pass. Device and
  // inode show identity, not unchanged content.
  return ::fstatat(c.dir.get(), c.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == c.st.st_dev &&
         named.st_ino == c.st.st_ino;
}

// Deletions recorded with the forgetting of their path: the canonical path, and the BLAKE3 of
// what it held.
constexpr std::string_view kPendingKind = "freeing";

catalog::Result<void> forget_pending(catalog::Catalog& catalog, const std::string& path) {
  const std::string keys[] = {path};
  return catalog.media_unmark(kPendingKind, keys);
}

// Ends the deletions a stop cut short between forgetting a path and deleting its file: such a
// file is named by nothing, and no later pass would find it. It goes only while it still holds
// the original and no path names it again.
Result<void> finish_pending(catalog::Catalog& catalog) {
  auto pending = catalog.media_ledger(kPendingKind);
  if (!pending) return std::unexpected(Error::from_catalog(std::move(pending.error())));
  for (const auto& [path, entry] : *pending) {
    auto named = catalog.local_path_of(entry.state);
    if (!named) return std::unexpected(Error::from_catalog(std::move(named.error())));
    std::error_code ec;
    // A path the catalog names again means the file is wanted, so it stays and just the note goes.
    const bool named_again = *named && fs::canonical(**named, ec) == fs::path(path) && !ec;
    const fs::path p(path);
    Fd dir{::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    Fd fd{dir ? ::openat(dir.get(), p.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1};
    struct stat st{};
    if (!named_again && fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        blake3_of(fd.get()) == entry.state) {
      // Hashing may take a while, so the name is compared with the opened file once more right
      // before the unlink.
      Checked held;
      held.dir = std::move(dir);
      held.name = p.filename().string();
      held.st = st;
      if (name_still_holds(held) && ::unlinkat(held.dir.get(), held.name.c_str(), 0) != 0 && errno != ENOENT) {
        // Left for the next pass to try again.
        freeing_log()->warn("couldn't finish freeing {}: {}", path, std::strerror(errno));
        continue;
      }
      freeing_log()->info("finished freeing {} (stopped before it was deleted)", path);
    }
    // The note also goes when the file was missing, changed or named again; a failed unlink is
    // what keeps it.
    if (auto r = forget_pending(catalog, path); !r) return std::unexpected(Error::from_catalog(std::move(r.error())));
  }
  return {};
}

}  // namespace

Result<void> free_up(catalog::Catalog& catalog, Media& media, const FreeArgs& args) {
  // Comes before the space check, so pending deletions are finished even when there is space
  // enough.
  if (auto r = finish_pending(catalog); !r) return r;
  auto free = args.probe ? args.probe() : std::nullopt;
  if (!free) return {};
  uint64_t need = std::numeric_limits<uint64_t>::max();
  uint64_t target = 0;
  if (!args.sweep) {
    if (args.floor == 0 || *free >= args.floor) return {};
    target = args.floor + kFreeMargin;
    // Free space is below the floor here, so the subtraction can't wrap. With a floor of 10 GB and
    // 8 GB free, need is 2 GB plus kFreeMargin. A sweep keeps the maximum instead.
    need = target - *free;
  }
  auto opened = internal::opened_photos(catalog);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::error_code ec;
  const fs::path folder = fs::canonical(args.folder, ec);
  // If the folder can't be resolved, nothing can be shown to lie inside it, so the run ends
  // without an error.
  if (ec) return {};
  auto ledger = catalog.media_ledger("archive");
  if (!ledger) return std::unexpected(Error::from_catalog(std::move(ledger.error())));
  const std::string cutoff = internal::cutoff_date();
  auto files = catalog.media_files(0);
  if (!files) return std::unexpected(Error::from_catalog(std::move(files.error())));
  if (auto r = internal::forget_gone(catalog, *files); !r) return r;
  auto step = [&](FreeStep at) {
    if (args.step) args.step(at);
  };
  auto unlink_at = [&](int dir, const char* name) {
    return args.unlink ? args.unlink(dir, name) : ::unlinkat(dir, name, 0);
  };

  std::vector<Candidate> candidates;
  for (const MediaFile& f : *files) {
    if (f.role != model::FileRole::original && f.role != model::FileRole::alternate) continue;
    // Compared as text, so both sides need the same year-first form. A file without a capture time
    // is not held back.
    if (f.capture_time && !(*f.capture_time < cutoff)) continue;
    if (args.keep.contains(f.asset)) continue;
    // Spared by a sweep alone; when space is short, these photos qualify too.
    if (args.sweep && (f.picked || f.developed || opened->contains(f.asset.to_string()))) continue;
    auto sent = ledger->find(f.blake3);
    // The ledger is a local first filter; media.have is asked again before anything is deleted.
    if (sent == ledger->end() || sent->second.state != "sent") continue;
    if (!f.path) continue;
    fs::path canonical = fs::canonical(*f.path, ec);
    if (ec || !inside(folder, canonical) || !fs::is_regular_file(fs::symlink_status(canonical, ec))) continue;
    candidates.push_back(Candidate{&f, std::move(canonical)});
  }
  // Rejected photos go first, then those without a capture time, then oldest to newest, with ties
  // in catalog order. A rejected photo from 2023 thus goes before an unrejected one from 2015.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.file->rejected != b.file->rejected) return a.file->rejected;
    const auto& ta = a.file->capture_time;
    const auto& tb = b.file->capture_time;
    if (ta.has_value() != tb.has_value()) return !ta.has_value();
    return ta && *ta < *tb;
  });

  // freed counts towards need by catalog sizes. since_look and seen_free serve the check against
  // the real disk: bytes deleted since the last probe, and the free space known then.
  uint64_t freed = 0, count = 0, since_look = 0, seen_free = *free;
  for (size_t from = 0; from < candidates.size() && freed < need; from += kFreeBatch) {
    const size_t to = std::min(candidates.size(), from + kFreeBatch);
    std::vector<std::string> keys;
    for (size_t i = from; i < to; ++i) keys.push_back(candidates[i].file->blake3);
    // Asked for each batch, so deletion rests on a fresh answer rather than on the ledger. A
    // failure ends the run with this batch untouched.
    auto held = media.have(MediaKind::Archive, keys);
    if (!held) return std::unexpected(std::move(held.error()));
    for (size_t i = from; i < to && !held->empty(); ++i) {
      const MediaFile& f = *candidates[i].file;
      if (!held->contains(f.blake3)) continue;
      if (freed >= need) break;
      const auto checked = still_the_original(f, candidates[i].canonical);
      if (!checked) continue;
      step(FreeStep::Checked);
      // Forgotten first, with the deletion noted as pending in the same commit: a stop before the
      // unlink leaves a file the next pass deletes, never a name without its file nor a file
      // named by nothing for good.
      const std::string canonical = candidates[i].canonical.string();
      // Hands back the forgotten paths so that a failed unlink can restore them. Immediate takes
      // SQLite's write lock at the start rather than at the first write.
      auto forgotten = [&]() -> catalog::Result<std::vector<catalog::LocalFile>> {
        auto tx = catalog.conn.begin(catalog::Begin::Immediate);
        if (!tx) return std::unexpected(catalog::Error::sqlite(std::move(tx.error())));
        auto taken = catalog.take_local_paths_at(*f.path);
        if (!taken) return taken;
        const std::string keys[] = {canonical};
        if (auto r = catalog.media_mark(kPendingKind, keys, f.blake3); !r) return std::unexpected(std::move(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(catalog::Error::sqlite(std::move(r.error())));
        return taken;
      }();
      if (!forgotten) return std::unexpected(Error::from_catalog(std::move(forgotten.error())));
      step(FreeStep::Forgotten);
      // The commit took time since the check, so the name is compared again; if it now holds
      // something else, that is left alone.
      const bool in_place = name_still_holds(*checked);
      const int err = in_place && unlink_at(checked->dir.get(), checked->name.c_str()) != 0 ? errno : 0;
      if (!in_place || err != 0) {
        if (err != 0) freeing_log()->warn("couldn't free: {} (file={})", std::strerror(err), f.name);
        // Restored before the note is cleared. A stop between the two leaves both, and
        // finish_pending then finds the path named again and keeps the file.
        if (auto r = catalog.restore_local_paths(*forgotten); !r)
          return std::unexpected(Error::from_catalog(r.error()));
        if (auto r = forget_pending(catalog, canonical); !r) return std::unexpected(Error::from_catalog(r.error()));
        continue;
      }
      // A stop just before this leaves a note for a missing file, which finish_pending clears.
      if (auto r = forget_pending(catalog, canonical); !r) return std::unexpected(Error::from_catalog(r.error()));
      step(FreeStep::Unlinked);
      freed += size_of(f);
      since_look += size_of(f);
      ++count;
    }
    bool done = false;
    if (!args.sweep && since_look > kLookEvery) {
      // A probe without an answer counts as no change in free space.
      const uint64_t now_free = args.probe().value_or(seen_free);
      if (now_free >= target) {
        done = true;
      } else {
        const uint64_t gain = now_free > seen_free ? now_free - seen_free : 0;
        seen_free = now_free;
        const uint64_t deleted = since_look;
        since_look = 0;
        // With 2,000 MB deleted, a rise of less than 200 MB stops the run. A drop in free space
        // counts as a gain of 0.
        if (gain < deleted / 10) {
          freeing_log()->warn("freeing isn't giving space back (another app holds the same files); stopping");
          done = true;
        }
      }
    }
    // Marked absent, these fail the "sent" test in later runs. This happens even when done is set,
    // since the batch's answer is already known.
    std::vector<std::string> lacking;
    for (const auto& k : keys)
      if (!held->contains(k)) lacking.push_back(k);
    if (auto r = internal::mark(catalog, "archive", std::move(lacking), "absent"); !r) return r;
    if (done) break;
  }
  if (count != 0) {
    freeing_log()->info("freed up space (originals stay in the archive) (files={}, bytes={})", count, freed);
    if (args.report) args.report(MediaEvent{MediaEvent::Freed{count, freed}});
  }
  return {};
}

}  // namespace brisolt::sync
