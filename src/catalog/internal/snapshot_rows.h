// The check of the rows a snapshot brought into the catalog, run before they are committed.
#pragma once

#include <cstdint>
#include <string_view>

#include "catalog/error.h"
#include "catalog/sqlite.h"

namespace brisolt::catalog::internal {

// Every row of the synced tables and the search table in `main` must read as the catalog's own
// readers require: identifiers in the form the catalog writes, values in their ranges and
// vocabularies, the library `library` on every row that names one, and clock values from 0 to
// `clock_floor`. The first row that does not is Error::Corrupt, naming its table and column.
[[nodiscard]] Result<void> check_snapshot_rows(Connection& conn, std::string_view library, int64_t clock_floor);

}  // namespace brisolt::catalog::internal
