/*
 * Renders photos from lists of local files and checks which file render_local picks, how it turns
 * and scales the picture, and that it moves on when a file cannot be used. The result is a pair:
 * the picture, and whether it came from a proxy. Test pictures of different brightness reveal
 * which file was read, since JPEG coding rules out an exact comparison.
 */
#include "jobs/render_local.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/imaging_fixtures.h"
#include "support/library/library.h"

namespace brisolt::jobs {
namespace {

using catalog::query::FileRow;
using model::FileRole;
namespace fs = std::filesystem;

FileRow row(FileRole role, std::optional<fs::path> path) {
  FileRow r;
  r.role = role;
  // Without a path the row stands for a file that is known but not on this machine.
  if (path) r.path = path->string();
  return r;
}

// Mean brightness, to tell the test pictures apart after JPEG coding.
double mean(const imaging::Rgb8& img) {
  double s = 0;
  for (auto v : img.pixels) s += v;
  return s / static_cast<double>(img.pixels.size());
}

TEST(RenderLocal, PicksTheBestLocalFile) {
  brisolt::testing::TempDir dir;
  // Both pictures show the same scene and size, so brightness alone tells which file was rendered.
  const auto dark = testing::scene(200, 100, 1, 0.3f);
  const auto bright = testing::scene(200, 100, 1, 1.2f);
  const fs::path original = dir / "orig.jpg";
  const fs::path proxy = dir / "proxy.jpg";
  const fs::path odd = dir / "orig.weird";
  const fs::path sidecar = dir / "orig.xmp";
  const fs::path motion = dir / "orig.mov";
  // All five files hold valid JPEG data, even the sidecar and the motion file. Those two must
  // therefore be passed over for their role, not because decoding fails.
  brisolt::testing::write_file(original, testing::jpeg_of(dark));
  brisolt::testing::write_file(proxy, testing::jpeg_of(bright));
  brisolt::testing::write_file(odd, testing::jpeg_of(dark));
  brisolt::testing::write_file(sidecar, testing::jpeg_of(dark));
  brisolt::testing::write_file(motion, testing::jpeg_of(dark));

  struct Row {
    const char* name;
    std::vector<FileRow> files;
    std::optional<bool> proxy;  // none: nothing renders
    bool dark = true;
  };
  const std::vector<Row> rows = {
      {"original before proxy, whatever the order",
       {row(FileRole::proxy, proxy), row(FileRole::original, original)},
       false,
       true},
      {"original not on this machine: the proxy",
       {row(FileRole::original, std::nullopt), row(FileRole::proxy, proxy)},
       true,
       false},
      {"only sidecar and motion", {row(FileRole::sidecar, sidecar), row(FileRole::motion, motion)}, std::nullopt},
      {"a vanished original is skipped",
       {row(FileRole::original, dir / "gone.jpg"), row(FileRole::proxy, proxy)},
       true,
       false},
      {"unknown extension renders as an image", {row(FileRole::original, odd)}, false, true},
      {"alternate before proxy", {row(FileRole::proxy, proxy), row(FileRole::alternate, original)}, false, true},
      {"nothing at all", {}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = render_local(r.files, std::nullopt, 320);
    ASSERT_EQ(got.has_value(), r.proxy.has_value());
    if (!got) continue;
    EXPECT_EQ(got->second, *r.proxy);
    // The picture is smaller than the edge of 320 and keeps its 200 by 100.
    EXPECT_EQ(got->first.width, 200u);
    EXPECT_EQ(got->first.height, 100u);
    // The margin of 10 allows for the changes made by JPEG coding.
    if (r.dark) EXPECT_LT(mean(got->first), mean(dark) + 10);
    else EXPECT_GT(mean(got->first), mean(bright) - 10);
  }
}

TEST(RenderLocal, AppliesTheOrientationAndTheEdge) {
  brisolt::testing::TempDir dir;
  const fs::path original = dir / "big.jpg";
  brisolt::testing::write_file(original, testing::jpeg_of(testing::scene(1200, 800, 2)));
  auto got = render_local(std::vector{row(FileRole::original, original)}, std::uint8_t{6}, 600);
  ASSERT_TRUE(got);
  // Orientation 6 is a quarter turn, so 1200 by 800 becomes 800 by 1200; fitting the longer side
  // to 600 then gives 400 by 600.
  EXPECT_EQ(got->first.width, 400u);
  EXPECT_EQ(got->first.height, 600u);
}

TEST(RenderLocal, AnUndecodableOriginalFallsThroughToTheNext) {
  brisolt::testing::TempDir dir;
  // The file exists and can be read, so it is the decoding that fails, unlike with the vanished
  // original above.
  brisolt::testing::write_file(dir / "bad.jpg", std::string("not a jpeg at all"));
  brisolt::testing::write_file(dir / "alt.png", brisolt::testing::write_png(brisolt::testing::rgb_image(
                                                    testing::scene(64, 48, 3).pixels, 64, 48)));
  auto got =
      render_local(std::vector{row(FileRole::original, dir / "bad.jpg"), row(FileRole::alternate, dir / "alt.png")},
                   std::nullopt, 320);
  ASSERT_TRUE(got);
  // PNG loses nothing and 64 by 48 is within the edge, so the pixels can be compared exactly.
  EXPECT_EQ(got->first, testing::scene(64, 48, 3));
  // An alternate does not count as a proxy.
  EXPECT_FALSE(got->second);
}

}  // namespace
}  // namespace brisolt::jobs
