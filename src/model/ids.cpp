/*
 * Makes time-ordered UUIDs and converts them to and from text. One mutex-guarded generator holds
 * the last (millisecond, counter) pair; advance moves it strictly upward, encode_v7 packs the pair
 * big-endian so byte order equals creation order, and four random bytes fill the tail. Text is
 * first tried by strict parsers chosen by length, and only a failure goes on to diagnose, which
 * walks the text again to word the error. Randomness comes through fill_random, which aborts the
 * process when its source fails.
 */
#include "model/ids.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "model/internal/id_generator.h"

namespace brisolt::model {
namespace internal {
namespace {

// getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
// from `done` until the span is full.
bool getrandom_source(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::atomic<EntropySource> g_source{nullptr};

}  // namespace

void fill_random(std::span<uint8_t> out) {
  EntropySource source = g_source.load(std::memory_order_acquire);
  // Cleared so that a source failing without setting errno is reported as giving no reason, not
  // with a stale error.
  errno = 0;
  bool ok = source ? source(out) : getrandom_source(out);
  if (ok) return;
  int err = errno;
  std::string text =
      fmt::format("the system random source failed ({}); refusing to make identifiers from guessable bits",
                  err != 0 ? std::strerror(err) : "no reason given");
  base::logger("brisolt_model::ids")->critical("{}", text);
  // Abort runs no destructors or exit handlers, so the log is flushed first.
  base::logger("brisolt_model::ids")->flush();
  std::fprintf(stderr, "brisolt: %s\n", text.c_str());
  std::abort();
}

void set_entropy_source_for_testing(EntropySource source) { g_source.store(source, std::memory_order_release); }

}  // namespace internal

namespace {

constexpr uint64_t kMaxMillis = (uint64_t{1} << 48) - 1;
// The counter has 42 bits: 12 in bytes 6 and 7, and 30 in bytes 8 to 11.
constexpr uint64_t kCounterLimit = uint64_t{1} << 42;
// Seeds use 41 bits, leaving the top counter bit clear, so at least 2^41 - 1 more ids fit before
// the millisecond must be pushed forward.
constexpr uint64_t kSeedMask = (uint64_t{1} << 41) - 1;

struct Generator {
  std::mutex mu;
  bool started = false;
  uint64_t millis = 0;
  uint64_t counter = 0;
};

// Built on first use, so ids can be made even while other globals are being initialized.
Generator& generator() {
  static Generator g;
  return g;
}

uint64_t random_counter() {
  uint8_t b[8];
  internal::fill_random(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v & kSeedMask;
}

// A clock before 1970 reads as 0: the generator then keeps counting up from the last
// millisecond it used, so order holds; only the time carried in the id is wrong.
uint64_t wall_millis() {
  base::WallTime t = base::wall_now();
  if (t.seconds < 0) return 0;
  uint64_t secs = static_cast<uint64_t>(t.seconds);
  // Bounds the seconds before the multiplication, which could otherwise overflow.
  if (secs > kMaxMillis / 1000) return kMaxMillis;
  uint64_t ms = secs * 1000 + t.nanos / 1'000'000;
  return ms > kMaxMillis ? kMaxMillis : ms;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` must hold at least 32 characters. On failure `out` may be partly written, so callers use it
// only when this returns true.
bool parse_simple(std::string_view s, UuidBytes& out) {
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(s[2 * i]);
    int lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, UuidBytes& out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  char simple[32];
  size_t n = 0;
  for (size_t i = 0; i < 36; ++i) {
    // Only the four expected hyphens are dropped; one anywhere else is copied and then fails as a
    // non-hex digit.
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    simple[n++] = s[i];
  }
  return parse_simple(std::string_view(simple, 32), out);
}

// One character of possibly malformed UTF-8 starting at s[i]: its text and byte length.
std::pair<std::string, size_t> char_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; 0 marks a stray continuation or invalid byte, shown as one
  // replacement character.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {"\xEF\xBF\xBD", 1};
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return {"\xEF\xBF\xBD", 1};
  }
  return {std::string(s.substr(i, len)), len};
}

// Expects text that parse_uuid has already refused; the final return relies on that. Positions are
// byte offsets in the whole text, so `offset` adds back a stripped brace or URN prefix.
Error diagnose(std::string_view text) {
  if (text.empty() || text.size() > 45) {
    return Error{fmt::format("invalid length: found {}", text.size())};
  }
  std::string_view inner = text;
  size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.starts_with("urn:uuid:")) {
    inner = text.substr(9);
    offset = 9;
    simple = false;
  }
  size_t hyphens = 0;
  size_t bounds[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < inner.size();) {
    char c = inner[i];
    if (c == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
      ++i;
    } else if (hex_value(c) >= 0) {
      ++i;
    } else {
      auto [ch, len] = char_at(inner, i);
      return Error{fmt::format("invalid character: found `{}` at {}", ch, i + offset)};
    }
  }
  // Bare hex digits of the wrong count are a length fault, while a braced or URN text without
  // hyphens is reported as one group instead of five.
  if (hyphens == 0 && simple) {
    return Error{fmt::format("invalid length: found {}", text.size())};
  }
  if (hyphens != 4) {
    return Error{fmt::format("invalid group count: expected 5, found {}", hyphens + 1)};
  }
  constexpr size_t kStarts[5] = {0, 9, 14, 19, 24};
  constexpr size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (size_t g = 0; g < 4; ++g) {
    // A first group of seven digits puts its hyphen at 7 instead of 8 and reports 7 found. Earlier
    // groups have passed by then, so the subtraction cannot go below zero.
    if (bounds[g] != kStarts[g + 1] - 1) {
      return Error{fmt::format("invalid group length in group {}: expected {}, found {}", g, kLengths[g],
                               bounds[g] - kStarts[g])};
    }
  }
  // The first four groups are right, so the last one has the wrong length.
  return Error{fmt::format("invalid group length in group 4: expected 12, found {}", inner.size() - kStarts[4])};
}

}  // namespace

// The next id takes `counter` + 1 only if `millis` is not behind the wall clock; otherwise advance
// reseeds the counter.
void internal::set_id_generator_for_testing(uint64_t millis, uint64_t counter) {
  Generator& g = generator();
  std::lock_guard lock(g.mu);
  g.started = true;
  g.millis = millis;
  g.counter = counter;
}

namespace {

// The next (millisecond, counter) of the generator, which the caller holds locked.
void advance(Generator& g, uint64_t now) {
  // A stalled or backward clock falls through to the counter increment in the next condition,
  // which keeps the order.
  if (!g.started || now > g.millis) {
    g.started = true;
    g.millis = now;
    g.counter = random_counter();
  } else if (++g.counter >= kCounterLimit) {
    // One more millisecond would not fit the 48-bit field and would wrap to zero, breaking the
    // order.
    if (g.millis == kMaxMillis) {
      std::fprintf(stderr, "brisolt: identifier timestamps exhausted\n");
      std::abort();
    }
    // Runs ahead of the wall clock; later calls keep counting here until real time passes this
    // millisecond.
    ++g.millis;
    g.counter = random_counter();
  }
}

// Needs `millis` below 2^48 and `counter` below 2^42, or counter bits would spill into the
// version. A counter of 2^30 + 5 gives top 1 and low 5, so bytes 6 to 11 are 70 01 80 00 00 05.
UuidBytes encode_v7(uint64_t millis, uint64_t counter, const uint8_t tail[4]) {
  UuidBytes b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(millis >> (40 - 8 * i));
  const uint64_t top = counter >> 30;         // counter bits 41..30
  const uint64_t low = counter & 0x3fffffff;  // counter bits 29..0
  b[6] = static_cast<uint8_t>(0x70 | (top >> 8));
  b[7] = static_cast<uint8_t>(top);
  b[8] = static_cast<uint8_t>(0x80 | (low >> 24));
  b[9] = static_cast<uint8_t>(low >> 16);
  b[10] = static_cast<uint8_t>(low >> 8);
  b[11] = static_cast<uint8_t>(low);
  std::memcpy(b.data() + 12, tail, 4);
  return b;
}

}  // namespace

UuidBytes new_uuid_v7() {
  const uint64_t now = wall_millis();
  uint64_t millis = 0;
  uint64_t counter = 0;
  {
    Generator& g = generator();
    std::lock_guard lock(g.mu);
    advance(g, now);
    millis = g.millis;
    counter = g.counter;
  }
  // Drawn after the lock is released: the pair is already unique, so the tail does not affect
  // order.
  uint8_t tail[4];
  internal::fill_random(tail);
  return encode_v7(millis, counter, tail);
}

void new_uuids_v7(std::span<UuidBytes> out) {
  if (out.empty()) return;
  const uint64_t now = wall_millis();
  std::vector<uint8_t> tails(out.size() * 4);
  {
    Generator& g = generator();
    std::lock_guard lock(g.mu);
    // The lock covers the whole batch, so no other thread's id falls between these. The tails are
    // still zero here and are overwritten after the lock is released.
    for (UuidBytes& b : out) {
      advance(g, now);
      b = encode_v7(g.millis, g.counter, tails.data());
    }
  }
  internal::fill_random(tails);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data() + 12, tails.data() + 4 * i, 4);
}

std::expected<UuidBytes, Error> parse_uuid(std::string_view text) {
  UuidBytes out{};
  bool ok = false;
  // Braces add 2 characters to the 36 hyphenated ones and the URN prefix adds 9, so length alone
  // picks the form.
  switch (text.size()) {
    case 32: ok = parse_simple(text, out); break;
    case 36: ok = parse_hyphenated(text, out); break;
    case 38: ok = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), out); break;
    case 45: ok = text.starts_with("urn:uuid:") && parse_hyphenated(text.substr(9), out); break;
    default: break;
  }
  if (ok) return out;
  return std::unexpected(diagnose(text));
}

std::expected<UuidBytes, json::Error> read_uuid(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a formatted UUID string"));
  auto bytes = parse_uuid(v.as_string());
  if (!bytes) return std::unexpected(json::Error("UUID parsing failed: " + bytes.error().message));
  return *bytes;
}

// `out` needs room for 36 characters: 32 digits and 4 hyphens. No terminating zero is written.
void format_uuid(char* out, const UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
    out[n++] = kHex[bytes[i] >> 4];
    out[n++] = kHex[bytes[i] & 0xf];
  }
}

void append_uuid(std::string& out, const UuidBytes& bytes) {
  char buf[36];
  format_uuid(buf, bytes);
  out.append(buf, 36);
}

}  // namespace brisolt::model
