// The op-log exchange with the server: its wire records, the outcome of one sync run, and the
// run's fixed values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/ids.h"
#include "model/op.h"

namespace brisolt::sync {

inline constexpr size_t kPushPage = 500;
inline constexpr size_t kPullLimit = 5000;
inline constexpr size_t kRequestsPerRun = 400;
inline constexpr std::chrono::seconds kTrimEvery{3600};

// The bounds of one run; tests shorten them, production uses the defaults.
struct RunLimits {
  size_t pull_limit = kPullLimit;     // the "limit" of a pull request
  size_t requests = kRequestsPerRun;  // push requests, pull pages and restarts together
};

struct Ack {
  model::OpId id;
  int64_t seq = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct PushReply {
  std::vector<Ack> acks;
};

struct Line {
  int64_t seq = 0;
  model::Op op;
};

// The outcome of one successful sync run.
struct SyncReport {
  std::optional<int64_t> started_from;  // the last snapshot put in place
  std::optional<int64_t> uploaded;      // the snapshot uploaded
  std::optional<std::string> damaged;   // what writing a snapshot found wrong with the catalog
  uint64_t pushed = 0;                  // ops acknowledged
  uint64_t pulled = 0;                  // non-blank lines received
  uint64_t applied = 0;                 // ops new to the catalog, plus one per snapshot put in place
  uint64_t skipped = 0;                 // lines whose op this version can't read
  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// The readers of the records, each from one whole JSON text.
[[nodiscard]] std::expected<PushReply, json::Error> read_push_reply(std::string_view text);
[[nodiscard]] std::expected<Line, json::Error> read_line(std::string_view text);
[[nodiscard]] std::expected<int64_t, json::Error> read_seq_only(std::string_view text);
[[nodiscard]] std::expected<int64_t, json::Error> read_gone(std::string_view text);

// The non-blank lines of an NDJSON text ("\r\n" read as "\n", a last line without one kept).
std::vector<std::string_view> ndjson_lines(std::string_view text);

// Whether `acks` names each of `sent` exactly once, in any order.
bool acks_match(const std::vector<model::OpId>& sent, const std::vector<Ack>& acks);

}  // namespace brisolt::sync
