// The Lightroom document reader (MessagePack): a decoded document packs back to bytes that decode
// and pack to the same bytes, and the asset read from it keeps its own rules (lower-case hash,
// keywords trimmed, non-empty UTF-8) whatever the document holds.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "lightroom/lrcat.h"

namespace lrcat = brisolt::lightroom::lrcat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto doc = lrcat::decode_document(reinterpret_cast<const char*>(data), size, error);
  if (!doc) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  const msgpack::object& content = doc->get();
  msgpack::sbuffer packed;
  msgpack::pack(packed, content);
  std::string again_error;
  const auto again = lrcat::decode_document(packed.data(), packed.size(), again_error);
  FUZZ_CHECK(again.has_value());
  // Compared as bytes: a NaN is never equal to itself as a value.
  msgpack::sbuffer repacked;
  msgpack::pack(repacked, again->get());
  FUZZ_CHECK(std::string_view(repacked.data(), repacked.size()) == std::string_view(packed.data(), packed.size()));

  for (const char* subtype : {"image", "video"}) {
    const auto a = lrcat::asset("id", 1, subtype, content);
    if (!a) continue;
    FUZZ_CHECK(std::none_of(a->sha256.begin(), a->sha256.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    FUZZ_CHECK(a->is_video == (std::string(subtype) == "video"));
    for (const auto& k : a->keywords) {
      FUZZ_CHECK(!k.empty());
      FUZZ_CHECK(brisolt::base::valid_utf8(k));
      FUZZ_CHECK(brisolt::base::trim_unicode(k) == k);
    }
  }
  return 0;
}
