// What an XMP packet says about a photo: rating, reject flag, colour label, keywords, title and
// description. The packet is read as a stream of XML events (Expat) without any DTD or entity
// expansion; a malformed packet keeps whatever was read before the error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/values.h"

namespace brisolt::metadata::xmp {

struct Xmp {
  std::vector<std::string> keywords;  // byte order, no exact duplicates; hierarchies as a/b/c
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::uint8_t> rating;  // 0..5
  std::optional<model::Flag> flag;     // only reject is ever set
  std::optional<model::ColorLabel> label;

  bool is_empty() const { return !rating && !flag && !label && !title && !description && keywords.empty(); }
  friend bool operator==(const Xmp&, const Xmp&) = default;
};

// The text from the first "<x:xmpmeta" up to and including the first "</x:xmpmeta>" after it (a
// view into `bytes`); none when either is missing or the span is not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> find_xmp_packet(std::span<const std::uint8_t> bytes);

// Reads a packet (for a sidecar, the whole file's text). Never fails: malformed XML, a DOCTYPE or
// an unexpected end stops reading, is logged at debug level (target "brisolt_metadata::xmp") and
// keeps what was read before.
[[nodiscard]] Xmp parse_xmp(std::string_view text);

// The rating rule: a decimal number rounded half away from zero; -1 rejects, 0..5 rates,
// anything else (or text that is not a number) changes nothing.
void apply_rating(Xmp& xmp, std::string_view text);

}  // namespace brisolt::metadata::xmp
