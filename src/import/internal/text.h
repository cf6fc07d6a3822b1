// Text helpers of the import library: lossy UTF-8 and Unicode lower-casing of file names.
#pragma once

#include <string>
#include <string_view>

namespace brisolt::import::internal {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Lower case by the Unicode simple case mapping (valid UTF-8 in, UTF-8 out).
std::string to_lower(std::string_view utf8);

// ASCII-only lower case.
std::string ascii_lower(std::string_view text);

}  // namespace brisolt::import::internal

namespace brisolt::import::internal {

// True when the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace brisolt::import::internal
