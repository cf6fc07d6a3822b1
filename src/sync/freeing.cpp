#include "sync/freeing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>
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

struct Candidate {
  const MediaFile* file;
  fs::path canonical;
};

// `path` is below `folder` (both canonical), compared by whole components.
bool inside(const fs::path& folder, const fs::path& path) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() && p != path.end();
}

using Fd = base::UniqueFd;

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

struct Deleted {};
struct Kept {};
struct Failed {
  std::string why;
};
using DeleteOutcome = std::variant<Deleted, Kept, Failed>;

// Deletes the canonical file when it still is the original the catalog describes. The folder is
// opened without following a link and the file is unlinked by name only while that name still
// holds the file that was checked.
DeleteOutcome delete_original(const MediaFile& file, const fs::path& canonical) {
  std::error_code ec;
  if (fs::canonical(*file.path, ec) != canonical || ec) return Kept{};
  Fd dir{::open(canonical.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.get() < 0) return Kept{};
  const std::string name = canonical.filename().string();
  Fd fd{::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.get() < 0) return Kept{};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.size) return Kept{};
  const bool same_time = file.mtime && st.st_mtim.tv_sec == *file.mtime;
  if (!same_time) {
    auto hash = blake3_of(fd.get());
    if (!hash || *hash != file.blake3) {
      freeing_log()->info("not freed: {} changed since it was recorded (file={})", canonical.string(), file.name);
      return Kept{};
    }
  }
  struct stat named{};
  if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino)
    return Kept{};
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return Failed{std::strerror(errno)};
  return Deleted{};
}

}  // namespace

Result<void> free_up(catalog::Catalog& catalog, Media& media, const FreeArgs& args) {
  auto free = args.probe ? args.probe() : std::nullopt;
  if (!free) return {};
  uint64_t need = std::numeric_limits<uint64_t>::max();
  uint64_t target = 0;
  if (!args.sweep) {
    if (args.floor == 0 || *free >= args.floor) return {};
    target = args.floor + kFreeMargin;
    need = target - *free;
  }
  auto opened = internal::opened_photos(catalog);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::error_code ec;
  const fs::path folder = fs::canonical(args.folder, ec);
  if (ec) return {};
  auto ledger = catalog.media_ledger("archive");
  if (!ledger) return std::unexpected(Error::from_catalog(std::move(ledger.error())));
  const std::string cutoff = internal::cutoff_date();
  auto files = catalog.media_files(0);
  if (!files) return std::unexpected(Error::from_catalog(std::move(files.error())));

  std::vector<Candidate> candidates;
  for (const MediaFile& f : *files) {
    if (f.role != model::FileRole::original && f.role != model::FileRole::alternate) continue;
    if (f.capture_time && !(*f.capture_time < cutoff)) continue;
    if (args.keep.contains(f.asset)) continue;
    if (args.sweep && (f.picked || f.developed || opened->contains(f.asset.to_string()))) continue;
    auto sent = ledger->find(f.blake3);
    if (sent == ledger->end() || sent->second.state != "sent") continue;
    if (!f.path) continue;
    fs::path canonical = fs::canonical(*f.path, ec);
    if (ec || !inside(folder, canonical) || !fs::is_regular_file(fs::symlink_status(canonical, ec))) continue;
    candidates.push_back(Candidate{&f, std::move(canonical)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.file->rejected != b.file->rejected) return a.file->rejected;
    const auto& ta = a.file->capture_time;
    const auto& tb = b.file->capture_time;
    if (ta.has_value() != tb.has_value()) return !ta.has_value();
    return ta && *ta < *tb;
  });

  uint64_t freed = 0, count = 0, since_look = 0, seen_free = *free;
  for (size_t from = 0; from < candidates.size() && freed < need; from += kFreeBatch) {
    const size_t to = std::min(candidates.size(), from + kFreeBatch);
    std::vector<std::string> keys;
    for (size_t i = from; i < to; ++i) keys.push_back(candidates[i].file->blake3);
    auto held = media.have(MediaKind::Archive, keys);
    if (!held) return std::unexpected(std::move(held.error()));
    for (size_t i = from; i < to && !held->empty(); ++i) {
      const MediaFile& f = *candidates[i].file;
      if (!held->contains(f.blake3)) continue;
      if (freed >= need) break;
      const DeleteOutcome out = delete_original(f, candidates[i].canonical);
      if (const auto* failed = std::get_if<Failed>(&out)) {
        freeing_log()->warn("couldn't free: {} (file={})", failed->why, f.name);
        continue;
      }
      if (!std::holds_alternative<Deleted>(out)) continue;
      if (auto r = catalog.clear_local_path_at(*f.path); !r) return std::unexpected(Error::from_catalog(r.error()));
      freed += size_of(f);
      since_look += size_of(f);
      ++count;
    }
    bool done = false;
    if (!args.sweep && since_look > kLookEvery) {
      const uint64_t now_free = args.probe().value_or(seen_free);
      if (now_free >= target) {
        done = true;
      } else {
        const uint64_t gain = now_free > seen_free ? now_free - seen_free : 0;
        seen_free = now_free;
        const uint64_t deleted = since_look;
        since_look = 0;
        if (gain < deleted / 10) {
          freeing_log()->warn("freeing isn't giving space back (another app holds the same files); stopping");
          done = true;
        }
      }
    }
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
