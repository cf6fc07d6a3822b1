// The JSON reader: whatever it accepts must write back to text that reads as the same value and
// writes the same again; the pull reader must agree with the tree reader; nesting stays in bounds.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"

namespace json = brisolt::json;

namespace {

// Nested arrays and objects, as the reader's limit counts them: a number or text inside the
// deepest one adds no level.
int depth(const json::Value& v) {
  int inner = 0;
  if (v.is_array())
    for (const auto& e : v.as_array()) inner = std::max(inner, depth(e));
  if (v.is_object())
    for (const auto& m : v.as_object()) inner = std::max(inner, depth(m.value));
  return v.is_array() || v.is_object() ? 1 + inner : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = json::parse(text);

  json::Reader r(text);
  auto skipped = r.skip_value();
  if (skipped) skipped = r.finish();
  FUZZ_CHECK(skipped.has_value() == parsed.has_value());
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == skipped.error());
    FUZZ_CHECK(!parsed.error().message.empty());
    return 0;
  }

  FUZZ_CHECK(depth(*parsed) <= json::kMaxDepth);
  const std::string written = json::to_string(*parsed);
  const auto again = json::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(json::to_string(*again) == written);

  // The sorted form is the canonical tree written plainly.
  json::Value canonical = *parsed;
  json::canonicalize(canonical);
  std::string sorted;
  json::write_sorted(sorted, *parsed);
  FUZZ_CHECK(json::to_string(canonical) == sorted);
  return 0;
}
