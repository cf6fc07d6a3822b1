// The hybrid logical clock: 64-bit stamp values (Unix milliseconds << 16 | counter) and stamps.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

#include "base/json.h"
#include "model/ids.h"

namespace brisolt::model {

// The largest stamp value: catalog columns hold signed 64-bit integers, so the clock stops here
// rather than issue a value that would be stored as a negative number.
inline constexpr uint64_t kMaxStampValue = 0x7fff'ffff'ffff'ffffULL;

struct HlcClock {
  // The largest value issued or raised to. Owners raise it by writing the larger value.
  uint64_t last = 0;

  // The next value from the process wall clock (base::wall_now): the wall-clock value when it
  // is above `last`, else `last` + 1; never above kMaxStampValue (it then repeats that value).
  uint64_t now();

  // Raises `last` to `seen` when that is larger, never beyond kMaxStampValue.
  void raise(uint64_t seen);
};

// Orders by value, then by device (byte order, the same as text order).
struct Stamp {
  uint64_t hlc = 0;
  DeviceId device;

  friend auto operator<=>(const Stamp&, const Stamp&) = default;
  friend bool operator==(const Stamp&, const Stamp&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Stamp& s) { return os << s.hlc << '@' << s.device; }
};

// {"hlc":N,"device":"..."}
void write_json(json::Writer& w, const Stamp& s);
void write_json(std::string& out, const Stamp& s);

// The object form (members in any order, others skipped; "hlc" then "device" checked for
// presence) or the array [hlc, device]. Any 64-bit value is accepted.
[[nodiscard]] std::expected<Stamp, json::Error> read_stamp(const json::Value& v);
// The same, but a value above kMaxStampValue fails with an invalid-value error: for stamps
// that will be stored in the catalog or raise a clock.
[[nodiscard]] std::expected<Stamp, json::Error> read_storable_stamp(const json::Value& v);

}  // namespace brisolt::model
