// XMP reading: the packet found lies inside the bytes and is delimited as documented; whatever a
// packet holds, the record read from it keeps its invariants (rating 0..5, only a reject flag,
// keywords sorted without duplicates, UTF-8 text) and reading is repeatable.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "metadata/xmp.h"

namespace xmp = brisolt::metadata::xmp;

namespace {

void check(const xmp::Xmp& x) {
  if (x.rating) FUZZ_CHECK(*x.rating <= 5);
  if (x.flag) FUZZ_CHECK(*x.flag == brisolt::model::Flag::reject);
  FUZZ_CHECK(std::is_sorted(x.keywords.begin(), x.keywords.end()));
  FUZZ_CHECK(std::adjacent_find(x.keywords.begin(), x.keywords.end()) == x.keywords.end());
  for (const auto& k : x.keywords) FUZZ_CHECK(!k.empty() && brisolt::base::valid_utf8(k));
  if (x.title) FUZZ_CHECK(brisolt::base::valid_utf8(*x.title));
  if (x.description) FUZZ_CHECK(brisolt::base::valid_utf8(*x.description));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto packet = xmp::find_xmp_packet(bytes)) {
    FUZZ_CHECK(packet->data() >= text.data() && packet->data() + packet->size() <= text.data() + text.size());
    FUZZ_CHECK(packet->starts_with("<x:xmpmeta"));
    FUZZ_CHECK(packet->ends_with("</x:xmpmeta>"));
    FUZZ_CHECK(brisolt::base::valid_utf8(*packet));
    const auto from_packet = xmp::parse_xmp(*packet);
    check(from_packet);
  }

  const auto whole = xmp::parse_xmp(text);
  check(whole);
  FUZZ_CHECK(whole == xmp::parse_xmp(text));

  // The rating rule on the same text: -1 rejects, 0..5 rates, anything else leaves the record.
  xmp::Xmp rated;
  xmp::apply_rating(rated, text.substr(0, 64));
  check(rated);
  if (!rated.rating && !rated.flag) FUZZ_CHECK(rated.is_empty());
  return 0;
}
