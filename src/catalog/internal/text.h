// Small text helpers shared by the device-local and sync parts of the catalog: number texts in
// meta values, UTF-8 paths and the counting conditions that leave out unpushable rows.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "catalog/error.h"

namespace brisolt::catalog::internal {

// An optional "+" or "-", then digits only, within the signed 64-bit range.
inline std::optional<int64_t> parse_i64(std::string_view s) {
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

// An optional "+", then digits only, within the unsigned 32-bit range.
inline std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// The text as shown in a message: each byte that starts no valid sequence becomes U+FFFD (one per
// byte, where base::lossy_utf8 gives one per ill-formed sequence).
inline std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Sequence q = base::utf8_at(s, i);
    if (q.valid) {
      out.append(s.substr(i, q.size));
      i += q.size;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// The path's text, or Error::Invalid `message` with the path shown lossily in place of "{}".
inline Result<std::string> utf8_path(const std::filesystem::path& path, std::string_view message) {
  const std::string& text = path.native();
  if (!base::valid_utf8(text))
    return std::unexpected(Error::invalid(fmt::format(fmt::runtime(message), lossy_utf8(text))));
  return text;
}

// The op-log rows that the push leaves out because this build cannot read them: their seqs
// are kept device-locally under this meta key, as a JSON array of integers.
inline constexpr std::string_view kSkippedOpsKey = "skipped_ops";

// SQL: the set of skipped seqs (empty when the key is absent or not valid JSON).
#define BRISOLT_SKIPPED_SEQS                                                                 \
  "(SELECT value FROM json_each(COALESCE((SELECT value FROM meta WHERE key = 'skipped_ops' " \
  "AND json_valid(value)), '[]')))"

// SQL: 1 when an operation still waits to be pushed (skipped rows excepted), else 0.
inline constexpr std::string_view kAnyPendingSql =
    "SELECT EXISTS (SELECT 1 FROM ops WHERE server_seq IS NULL AND seq NOT IN " BRISOLT_SKIPPED_SEQS ")";

// SQL: 1 when the catalog holds a photo or an operation. Rows the push leaves out count too: a
// later build may read and push them, so nothing may replace them.
inline constexpr std::string_view kHoldsAnythingSql =
    "SELECT EXISTS (SELECT 1 FROM assets) OR EXISTS (SELECT 1 FROM ops)";

}  // namespace brisolt::catalog::internal
