// Writing a catalog's synced state to a snapshot file and starting a catalog from one.
#pragma once

#include <cstdint>

namespace brisolt::catalog {

// Where a snapshot was cut (the writer's pull cursor) and the schema it carries.
struct SnapshotInfo {
  int64_t seq = 0;
  int64_t schema_version = 0;
  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

// What starting from a snapshot checks again under the write lock.
enum class SnapshotGuard : uint8_t {
  none,             // the caller vouches for the catalog
  empty,            // no photo and no operation
  nothing_pending,  // no operation waiting to be pushed
};

}  // namespace brisolt::catalog
