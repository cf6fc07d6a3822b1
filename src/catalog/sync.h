// The records the catalog exchanges with the sync client: acknowledgements of pushed operations
// and pulled operations, each with the server's sequence number.
#pragma once

#include <cstdint>

#include "model/ids.h"
#include "model/op.h"

namespace brisolt::catalog {

// The server's sequence number for one pushed operation.
struct SyncAck {
  model::OpId op;
  int64_t server_seq = 0;
};

// One operation pulled from the server, with its sequence number there.
struct PulledOp {
  model::Op op;
  int64_t server_seq = 0;
};

// The op-format level of this build, as noted beside an unreadable position in the log.
inline constexpr uint32_t kOpFormatLevel = 2;

// Clock values from elsewhere (a pulled operation, a snapshot's clock floor) must stay below
// this: no wall clock before the year 4000 reaches it, and a clock raised to just below it still
// has this many values left, so no peer can stop this catalog's edits.
inline constexpr uint64_t kForeignStampLimit = uint64_t{1} << 62;

// Rows the sync client keeps newest in the op log when it trims.
inline constexpr uint64_t kTrimKeep = 10'000;

// A trim compacts the file only when it deleted more rows than this.
inline constexpr int64_t kVacuumAfterDeletions = 20'000;

}  // namespace brisolt::catalog
