// The hole-punching datagram reader: an accepted datagram is exactly what the writer makes of the
// message read (so nothing trails or is skipped), reads back as the same message, and keeps the
// candidate limit; anything that is not ours is refused.
#include <sys/socket.h>

#include <span>
#include <vector>

#include "check.h"
#include "peers/punch.h"

namespace punch = brisolt::peers::punch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const auto m = punch::parse(datagram);
  if (!m) return 0;
  FUZZ_CHECK(punch::ours(datagram));
  FUZZ_CHECK(m->candidates.size() <= punch::kMaxCandidates);
  const bool with = m->kind == punch::Kind::Call || m->kind == punch::Kind::Answer;
  FUZZ_CHECK(with || m->candidates.empty());
  for (const auto& a : m->candidates) {
    FUZZ_CHECK(a.family() == AF_INET || a.family() == AF_INET6);
    FUZZ_CHECK(a.port() != 0);
  }
  const std::vector<std::uint8_t> written = punch::encode(*m);
  FUZZ_CHECK(written == std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
  const auto again = punch::parse(written);
  FUZZ_CHECK(again && *again == *m);
  return 0;
}
