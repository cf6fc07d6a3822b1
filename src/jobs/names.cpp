/*
 * Cuts a display name down to a bare stem in steps that depend on their order: path first, then
 * extension, then bad bytes, then length, and last the names that cannot be used.
 */
#include "jobs/names.h"

#include <filesystem>

#include "import/error.h"

namespace brisolt::jobs {

namespace {

// Leaves room for "-HDR-9999.tif" and the like within the 255-byte name limit.
constexpr std::size_t kMaxStemBytes = 200;

}  // namespace

std::string safe_stem(std::string_view display_name) {
  std::string_view name = display_name;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);

  std::string_view stem = name;
  if (name != "..") {
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  }
  std::string out = import::path_text(std::filesystem::path(std::string(stem)));
  for (char& c : out) {
    if (c == '\0') c = '_';
  }
  // Measured after the conversion, since a replacement character takes three bytes. If a
  // three-byte character starts at byte 199, byte 200 is a continuation byte and the cut moves
  // back to 199.
  if (out.size() > kMaxStemBytes) {
    std::size_t cut = kMaxStemBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  if (out.empty() || out == "." || out == "..") return "photo";
  return out;
}

}  // namespace brisolt::jobs
