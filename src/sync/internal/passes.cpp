/*
 * Gives the media passes their clock readings and shared catalog steps. Ledger times are
 * wall-clock milliseconds, so opened_photos compares an entry's time directly with now_ms. A
 * catalog failure is rewrapped as a sync error and ends the step at once.
 */
#include "sync/internal/passes.h"

#include <ctime>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "sync/originals.h"

namespace brisolt::sync::internal {

int64_t now_ms() {
  const base::WallTime t = base::wall_now();
  if (t.seconds < 0) return 0;
  // 5 s and 250,000,000 ns give 5250; the rest below a millisecond is cut off.
  return t.seconds * 1000 + t.nanos / 1'000'000;
}

std::string cutoff_date() {
  const std::time_t t = static_cast<std::time_t>(base::wall_now().seconds - kRecentSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

Result<std::unordered_set<std::string>> opened_photos(catalog::Catalog& catalog) {
  auto ledger = catalog.media_ledger("opened");
  if (!ledger) return std::unexpected(Error::from_catalog(std::move(ledger.error())));
  std::unordered_set<std::string> opened;
  const int64_t since = now_ms() - kOpenedWithinMs;
  for (const auto& [key, entry] : *ledger)
    if (entry.at >= since) opened.insert(key);
  return opened;
}

Result<void> mark(catalog::Catalog& catalog, std::string_view kind, std::vector<std::string> keys,
                  std::string_view state) {
  if (auto r = catalog.media_mark(kind, keys, state); !r) return std::unexpected(Error::from_catalog(r.error()));
  return {};
}

Result<void> forget_gone(catalog::Catalog& catalog, std::vector<catalog::query::MediaFile>& files) {
  for (auto& f : files) {
    if (!f.path || !base::gone(*f.path)) continue;
    // The catalog forgets the path before `files` does: on a failure this entry keeps its path and
    // later ones go unchecked, while entries already handled stay cleared.
    if (auto r = catalog.forget_local_path(f.id, *f.path); !r) return std::unexpected(Error::from_catalog(r.error()));
    base::logger("brisolt_sync::media")
        ->info("forgot a local path whose file is gone (file={}, path={})", f.name, *f.path);
    // Cleared last, because the log call above still reads the path.
    f.path.reset();
  }
  return {};
}

}  // namespace brisolt::sync::internal
