// Direct-first path selection: a direct IP path beats any other kind; among one kind the lowest
// round-trip time wins (IPv6 gets 3 ms of credit), and the current path is left only for one
// at least 5 ms better.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "peers/peer.h"

namespace brisolt::peers {

struct Candidate {
  PathAddr addr;
  std::optional<std::chrono::nanoseconds> rtt;  // none: not measured yet
};

struct DirectFirst {
  static constexpr std::string_view kDebug = "DirectFirst";

  // The index of the candidate to select, or none to keep the current selection.
  std::optional<size_t> select(std::span<const Candidate> candidates, const std::optional<PathAddr>& current) const;
};

}  // namespace brisolt::peers
