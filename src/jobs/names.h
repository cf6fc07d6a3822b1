// File names made from display names. Display names arrive from other machines through sync, so
// each is reduced to one harmless path component before it names a file.
#pragma once

#include <string>
#include <string_view>

namespace brisolt::jobs {

// The stem of a display name as one safe file-name component: the text after the last "/", NUL
// bytes replaced by "_", invalid UTF-8 replaced by U+FFFD, without its last extension (a.b.tif
// gives a.b; a leading dot alone is not an extension), cut to at most 200 bytes on a character
// boundary. A stem that would be empty, "." or ".." gives "photo".
std::string safe_stem(std::string_view display_name);

}  // namespace brisolt::jobs
