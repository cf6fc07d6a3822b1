/*
 * Turns wall-clock time into stamp values that keep rising, and moves stamps to and from JSON.
 * HlcClock::now takes the larger of the wall clock's value and one past `last`, so stamps stay
 * ordered when the clock stalls or steps back; raise feeds in values seen elsewhere, so the next
 * stamp lands above them, short of the ceiling. `last` has no lock, so callers sharing a clock
 * must serialize access. Both public readers share one parser and differ only in whether values
 * above kMaxStampValue are refused.
 */
#include "model/hlc.h"

#include <algorithm>
#include <optional>

#include "base/clock.h"

namespace brisolt::model {
namespace {

// Milliseconds at or above this shift past bit 62.
constexpr uint64_t kMillisLimit = uint64_t{1} << 47;

// A clock before 1970 gives 0, so HlcClock::now counts on from `last`; one too far ahead gives the
// ceiling.
uint64_t physical_value() {
  base::WallTime t = base::wall_now();
  if (t.seconds < 0) return 0;
  uint64_t secs = static_cast<uint64_t>(t.seconds);
  // Tested before multiplying, so the product below cannot overflow.
  if (secs > kMillisLimit / 1000) return kMaxStampValue;
  uint64_t ms = secs * 1000 + t.nanos / 1'000'000;
  return ms >= kMillisLimit ? kMaxStampValue : ms << 16;
}

std::expected<uint64_t, json::Error> read_value(const json::Value& v, bool storable) {
  auto n = json::read_u64(v);
  if (!n) return n;
  if (storable && *n > kMaxStampValue) {
    return std::unexpected(json::invalid_value(json::describe_unsigned(*n), "a clock value below 2^63"));
  }
  return n;
}

std::expected<Stamp, json::Error> read(const json::Value& v, bool storable) {
  if (v.is_object()) {
    std::optional<uint64_t> hlc;
    std::optional<DeviceId> device;
    for (const json::Member& m : v.as_object()) {
      if (m.key == "hlc") {
        if (hlc) return std::unexpected(json::duplicate_field("hlc"));
        auto n = read_value(m.value, storable);
        if (!n) return std::unexpected(std::move(n.error()));
        hlc = *n;
      } else if (m.key == "device") {
        if (device) return std::unexpected(json::duplicate_field("device"));
        auto d = read_id<DeviceId>(m.value);
        if (!d) return std::unexpected(std::move(d.error()));
        device = *d;
      }
    }
    if (!hlc) return std::unexpected(json::missing_field("hlc"));
    if (!device) return std::unexpected(json::missing_field("device"));
    return Stamp{*hlc, *device};
  }
  if (v.is_array()) {
    constexpr std::string_view kExpected = "struct Stamp with 2 elements";
    const json::Array& a = v.as_array();
    if (a.empty()) return std::unexpected(json::invalid_length(0, kExpected));
    // The value is read before the length test, so a lone bad element is reported as a bad value,
    // not as a short array.
    auto n = read_value(a[0], storable);
    if (!n) return std::unexpected(std::move(n.error()));
    if (a.size() < 2) return std::unexpected(json::invalid_length(1, kExpected));
    auto d = read_id<DeviceId>(a[1]);
    if (!d) return std::unexpected(std::move(d.error()));
    if (a.size() > 2) {
      return std::unexpected(json::invalid_length(a.size(), json::elements_in_sequence(2)));
    }
    return Stamp{*n, *d};
  }
  return std::unexpected(json::invalid_type(v, "struct Stamp"));
}

}  // namespace

uint64_t HlcClock::now() {
  uint64_t physical = physical_value();
  uint64_t next = 0;
  if (last >= kMaxStampValue) {
    next = kMaxStampValue;
  } else {
    // With `last` at 327680 (5 ms << 16) and the clock still at 5 ms, this gives 327681; 65536
    // such calls carry into the millisecond bits.
    next = physical > last ? physical : last + 1;
  }
  last = next;
  return next;
}

void HlcClock::raise(uint64_t seen) { last = std::max(last, std::min(seen, kMaxStampValue)); }

}  // namespace brisolt::model

namespace brisolt::model {

void write_json(json::Writer& w, const Stamp& s) {
  w.begin_object();
  w.key("hlc");
  w.u64(s.hlc);
  w.key("device");
  write_json(w, s.device);
  w.end_object();
}

void write_json(std::string& out, const Stamp& s) {
  json::Writer w(out);
  write_json(w, s);
}

std::expected<Stamp, json::Error> read_stamp(const json::Value& v) { return read(v, false); }

std::expected<Stamp, json::Error> read_storable_stamp(const json::Value& v) { return read(v, true); }

}  // namespace brisolt::model
