// SQLite's own consistency check of a catalog or snapshot file, for the catalog's sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/error.h"
#include "catalog/sqlite.h"

namespace brisolt::catalog::internal {

// What PRAGMA integrity_check finds wrong in the schema `schema` ("main", "snap"), or only in
// `table` and its indexes when one is named; at most `max` lines, none when sound. It compares
// every index with its table's rows, so it reads the whole file.
[[nodiscard]] Result<std::vector<std::string>> integrity_problems(Connection& conn, std::string_view schema,
                                                                  std::string_view table = {}, int max = 10);

}  // namespace brisolt::catalog::internal
