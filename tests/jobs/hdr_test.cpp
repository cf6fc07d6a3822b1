/*
 * Runs hdr::merge and hdr::stack_with against a fresh Library and checks the TIFF on disk, the
 * catalog rows, the stacks and the errors. Most tests follow one path: put frames into the
 * library, by importing a copy of the Sony bracket or through add_frames, collect their ids,
 * merge, then read the outcome back through the catalog. The merge is expected beside its frames,
 * and the originals folder passed in is the fallback, so where the file lands tells which way the
 * merge went. File creation errors are produced by swapping the open call in NewFileOps, so they
 * do not depend on real permissions.
 */
#include "jobs/hdr.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "imaging/decode.h"
#include "import/import.h"
#include "support/fixtures.h"
#include "support/library/library.h"

namespace brisolt::jobs {
namespace {

namespace fs = std::filesystem;
using model::AssetId;
using model::FileRole;
using testing::Library;

// Imports a folder in place and returns the photos by display name.
std::map<std::string, AssetId> import_folder(Library& lib, const fs::path& folder) {
  auto report = import::import(lib.catalog(), lib.cache(), folder, import::Options{}, nullptr, {});
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so do
  // not compile in a function that returns one.
  EXPECT_TRUE(report) << (report ? "" : report.error().display());
  std::map<std::string, AssetId> out;
  auto rows = lib.catalog().list_assets({});
  EXPECT_TRUE(rows);
  // emplace keeps the first of two photos with the same name, so a caller that checks the map's
  // size also checks that the names differ. The map sorts by name, which puts the ids that callers
  // collect from it in file name order.
  for (const auto& r : *rows) out.emplace(r.name, r.id);
  return out;
}

// Copies the real Sony bracket, optionally renaming each frame.
fs::path copy_sony(const fs::path& real, const fs::path& to, const std::string& prefix = "") {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(real / "brackets" / "sony_rx100m6_set1")) {
    // copy_file throws when the target exists, so each call needs a folder that does not hold
    // these names yet.
    fs::copy_file(e.path(), to / (prefix + e.path().filename().string()));
  }
  return to;
}

std::string file_text(const fs::path& p) {
  auto b = brisolt::testing::read_file(p);
  // Building from iterators keeps zero bytes, so find can search a whole binary TIFF for text.
  return std::string(b.begin(), b.end());
}

TEST(HdrMerge, RealBracketEndToEnd) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  Library lib;
  const fs::path shots = copy_sony(real, lib.root() / "shots");
  auto by_name = import_folder(lib, shots);
  ASSERT_EQ(by_name.size(), 5u);
  std::vector<AssetId> ids;
  for (auto& [name, id] : by_name) ids.push_back(id);

  auto merged = hdr::merge(lib.catalog(), lib.cache(), ids, lib.root() / "originals");
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->frames, 5u);
  EXPECT_FALSE(merged->from_proxy);
  // The frames' folder takes new files here, so the result lands beside them and not in originals.
  EXPECT_EQ(merged->path.parent_path(), shots);
  EXPECT_TRUE(hdr::is_merge_name(merged->path.filename().string()));
  // The prefix is common to the frames, so this leaves open which of them gave the merge its name.
  EXPECT_TRUE(merged->path.filename().string().starts_with("DSC08"));
  EXPECT_GT(merged->width, 150u);
  EXPECT_GT(merged->height, 80u);

  // The TIFF is a real 16-bit file that decodes at the merged size.
  auto tiff = imaging::decode_file(merged->path);
  ASSERT_TRUE(tiff) << tiff.error().display();
  EXPECT_EQ(tiff->width, merged->width);
  EXPECT_EQ(tiff->height, merged->height);
  const std::string bytes = file_text(merged->path);
  // The names are listed in the order of ids. The comma after the first one shows that more
  // follow.
  EXPECT_NE(bytes.find("HDR merge of DSC08196.JPG, "), std::string::npos);
  EXPECT_NE(bytes.find("DSC-RX100M6"), std::string::npos);

  // Imported, listed and stacked with its frames as their cover.
  auto rows = lib.catalog().list_assets({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 6u);
  const auto detail = lib.detail(merged->asset);
  EXPECT_EQ(detail.row.name, merged->path.filename().string());
  ASSERT_TRUE(detail.row.stack);
  EXPECT_EQ(detail.row.cover, merged->asset);
  for (const auto& id : ids) EXPECT_EQ(lib.detail(id).row.stack, detail.row.stack);
  auto stacks = lib.catalog().stacks();
  ASSERT_TRUE(stacks);
  ASSERT_EQ(stacks->size(), 1u);
  EXPECT_EQ(stacks->front().kind, model::StackKind::bracket);
  // Five frames plus the merged photo, which is a member of the stack as well as its cover.
  EXPECT_EQ(stacks->front().count, 6);
  // The preview cache is keyed by this hash, so the test has to stop here if there is none to
  // dereference.
  ASSERT_TRUE(detail.row.blake3);
  EXPECT_TRUE(lib.cache().get(*detail.row.blake3, imaging::PreviewSize::Thumb));

  // The reference's capture metadata, without exposure and orientation, at the merged size.
  ASSERT_TRUE(detail.meta.capture_time);
  EXPECT_EQ(detail.meta.capture_time->year, 2019);
  EXPECT_EQ(detail.meta.camera_model, "DSC-RX100M6");
  EXPECT_FALSE(detail.meta.exposure);
  EXPECT_FALSE(detail.meta.orientation);
  EXPECT_EQ(detail.meta.width, merged->width);
  EXPECT_EQ(detail.meta.height, merged->height);

  // A second merge of the same frames: the next name, and the bracket's stack gets the new cover.
  auto again = hdr::merge(lib.catalog(), lib.cache(), ids, lib.root() / "originals");
  ASSERT_TRUE(again) << again.error().display();
  const std::string first_stem = merged->path.stem().string();
  // The last four characters of the stem are "-HDR": a stem of DSC08196-HDR is cut to DSC08196 and
  // gives DSC08196-HDR-2.tif.
  EXPECT_EQ(again->path.filename().string(), first_stem.substr(0, first_stem.size() - 4) + "-HDR-2.tif");
  stacks = lib.catalog().stacks();
  ASSERT_TRUE(stacks);
  ASSERT_EQ(stacks->size(), 1u);
  EXPECT_EQ(stacks->front().cover, again->asset);
  // Five frames and both merges: the first merge stays in the stack when it stops being the cover.
  EXPECT_EQ(stacks->front().count, 7);
}

TEST(HdrMerge, NonAsciiNamesDoNotStopTheMerge) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  Library lib;
  // The two bytes are one UTF-8 letter. A hex escape takes in every hex digit that follows it, so
  // the character after \xB8 must not be one; the dash and the closing quote both end it.
  const fs::path shots = copy_sony(real, lib.root() / "Sj\xC3\xB8", "Sj\xC3\xB8-");
  auto by_name = import_folder(lib, shots);
  ASSERT_EQ(by_name.size(), 5u);
  std::vector<AssetId> ids;
  for (auto& [name, id] : by_name) ids.push_back(id);
  auto merged = hdr::merge(lib.catalog(), lib.cache(), ids, lib.root() / "originals");
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_TRUE(merged->path.filename().string().starts_with("Sj\xC3\xB8-DSC08")) << merged->path;
  // The letter's two bytes turn into a single question mark, so the text in the TIFF is replaced
  // by character and not by byte. The file name above keeps the letter unchanged.
  EXPECT_NE(file_text(merged->path).find("HDR merge of Sj?-DSC08196.JPG, Sj?-DSC08197.JPG"), std::string::npos);
}

TEST(HdrMerge, AFolderThatRefusesNewFilesFallsBackToTheDatedFolder) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  for (int refusal : {EACCES, EPERM, EROFS}) {
    SCOPED_TRACE(std::strerror(refusal));
    // A new library for each error code, so that the count of six below does not include the merge
    // of an earlier round.
    Library lib;
    const fs::path shots = copy_sony(real, lib.root() / "card");
    auto by_name = import_folder(lib, shots);
    std::vector<AssetId> ids;
    for (auto& [name, id] : by_name) ids.push_back(id);
    // Starts from the real operations, so that only open is replaced. Env takes a pointer to ops,
    // which therefore has to live until merge returns.
    internal::NewFileOps ops = internal::NewFileOps::system();
    ops.open = [&](const char* path, int flags, mode_t mode) {
      // Refuses opening the folder itself too, since on Linux O_TMPFILE creates a file that way.
      // Other paths, such as those below originals, reach the real open, so the fallback can
      // succeed.
      if (fs::path(path) == shots || fs::path(path).parent_path() == shots) {
        errno = refusal;
        return -1;
      }
      return ::open(path, flags, mode);
    };
    auto merged = hdr::merge(lib.catalog(), lib.cache(), ids, lib.root() / "originals", hdr::Env{&ops});
    ASSERT_TRUE(merged) << merged.error().display();
    // The year and day folders come from the frames' capture date.
    EXPECT_EQ(merged->path.parent_path(), lib.root() / "originals" / "2019" / "2019-02-09");
    EXPECT_EQ(lib.catalog().list_assets({})->size(), 6u);
  }
}

TEST(HdrMerge, OtherCreationErrorsAreReported) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  Library lib;
  const fs::path shots = copy_sony(real, lib.root() / "card");
  auto by_name = import_folder(lib, shots);
  std::vector<AssetId> ids;
  for (auto& [name, id] : by_name) ids.push_back(id);
  internal::NewFileOps ops = internal::NewFileOps::system();
  // Fails for each path, so a fallback to originals would fail as well. The checks below tell the
  // cases apart: the message must start with a path in the frames' folder, and originals must not
  // have been created.
  ops.open = [](const char*, int, mode_t) {
    errno = ENOSPC;
    return -1;
  };
  auto merged = hdr::merge(lib.catalog(), lib.cache(), ids, lib.root() / "originals", hdr::Env{&ops});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind, import::Error::Kind::Io);
  EXPECT_EQ(merged.error().os_error, ENOSPC);
  EXPECT_TRUE(merged.error().display().starts_with((shots / "DSC08").string())) << merged.error().display();
  EXPECT_FALSE(fs::exists(lib.root() / "originals"));
  EXPECT_EQ(lib.catalog().list_assets({})->size(), 5u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(shots)) ++files;
  // The five copied frames and nothing else: the failed merge leaves no partial file behind.
  EXPECT_EQ(files, 5u);
}

// Synthetic frames added with only the given roles on this machine.
std::vector<AssetId> add_frames(Library& lib, FileRole local_role, const std::vector<float>& gains,
                                std::uint32_t w = 400, std::uint32_t h = 300) {
  std::vector<AssetId> ids;
  for (std::size_t i = 0; i < gains.size(); ++i) {
    const std::string name = "IMG_010" + std::to_string(i);
    // The same scene is drawn for each frame with its own gain, so the frames differ in brightness
    // alone, as a bracket does.
    const auto file = lib.write_image(name + ".jpg", testing::scene(w, h, 21, gains[i]));
    testing::PhotoSpec p;
    if (local_role == FileRole::proxy) {
      // The original is in the catalog but has no path on this machine, which leaves the proxy as
      // the one file that can be read.
      p.files.push_back({FileRole::original, name + ".CR2", std::nullopt, {}});
      p.files.push_back({FileRole::proxy, name + "-proxy.jpg", file, {}});
    } else {
      p.files.push_back({FileRole::original, name + ".jpg", file, {}});
    }
    p.time = testing::at(9, 0, static_cast<int>(i));
    ids.push_back(lib.add(p));
  }
  return ids;
}

TEST(HdrMerge, FromProxiesIntoTheDatedFolder) {
  Library lib;
  const auto ids = add_frames(lib, FileRole::proxy, {0.5f, 1.0f, 1.8f});
  auto merged = hdr::merge(lib.catalog(), lib.cache(), ids, lib.root() / "originals");
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_TRUE(merged->from_proxy);
  EXPECT_EQ(merged->path.parent_path(), lib.root() / "originals" / "2024" / "2024-05-01");
  // Named after the frame with gain 1.0, and after its original: the -proxy suffix of the file
  // that was read does not show up.
  EXPECT_EQ(merged->path.filename(), "IMG_0101-HDR.tif");
  EXPECT_EQ(merged->frames, 3u);
}

TEST(HdrMerge, Refusals) {
  Library lib;
  const auto good = add_frames(lib, FileRole::original, {0.5f, 1.0f});
  testing::PhotoSpec nowhere;
  nowhere.files.push_back({FileRole::original, "away.CR2", std::nullopt, {}});
  nowhere.time = testing::at(9, 0, 5);
  const auto away = lib.add(nowhere);
  testing::PhotoSpec small;
  small.files.push_back(
      {FileRole::original, "small.jpg", lib.write_image("small.jpg", testing::scene(200, 150, 21)), {}});
  small.time = testing::at(9, 0, 6);
  const auto tiny = lib.add(small);

  struct Row {
    const char* name;
    std::vector<AssetId> ids;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"one known photo", {good[0], AssetId()}, "select at least two photos of one bracket"},
      {"nothing", {}, "select at least two photos of one bracket"},
      {"a frame without a file here", {good[0], good[1], away}, "away.CR2: no readable file on this device"},
      {"different sizes", {good[0], tiny}, "the frames have different sizes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto merged = hdr::merge(lib.catalog(), lib.cache(), r.ids, lib.root() / "originals");
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().display(), r.expected);
  }
  // The two good frames, away and tiny: no refused merge may add a row.
  EXPECT_EQ(lib.catalog().list_assets({})->size(), 4u);
  EXPECT_FALSE(fs::exists(lib.root() / "originals"));
}

TEST(HdrStackWith, SourcesFromSeveralStacksGetOneNewBracket) {
  Library lib;
  const auto ids = add_frames(lib, FileRole::original, {0.5f, 1.0f, 1.5f});
  // The test relies on two default-built ids having different values.
  const model::StackId s1, s2;
  ASSERT_TRUE(lib.catalog().commit_all(
      {model::StackCreate{s1, model::StackKind::burst, ids[0]}, model::AssetSet{ids[0], model::StackValue{s1}},
       model::StackCreate{s2, model::StackKind::burst, ids[1]}, model::AssetSet{ids[1], model::StackValue{s2}}}));
  std::vector<catalog::query::AssetDetail> sources;
  // Taken before stack_with runs, so the sources carry their old stacks: s1, s2 and none for the
  // third.
  for (const auto& id : ids) sources.push_back(lib.detail(id));
  // add_frames counts from 0 again, so this photo shares the name IMG_0100.jpg with the first
  // source. The checks below go by id for that reason.
  const auto merged = add_frames(lib, FileRole::original, {1.0f}).front();
  ASSERT_TRUE(hdr::stack_with(lib.catalog(), merged, sources));
  const auto d = lib.detail(merged);
  ASSERT_TRUE(d.row.stack);
  EXPECT_NE(d.row.stack, s1);
  EXPECT_NE(d.row.stack, s2);
  EXPECT_EQ(d.row.cover, merged);
  for (const auto& id : ids) EXPECT_EQ(lib.detail(id).row.stack, d.row.stack);
}

}  // namespace
}  // namespace brisolt::jobs
