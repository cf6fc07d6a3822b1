// Text helpers of the import library: Unicode lower-casing of file names.
#pragma once

#include <string>
#include <string_view>

namespace brisolt::import::internal {

// Lower case by the Unicode simple case mapping (valid UTF-8 in, UTF-8 out).
std::string to_lower(std::string_view utf8);

// ASCII-only lower case.
std::string ascii_lower(std::string_view text);

}  // namespace brisolt::import::internal
