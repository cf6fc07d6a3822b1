/*
 * Checks export_one, which decodes a photo's source, applies its orientation and develop settings,
 * and writes a quality 92 JPEG into a folder under a name not yet taken. Photo supplies a real
 * image on disk and items that point to it; the tests then compare the returned path, the bytes,
 * the decoded size or the error text. Errors start with the item's name.
 */
#include "jobs/export.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "develop/develop.h"
#include "imaging/decode.h"
#include "imaging/render.h"
#include "support/fixtures.h"
#include "support/imaging_fixtures.h"
#include "support/library/library.h"

namespace brisolt::jobs {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::TempDir;

// A 240x160 JPEG in its own temporary folder. Items refer to the file by path, so the Photo must
// outlive every export made from it.
struct Photo {
  TempDir dir{"export-src"};
  imaging::Rgb8 image = testing::scene(240, 160, 7);
  fs::path path;
  explicit Photo(const std::string& name) {
    path = dir / name;
    brisolt::testing::write_file(path, testing::jpeg_of(image));
  }
  // The name is independent of the file on disk, so a test can ask for "IMG_0042.CR3" while the
  // pixels come from a JPEG.
  ExportItem item(std::string name, std::optional<model::Develop> develop = std::nullopt) const {
    ExportItem it;
    it.name = std::move(name);
    it.source.files.push_back({path, imaging::FileKind::Image});
    it.source.develop = develop;
    return it;
  }
};

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Sorted by bytes, '-' precedes '.', so "IMG_0042-1.jpg"
  // is listed before "IMG_0042.jpg".
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<unsigned char> bytes_of(const fs::path& p) { return brisolt::testing::read_file(p); }

TEST(Export, NamesFollowTheStemAndNeverReplace) {
  Photo photo("IMG_0042.jpg");
  TempDir out;
  // The same item is exported three times: the extension is replaced by .jpg, and a taken name
  // gets -1, then -2.
  for (const char* expected : {"IMG_0042.jpg", "IMG_0042-1.jpg", "IMG_0042-2.jpg"}) {
    SCOPED_TRACE(expected);
    auto got = export_one(photo.item("IMG_0042.CR3"), out.path());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, out / expected);
  }
  auto other = export_one(photo.item("beach.png"), out.path());
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, out / "beach.jpg");
  // An empty name leaves no stem, and "photo" stands in for it.
  auto stemless = export_one(photo.item(""), out.path());
  ASSERT_TRUE(stemless);
  EXPECT_EQ(*stemless, out / "photo.jpg");
  // Folder parts of the name are dropped, so the file stays inside the chosen folder.
  auto escaping = export_one(photo.item("../../escape.jpg"), out.path());
  ASSERT_TRUE(escaping);
  EXPECT_EQ(*escaping, out / "escape.jpg");
  EXPECT_EQ(listing(out.path()), (std::vector<std::string>{"IMG_0042-1.jpg", "IMG_0042-2.jpg", "IMG_0042.jpg",
                                                           "beach.jpg", "escape.jpg", "photo.jpg"}));
}

TEST(Export, SameStemInOneFolderGivesTheNextFreeName) {
  // The names differ in extension alone and both map to "beach.jpg", so the second export has to
  // take "beach-1.jpg".
  Photo photo("beach.jpg");
  TempDir out;
  auto a = export_one(photo.item("beach.jpg"), out.path());
  auto b = export_one(photo.item("beach.png"), out.path());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(listing(out.path()), (std::vector<std::string>{"beach-1.jpg", "beach.jpg"}));
}

TEST(Export, FullSizeQuality92WithDevelopApplied) {
  Photo photo("IMG_1.jpg");
  TempDir out;
  // The expected bytes start from the decoded file rather than from photo.image, because JPEG is
  // lossy and the export sees the decoded pixels too.
  auto decoded = imaging::decode_file(photo.path);
  ASSERT_TRUE(decoded);

  // Neutral settings export exactly as no settings.
  auto plain = export_one(photo.item("plain.jpg"), out.path());
  auto neutral = export_one(photo.item("neutral.jpg", model::Develop{}), out.path());
  ASSERT_TRUE(plain && neutral);
  const auto expected_plain = imaging::render::encode_jpeg(*decoded, 92);
  ASSERT_TRUE(expected_plain);
  EXPECT_EQ(bytes_of(*plain), *expected_plain);
  EXPECT_EQ(bytes_of(*neutral), *expected_plain);

  model::Develop dev;
  dev.exposure = 1.0f;
  dev.temperature = 30.0f;
  // The crop is given in fractions of the image: half of 240x160 gives the 120x80 checked at the
  // end.
  dev.crop = {0.25f, 0.25f, 0.5f, 0.5f};
  auto developed = export_one(photo.item("dev.jpg", dev), out.path());
  ASSERT_TRUE(developed);
  const auto rendered = develop::render(*decoded, dev);
  const auto expected_dev = imaging::render::encode_jpeg(rendered, 92);
  ASSERT_TRUE(expected_dev);
  EXPECT_EQ(bytes_of(*developed), *expected_dev);
  auto back = imaging::decode_file(*developed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 120u);
  EXPECT_EQ(back->height, 80u);
}

TEST(Export, AppliesTheStoredOrientation) {
  Photo photo("turned.jpg");
  TempDir out;
  auto item = photo.item("turned.jpg");
  // Orientation 6 in EXIF is a quarter turn, so 240x160 comes out as 160x240.
  item.source.orientation = 6;
  auto got = export_one(item, out.path());
  ASSERT_TRUE(got);
  auto back = imaging::decode_file(*got);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 160u);
  EXPECT_EQ(back->height, 240u);
}

TEST(Export, ExportsFromWhatIsThereWhenTheOriginalIsAbsent) {
  // As the application builds the source: only files this machine holds, proxies when the photo
  // has no original here.
  TempDir src;
  const auto proxy_image = testing::scene(100, 60, 9);
  brisolt::testing::write_file(src / "proxy.jpg", testing::jpeg_of(proxy_image));
  ExportItem item;
  item.name = "IMG_7.CR3";
  item.source.original_missing = true;
  // The first file is never written, so the export has to move on to the proxy. The width of 100
  // shows that its pixels were used, while the name still comes from the item.
  item.source.files = {{src / "gone.CR3", imaging::FileKind::Raw}, {src / "proxy.jpg", imaging::FileKind::Image}};
  TempDir out;
  auto got = export_one(item, out.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, out / "IMG_7.jpg");
  auto back = imaging::decode_file(*got);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 100u);
}

TEST(Export, FailuresNameThePhotoAndLeaveNoFile) {
  Photo photo("a.jpg");
  TempDir out;
  struct Row {
    const char* name;
    ExportItem item;
    fs::path folder;
    std::string expected;
  };
  ExportItem nothing;
  nothing.name = "IMG_9.CR3";
  ExportItem unreadable;
  unreadable.name = "IMG_8.CR3";
  unreadable.source.files = {{photo.dir / "missing.CR3", imaging::FileKind::Raw}};
  ExportItem garbage;
  garbage.name = "junk.jpg";
  brisolt::testing::write_file(photo.dir / "junk.jpg", std::string("no pixels here"));
  garbage.source.files = {{photo.dir / "junk.jpg", imaging::FileKind::Image}};
  // The first three rows fail for want of a decodable source, and a file that exists but holds no
  // image gives the same message as an absent one. The last row has a good source and fails on the
  // folder, so it carries the system's error text.
  const std::vector<Row> rows = {
      {"no files", nothing, out.path(), "IMG_9.CR3: no readable file on this computer"},
      {"file gone", unreadable, out.path(), "IMG_8.CR3: no readable file on this computer"},
      {"undecodable", garbage, out.path(), "junk.jpg: no readable file on this computer"},
      {"missing folder", photo.item("a.jpg"), out / "nope", std::string("a.jpg: ") + std::strerror(ENOENT)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = export_one(r.item, r.folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.expected);
    // The parent folder is checked in the last row too, which also shows that the missing folder
    // was not created.
    EXPECT_TRUE(listing(out.path()).empty());
  }
}

TEST(Export, AnUnwritableFolderGivesThePermissionError) {
  Photo photo("a.jpg");
  TempDir out;
  internal::NewFileOps ops = internal::NewFileOps::system();
  // Only open is replaced. A stub fails for every user, whereas folder permissions would not stop
  // root. It sets errno because the message is built from that.
  ops.open = [](const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  };
  auto got = export_one(photo.item("a.jpg"), out.path(), ops);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::string("a.jpg: ") + std::strerror(EACCES));
}

TEST(Export, NoFreeNameAfter9999) {
  Photo photo("a.jpg");
  TempDir out;
  // One byte of content lets the check below tell this file from an emptied one.
  brisolt::testing::write_file(out / "IMG_0042.jpg", std::string("0"));
  for (unsigned n = 1; n <= 9999; ++n) {
    // export_name builds the numbered names, so the files occupy the very names the export will
    // try.
    const int fd = ::open((out / export_name("IMG_0042", n)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto got = export_one(photo.item("IMG_0042.CR3"), out.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "IMG_0042.CR3: no free file name");
  EXPECT_EQ(brisolt::testing::read_file(out / "IMG_0042.jpg").size(), 1u);
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out.path())) ++count;
  // The unnumbered file plus 1 to 9999 makes 10000, so the failed export added nothing.
  EXPECT_EQ(count, 10000u);
}

}  // namespace
}  // namespace brisolt::jobs
