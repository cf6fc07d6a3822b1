/*
 * Checks STUN at two levels: building and parsing messages on hand-made bytes, and the whole probe
 * against a responder on the loopback interface. The parser tests take a well-formed response and
 * spoil one thing at a time, so a failing row points at one rule. The probe tests take their time
 * from a ManualClock, which turns waiting into evidence: where the clock stands still, only a
 * datagram can end a wait, and where waits move it, the elapsed time shows how long the attempts
 * lasted. A handler given to the responder decides what each request gets back, and the number of
 * requests shows how many attempts were spent.
 */
#include "peers/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "eventually.h"
#include "support/manual_clock.h"
#include "support/stun_responder.h"

namespace brisolt::peers::stun {
namespace {

using testing::ManualClock;
using testing::StunResponder;
using Bytes = std::vector<uint8_t>;

// The same id as in the RFC 5769 sample below, so one id fits both that message and those built by
// response(). With another value here the sample would be refused as a foreign transaction.
const TxId kId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A Binding success response to kId with `attrs` (already padded) and, unless given, their length.
Bytes response(const Bytes& attrs, std::optional<uint16_t> length = std::nullopt) {
  // The length field leaves out the 20-byte header: kXor alone gives 12, written high byte first
  // as 0x00 0x0C. An explicit length makes the field disagree with the bytes that follow.
  const uint16_t l = length.value_or(static_cast<uint16_t>(attrs.size()));
  Bytes out = {0x01, 0x01, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l), 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), kId.begin(), kId.end());
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

// Used inside response() the added bytes count towards the length; used on its result they do not.
// So response(kXor) + Bytes{1, 2, 3} is 35 bytes long while its length field still says 12.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 203.0.113.5:50000 as XOR-MAPPED-ADDRESS, and 198.51.100.7:4000 as MAPPED-ADDRESS.
const Bytes kXor = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE2, 0x42, 0xEA, 0x12, 0xD5, 0x47};
// The port stands here as it is: 4000 is 0x0FA0. In kXor it is XORed with the first half of the
// cookie: 50000 is 0xC350, and 0xC350 ^ 0x2112 is 0xE242. The two addresses differ so that a
// result tells which attribute was used.
const Bytes kMapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0F, 0xA0, 198, 51, 100, 7};

// Turns a missing address into a word, so that accepted and refused messages can share one table
// of expected strings.
std::string text(const std::optional<Addr>& a) { return a ? a->text() : "none"; }

// A request has no attributes, so its length is 0 and the message is the 20-byte header alone. Two
// random ids may be compared for inequality because a chance match of 12 random bytes is
// negligible.
TEST(Stun, BindingRequestLayout) {
  const auto req = binding_request(kId);
  const Bytes want = Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42} + Bytes(kId.begin(), kId.end());
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  EXPECT_NE(random_id(), random_id());
}

TEST(Stun, ParsesResponses) {
  // RFC 5769, 2.2: the sample IPv4 response (SOFTWARE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY,
  // FINGERPRINT) maps 192.0.2.1:32853.
  const Bytes rfc5769 = {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                         0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                         0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                         0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
                         0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
                         0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
  // Family 0x02 with a 20-byte value: well formed, but not an IPv4 address. The parser has to step
  // over all 24 bytes to reach what follows.
  const Bytes xor_v6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Holds family and port but no address. Its length of 4 is consistent, so only the check for at
  // least 8 value bytes rejects it.
  const Bytes short_xor = {0x00, 0x20, 0x00, 0x04, 0x00, 0x01, 0xE2, 0x42};
  const Bytes other_mapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 10, 0, 0, 1};
  // The walk has to advance by 4 + 4 bytes here. Advancing by the stated 4 + 1 would read the next
  // header from the padding and miss the kXor placed after it.
  const Bytes odd_attr = {0x80, 0x22, 0x00, 0x01, 'x', 0, 0, 0};  // one byte, padded to four
  Bytes wrong_id = response(kXor);
  // Byte 19 is the last of the id (bytes 8 to 19), so a comparison that stops early would let this
  // message through.
  wrong_id[19] ^= 1;
  Bytes wrong_cookie = response(kXor);
  // Likewise the last byte of the cookie, which takes bytes 4 to 7.
  wrong_cookie[7] = 0x43;
  Bytes wrong_type = response(kXor);
  wrong_type[1] = 0x11;  // an error response
  Bytes request_type = response(kXor);
  request_type[0] = 0x00;
  request_type[1] = 0x01;
  Bytes truncated = response(kXor);
  // 31 bytes remain where the header promises 20 + 12 = 32.
  truncated.pop_back();  // L still 12
  Bytes header_short = response(kXor);
  // One byte less than a header, so the fields cannot all be read.
  header_short.resize(19);

  // The length rows test two separate limits. The message length must fit the received bytes, and
  // each attribute must fit the message length: with L = 11 and 13 bytes present, a 12-byte
  // attribute is still refused, as is one claiming 4 + 12 = 16 bytes inside L = 12. A leftover too
  // short for an attribute header just ends the walk, and an address found before it stays valid.
  struct Row {
    const char* name;
    Bytes bytes;
    std::string want;
  } rows[] = {
      {"XOR-MAPPED-ADDRESS alone", response(kXor), "203.0.113.5:50000"},
      {"RFC 5769 sample IPv4 response", rfc5769, "192.0.2.1:32853"},
      {"MAPPED-ADDRESS alone", response(kMapped), "198.51.100.7:4000"},
      {"XOR after MAPPED wins", response(kMapped + kXor), "203.0.113.5:50000"},
      {"XOR before MAPPED wins", response(kXor + kMapped), "203.0.113.5:50000"},
      {"IPv6 XOR skipped, IPv4 MAPPED used", response(xor_v6 + kMapped), "198.51.100.7:4000"},
      {"IPv6 XOR alone", response(xor_v6), "none"},
      {"a later MAPPED replaces an earlier one", response(other_mapped + kMapped), "198.51.100.7:4000"},
      {"attribute shorter than 8 skipped", response(short_xor + kMapped), "198.51.100.7:4000"},
      {"padding of an odd-length attribute", response(odd_attr + kXor), "203.0.113.5:50000"},
      {"no address attribute", response(odd_attr), "none"},
      {"wrong transaction id", wrong_id, "none"},
      {"wrong cookie", wrong_cookie, "none"},
      {"error response type", wrong_type, "none"},
      {"request type", request_type, "none"},
      {"length 0", response({}, 0), "none"},
      {"length 3", response(Bytes{0, 0, 0, 0}, 3), "none"},
      {"length 4 with an empty attribute", response(Bytes{0x80, 0x22, 0, 0}), "none"},
      {"19 bytes", header_short, "none"},
      {"length past the received bytes", truncated, "none"},
      {"attribute value past L", response(kXor, 11) + Bytes{0}, "none"},
      {"XOR attribute claims 12 bytes inside L=12", response(Bytes{0x00, 0x20, 0x00, 0x0c} + Bytes(8, 0)), "none"},
      {"trailing bytes beyond L ignored", response(kXor) + Bytes{1, 2, 3}, "203.0.113.5:50000"},
      {"header that does not fit in L ends the walk", response(kMapped + Bytes{0x00, 0x20}), "198.51.100.7:4000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text(parse_response(row.bytes, kId)), row.want);
  }
}

// The local port is free again once the probe returned: the endpoint binds it next.
bool port_free(uint16_t port) {
  // Were no descriptor to be had, the bind on -1 would fail too and the port would count as taken.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding fails while another socket holds the port on this address, since no address reuse is
  // asked for. The test socket is closed before returning, so the check does not occupy the port
  // itself.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

Options loopback(const StunResponder& r, const base::Steady& clock) {
  Options o;
  o.server = Server{r.ip(), r.port()};
  o.bind_ip = "127.0.0.1";
  o.clock = clock;
  return o;
}

TEST(StunProbe, LearnsTheAddressTheResponderSaw) {
  StunResponder responder;
  ManualClock clock;  // never advanced: the reply ends the wait
  const auto m = probe(loopback(responder, clock.steady()));
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->public_addr);
  // Compares what the responder put in its reply with the port the probe reports for its own
  // socket; the next checks confirm it was one request from that same address.
  EXPECT_EQ(m->public_addr->text(), "127.0.0.1:" + std::to_string(m->local_port));
  EXPECT_EQ(responder.requests(), 1u);
  EXPECT_EQ(responder.sources(), std::vector<std::string>{m->public_addr->text()});
  EXPECT_TRUE(port_free(m->local_port));
}

// Nothing advances the clock, so a second request can only follow if the bad reply itself ended
// the first attempt.
TEST(StunProbe, ABadFirstReplyCostsOneAttempt) {
  // Each first reply is unusable; the second request gets a good one.
  struct Row {
    const char* name;
    // Byte 3 is the low byte of the message length and byte 23 that of the first attribute's
    // length, counted from the start of the 20-byte header. Each lambda edits its own copy and
    // returns it after the comma.
    std::function<Bytes(Bytes)> spoil;
  } rows[] = {
      {"wrong transaction id", [](Bytes b) { return b[10] ^= 0xff, b; }},
      {"wrong cookie", [](Bytes b) { return b[4] = 0, b; }},
      {"type 0x0111", [](Bytes b) { return b[1] = 0x11, b; }},
      {"length field 0", [](Bytes b) { return b[3] = 0, b; }},
      {"fewer than 20 bytes", [](Bytes b) { return b.resize(19), b; }},
      {"length past the datagram", [](Bytes b) { return b[3] = 16, b; }},
      {"attribute past L", [](Bytes b) { return b[23] = 12, b; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StunResponder responder("127.0.0.1", [&](size_t i, std::span<const uint8_t> req, const sockaddr_in& from) {
      Bytes good = StunResponder::success(req, from);
      // Index 0 is the first request. Returning a value sends it as the reply; std::nullopt, used
      // further down, stays silent.
      return std::optional<Bytes>(i == 0 ? row.spoil(good) : good);
    });
    ManualClock clock;
    const auto m = probe(loopback(responder, clock.steady()));
    ASSERT_TRUE(m);
    EXPECT_EQ(text(m->public_addr), "127.0.0.1:" + std::to_string(m->local_port));
    EXPECT_EQ(responder.requests(), 2u);
  }
}

TEST(StunProbe, RepliesFromAnotherSourceCostNoAttempt) {
  // Before the server answers the first request, forged replies come from another socket: they
  // are passed over and the server's own answer, in the same wait, is the one used.
  struct Row {
    const char* name;
    int strays;
  } rows[] = {{"one stray", 1}, {"two strays", 2}, {"five strays", 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Port 0 is left in place, so the kernel picks a free one that differs from the responder's.
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    StunResponder responder("127.0.0.1", [&](size_t, std::span<const uint8_t> req, const sockaddr_in& from) {
      sockaddr_in wrong = from;
      wrong.sin_port = htons(1);
      const Bytes forged = StunResponder::success(req, wrong);
      // The strays are sent before the handler returns the true answer, so they are on their way
      // first. Five of them exceed the two attempts a probe makes, so they would use up both if
      // each cost one.
      for (int i = 0; i < row.strays; ++i)
        ::sendto(other, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      return std::optional<Bytes>(StunResponder::success(req, from));
    });
    ManualClock clock;  // never advanced: only datagrams end the wait
    const auto m = probe(loopback(responder, clock.steady()));
    ::close(other);
    ASSERT_TRUE(m);
    EXPECT_EQ(text(m->public_addr), "127.0.0.1:" + std::to_string(m->local_port));
    EXPECT_EQ(responder.requests(), 1u);
  }
}

TEST(StunProbe, StraysAloneLeaveTheAttemptsToTheirWaits) {
  // Only strays come, never the server's answer: each attempt still waits its whole time.
  const base::UniqueFd other_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));  // outlives the responder
  const int other = other_fd.get();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  StunResponder responder("127.0.0.1", [&](size_t, std::span<const uint8_t> req, const sockaddr_in& from) {
    // Here the forged reply even carries the right address. Its source is all that is wrong with
    // it, so a missing result proves the source was checked.
    const Bytes forged = StunResponder::success(req, from);
    ::sendto(other, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    return std::optional<Bytes>();
  });
  ManualClock clock(ManualClock::Waits::Jump);
  const auto start = clock.now();
  const auto m = probe(loopback(responder, clock.steady()));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->public_addr);
  // The two attempts together last 1400 ms on the manual clock, the same as with complete silence:
  // strays neither shorten nor extend the waits.
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1400));
  // Polled, because waits on this clock need no real time and the probe may return before the
  // responder has counted the second request.
  EXPECT_TRUE(eventually([&] { return responder.requests() == 2; }));
}

// An unanswered probe is still a success: the local port is known and only the public address is
// missing. Callers must check the two separately.
TEST(StunProbe, SilenceTwiceGivesThePortAlone) {
  StunResponder responder("127.0.0.1",
                          [](size_t, std::span<const uint8_t>, const sockaddr_in&) { return std::optional<Bytes>(); });
  ManualClock clock(ManualClock::Waits::Jump);
  const auto start = clock.now();
  const auto m = probe(loopback(responder, clock.steady()));
  ASSERT_TRUE(m);
  EXPECT_NE(m->local_port, 0);
  EXPECT_FALSE(m->public_addr);
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1400));
  EXPECT_TRUE(eventually([&] { return responder.requests() == 2; }));
  EXPECT_TRUE(port_free(m->local_port));
}

TEST(StunProbe, WithoutAServerOrAnIPv4AddressNothingIsSent) {
  ManualClock clock(ManualClock::Waits::Jump);
  struct Row {
    const char* name;
    std::optional<Server> server;
  } rows[] = {
      {"no server", std::nullopt},
      {"an IPv6 literal has no IPv4 address", Server{"::1", 3478}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options o;
    o.server = row.server;
    o.bind_ip = "127.0.0.1";
    o.clock = clock.steady();
    const auto m = probe(o);
    ASSERT_TRUE(m);
    EXPECT_NE(m->local_port, 0);
    EXPECT_FALSE(m->public_addr);
    // No deadline was ever set on the clock, so the probe did not even begin to wait for a reply.
    EXPECT_TRUE(clock.deadlines().empty());
  }
}

// Unlike a missing server, a missing local socket leaves nothing to report, so the whole result is
// empty. The inputs are an IPv4 address this machine does not have, an address of the wrong family
// and text that is no address. With no server set, only the bind address can cause the failure.
TEST(StunProbe, NoSocketNoResult) {
  for (const char* ip : {"203.0.113.7", "::1", "not an address"}) {
    SCOPED_TRACE(ip);
    Options o;
    o.server = std::nullopt;
    o.bind_ip = ip;
    EXPECT_FALSE(probe(o));
  }
}

}  // namespace
}  // namespace brisolt::peers::stun
