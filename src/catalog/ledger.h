// The media ledger: device-local notes, per kind and key, of how far a component got with an item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisolt::catalog {

// One entry of a kind: what was last noted and when (Unix milliseconds).
struct LedgerEntry {
  std::string state;
  int64_t at = 0;
  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// The catalog's own kind: an announced SHA-256 leading to the photo that now holds the original.
inline constexpr std::string_view kOriginalAliasKind = "original-alias";

}  // namespace brisolt::catalog
