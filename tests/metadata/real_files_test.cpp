// The readers against the real camera files and what an independent reader (ExifTool, in
// truth.json) says about them. Only values ExifTool takes from the main (IFD0), Exif and GPS
// directories are compared for EXIF, and values from XMP groups for XMP; where our rules
// deliberately differ from that reader, the difference is listed below with its reason.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "metadata/exif.h"
#include "metadata/xmp.h"
#include "support/fixtures.h"

namespace brisolt::metadata {
namespace {

namespace fs = std::filesystem;

// Values of truth.json that our reader does not give, on purpose.
struct Difference {
  // Path relative to the fixture directory with forward slashes, spelled as fixture_files gives
  // it.
  const char* file;
  // The key used in truth.json, not the name of our own field.
  const char* field;
  // Not just text for people: a reason starting with EXTRA turns the expectation around, see
  // is_extra.
  const char* reason;
};
// A row does not merely silence a comparison. For the fields listed here the tests require that we
// read nothing, or for EXTRA rows that we do read something, so a row that no longer applies
// fails.
const Difference kDifferences[] = {
    {"jpeg/Polaroid_PDC640M_POL_0136.JPG", "Make",
     "this camera wrote Make into the Exif directory; make is read from the main directory only"},
    {"jpeg/Polaroid_PDC640M_POL_0136.JPG", "Model", "as Make: stored in the Exif directory, read from the main one"},
    {"jpeg/Polaroid_PDC640M_POL_0136.JPG", "Orientation",
     "as Make: stored in the Exif directory, read from the main one"},
    {"jpeg/Nokia_8.3_5G.jpg", "GPSLatitude",
     "the phone stores the coordinates as signed rationals; a GPS coordinate must be an unsigned "
     "rational, so the position is left empty"},
    {"video/P1000244.MOV", "Make",
     "EXTRA: the movie's first frame is a JPEG with an EXIF segment inside the first MiB; the scan "
     "reads it, ExifTool reports no EXIF for QuickTime files"},
    {"video/P1000244.MOV", "Model", "EXTRA: as Make, from the first frame's EXIF"},
    {"xmp/tif-with-iptc-icc-xmp.xmp", "Label",
     "\"Approved\" is not one of the five colour labels; unknown label names give no label"},
    {"tiff/tif-with-iptc-icc-xmp.tif", "Label",
     "\"Approved\" is not one of the five colour labels; unknown label names give no label"},
};

// Returns the row for this exact file and field, or null. The pointer refers to the static table
// and stays valid.
const Difference* difference(const std::string& file, std::string_view field) {
  for (const auto& d : kDifferences) {
    if (file == d.file && field == d.field) return &d;
  }
  return nullptr;
}
bool is_difference(const std::string& file, std::string_view field) { return difference(file, field) != nullptr; }
// A value we read where the other reader reports none.
bool is_extra(const std::string& file, std::string_view field) {
  const Difference* d = difference(file, field);
  return d && std::string_view(d->reason).starts_with("EXTRA");
}

struct Truth {
  json::Value root;
  // The root object must have a "files" member, keyed by relative path.
  const json::Value& files() const { return *root.find("files"); }
};

// Parsed on the first call and kept for the whole process; later calls return the same object and
// do not look at real again.
const Truth& truth(const fs::path& real) {
  static const Truth t = [&] {
    const auto bytes = brisolt::testing::read_file(real / "truth.json");
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // A throw here leaves the static uninitialised, so the next test that calls truth tries again
    // and fails with the same message rather than using half-built data.
    if (!parsed) throw std::runtime_error("truth.json: " + parsed.error().to_string());
    return Truth{std::move(*parsed)};
  }();
  return t;
}

// Gives the directory or schema a value was taken from. Without an entry the result is empty,
// which counts as neither EXIF nor XMP, so such a value is not compared.
std::string group_of(const json::Value& entry, std::string_view field) {
  const json::Value* groups = entry.find("_groups");
  if (!groups) return {};
  const json::Value* g = groups->find(field);
  return g && g->is_string() ? g->as_string() : std::string();
}

bool exif_group(const std::string& g) { return g == "IFD0" || g == "ExifIFD" || g == "GPS"; }
// A prefix match, since the part after the dash differs by schema, while the EXIF groups above are
// matched whole.
bool xmp_group(const std::string& g) { return g.rfind("XMP-", 0) == 0; }

// A JSON null counts as absent, so callers test one pointer for both cases.
const json::Value* value_of(const json::Value& entry, std::string_view field) {
  const json::Value* v = entry.find(field);
  return v && !v->is_null() ? v : nullptr;
}

double number_of(const json::Value& v) {
  switch (v.type()) {
    case json::Type::u64: return static_cast<double>(v.as_u64());
    case json::Type::i64: return static_cast<double>(v.as_i64());
    case json::Type::f64: return v.as_f64();
    // std::stod stops at the first character that does not fit and throws if the text does not
    // start with a number.
    case json::Type::string: return std::stod(v.as_string());  // "100 0": the first value
    default: return NAN;
  }
}

// Brings a lone string and an array to the same form, so a single keyword and a list can be
// handled alike. Array items that are not strings are dropped, and null gives an empty list.
std::vector<std::string> strings_of(const json::Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->as_string());
  } else if (v->is_array()) {
    for (const auto& item : v->as_array()) {
      if (item.is_string()) out.push_back(item.as_string());
    }
  }
  return out;
}

std::vector<std::string> fixture_files(const fs::path& real) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(real)) {
    if (!e.is_regular_file()) continue;
    const auto name = e.path().filename().string();
    if (name == "truth.json" || name == "SOURCES.md") continue;
    // Forward slashes on each platform, so that the path can serve as a key into truth.json and
    // the difference table.
    out.push_back(fs::relative(e.path(), real).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The size test comes first because size() - 4 would wrap around for a shorter name.
bool is_sidecar(const std::string& rel) { return rel.size() > 4 && rel.substr(rel.size() - 4) == ".xmp"; }

TEST(RealFiles, ExifAgreesWithTruth) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const json::Value& files = truth(real).files();
  int compared = 0;
  for (const auto& rel : fixture_files(real)) {
    SCOPED_TRACE(rel);
    const json::Value* entry = files.find(rel);
    ASSERT_NE(entry, nullptr) << "not in truth.json";
    const auto bytes = brisolt::testing::read_file(real / rel);
    const auto meta = exif::read_exif(bytes);
    // A file without readable EXIF becomes an empty record and goes through the same checks, so it
    // passes just where no value is expected.
    const model::AssetMeta m = meta.value_or(model::AssetMeta{});

    // The order of the cases matters. EXTRA rows are tested first because they also count as
    // differences, which would demand the opposite. After that, a value missing from truth.json
    // must be missing here, and one from an EXIF group must be equal. A value from another group,
    // such as XMP, is left unchecked.
    auto check_text = [&](std::string_view field, const std::optional<std::string>& got) {
      const json::Value* want = value_of(*entry, field);
      const std::string g = group_of(*entry, field);
      if (is_extra(rel, field)) {
        EXPECT_TRUE(got.has_value()) << field << " listed as read by us alone";
        return;
      }
      if (is_difference(rel, field)) {
        // The message may dereference got, as it is built only when the expectation fails, which
        // means got has a value.
        EXPECT_FALSE(got.has_value()) << field << " listed as a difference but read: " << *got;
        return;
      }
      if (!want) {
        EXPECT_FALSE(got.has_value()) << field << ": none expected, got " << *got;
      } else if (exif_group(g)) {
        ++compared;
        EXPECT_EQ(got, want->as_string()) << field;
      }
    };
    check_text("Make", m.camera_make);
    check_text("Model", m.camera_model);

    if (const json::Value* dto = value_of(*entry, "DateTimeOriginal");
        dto && exif_group(group_of(*entry, "DateTimeOriginal"))) {
      ++compared;
      const std::string& text = dto->as_string();
      // Cut to 19 characters, the length of "2023:07:14 18:05:09", so fractions or a zone after it
      // do not matter. Both sides use our own parser, so this checks which tag was read rather
      // than the parsing itself.
      const auto want = exif::parse_datetime(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), std::min<std::size_t>(text.size(), 19)));
      // Without this, a text that cannot be parsed would equal a missing capture time and pass.
      ASSERT_TRUE(want.has_value()) << text;
      EXPECT_EQ(m.capture_time, want) << "DateTimeOriginal " << text;
    }
    if (const json::Value* off = value_of(*entry, "OffsetTimeOriginal");
        off && exif_group(group_of(*entry, "OffsetTimeOriginal")) && !is_difference(rel, "OffsetTimeOriginal")) {
      ++compared;
      EXPECT_EQ(m.capture_offset_minutes, exif::parse_offset(off->as_string())) << off->as_string();
      // Needed beside the comparison above, which would also hold if both sides had no value.
      EXPECT_TRUE(m.capture_offset_minutes.has_value());
    }

    {
      const json::Value* want = value_of(*entry, "Orientation");
      const std::string g = group_of(*entry, "Orientation");
      if (is_difference(rel, "Orientation")) {
        EXPECT_FALSE(m.orientation.has_value());
      } else if (!want) {
        EXPECT_FALSE(m.orientation.has_value()) << "Orientation: none expected";
      } else if (exif_group(g)) {
        ++compared;
        // truth.json may give the number as an integer, a float or text; number_of evens that out
        // before the narrowing.
        EXPECT_EQ(m.orientation, static_cast<std::uint8_t>(number_of(*want))) << "Orientation";
      }
    }

    // One-sided, unlike the text fields: a size we read while truth.json has none is accepted.
    for (const auto& [field, got] : {std::pair{"ExifImageWidth", m.width}, std::pair{"ExifImageHeight", m.height}}) {
      const json::Value* want = value_of(*entry, field);
      if (is_difference(rel, field)) {
        EXPECT_FALSE(got.has_value()) << field;
      } else if (want && exif_group(group_of(*entry, field))) {
        ++compared;
        EXPECT_EQ(got, static_cast<std::uint32_t>(number_of(*want))) << field;
      }
    }

    // GPS: ExifTool reports the signed position as a Composite of the GPS directory's tags (or of
    // XMP or QuickTime ones, which are not EXIF: sidecars and movies are left out).
    const json::Value* lat = value_of(*entry, "GPSLatitude");
    const json::Value* lon = value_of(*entry, "GPSLongitude");
    const bool from_gps_directory =
        lat && lon && group_of(*entry, "GPSLatitude") == "Composite" && !is_sidecar(rel) && rel.rfind("video/", 0) != 0;
    if (is_difference(rel, "GPSLatitude")) {
      EXPECT_FALSE(m.gps.has_value());
    } else if (from_gps_directory) {
      ++compared;
      ASSERT_TRUE(m.gps.has_value()) << "GPS expected";
      // A tolerance rather than equality, because the degrees are computed from separate rationals
      // on both sides. A millionth of a degree is about 0.1 m.
      EXPECT_NEAR(m.gps->latitude, number_of(*lat), 1e-6);
      EXPECT_NEAR(m.gps->longitude, number_of(*lon), 1e-6);
    } else if (!lat && !lon) {
      // Reached when neither coordinate is listed. If there is just one, or both come from a
      // source other than the GPS directory, nothing is required.
      EXPECT_FALSE(m.gps.has_value()) << "GPS: none expected";
    }
  }
  // Guards against a run that passes because the group filters skipped nearly everything.
  EXPECT_GT(compared, 300);
}

// The keyword rules applied to ExifTool's flat and hierarchical subjects, written out plainly.
std::vector<std::string> expected_keywords(const std::vector<std::string>& flat,
                                           const std::vector<std::string>& hierarchical) {
  auto lower = [](std::string s) {
    // The cast to unsigned char is required: std::tolower is undefined for the negative values a
    // plain char can have with UTF-8 bytes.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto trim = [](const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // Text of blanks alone becomes empty; without this test the substr below would start at npos
    // and throw.
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  // A set gives sorted keywords without duplicates, the order in which the reader's list is
  // compared.
  std::set<std::string> out;
  // The lower-case name of each level of each hierarchical subject, used below to recognise flat
  // keywords that repeat one.
  std::set<std::string> parts;
  for (const auto& h : hierarchical) {
    std::string path;
    std::size_t start = 0;
    for (;;) {
      const auto bar = h.find('|', start);
      // Splits at the bars and skips blank levels: "Europe | | Turkey" becomes the path
      // "Europe/Turkey".
      const std::string part = trim(h.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      parts.insert(lower(part));
      if (!part.empty()) path += (path.empty() ? "" : "/") + part;
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    if (!path.empty()) out.insert(path);
  }
  for (const auto& f : flat) {
    // A flat keyword that names a level of some hierarchy is dropped, whatever its case. With
    // "Places|Turkey" and the flat keywords "turkey" and "Beach", the result is "Beach" and
    // "Places/Turkey".
    if (!parts.contains(lower(trim(f)))) out.insert(trim(f));
  }
  return {out.begin(), out.end()};
}

// Values truth.json does not carry, as ExifTool reports them for the same file (-n).
TEST(RealFiles, Cr3ExposureDataFromItsSeparateBlocks) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const auto bytes = brisolt::testing::read_file(real / "raw/Canon-R6-pruned.CR3");
  const auto m = exif::read_exif(bytes);
  ASSERT_TRUE(m.has_value());
  // Comparing the optional itself makes a missing value an ordinary failure instead of an invalid
  // dereference, so the remaining fields are still checked.
  EXPECT_EQ(m->camera_model, "Canon EOS R6");
  EXPECT_EQ(m->iso, 100u);
  EXPECT_EQ(m->exposure, "1/4");
  // Whole numbers are exact in a float, so plain equality is enough here and for the focal length.
  EXPECT_EQ(m->aperture, 25.0f);
  EXPECT_EQ(m->focal_length, 200.0f);
  EXPECT_EQ(m->lens, "RF70-200mm F2.8 L IS USM");
  // In minutes, so an offset of +02:00.
  EXPECT_EQ(m->capture_offset_minutes, 120);
  EXPECT_EQ(m->width, 3408u);
  EXPECT_EQ(m->height, 2272u);
  EXPECT_FALSE(m->gps.has_value());  // its GPS block holds only the version
}

TEST(RealFiles, XmpAgreesWithTruth) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const json::Value& files = truth(real).files();
  int compared = 0;
  for (const auto& rel : fixture_files(real)) {
    SCOPED_TRACE(rel);
    const json::Value* entry = files.find(rel);
    ASSERT_NE(entry, nullptr);
    const std::string rating_group = group_of(*entry, "Rating");
    const std::string label_group = group_of(*entry, "Label");
    const std::string subject_group = group_of(*entry, "Subject");
    const std::string hier_group = group_of(*entry, "HierarchicalSubject");
    const bool any_xmp =
        xmp_group(rating_group) || xmp_group(label_group) || xmp_group(subject_group) || xmp_group(hier_group);
    // Files whose four XMP fields all come from elsewhere or are absent are not read at all, so
    // nothing is claimed about them.
    if (!any_xmp) continue;

    const auto bytes = brisolt::testing::read_file(real / rel);
    std::string_view text;
    if (is_sidecar(rel)) {
      // A sidecar is parsed whole, without the packet search. In both branches text can refer to
      // memory in bytes, which therefore has to stay alive until the parse.
      text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      const auto packet = xmp::find_xmp_packet(bytes);
      ASSERT_TRUE(packet.has_value()) << "no packet found";
      text = *packet;
    }
    const xmp::Xmp x = xmp::parse_xmp(text);

    if (xmp_group(rating_group)) {
      ++compared;
      const double r = number_of(*value_of(*entry, "Rating"));
      // A rating of -1 means rejected in XMP, and the reader reports it as a flag rather than as a
      // rating.
      if (r == -1) {
        EXPECT_EQ(x.flag, model::Flag::reject);
      } else {
        EXPECT_EQ(x.rating, static_cast<std::uint8_t>(r));
      }
    }
    if (xmp_group(label_group)) {
      ++compared;
      const std::string& label = value_of(*entry, "Label")->as_string();
      if (is_difference(rel, "Label")) {
        EXPECT_FALSE(x.label.has_value());
      } else {
        EXPECT_EQ(x.label, model::parse_color_label(label));
        // An unknown label name would make both sides of the line above empty and equal, so a
        // value is demanded as well.
        EXPECT_TRUE(x.label.has_value());
      }
    }
    if (xmp_group(subject_group) || xmp_group(hier_group)) {
      ++compared;
      // Each list counts only if its own group is XMP. Keywords from another source, such as IPTC,
      // are treated as an empty list, because the packet does not contain them.
      const auto flat = xmp_group(subject_group) ? strings_of(value_of(*entry, "Subject")) : std::vector<std::string>{};
      const auto hier =
          xmp_group(hier_group) ? strings_of(value_of(*entry, "HierarchicalSubject")) : std::vector<std::string>{};
      // Compares order too: both sides must be sorted and free of duplicates.
      EXPECT_EQ(x.keywords, expected_keywords(flat, hier));
    }
  }
  EXPECT_GT(compared, 20);
}

// Fixed expectations that do not pass through expected_keywords, so a mistake shared by that
// function and the reader would still show.
TEST(RealFiles, KnownKeywordMerges) {
  // Spot checks written out by hand from the files' packets.
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  auto read_sidecar = [&](const char* rel) {
    const auto bytes = brisolt::testing::read_file(real / rel);
    return xmp::parse_xmp(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  const auto jet2 = read_sidecar("xmp/tif-with-iptc-icc-xmp.xmp");
  // A path and its parent paths stay separate keywords; a longer path does not absorb the shorter
  // ones.
  EXPECT_EQ(jet2.keywords, (std::vector<std::string>{
                               "Jet2.com_Keywords/Geographic Keywords/Europe",
                               "Jet2.com_Keywords/Geographic Keywords/Europe/Turkey",
                               "Jet2.com_Keywords/Geographic Keywords/Europe/Turkey/DLM_Dalaman",
                               "Jet2.com_Keywords/Geographic Keywords/Europe/Turkey/DLM_Dalaman/Dalyan",
                               "Jet2.com_Keywords/Image Source/Photographer - Gavin Priestley",
                           }));
  const auto exiftool = read_sidecar("xmp/XMP_exiftool.xmp");
  // Entities must be decoded exactly once: a second round would turn the first keyword into
  // "&-&-&".
  EXPECT_EQ(exiftool.keywords, (std::vector<std::string>{"&-&amp;-&", "test1"}));
  EXPECT_EQ(exiftool.rating, 1);
  const auto photo_manager = read_sidecar("xmp/APhotoManager-example.xmp");
  EXPECT_EQ(photo_manager.rating, 2);
  EXPECT_EQ(photo_manager.keywords, (std::vector<std::string>{"tagA2", "tagB2"}));
}

}  // namespace
}  // namespace brisolt::metadata
