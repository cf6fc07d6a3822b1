/*
 * Maps the extension at the end of a path to a file kind and an optional type identifier. Both
 * queries go through one lookup, which asks extension() for the normalised text and then scans a
 * constant table, so a kind and its hint come from the same row. There is no mutable state, and
 * the hints returned are views of string literals, valid for the whole run.
 */
#include "imaging/kind.h"

#include <array>
#include <string>

#include "base/text.h"

namespace brisolt::imaging {
namespace {

struct Entry {
  std::string_view ext;
  FileKind kind;
  std::string_view hint;  // empty: no hint
};

// Keys must be lower case and 3 or 4 bytes long, because extension() yields nothing else: a row
// "ts" or "JPG" would never match. The scan stops at the first equal key, so a duplicate further
// down would have no effect.
constexpr std::array kTable = {
    Entry{"3fr", FileKind::Raw, "com.hasselblad.3fr-raw-image"},
    Entry{"arw", FileKind::Raw, "com.sony.arw-raw-image"},
    Entry{"cr2", FileKind::Raw, "com.canon.cr2-raw-image"},
    Entry{"cr3", FileKind::Raw, "com.canon.cr3-raw-image"},
    Entry{"crw", FileKind::Raw, "com.canon.crw-raw-image"},
    Entry{"dcr", FileKind::Raw, "com.kodak.raw-image"},
    Entry{"dng", FileKind::Raw, "com.adobe.raw-image"},
    Entry{"erf", FileKind::Raw, "com.epson.raw-image"},
    Entry{"fff", FileKind::Raw, "com.hasselblad.fff-raw-image"},
    Entry{"iiq", FileKind::Raw, "com.phaseone.raw-image"},
    Entry{"kdc", FileKind::Raw, "com.kodak.raw-image"},
    Entry{"mef", FileKind::Raw, "com.mamiya.raw-image"},
    Entry{"mos", FileKind::Raw, "com.leafamerica.raw-image"},
    Entry{"mrw", FileKind::Raw, "com.konicaminolta.raw-image"},
    Entry{"nef", FileKind::Raw, "com.nikon.raw-image"},
    Entry{"nrw", FileKind::Raw, "com.nikon.nrw-raw-image"},
    Entry{"orf", FileKind::Raw, "com.olympus.raw-image"},
    Entry{"pef", FileKind::Raw, "com.pentax.raw-image"},
    Entry{"raf", FileKind::Raw, "com.fuji.raw-image"},
    Entry{"raw", FileKind::Raw, "com.panasonic.raw-image"},
    Entry{"rw2", FileKind::Raw, "com.panasonic.rw2-raw-image"},
    Entry{"rwl", FileKind::Raw, "com.leica.rwl-raw-image"},
    Entry{"sr2", FileKind::Raw, "com.sony.raw-image"},
    Entry{"srf", FileKind::Raw, "com.sony.raw-image"},
    Entry{"srw", FileKind::Raw, "com.samsung.raw-image"},
    Entry{"x3f", FileKind::Raw, "com.sigma.x3f-raw-image"},
    Entry{"jpg", FileKind::Image, ""},
    Entry{"jpe", FileKind::Image, ""},
    Entry{"jpeg", FileKind::Image, ""},
    Entry{"png", FileKind::Image, ""},
    Entry{"tif", FileKind::Image, ""},
    Entry{"tiff", FileKind::Image, ""},
    Entry{"webp", FileKind::Image, ""},
    Entry{"heic", FileKind::Heif, "public.heic"},
    Entry{"heif", FileKind::Heif, "public.heif"},
    Entry{"hif", FileKind::Heif, "public.heic"},
    Entry{"avif", FileKind::Heif, "public.avif"},
    Entry{"mp4", FileKind::Video, ""},
    Entry{"mov", FileKind::Video, ""},
    Entry{"m4v", FileKind::Video, ""},
    Entry{"avi", FileKind::Video, ""},
    Entry{"mts", FileKind::Video, ""},
    Entry{"3gp", FileKind::Video, ""},
    Entry{"m2ts", FileKind::Video, ""},
    Entry{"xmp", FileKind::Sidecar, ""},
};

const Entry* lookup(const std::filesystem::path& path) {
  auto ext = kind::extension(path);
  if (!ext) return nullptr;
  for (const auto& e : kTable)
    if (e.ext == *ext) return &e;
  return nullptr;
}

}  // namespace

std::string_view to_string(FileKind kind) {
  switch (kind) {
    case FileKind::Raw: return "Raw";
    case FileKind::Image: return "Image";
    case FileKind::Heif: return "Heif";
    case FileKind::Video: return "Video";
    case FileKind::Sidecar: return "Sidecar";
  }
  // Reached for a value outside the enumerators, such as one cast from a stored 9.
  return "?";
}

namespace kind {

std::optional<std::string> extension(const std::filesystem::path& path) {
  const std::string& text = path.native();
  auto slash = text.rfind('/');
  std::string_view name =
      slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
  // A path ending in a slash has an empty last component, so "album.png/" gives no extension.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" gives none, while "a.b.JPG" is cut
  // at its last dot.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  // This also drops the empty text after a trailing dot, as in "photo.".
  if (ext.size() < 3 || ext.size() > 4) return std::nullopt;
  if (!base::valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  // Just A to Z change, whatever the locale, so "CR2" meets the key "cr2".
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::optional<FileKind> classify(const std::filesystem::path& path) {
  if (const Entry* e = lookup(path)) return e->kind;
  return std::nullopt;
}

std::optional<std::string_view> type_hint(const std::filesystem::path& path) {
  const Entry* e = lookup(path);
  // A known extension without a hint and an unknown one look alike here: "a.jpg" and "a.txt" both
  // give none.
  if (!e || e->hint.empty()) return std::nullopt;
  return e->hint;
}

}  // namespace kind
}  // namespace brisolt::imaging
