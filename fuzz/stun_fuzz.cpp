// The STUN reply reader: an answer is an IPv4 address, found only for the request's transaction
// id, unchanged by bytes past the declared length, and the same address read back from a reply
// our own writer makes around it (as XOR-MAPPED-ADDRESS and as MAPPED-ADDRESS).
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "check.h"
#include "peers/stun.h"

namespace stun = brisolt::peers::stun;
using brisolt::peers::Addr;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes reply(const stun::TxId& id, std::uint16_t type, const std::uint8_t ip[4], std::uint16_t port) {
  Bytes out = {0x01, 0x01, 0x00, 0x0c};
  out.insert(out.end(), stun::kCookie.begin(), stun::kCookie.end());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(),
             {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00, 0x08, 0x00, 0x01});
  const bool x = type == 0x0020;
  const std::uint16_t p = x ? static_cast<std::uint16_t>(port ^ 0x2112) : port;
  out.insert(out.end(), {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)});
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(x ? ip[i] ^ stun::kCookie[i] : ip[i]));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // The transaction id is the one the reply carries, so the fuzzer reaches the attributes.
  stun::TxId id{};
  if (size >= 20) std::copy_n(data + 8, 12, id.begin());
  const auto found = stun::parse_response(bytes, id);
  if (!found) return 0;

  FUZZ_CHECK(found->family() == AF_INET);
  FUZZ_CHECK(size >= 20);
  stun::TxId other = id;
  other[11] ^= 0x01;
  FUZZ_CHECK(!stun::parse_response(bytes, other));
  const std::size_t declared = 20 + (std::size_t{data[2]} << 8 | data[3]);
  const auto cut = stun::parse_response(bytes.first(declared), id);
  FUZZ_CHECK(cut && *cut == *found);

  sockaddr_in v4{};
  std::memcpy(&v4, found->sa(), sizeof v4);
  std::uint8_t ip[4];
  std::memcpy(ip, &v4.sin_addr, 4);
  for (const std::uint16_t type : {std::uint16_t{0x0001}, std::uint16_t{0x0020}}) {
    const auto again = stun::parse_response(reply(id, type, ip, found->port()), id);
    FUZZ_CHECK(again && *again == *found);
  }
  return 0;
}
