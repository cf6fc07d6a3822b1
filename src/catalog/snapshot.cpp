#include "catalog/snapshot.h"

#include <charconv>
#include <string_view>

namespace brisolt::catalog::snapshot {
namespace {

// An optional sign, then digits only, within the 64-bit range.
std::optional<int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

Result<int64_t> clock_floor(Connection& conn) {
  auto stmt = conn.cached("SELECT value FROM meta WHERE key = 'clock_floor'");
  if (!stmt) return std::unexpected(Error::sqlite(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(Error::sqlite(row.error()));
  if (!*row) return 0;
  return parse_signed(stmt->text(0)).value_or(0);
}

}  // namespace brisolt::catalog::snapshot
