#include "peers/select.h"

#include <utility>

namespace brisolt::peers {

namespace {

using Score = std::pair<int, __int128>;

Score score(const Candidate& c) {
  const bool direct = is_direct(c.addr);
  __int128 s = c.rtt->count();
  if (direct && std::get<Addr>(c.addr).family() == AF_INET6) s -= 3'000'000;
  return {direct ? 0 : 1, s};
}

}  // namespace

std::optional<size_t> DirectFirst::select(std::span<const Candidate> candidates,
                                          const std::optional<PathAddr>& current) const {
  std::optional<size_t> best;
  Score best_score{};
  std::optional<Score> current_score;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!c.rtt) continue;
    const Score s = score(c);
    if (!best || s < best_score) {
      best = i;
      best_score = s;
    }
    if (current && c.addr == *current && (!current_score || s < *current_score)) current_score = s;
  }
  if (!best) return std::nullopt;
  if (!current_score) return best;
  if (current_score->first != best_score.first) return best;
  if (current_score->second >= best_score.second + 5'000'000) return best;
  return std::nullopt;
}

}  // namespace brisolt::peers
