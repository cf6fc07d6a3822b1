/*
 * Checks the text rules for names and metadata of written files: cleaning a name into a stem,
 * numbering export and merge names, recognising merge names and reducing text to ASCII. The tests
 * are mostly tables of input and expected result, with the row's name put in the trace of a
 * failure. The pieces build on each other: a stem from safe_stem goes into hdr::merge_name, and
 * the texts of hdr::provenance show the same replacements as hdr::ascii_text.
 */
#include "jobs/names.h"

#include <gtest/gtest.h>

#include "jobs/export.h"
#include "jobs/hdr.h"

namespace brisolt::jobs {
namespace {

TEST(SafeStem, OneHarmlessComponent) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The result is the last path component without its last extension: "../../etc/passwd.jpg" gives
  // "passwd". Where nothing usable is left, as with "..jpg" whose stem would be ".", the name is
  // "photo". The explicit length 7 keeps the NUL inside the input, which a plain literal would end
  // at.
  const Row rows[] = {
      {"camera name", "IMG_0042.CR3", "IMG_0042"},
      {"last extension only", "a.b.tif", "a.b"},
      {"no extension", "README", "README"},
      {"dot file keeps its name", ".hidden", ".hidden"},
      {"trailing dot", "photo.", "photo"},
      {"empty", "", "photo"},
      {"only an extension after a dot", "..jpg", "photo"},
      {"dot", ".", "photo"},
      {"dot dot", "..", "photo"},
      {"parent path", "../../etc/passwd.jpg", "passwd"},
      {"absolute path", "/etc/shadow", "shadow"},
      {"trailing slash", "evil/..", "photo"},
      {"slashes only", "///", "photo"},
      {"NUL inside", std::string("a\0b.jpg", 7), "a_b"},
      {"invalid UTF-8", "caf\xE9.jpg", "caf\xEF\xBF\xBD"},
      {"non-ASCII kept", "Sj\xC3\xB8.jpg", "Sj\xC3\xB8"},
      {"backslash is an ordinary character here", "a\\b.jpg", "a\\b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(safe_stem(r.input), r.expected);
  }
}

TEST(SafeStem, LongNamesAreCutOnACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 150; ++i) name += "\xC3\xA9";  // 300 bytes of é
  const std::string stem = safe_stem(name + ".jpg");
  EXPECT_LE(stem.size(), 200u);
  // Each character takes two bytes, so an odd size would mean that one was cut in half.
  EXPECT_EQ(stem.size() % 2, 0u);
  EXPECT_EQ(stem, name.substr(0, stem.size()));
  // The longest suffix, "-HDR-9999.tif", adds 13 bytes, so a stem of at most 200 stays well within
  // the usual limit of 255 for a file name.
  EXPECT_LE(hdr::merge_name(stem, 9998).size(), 255u);
}

TEST(Names, ExportAndMergeSeries) {
  EXPECT_EQ(export_name("IMG_0042", 0), "IMG_0042.jpg");
  EXPECT_EQ(export_name("IMG_0042", 1), "IMG_0042-1.jpg");
  EXPECT_EQ(export_name("IMG_0042", 9999), "IMG_0042-9999.jpg");
  EXPECT_EQ(hdr::merge_name("IMG_0101", 0), "IMG_0101-HDR.tif");
  // Merge names show the number plus one, so the second merge is "-2"; export names show the
  // number as it is.
  EXPECT_EQ(hdr::merge_name("IMG_0101", 1), "IMG_0101-HDR-2.tif");
  EXPECT_EQ(hdr::merge_name("IMG_0101", hdr::kLastMergeNumber - 1), "IMG_0101-HDR-9999.tif");
}

TEST(Names, IsMergeName) {
  struct Row {
    const char* name;
    bool expected;
  };
  // The end of the name decides, and case counts: "-HDR.tif", or "-HDR-" with digits and ".tif".
  // "a-HDR-1-2.tif" fails because its last number does not directly follow "-HDR-".
  const Row rows[] = {
      {"a-HDR.tif", true},      {"a-HDR-12.tif", true}, {"a-HDR-2.tif", true},   {"-HDR.tif", true},
      {"a-HDR-.tif", false},    {"a-HDR-x.tif", false}, {"a-HDR.TIF", false},    {"a-hdr.tif", false},
      {"a-HDR.tiff", false},    {"a.tif", false},       {"a-HDR-1x.tif", false}, {"a-HDR-2-HDR.tif", true},
      {"a-HDR-1-2.tif", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(hdr::is_merge_name(r.name), r.expected);
  }
}

TEST(Names, AsciiText) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  // A valid character becomes one question mark whatever its length, while bytes that form no
  // valid character get one each. The four-byte literal is split because the hex escape would
  // otherwise take in the "b" after it.
  const Row rows[] = {
      {"plain", "SONY DSC-RX100M6", "SONY DSC-RX100M6"},
      {"two-byte", "Sj\xC3\xB8", "Sj?"},
      {"three-byte", "\xE2\x80\x94", "?"},
      {"four-byte",
       "a\xF0\x9F\x93\xB7"
       "b",
       "a?b"},
      {"invalid bytes one each", "x\xFF\xFEy", "x??y"},
      {"truncated sequence", "x\xE2\x80", "x??"},
      {"overlong", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"NUL", std::string("a\0b", 3), "a?b"},
      {"tab kept", "a\tb", "a\tb"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(hdr::ascii_text(r.input), r.expected);
  }
}

TEST(Names, ProvenanceTexts) {
  model::AssetMeta meta;
  meta.camera_make = "Caf\xC3\xA9 Cam";
  meta.camera_model = "M1";
  // The quarter second at the end does not appear in the expected date text.
  meta.capture_time = model::CaptureTime::make(2019, 2, 9, 0, 31, 50, 250'000'000);
  const std::vector<std::string> names{"DSC1.JPG", "Sj\xC3\xB8.JPG"};
  const auto p = hdr::provenance(meta, names);
  EXPECT_EQ(p.make, "Caf? Cam");
  EXPECT_EQ(p.model, "M1");
  EXPECT_EQ(p.date_time, "2019:02:09 00:31:50");
  EXPECT_EQ(p.description, "HDR merge of DSC1.JPG, Sj?.JPG");

  const auto bare = hdr::provenance(model::AssetMeta{}, names);
  // Missing metadata leaves the fields unset, not set to empty text.
  EXPECT_FALSE(bare.make);
  EXPECT_FALSE(bare.model);
  EXPECT_FALSE(bare.date_time);
}

}  // namespace
}  // namespace brisolt::jobs
