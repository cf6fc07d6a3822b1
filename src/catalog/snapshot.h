// Snapshot helpers used by the handle.
#pragma once

#include <cstdint>

#include "catalog/error.h"
#include "catalog/sqlite.h"

namespace brisolt::catalog::snapshot {

// The meta value clock_floor as a signed decimal; 0 when missing or not such a number.
[[nodiscard]] Result<int64_t> clock_floor(Connection& conn);

}  // namespace brisolt::catalog::snapshot
