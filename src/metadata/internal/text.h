// Trimming of Unicode white space, shared by the EXIF and XMP readers (UTF-8 checks and lossy
// decoding live in base/text.h).
#pragma once

#include <string_view>

namespace brisolt::metadata::internal {

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace brisolt::metadata::internal
