// The catalog's schema: a fixed list of migration batches counted by PRAGMA user_version.
#pragma once

#include <span>
#include <string_view>

#include "catalog/sqlite.h"

namespace brisolt::catalog::schema {

// The version a fully migrated catalog has.
inline constexpr int64_t kVersion = 8;

// The batch texts in order; batch i (1-based) leaves user_version = i.
std::span<const std::string_view> batches();

// Brings the connection's database up to kVersion, one transaction per batch, logging
// "catalog migrated" with the version after each. A version at or above kVersion (unsigned)
// is left alone. On failure the failing batch is rolled back and earlier ones stay. Inside a
// transaction the caller opened, every batch runs in that transaction instead.
[[nodiscard]] SqlResult<void> migrate(Connection& conn);

}  // namespace brisolt::catalog::schema
