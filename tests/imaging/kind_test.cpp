/*
 * Pins how a file name is turned into a FileKind and a type hint string. One table runs its names
 * through kind::classify and kind::type_hint side by side, so the two functions must agree on what
 * counts as an extension. Two smaller tests fix the numeric values of the enum and require a hint
 * for each listed raw extension. The tests pass in names only and create no files.
 */
#include "imaging/kind.h"

#include <gtest/gtest.h>

#include <string>

namespace brisolt::imaging {
namespace {

// One name with both expected answers. An empty kind means the name is not recognised; an empty
// hint is also right for recognised images, videos and sidecars, as only the raw and HEIF rows
// carry one.
struct KindCase {
  std::string path;
  std::optional<FileKind> kind;
  std::optional<std::string_view> hint;
};

TEST(Kind, ClassifyAndHintTable) {
  // The last dot decides, so a.jpg.xmp is a sidecar, and it must lie in the last path component,
  // so dir.jpg/readme has no kind. A name whose only dot comes first has no extension, which is
  // why .jpg is refused while ..jpg, with its last dot at index 1, is an image. Case is ignored
  // for ASCII letters, and spaces are not trimmed.
  const KindCase cases[] = {
      {"IMG_0001.JPG", FileKind::Image, std::nullopt},
      {"a.Jpeg", FileKind::Image, std::nullopt},
      {"scan.TIF", FileKind::Image, std::nullopt},
      {"x.jpe", FileKind::Image, std::nullopt},
      {"x.png", FileKind::Image, std::nullopt},
      {"x.tiff", FileKind::Image, std::nullopt},
      {"x.webp", FileKind::Image, std::nullopt},
      {"b.NEF", FileKind::Raw, "com.nikon.raw-image"},
      {"b.nrw", FileKind::Raw, "com.nikon.nrw-raw-image"},
      {"a.arw", FileKind::Raw, "com.sony.arw-raw-image"},
      {"a.srf", FileKind::Raw, "com.sony.raw-image"},
      {"a.SR2", FileKind::Raw, "com.sony.raw-image"},
      {"a.cr2", FileKind::Raw, "com.canon.cr2-raw-image"},
      {"a.cr3", FileKind::Raw, "com.canon.cr3-raw-image"},
      {"a.crw", FileKind::Raw, "com.canon.crw-raw-image"},
      {"a.raf", FileKind::Raw, "com.fuji.raw-image"},
      {"a.orf", FileKind::Raw, "com.olympus.raw-image"},
      {"a.rw2", FileKind::Raw, "com.panasonic.rw2-raw-image"},
      {"a.raw", FileKind::Raw, "com.panasonic.raw-image"},
      {"a.rwl", FileKind::Raw, "com.leica.rwl-raw-image"},
      {"a.dng", FileKind::Raw, "com.adobe.raw-image"},
      {"a.pef", FileKind::Raw, "com.pentax.raw-image"},
      {"a.srw", FileKind::Raw, "com.samsung.raw-image"},
      {"a.3FR", FileKind::Raw, "com.hasselblad.3fr-raw-image"},
      {"a.fff", FileKind::Raw, "com.hasselblad.fff-raw-image"},
      {"a.iiq", FileKind::Raw, "com.phaseone.raw-image"},
      {"a.x3f", FileKind::Raw, "com.sigma.x3f-raw-image"},
      {"a.erf", FileKind::Raw, "com.epson.raw-image"},
      {"a.mef", FileKind::Raw, "com.mamiya.raw-image"},
      {"a.mos", FileKind::Raw, "com.leafamerica.raw-image"},
      {"a.kdc", FileKind::Raw, "com.kodak.raw-image"},
      {"a.dcr", FileKind::Raw, "com.kodak.raw-image"},
      {"a.mrw", FileKind::Raw, "com.konicaminolta.raw-image"},
      {"photo.hif", FileKind::Heif, "public.heic"},
      {"photo.HEIC", FileKind::Heif, "public.heic"},
      {"photo.heif", FileKind::Heif, "public.heif"},
      {"photo.avif", FileKind::Heif, "public.avif"},
      {"clip.MTS", FileKind::Video, std::nullopt},
      {"clip.m2ts", FileKind::Video, std::nullopt},
      {"clip.mp4", FileKind::Video, std::nullopt},
      {"clip.MOV", FileKind::Video, std::nullopt},
      {"clip.m4v", FileKind::Video, std::nullopt},
      {"clip.avi", FileKind::Video, std::nullopt},
      {"clip.3gp", FileKind::Video, std::nullopt},
      {"a.XMP", FileKind::Sidecar, std::nullopt},
      {"a.jpg.xmp", FileKind::Sidecar, std::nullopt},
      {"/photos/2024/IMG_1.CR2", FileKind::Raw, "com.canon.cr2-raw-image"},
      {"dir.jpg/readme", std::nullopt, std::nullopt},
      {"noextension", std::nullopt, std::nullopt},
      {".jpg", std::nullopt, std::nullopt},
      {"name.", std::nullopt, std::nullopt},
      {"archive.tar.gz", std::nullopt, std::nullopt},
      {"photo.jp", std::nullopt, std::nullopt},
      {"photo.jpegg", std::nullopt, std::nullopt},
      {"photo. jpg", std::nullopt, std::nullopt},
      {"photo.jpg ", std::nullopt, std::nullopt},
      {"photos/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"..jpg", FileKind::Image, std::nullopt},
      {"a.gpr", std::nullopt, std::nullopt},
      // A dotted capital I lower-cases to "i" under Unicode rules; the ASCII rule leaves it alone.
      {"a.t\xC4\xB0"
       "f",
       std::nullopt, std::nullopt},
      {"a.H\xC4\xB0"
       "C",
       std::nullopt, std::nullopt},
      // Not UTF-8.
      {"a.jp\xFF", std::nullopt, std::nullopt},
      {"a.\xFFjpg", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kind::classify(c.path), c.kind);
    // Both sides are optionals, so an unexpected hint fails as well as a wrong or absent one.
    EXPECT_EQ(kind::type_hint(c.path), c.hint);
  }
}

TEST(Kind, NumberingFollowsDeclarationOrder) {
  // The values are spelled out so that inserting or reordering an enumerator among these fails
  // here, even though the code would still compile.
  EXPECT_EQ(static_cast<int>(FileKind::Raw), 0);
  EXPECT_EQ(static_cast<int>(FileKind::Image), 1);
  EXPECT_EQ(static_cast<int>(FileKind::Heif), 2);
  EXPECT_EQ(static_cast<int>(FileKind::Video), 3);
  EXPECT_EQ(static_cast<int>(FileKind::Sidecar), 4);
}

TEST(Kind, EveryRawExtensionHasAHint) {
  for (const char* ext : {"3fr", "arw", "cr2", "cr3", "crw", "dcr", "dng", "erf", "fff", "iiq", "kdc", "mef", "mos",
                          "mrw", "nef", "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw", "x3f"}) {
    SCOPED_TRACE(ext);
    std::string name = std::string("f.") + ext;
    // An empty optional never equals a value, so an unrecognised extension fails here too.
    EXPECT_EQ(kind::classify(name), FileKind::Raw);
    EXPECT_TRUE(kind::type_hint(name).has_value());
  }
}

}  // namespace
}  // namespace brisolt::imaging
