// What the media passes share: the wall clock in ledger units, the recent-capture cutoff, the
// recently opened photos and ledger marks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalog/local.h"
#include "sync/error.h"

namespace brisolt::catalog {
struct Catalog;
}

namespace brisolt::sync::internal {

// Milliseconds since the Unix epoch on the wall clock; 0 before it.
int64_t now_ms();
// The day 30 days before now in UTC, "%Y-%m-%d": captures on or after it are recent.
std::string cutoff_date();
// The photos (identifier texts) of "opened" ledger entries of the last 14 days.
[[nodiscard]] Result<std::unordered_set<std::string>> opened_photos(catalog::Catalog& catalog);
[[nodiscard]] Result<void> mark(catalog::Catalog& catalog, std::string_view kind, std::vector<std::string> keys,
                                std::string_view state);
// Forgets the recorded paths whose files are gone (base::gone) and clears them in `files`, so a
// removed original counts as not here: fetched again, never freed or rendered from.
[[nodiscard]] Result<void> forget_gone(catalog::Catalog& catalog, std::vector<catalog::query::MediaFile>& files);
inline uint64_t size_of(const catalog::query::MediaFile& f) { return f.size > 0 ? static_cast<uint64_t>(f.size) : 0; }

}  // namespace brisolt::sync::internal
