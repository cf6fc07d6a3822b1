// Text helpers shared by the EXIF and XMP readers: lossy UTF-8 decoding, UTF-8 validation and
// trimming of Unicode white space.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brisolt::metadata::internal {

// Decodes bytes as UTF-8, each invalid sequence (maximal subpart) becoming U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

bool valid_utf8(std::string_view text);

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace brisolt::metadata::internal
