// Writing a catalog's synced state to a snapshot file and starting a catalog from one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace brisolt::catalog {

// Where a snapshot was cut (the writer's pull cursor) and the schema it carries.
struct SnapshotInfo {
  int64_t seq = 0;
  int64_t schema_version = 0;
  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

// How long starting from one snapshot file may work on it before refusing it: a file from
// elsewhere must not hold the catalog for hours. The allowance grows with the file's size;
// `now` is a steady clock (tests pass one that runs ahead).
struct SnapshotBudget {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds base{20'000};
  std::chrono::milliseconds per_mib{1'000};
};

// What starting from a snapshot checks again under the write lock.
enum class SnapshotGuard : uint8_t {
  none,             // the caller vouches for the catalog
  empty,            // no photo and no operation
  nothing_pending,  // no operation waiting to be pushed
};

}  // namespace brisolt::catalog
