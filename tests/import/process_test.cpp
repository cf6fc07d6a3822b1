/*
 * Exercises the import of one group of files, from its small helpers up to whole runs under faults
 * and in parallel. A run goes through process: the primary's hash is checked against the seen set,
 * metadata and a thumbnail are gathered, and with a destination the files are copied into a dated
 * folder under one shared name suffix. Tests build a group with group_of, unwrap the result with
 * imported, and then compare the record with what is on disk. Env carries the replaceable parts,
 * namely the system calls, the in-memory limit and the memory budget, which is how faults and
 * streaming are forced.
 */
#include "import/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

#include "base/hash.h"
#include "import/internal/header_size.h"
#include "support/fixtures.h"
#include "support/imaging_fixtures.h"
#include "support/import_fixtures.h"
#include "support/metadata_tiff_writer.h"

namespace brisolt::import::process {
namespace {

namespace fs = std::filesystem;
using testing::CameraExif;
using testing::file_b3;
using testing::TempDir;
using testing::tree;

// Local time is UTC in these tests so that file times map to known days.
class ProcessTest : public ::testing::Test {
 protected:
  // setenv alone does not refresh the C library's idea of the zone, so tzset follows it. In
  // another zone the file time 1614852000 would not read as 10:00 on 2021-03-04, and expected
  // times and folders could be off by hours or a day.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// The result of classify is dereferenced unchecked, so the primary and the others must have names
// that classify recognises. Sidecars are passed on as plain paths. A test that needs a name
// without an extension has to build its scan::Group by hand.
scan::Group group_of(const fs::path& primary, std::vector<fs::path> others = {}, std::vector<fs::path> sidecars = {}) {
  scan::Group g{{primary, *imaging::kind::classify(primary)}, {}, std::move(sidecars)};
  for (auto& o : others) g.others.push_back({o, *imaging::kind::classify(o)});
  return g;
}

// Returns a reference into the result, so the caller must keep that result in a local variable for
// as long as the record is used; passing a temporary would leave the reference dangling. When the
// import failed or was a duplicate, the test is marked as failed and an empty static record is
// returned, so stored may be empty and its size should be asserted before indexing.
const Processed& imported(const Result<Outcome>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (!r || !std::holds_alternative<Imported>(*r)) {
    static const Processed none;
    ADD_FAILURE() << "not imported";
    return none;
  }
  return *std::get<Imported>(*r).processed;
}

// --- small functions ---

TEST_F(ProcessTest, SuffixedTable) {
  struct Case {
    std::string name;
    uint32_t n;
    std::string want;
  };
  // The number goes in before the first dot of the file name, not the last, so that a photo and a
  // sidecar such as IMG_1.CR2.xmp keep a common stem: with 2 it becomes IMG_1-2.CR2.xmp. Zero
  // means the plain name.
  const std::vector<Case> cases = {
      {"IMG_1.JPG", 0, "IMG_1.JPG"},
      {"IMG_1.JPG", 1, "IMG_1-1.JPG"},
      {"IMG_1.CR2.xmp", 2, "IMG_1-2.CR2.xmp"},
      {"my.photo.jpg", 1, "my-1.photo.jpg"},
      {"IMG", 1, "IMG-1"},
      {"IMG", 0, "IMG"},
      {"a.jpg", 999, "a-999.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.n));
    // The folder in front must not show up in the answer, since only the file name is returned.
    EXPECT_EQ(suffixed(fs::path("/src/dir") / c.name, c.n), c.want);
  }
}

// The extension is what follows the last dot of the file name, in lower case and without the dot.
// A dot in a folder name, a leading dot and a trailing dot all give an empty string.
TEST_F(ProcessTest, ExtOfTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/IMG.CR2", "cr2"}, {"/a/x.JpEg", "jpeg"}, {"/a/README", ""}, {"/a/.hidden", ""},
      {"/a.b/c", ""},        {"/a/x.tar.GZ", "gz"}, {"/a/x.", ""}};
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ext_of(path), want);
  }
}

TEST_F(ProcessTest, DatedDirTable) {
  struct Case {
    std::string name;
    std::optional<model::CaptureTime> time;
    std::string want;
  };
  // The year is padded to four digits and the month and day to two, so year 12 becomes
  // 0012/0012-01-02. Without a time there is a single undated folder and no day level below it.
  const std::vector<Case> cases = {
      {"a day", model::CaptureTime::make(2021, 3, 4, 10, 0, 0), "/D/2021/2021-03-04"},
      {"no time", std::nullopt, "/D/undated"},
      {"early year padded", model::CaptureTime::make(12, 1, 2, 0, 0, 0), "/D/0012/0012-01-02"},
      {"last day of a year", model::CaptureTime::make(1999, 12, 31, 23, 59, 59), "/D/1999/1999-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dated_dir("/D", c.time), fs::path(c.want));
  }
}

TEST_F(ProcessTest, LocalTimeTable) {
  struct Case {
    std::string name;
    int64_t seconds;
    std::optional<model::CaptureTime> want;
  };
  // Negative seconds are valid here: -86400 is exactly one day before the epoch. A value whose
  // year cannot be represented gives nullopt instead of a wrapped date. Turning away file times
  // before 1970 is therefore not done by this function but shows up in process, which files them
  // under undated.
  const std::vector<Case> cases = {
      {"epoch", 0, model::CaptureTime::make(1970, 1, 1, 0, 0, 0)},
      {"a morning", 1614852000, model::CaptureTime::make(2021, 3, 4, 10, 0, 0)},
      {"before 1970", -86400, model::CaptureTime::make(1969, 12, 31, 0, 0, 0)},
      {"beyond any calendar", INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_time(c.seconds), c.want);
  }
}

TEST_F(ProcessTest, HashesOfKnownInputs) {
  // The pair is BLAKE3 first and SHA-256 second. Both digests have 64 hex digits, so swapping them
  // would not show in their length; the fixed values for the empty input and for abc pin the
  // order.
  auto [b, s] = hashes({});
  EXPECT_EQ(b, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(s, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  auto [b2, s2] = hashes(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(b2, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(s2, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ProcessTest, StreamedAndInMemoryLoadsAgree) {
  TempDir dir("import-load");
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The sizes cover an empty file, a single byte, a round 1 MiB and 5243003 bytes, which is 5 MiB
  // plus a tail of 123 that does not end on a round block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{5} << 20) + 123}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const fs::path p = dir / "f.jpg";
    testing::write_bytes(p, bytes);
    testing::set_mtime(p, 1614852000);
    Env memory;
    Env stream;
    // A limit of zero sends any file with content down the streamed path, while the default limit
    // keeps even the largest size here in memory.
    stream.memory_max = 0;
    auto a = load(p, FileKind::Image, FileRole::original, memory);
    auto b = load(p, FileKind::Image, FileRole::original, stream);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bytes.hold(), Content::Hold::Memory);
    // The empty file is left out because zero bytes do not exceed a limit of zero either, so how
    // it is held is not pinned.
    if (size > 0) {
      EXPECT_EQ(b->bytes.hold(), Content::Hold::Streamed);
    }
    auto [b3, sha] = hashes(bytes);
    EXPECT_EQ(a->blake3, b3);
    EXPECT_EQ(b->blake3, b3);
    EXPECT_EQ(a->sha256, sha);
    EXPECT_EQ(b->sha256, sha);
    EXPECT_EQ(a->size, size);
    EXPECT_EQ(b->size, size);
    EXPECT_TRUE(std::ranges::equal(a->bytes.bytes(), bytes));
    std::vector<uint8_t> streamed(size);
    // read reports success as 0 and not as a byte count, so the same value is expected for each
    // size. The comparison that follows shows that the whole range was filled.
    EXPECT_EQ(b->bytes.read(Io::system(), 0, streamed.data(), size), 0);
    EXPECT_EQ(streamed, bytes);
    EXPECT_EQ(a->mtime, 1614852000u);
  }
}

TEST_F(ProcessTest, VideosAreAlwaysStreamed) {
  TempDir dir("import-load");
  // At 1000 bytes the clip is far below the default memory limit, so only its kind can be the
  // reason for streaming it.
  testing::write_bytes(dir / "clip.mov", std::vector<uint8_t>(1000, 7));
  auto l = load(dir / "clip.mov", FileKind::Video, FileRole::alternate);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->bytes.hold(), Content::Hold::Streamed);
  EXPECT_EQ(l->size, 1000u);
}

TEST_F(ProcessTest, LoadOfAMissingFileIsAnIoErrorWithItsPath) {
  TempDir dir("import-load");
  auto l = load(dir / "none.jpg", FileKind::Image, FileRole::original);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, Error::Kind::Io);
  EXPECT_EQ(l.error().path, dir / "none.jpg");
  // The errno is kept as a number next to the message, so a caller can tell a missing file from
  // other failures.
  EXPECT_EQ(l.error().os_error, ENOENT);
}

TEST_F(ProcessTest, LoadRefusesWhatIsNotARegularFile) {
  TempDir dir("import-load");
  // A plain blocking open of a FIFO for reading waits until a writer appears. Nobody writes here,
  // so load has to turn the pipe away without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.jpg");
  struct Case {
    std::string name;
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fifo", dir / "pipe.jpg", "not a regular file"},
      {"device", "/dev/null", "not a regular file"},
      {"folder", dir / "folder.jpg", std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = load(c.path, FileKind::Image, FileRole::original);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().display(), c.path.string() + ": " + c.message);
  }
}

TEST_F(ProcessTest, SameBytes) {
  TempDir dir("import-load");
  testing::write_file(dir / "a", "hello");
  EXPECT_TRUE(same_bytes(dir / "a", file_b3(dir / "a")));
  // A string of 64 zeros has the length of a real digest, so the answer is false because of the
  // contents and not because of a malformed hash. A file that cannot be found also counts as
  // different and raises no error.
  EXPECT_FALSE(same_bytes(dir / "a", std::string(64, '0')));
  EXPECT_FALSE(same_bytes(dir / "missing", file_b3(dir / "a")));
}

TEST_F(ProcessTest, HeaderSizeTable) {
  const auto jpeg = testing::camera_jpeg({}, 40, 30);
  auto png = testing::write_png(testing::rgb_image(testing::gradient_rgb(21, 13), 21, 13));
  auto tiff = testing::write_tiff(testing::rgb_image(testing::gradient_rgb(9, 17), 9, 17));
  auto webp = testing::write_webp_lossless(testing::gradient_rgb(11, 7), 11, 7, 3);
  // Two pages of 500x400 and 1000x800; with the first marked as a reduced image, the second is the
  // picture. Raw files keep a small preview in IFD0 whatever it is marked.
  auto pages = [](std::uint32_t first_kind) {
    testing::TiffWriter w(true);
    const int second = w.add_dir();
    // A value of 0 leaves the first page a full picture and 1 marks it as reduced. The second page
    // is written as a full picture in either case, so only the first page's mark varies.
    w.longs(0, 254, {first_kind});
    w.longs(0, 256, {500});
    w.longs(0, 257, {400});
    w.longs(second, 254, {0});
    w.longs(second, 256, {1000});
    w.longs(second, 257, {800});
    // The second page must be linked from the first, otherwise a reader walking the chain would
    // stop after the 500x400 page.
    w.set_next(0, second);
    return w.build();
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::optional<std::pair<uint32_t, uint32_t>> want;
    // The kind matters as much as the bytes: pages(0) is 500x400 when read as an image and
    // 1000x800 when read as a raw file.
    FileKind kind = FileKind::Image;
  };
  const std::vector<Case> cases = {
      {"jpeg", jpeg, std::pair{40u, 30u}},
      {"two-page tiff: the first page", pages(0), std::pair{500u, 400u}},
      {"two-page tiff whose first page is a reduced image", pages(1), std::pair{1000u, 800u}},
      {"two-page tiff as a raw file: the full image", pages(0), std::pair{1000u, 800u}, FileKind::Raw},
      {"png", {png.begin(), png.end()}, std::pair{21u, 13u}},
      {"tiff", {tiff.begin(), tiff.end()}, std::pair{9u, 17u}},
      {"webp lossless", {webp.begin(), webp.end()}, std::pair{11u, 7u}},
      {"garbage", {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
      {"jpeg cut before its frame header", {jpeg.begin(), jpeg.begin() + 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::header_size(c.bytes, c.kind), c.want);
  }
}

// --- process ---

TEST_F(ProcessTest, InPlaceReadsMetadataMakesTheThumbnailAndCreatesNothingElse) {
  TempDir src("import-src");
  TempDir lib("import-lib");
  testing::write_bytes(src / "IMG_1.JPG",
                       testing::camera_jpeg({"Canon", "EOS R5", "2021:03:04 10:11:12", 1}, 64, 48, 1));
  testing::write_file(
      src / "IMG_1.xmp",
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='4'/></rdf:RDF></x:xmpmeta>");
  PreviewCache cache(lib / "previews");
  // With nullopt as destination the files are imported where they stand: the stored paths are the
  // source paths and created stays empty, so nothing could be removed if the record were
  // discarded.
  auto r = process(group_of(src / "IMG_1.JPG", {}, {src / "IMG_1.xmp"}), {}, cache, std::nullopt);
  const auto& p = imported(r);
  EXPECT_EQ(p.meta.camera_make, "Canon");
  EXPECT_EQ(p.meta.camera_model, "EOS R5");
  EXPECT_EQ(p.meta.capture_time, model::CaptureTime::make(2021, 3, 4, 10, 11, 12));
  EXPECT_EQ(p.meta.width, 64u);
  EXPECT_EQ(p.meta.height, 48u);
  EXPECT_EQ(p.xmp.rating, 4);
  EXPECT_TRUE(p.thumb);
  // The key is the BLAKE3 of the primary file, and the thumbnail is looked up in the cache under
  // that same key. The sidecar does not enter into it.
  EXPECT_EQ(p.key, file_b3(src / "IMG_1.JPG"));
  EXPECT_TRUE(cache.get(p.key, imaging::PreviewSize::Thumb));
  ASSERT_EQ(p.stored.size(), 2u);
  EXPECT_EQ(p.stored[0].path, src / "IMG_1.JPG");
  EXPECT_EQ(p.stored[0].role, FileRole::original);
  EXPECT_EQ(p.stored[0].format, "jpg");
  EXPECT_EQ(p.stored[0].name, "IMG_1.JPG");
  EXPECT_EQ(p.stored[1].path, src / "IMG_1.xmp");
  EXPECT_EQ(p.stored[1].role, FileRole::sidecar);
  EXPECT_EQ(p.stored[1].size, fs::file_size(src / "IMG_1.xmp"));
  EXPECT_TRUE(p.created.files().empty());
  EXPECT_EQ(tree(src.path()), (std::vector<std::string>{"IMG_1.JPG", "IMG_1.xmp"}));
  // One entry in the previews folder means that only the thumbnail was written and no larger
  // preview.
  EXPECT_EQ(tree(lib / "previews").size(), 1u);
}

TEST_F(ProcessTest, KnownPrimaryIsADuplicateBeforeAnythingElse) {
  TempDir src("import-src");
  TempDir dest("import-dest");
  TempDir lib("import-lib");
  testing::write_bytes(src / "a.CR2", testing::exif_only_raw({"Raw", "R", "2021:03:04 10:00:00", 1}, "a"));
  testing::write_bytes(src / "a.JPG", testing::camera_jpeg({}, 32, 32, 2));
  PreviewCache cache(lib / "previews");
  // Only the primary's hash is in the set, yet the whole group counts as a duplicate although its
  // JPEG is new. The empty folders checked below show that this is decided before a thumbnail is
  // made or a file is copied.
  Seen seen{file_b3(src / "a.CR2")};
  auto r = process(group_of(src / "a.CR2", {src / "a.JPG"}), seen, cache, dest.path());
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Duplicate>(*r));
  EXPECT_TRUE(tree(dest.path()).empty());
  EXPECT_TRUE(tree(lib.path()).empty());
}

TEST_F(ProcessTest, RawJpegPairTakesMetadataFromTheRawAndTheThumbnailFromTheJpeg) {
  TempDir src("import-src");
  TempDir lib("import-lib");
  testing::write_bytes(src / "IMG_2.CR2", testing::exif_only_raw({"RawMaker", "R1", "2020:01:02 03:04:05", 1}, "pair"));
  // The two files disagree on maker and date on purpose, so the record shows which of them
  // supplied each value.
  testing::write_bytes(src / "IMG_2.JPG",
                       testing::camera_jpeg({"JpegMaker", "J1", "2019:01:01 00:00:00", 1}, 48, 32, 3));
  testing::write_file(src / "IMG_2.xmp", "<x:xmpmeta></x:xmpmeta>");
  PreviewCache cache(lib / "previews");
  auto r = process(group_of(src / "IMG_2.CR2", {src / "IMG_2.JPG"}, {src / "IMG_2.xmp"}), {}, cache, std::nullopt);
  const auto& p = imported(r);
  EXPECT_EQ(p.meta.camera_make, "RawMaker");
  EXPECT_EQ(p.meta.capture_time, model::CaptureTime::make(2020, 1, 2, 3, 4, 5));
  EXPECT_TRUE(p.thumb);
  EXPECT_EQ(p.key, file_b3(src / "IMG_2.CR2"));
  // The size comes from the JPEG that was rendered at full size.
  EXPECT_EQ(p.meta.width, 48u);
  EXPECT_EQ(p.meta.height, 32u);
  ASSERT_EQ(p.stored.size(), 3u);
  EXPECT_EQ(p.stored[0].role, FileRole::original);
  EXPECT_EQ(p.stored[0].format, "cr2");
  EXPECT_EQ(p.stored[1].role, FileRole::alternate);
  EXPECT_EQ(p.stored[1].format, "jpg");
  EXPECT_EQ(p.stored[2].role, FileRole::sidecar);
  // The sidecar holds no properties, so the parsed XMP is empty, but the file itself is still
  // stored as the third entry.
  EXPECT_TRUE(p.xmp.is_empty());
}

TEST_F(ProcessTest, RawWithExifOnlyInsideItsEmbeddedJpeg) {
  TempDir src("import-src");
  TempDir lib("import-lib");
  auto inner = testing::camera_jpeg({"Nikon", "Z9", "2022:06:07 08:09:10", 1}, 160, 120, 4);
  // The camera data is put only into the embedded JPEG, so make and time can reach the record only
  // if process looks inside the preview, which also supplies the thumbnail.
  const auto raw = testing::fake_raw({{inner.begin(), inner.end()}});
  testing::write_bytes(src / "b.NEF", {raw.begin(), raw.end()});
  PreviewCache cache(lib / "previews");
  auto p_r = process(group_of(src / "b.NEF"), {}, cache, std::nullopt);
  const auto& p = imported(p_r);
  EXPECT_EQ(p.meta.camera_make, "Nikon");
  EXPECT_EQ(p.meta.capture_time, model::CaptureTime::make(2022, 6, 7, 8, 9, 10));
  EXPECT_TRUE(p.thumb);
}

TEST_F(ProcessTest, CaptureTimeFallsBackToTheFileTimeAndDecidesTheFolder) {
  TempDir src("import-src");
  TempDir dest("import-dest");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  struct Case {
    std::string name;
    std::optional<int64_t> mtime;
    std::optional<model::CaptureTime> want_time;
    std::string want_path;
  };
  const std::vector<Case> cases = {
      {"file time", 1614852000, model::CaptureTime::make(2021, 3, 4, 10, 0, 0), "2021/2021-03-04/n0.jpg"},
      {"file time before 1970", -3600, std::nullopt, "undated/n1.jpg"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path file = src / ("n" + std::to_string(i) + ".jpg");
    // Without a capture time in the metadata the file time has to decide. The seeds 10 and 11 make
    // the two pictures differ, so they do not share a cache key.
    testing::write_bytes(file, testing::camera_jpeg({}, 16, 16, 10 + static_cast<uint32_t>(i)));
    if (c.mtime) testing::set_mtime(file, *c.mtime);
    auto p_r = process(group_of(file), {}, cache, dest.path());
    const auto& p = imported(p_r);
    EXPECT_EQ(p.meta.capture_time, c.want_time);
    ASSERT_EQ(p.stored.size(), 1u);
    EXPECT_EQ(p.stored[0].path, dest / c.want_path);
    // The stored mtime is unsigned, so a time before 1970 is recorded as absent; -3600 cast to
    // uint64_t would turn into a huge number.
    EXPECT_EQ(p.stored[0].mtime, c.mtime && *c.mtime >= 0 ? std::optional<uint64_t>(*c.mtime) : std::nullopt);
    EXPECT_EQ(file_b3(dest / c.want_path), file_b3(file));
  }
}

TEST_F(ProcessTest, TakenNamesMoveTheWholeGroupAndSameBytesAreReused) {
  TempDir src("import-src");
  TempDir dest("import-dest");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  const fs::path day = dest / "2021/2021-03-04";
  fs::create_directories(day);
  // The capture date has to match the day folder prepared above, because the name clash only
  // arises if the group is sent to that folder.
  const CameraExif exif{"Canon", "X", "2021:03:04 10:00:00", 1};
  testing::write_bytes(src / "IMG_1.JPG", testing::camera_jpeg(exif, 32, 24, 21));
  testing::write_file(src / "IMG_1.xmp", "<x:xmpmeta/>");

  // Another photo already holds the plain name: the group goes to -1 together.
  testing::write_bytes(day / "IMG_1.JPG", testing::camera_jpeg(exif, 32, 24, 99));
  auto p_r = process(group_of(src / "IMG_1.JPG", {}, {src / "IMG_1.xmp"}), {}, cache, dest.path());
  const auto& p = imported(p_r);
  ASSERT_EQ(p.stored.size(), 2u);
  EXPECT_EQ(p.stored[0].path, day / "IMG_1-1.JPG");
  EXPECT_EQ(p.stored[1].path, day / "IMG_1-1.xmp");
  EXPECT_EQ(p.created.files(), (std::vector<fs::path>{day / "IMG_1-1.JPG", day / "IMG_1-1.xmp"}));
  EXPECT_EQ(tree(day), (std::vector<std::string>{"IMG_1-1.JPG", "IMG_1-1.xmp", "IMG_1.JPG"}));
  // While that record is unsettled its new files are reserved: another group does not reuse them.
  {
    auto other = process(group_of(src / "IMG_1.JPG", {}, {src / "IMG_1.xmp"}), {}, cache, dest.path());
    EXPECT_EQ(imported(other).stored[0].path, day / "IMG_1-2.JPG");
    // discard removes the two files with suffix -2 again. If they stayed, the count of three files
    // at the end of this test would not hold.
    std::get<Imported>(*other).processed->created.discard();
  }
  // This assignment destroys the record that p refers to, so p must not be used from here on.
  p_r = Result<Outcome>(Outcome{Duplicate{}});  // settled: the reservations end, the files stay

  // Every target already holds the same bytes: nothing is written, the targets are reused.
  struct stat before{};
  ::stat((day / "IMG_1-1.JPG").c_str(), &before);
  // The plain name holds a different photo and is passed over, then suffix -1 matches for both the
  // JPEG and the sidecar. Reuse is decided for the group as a whole, not file by file under
  // different numbers.
  auto again_r = process(group_of(src / "IMG_1.JPG", {}, {src / "IMG_1.xmp"}), {}, cache, dest.path());
  const auto& again = imported(again_r);
  EXPECT_EQ(again.stored[0].path, day / "IMG_1-1.JPG");
  EXPECT_EQ(again.stored[1].path, day / "IMG_1-1.xmp");
  EXPECT_TRUE(again.created.files().empty());
  struct stat after{};
  ::stat((day / "IMG_1-1.JPG").c_str(), &after);
  // An equal inode number shows that the file was left in place. A fresh copy renamed over it
  // would have the same bytes but another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(tree(day).size(), 3u);
}

TEST_F(ProcessTest, PlainNameHoldingTheSameBytesIsReused) {
  TempDir src("import-src");
  TempDir dest("import-dest");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  const auto bytes = testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 16, 16, 5);
  testing::write_bytes(src / "IMG_1.JPG", bytes);
  fs::create_directories(dest / "2021/2021-03-04");
  // The bytes match at the first attempt, so no suffix is tried, and created stays empty because
  // the file was there before this import.
  testing::write_bytes(dest / "2021/2021-03-04/IMG_1.JPG", bytes);
  auto p_r = process(group_of(src / "IMG_1.JPG"), {}, cache, dest.path());
  const auto& p = imported(p_r);
  EXPECT_EQ(p.stored[0].path, dest / "2021/2021-03-04/IMG_1.JPG");
  EXPECT_TRUE(p.created.files().empty());
}

TEST_F(ProcessTest, OrientedSizesAreTheStoredPixelSize) {
  TempDir src("import-src");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  struct Case {
    std::string name;
    uint32_t w, h;  // stored pixels
  };
  // The small one renders at full size (turned upright, so swapped back); the large one is
  // reduced and its size comes from the header.
  const std::vector<Case> cases = {{"full-size render", 320, 240}, {"reduced render", 1600, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = src / (c.name + ".jpg");
    // The width doubles as the seed, so the two pictures differ. Orientation 6 is a quarter turn:
    // the upright render of 320x240 measures 240x320 and has to be swapped back before it is
    // recorded.
    testing::write_bytes(f, testing::camera_jpeg({std::nullopt, std::nullopt, std::nullopt, 6}, c.w, c.h, c.w));
    auto p_r = process(group_of(f), {}, cache, std::nullopt);
    const auto& p = imported(p_r);
    EXPECT_EQ(p.meta.orientation, 6);
    EXPECT_EQ(p.meta.width, c.w);
    EXPECT_EQ(p.meta.height, c.h);
    EXPECT_TRUE(p.thumb);
  }
}

// A thumbnail already in the cache (a new catalog over a kept preview folder) is not rendered again, so the
// size no render supplied comes from the file's header, also when the file is streamed.
TEST_F(ProcessTest, ACachedThumbnailStillGivesThePhotoItsSize) {
  TempDir src("import-src");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  struct Case {
    std::string name;
    std::string file;
    testing::Bytes bytes;
    uint64_t memory_max;
    uint32_t w, h;
  };
  const auto rgb = testing::gradient_rgb(300, 200);
  // The last case uses another gradient than the first. With the same bytes it would have the same
  // key, and its first run would find the thumbnail of a.jpg instead of rendering its own.
  const std::vector<Case> cases = {
      {"jpeg without a size in its metadata", "a.jpg", testing::write_jpeg(rgb, 300, 200), Env{}.memory_max, 300, 200},
      {"png", "b.png", testing::write_png(testing::rgb_image(rgb, 300, 200)), Env{}.memory_max, 300, 200},
      {"dng", "c.dng", testing::write_dng(rgb, 300, 200), Env{}.memory_max, 300, 200},
      {"jpeg read as a stream", "d.jpg", testing::write_jpeg(testing::gradient_rgb(300, 200, 1), 300, 200), 1024, 300,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = src / c.file;
    testing::write_bytes(f, c.bytes);
    Env env;
    env.memory_max = c.memory_max;
    auto first_r = process(group_of(f), {}, cache, std::nullopt, env);
    const auto& first = imported(first_r);
    ASSERT_TRUE(first.thumb);
    EXPECT_EQ(first.meta.width, c.w);
    // The seen set is empty again, so the second run is not a duplicate. It finds the thumbnail
    // under the same key, and the size must come out the same without a render.
    auto again_r = process(group_of(f), {}, cache, std::nullopt, env);
    const auto& again = imported(again_r);
    EXPECT_TRUE(again.thumb);
    EXPECT_EQ(again.meta.width, c.w);
    EXPECT_EQ(again.meta.height, c.h);
  }
}

TEST_F(ProcessTest, UnrenderableHeifAndVideoAreImportedWithoutThumbnail) {
  TempDir src("import-src");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  // The contents are a repeated letter, so there is no picture to decode. That must not fail the
  // import: both files are recorded, thumb is false and the previews folder is not even created.
  testing::write_file(src / "IMG_9.HEIC", std::string(2000, 'h'));
  testing::write_file(src / "IMG_9.MOV", std::string(3000, 'v'));
  auto p_r = process(group_of(src / "IMG_9.HEIC", {src / "IMG_9.MOV"}), {}, cache, std::nullopt);
  const auto& p = imported(p_r);
  EXPECT_FALSE(p.thumb);
  EXPECT_EQ(p.stored.size(), 2u);
  EXPECT_TRUE(tree(lib.path()).empty());
}

TEST_F(ProcessTest, LargeFilesAreCopiedAsStreamsAndVerified) {
  TempDir src("import-src");
  TempDir dest("import-dest");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  testing::write_bytes(src / "IMG_1.JPG", testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 256, 192, 8));
  // Random contents make a lost, repeated or misplaced block change the hash, which a file of
  // equal bytes could hide.
  std::vector<uint8_t> video(size_t{3} << 20);
  std::mt19937 rng(3);
  for (auto& b : video) b = static_cast<uint8_t>(rng());
  testing::write_bytes(src / "IMG_1.MOV", video);
  Env env;
  env.memory_max = 1024;  // the JPEG is mapped too
  auto p_r = process(group_of(src / "IMG_1.JPG", {src / "IMG_1.MOV"}), {}, cache, dest.path(), env);
  const auto& p = imported(p_r);
  EXPECT_TRUE(p.thumb);
  EXPECT_EQ(p.meta.camera_make, "C");
  ASSERT_EQ(p.stored.size(), 2u);
  EXPECT_EQ(file_b3(p.stored[1].path), file_b3(src / "IMG_1.MOV"));
  EXPECT_EQ(file_b3(p.stored[0].path), file_b3(src / "IMG_1.JPG"));
}

TEST_F(ProcessTest, XmpFromAMediaFileWhenNoSidecarSaysAnything) {
  TempDir src("import-src");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  const std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='2'/></rdf:RDF></x:xmpmeta>";
  // A video carrying a packet deep inside, found by the windowed search over its map.
  std::string video(size_t{20} << 20, 'v');
  // The packet starts 4 bytes before the 16 MiB mark, at offset 16777212, so it lies across that
  // mark. A search in windows that end there has to let them overlap, or it would see only halves.
  // Replacing as many bytes as are inserted keeps the file at 20 MiB.
  video.replace((size_t{16} << 20) - 4, packet.size(), packet);
  testing::write_file(src / "c.mp4", video);
  // The sidecar exists but carries no properties, which is why the rating is taken from the video.
  testing::write_file(src / "c.xmp", "<x:xmpmeta></x:xmpmeta>");
  auto p_r = process(group_of(src / "c.mp4", {}, {src / "c.xmp"}), {}, cache, std::nullopt);
  const auto& p = imported(p_r);
  EXPECT_EQ(p.xmp.rating, 2);
}

// --- faults ---

// Io whose calls of one kind fail from the Nth on (or only the Nth), counting across the run.
struct FaultyIo {
  enum class Op { Open, Write, Fsync, Rename, Copy, Read };
  Op op;
  int nth;
  int err;
  bool partial_write = false;  // a failing write first accepts half of its bytes
  std::atomic<int> calls{0};
  std::atomic<bool> fired{false};
  Io io;

  // The replaced functions capture this, so the object has to stay where it was built and outlive
  // any Env that points at its io. The real calls are copied into each function and still work
  // after io is overwritten.
  FaultyIo(Op o, int n, int e) : op(o), nth(n), err(e) {
    const Io& sys = Io::system();
    io = sys;
    // Only calls of the chosen kind are counted, and exactly the Nth one fails; later ones go
    // through again. The counter is atomic, so just one call can be the Nth even if several
    // threads make them. fired tells the test whether the run got as far as that call.
    auto hit = [this](Op which) {
      if (which != op) return false;
      if (++calls != nth) return false;
      fired = true;
      return true;
    };
    io.open = [hit, sys, this](const char* p, int f, mode_t m) {
      // Only opens that may create a file count, so reading the sources is never disturbed. The
      // comma sets errno first and then returns -1, the way a system call reports failure.
      if ((f & O_CREAT) && hit(Op::Open)) return errno = err, -1;
      return sys.open(p, f, m);
    };
    io.write = [hit, sys, this](int fd, const void* b, size_t n) -> ssize_t {
      if (hit(Op::Write)) {
        // Half of the bytes really reach the file before the error: with n of 10, 5 are written
        // and the call still returns -1. If the real write fails, its own errno is kept. A single
        // byte cannot be split and is simply refused.
        if (partial_write && n > 1) return sys.write(fd, b, n / 2) < 0 ? -1 : (errno = err, -1);
        errno = err;
        return -1;
      }
      return sys.write(fd, b, n);
    };
    io.fsync = [hit, sys, this](int fd) {
      if (hit(Op::Fsync)) return errno = err, -1;
      return sys.fsync(fd);
    };
    io.rename = [hit, sys, this](const char* a, const char* b) {
      if (hit(Op::Rename)) return errno = err, -1;
      return sys.rename(a, b);
    };
    io.copy = [hit, sys, this](int in, int out, size_t n) -> ssize_t {
      if (hit(Op::Copy)) return errno = err, -1;
      return sys.copy(in, out, n);
    };
  }
};

// A name with this marker left in a finished tree means that a copy was neither renamed to its
// target nor cleaned up.
bool has_temp(const std::vector<std::string>& files) {
  return std::any_of(files.begin(), files.end(),
                     [](const std::string& f) { return f.find(".brisolt-tmp") != std::string::npos; });
}

TEST_F(ProcessTest, FaultLoopLeavesEachTargetWholeOrAbsent) {
  TempDir src("import-src");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  testing::write_bytes(src / "IMG_1.CR2", testing::exif_only_raw({"R", "M", "2021:03:04 10:00:00", 1}, "fault"));
  testing::write_bytes(src / "IMG_1.JPG", testing::camera_jpeg({}, 64, 48, 31));
  testing::write_file(src / "IMG_1.xmp", "<x:xmpmeta/>");
  const auto group = group_of(src / "IMG_1.CR2", {src / "IMG_1.JPG"}, {src / "IMG_1.xmp"});
  const std::vector<std::string> names = {"IMG_1.CR2", "IMG_1.JPG", "IMG_1.xmp"};

  struct Kind {
    std::string name;
    FaultyIo::Op op;
    int err;
    bool partial;
    bool copy_fails;  // the system copy is refused, so every file goes through write
  };
  const std::vector<Kind> kinds = {
      {"write part-way then disk full", FaultyIo::Op::Write, ENOSPC, true, true},
      {"write refused", FaultyIo::Op::Write, EIO, false, true},
      {"fsync", FaultyIo::Op::Fsync, EIO, false, false},
      {"fsync on the write path", FaultyIo::Op::Fsync, EIO, false, true},
      {"rename", FaultyIo::Op::Rename, EIO, false, false},
      {"exclusive create", FaultyIo::Op::Open, EACCES, false, false},
      {"copy refused (falls back)", FaultyIo::Op::Copy, EXDEV, false, false},
  };
  for (const auto& k : kinds) {
    // The fault moves one call further in each pass until a run ends without reaching it. If a run
    // makes three renames, passes 1 to 3 each break one of them and pass 4 completes undisturbed
    // and ends the loop.
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(k.name + " #" + std::to_string(nth));
      // Each pass needs an empty destination. Files left by an earlier pass would be reused
      // instead of copied, and the calls to be broken would not take place.
      TempDir dest("import-dest");
      FaultyIo faulty(k.op, nth, k.err);
      faulty.partial_write = k.partial;
      if (k.copy_fails && k.op != FaultyIo::Op::Copy) {
        // EXDEV makes copying fall back to plain reads and writes, the only way to bring the write
        // faults into play.
        faulty.io.copy = [](int, int, size_t) -> ssize_t { return errno = EXDEV, -1; };
      }
      Env env;
      env.io = &faulty.io;
      auto r = process(group, {}, cache, dest.path(), env);
      const auto files = tree(dest.path());
      EXPECT_FALSE(has_temp(files)) << ::testing::PrintToString(files);
      // A success is allowed even when the fault fired, as long as all three targets match their
      // sources.
      if (r) {
        const auto& p = imported(r);
        ASSERT_EQ(p.stored.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(file_b3(p.stored[i].path), file_b3(src / names[i]));
      } else {
        // A failure has to come from the injected fault; one without it would be an error of the
        // import itself.
        EXPECT_TRUE(faulty.fired);
        EXPECT_EQ(r.error().kind, Error::Kind::Io) << r.error().display();
        // The group is all or nothing: if the third file fails, the two already finished must be
        // gone as well.
        EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files);
      }
      if (!faulty.fired) break;
      // A refused copy is no reason to fail, because the write path takes over.
      if (k.op == FaultyIo::Op::Copy) {
        EXPECT_TRUE(r) << r.error().display();
      }
      // Stops the test instead of letting it loop on if the fault keeps firing, for example
      // because failed calls are repeated without end.
      ASSERT_LT(nth, 50);
    }
  }
}

TEST_F(ProcessTest, FailedVerificationRemovesTheCopyAndTheNextRunKeepsThePlainName) {
  TempDir src("import-src");
  TempDir dest("import-dest");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  testing::write_bytes(src / "IMG_1.JPG", testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 32, 32, 41));
  Io corrupting = Io::system();
  // A copy that reports success but flips a byte on its way to the disk.
  corrupting.copy = [](int in, int out, size_t n) -> ssize_t {
    std::vector<uint8_t> buf(n);
    ssize_t r = ::read(in, buf.data(), n);
    // End of file and errors are passed on unchanged; only a chunk that holds data is altered.
    if (r <= 0) return r;
    buf[0] ^= 0xFF;
    return ::write(out, buf.data(), static_cast<size_t>(r));
  };
  Env env;
  env.io = &corrupting;
  auto r = process(group_of(src / "IMG_1.JPG"), {}, cache, dest.path(), env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Verify);
  // The error names the final target and not the temporary file the data was written to.
  EXPECT_EQ(r.error().path, dest / "2021/2021-03-04/IMG_1.JPG");
  EXPECT_TRUE(tree(dest.path()).empty());
  // The second run uses the real system calls. It gets the plain name only if the failed run gave
  // up both its file and its reservation; otherwise the photo would end up as IMG_1-1.JPG.
  auto p_r = process(group_of(src / "IMG_1.JPG"), {}, cache, dest.path());
  const auto& p = imported(p_r);
  EXPECT_EQ(p.stored[0].path, dest / "2021/2021-03-04/IMG_1.JPG");
}

TEST_F(ProcessTest, AFailureNeverRemovesAReusedFile) {
  TempDir src("import-src");
  TempDir dest("import-dest");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  const auto bytes = testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 32, 32, 51);
  testing::write_bytes(src / "IMG_1.JPG", bytes);
  testing::write_file(src / "IMG_1.xmp", "<x:xmpmeta/>");
  const fs::path day = dest / "2021/2021-03-04";
  fs::create_directories(day);
  testing::write_bytes(day / "IMG_1.JPG", bytes);  // another photo's original, same bytes
  // The JPEG is already in place and needs no rename, so the first rename of the run is the
  // sidecar's. The cleanup after it may remove only what this run created, never the JPEG it
  // reused.
  FaultyIo faulty(FaultyIo::Op::Rename, 1, EIO);
  Env env;
  env.io = &faulty.io;
  auto r = process(group_of(src / "IMG_1.JPG", {}, {src / "IMG_1.xmp"}), {}, cache, dest.path(), env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, day / "IMG_1.xmp");
  EXPECT_EQ(tree(day), std::vector<std::string>{"IMG_1.JPG"});
}

TEST_F(ProcessTest, NoFreeFileNameAfterAThousandAttempts) {
  TempDir src("import-src");
  TempDir dest("import-dest");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  testing::write_bytes(src / "IMG", testing::camera_jpeg({}, 8, 8, 61));
  // A file time before 1970 counts as no time, which sends the file to the undated folder filled
  // below.
  testing::set_mtime(src / "IMG", -5);
  fs::create_directories(dest / "undated");
  // Takes attempts 0 to 999, that is IMG, IMG-1 and so on up to IMG-999. The content differs from
  // the photo, so none of them can be reused.
  for (int n = 0; n < 1000; ++n) testing::write_file(dest / "undated" / suffixed("IMG", static_cast<uint32_t>(n)), "x");
  scan::Group g{{src / "IMG", FileKind::Image}, {}, {}};
  auto r = process(g, {}, cache, dest.path());
  ASSERT_FALSE(r);
  // The error names the folder, since no single file name is to blame.
  EXPECT_EQ(r.error().display(), (dest / "undated").string() + ": no free file name");
}

TEST_F(ProcessTest, SameNamesInFlightTogetherGetDistinctNames) {
  TempDir src("import-src");
  TempDir lib("import-lib");
  PreviewCache cache(lib / "previews");
  constexpr int kGroups = 40;
  std::vector<scan::Group> groups;
  for (int i = 0; i < kGroups; ++i) {
    const fs::path dir = src / ("card" + std::to_string(i));
    // Integer division pairs the groups: 0 and 1 get seed 0, 38 and 39 get seed 19, which makes 20
    // different photos, each present twice.
    fs::create_directories(dir);
    // Pairs of identical photos too: they may not share one copy while both are in flight.
    const uint32_t seed = static_cast<uint32_t>(i / 2);
    testing::write_bytes(dir / "IMG_0001.JPG",
                         testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 24, 16, seed));
    // The number after the packet makes each sidecar unique, so the groups differ even where their
    // photos are the same.
    testing::write_file(dir / "IMG_0001.xmp", "<x:xmpmeta/>" + std::to_string(i));
    groups.push_back(group_of(dir / "IMG_0001.JPG", {}, {dir / "IMG_0001.xmp"}));
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dest("import-dest");
    // The results are kept until the end of the round, so the records stay unsettled and their
    // reservations hold while the other groups look for names. The optional lets a slot be empty
    // until its task fills it, and each task touches only its own slot.
    std::vector<std::optional<Result<Outcome>>> results(kGroups);
    tbb::parallel_for(0, kGroups, [&](int i) { results[i].emplace(process(groups[i], {}, cache, dest.path())); });
    std::set<fs::path> targets;
    for (int i = 0; i < kGroups; ++i) {
      const auto& p = imported(*results[i]);
      ASSERT_EQ(p.stored.size(), 2u);
      const auto& jpg = p.stored[0].path;
      const auto& xmp = p.stored[1].path;
      // insert reports false for a path that is already in the set, so two groups sharing a target
      // would be caught here.
      EXPECT_TRUE(targets.insert(jpg).second) << jpg;
      EXPECT_TRUE(targets.insert(xmp).second) << xmp;
      // One attempt number for the group.
      EXPECT_EQ(jpg.stem(), xmp.stem());
      EXPECT_EQ(file_b3(jpg), file_b3(groups[i].primary.path));
      EXPECT_EQ(file_b3(xmp), file_b3(groups[i].sidecars[0]));
      // Both files must be newly made, which rules out that a group quietly reused the copy of its
      // twin.
      EXPECT_EQ(p.created.files().size(), 2u);
    }
    EXPECT_EQ(tree(dest.path()).size(), 2u * kGroups);
    EXPECT_FALSE(has_temp(tree(dest.path())));
  }
}

}  // namespace
}  // namespace brisolt::import::process

namespace brisolt::import::process {
namespace {

TEST(MemoryBudget, BytesInFlightNeverExceedTheCapacity) {
  constexpr uint64_t kCapacity = 1000;
  MemoryBudget budget(kCapacity);
  std::atomic<int> violations{0};
  tbb::parallel_for(0, 2000, [&](int i) {
    // Every seventh request is larger than the whole budget and must run alone.
    const uint64_t n = i % 7 == 0 ? 1500 : static_cast<uint64_t>(50 + (i * 37) % 400);
    // The lease needs a name: a temporary would give its bytes back at the end of this statement,
    // before in_use is read.
    auto lease = budget.acquire(n);
    const uint64_t used = budget.in_use();
    // An oversized request must see exactly its own 1500 bytes in use, which proves that nothing
    // runs beside it. For the others the total may not pass 1000.
    if (n > kCapacity ? used != n : used > kCapacity) ++violations;
  });
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(budget.in_use(), 0u);
  // The peak shows that oversized requests are let through rather than blocked for good, and that
  // none overlapped with another: even the smallest neighbour would have raised it to 1550.
  EXPECT_EQ(budget.peak(), 1500u);
}

// A group's lease counts the pixels its thumbnail decodes, not only its files' bytes: a 1-bit PNG
// of a few kilobytes holds a picture of 20 megapixels.
TEST(MemoryBudget, AGroupReservesItsThumbnailsDecodedPixels) {
  TempDir dir("import-budget");
  const fs::path lib = dir / "lib";
  const fs::path src = dir / "src";
  fs::create_directories(src);
  const auto small = testing::write_png(testing::rgb_image(testing::gradient_rgb(64, 48), 64, 48));
  const auto large = testing::write_png_1bit(5000, 4000);
  testing::write_file(src / "small.png", std::vector<uint8_t>(small.begin(), small.end()));
  testing::write_file(src / "large.png", std::vector<uint8_t>(large.begin(), large.end()));
  PreviewCache cache(lib / "previews");
  struct Case {
    const char* name;
    // The bounds bracket the reservation without fixing its formula. The small picture needs at
    // least 64 * 48 * 3 = 9216 bytes. The large one has 20000000 pixels, so even one byte for each
    // is above its lower bound of 16777216.
    uint64_t at_least, below;
  };
  const Case cases[] = {
      {"small.png", 64 * 48 * 3, 4u << 20},
      {"large.png", uint64_t{16} << 20, uint64_t{256} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 1 TiB available the group never has to wait or run as an oversized request, so the peak
    // is simply what it asked for.
    MemoryBudget budget(uint64_t{1} << 40);
    Env env;
    env.budget = &budget;
    auto r = process(group_of(src / c.name), {}, cache, std::nullopt, env);
    EXPECT_TRUE(imported(r).thumb);
    // The file's own size is added because its bytes are held while the pixels are decoded, so the
    // reservation has to cover both together.
    EXPECT_GE(budget.peak(), c.at_least + fs::file_size(src / c.name));
    EXPECT_LT(budget.peak(), c.below);
  }
}

}  // namespace
}  // namespace brisolt::import::process
