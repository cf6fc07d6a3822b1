// Imports a copy of the real camera files into a fresh library (copy mode) and checks what the
// catalog lists against the independent oracle's values in truth.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "base/hash.h"
#include "base/json.h"
#include "import/import.h"
#include "import/internal/header_size.h"
#include "import/library.h"
#include "import/process.h"
#include "import/scan.h"
#include "support/fixtures.h"
#include "support/import_fixtures.h"

namespace brisolt::import {
namespace {

namespace fs = std::filesystem;
using testing::file_b3;
using testing::TempDir;
using testing::tree;

// Files with no image data to preview: no embedded preview and no pixels this decoder set reads.
const std::set<std::string> kNoImageData = {"dng/GOPR8513.GPR", "dng/IMG_1361_iPhone12Pro.dng", "raw/CanonRaw.cr2",
                                            "raw/Nikon.nef", "raw/sony_alpha_a7iii_raw_image.ARW"};

std::string group_of(const json::Value* groups, std::string_view tag) {
  const json::Value* g = groups ? groups->find(tag) : nullptr;
  return g && g->is_string() ? g->as_string() : std::string();
}

// The oracle's main-directory DateTime (which truth.json does not carry) of every file under
// `root`, by relative path, from one exiftool run over the whole folder; none when exiftool is
// absent. A file without one has no entry.
std::optional<std::map<std::string, std::string>> ifd0_modify_dates(const fs::path& root) {
  if (std::system("exiftool -ver > /dev/null 2>&1") != 0) return std::nullopt;
  const std::string cmd = "exiftool -json -n -r -ext '*' -IFD0:ModifyDate '" + root.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  auto parsed = json::parse(out);
  if (!parsed || !parsed->is_array()) {
    ADD_FAILURE() << "exiftool's JSON does not read: " << out.substr(0, 200);
    return std::nullopt;
  }
  std::map<std::string, std::string> dates;
  for (const json::Value& file : parsed->as_array()) {
    const json::Value* source = file.find("SourceFile");
    const json::Value* date = file.find("ModifyDate");
    if (!source || !source->is_string() || !date || !date->is_string()) continue;
    const std::string text = date->as_string();
    if (text.empty()) continue;
    dates[fs::path(source->as_string()).lexically_relative(root).string()] = text;
  }
  return dates;
}

// The oracle's pixel size of the main image (its Composite ImageSize, "W H").
std::optional<std::pair<uint32_t, uint32_t>> image_size(const json::Value& truth) {
  const json::Value* v = truth.find("ImageSize");
  if (!v || !v->is_string()) return std::nullopt;
  unsigned w = 0, h = 0;
  if (std::sscanf(v->as_string().c_str(), "%u %u", &w, &h) != 2) return std::nullopt;
  return std::pair<uint32_t, uint32_t>{w, h};
}

// TIFF-based raws whose IFD0 holds a small preview (256x171, 96x64), and a CR3 for contrast.
const std::set<std::string> kSizeOfTheFullImage = {"dng/nikon_z9_cropped.dng", "raw/DC0010S.KDC",
                                                   "raw/Canon-R6-pruned.CR3"};

std::optional<std::string> text_of(const json::Value& v, std::string_view tag) {
  const json::Value* x = v.find(tag);
  if (!x || !x->is_string()) return std::nullopt;
  return x->as_string();
}

TEST(RealFiles, ImportACopyOfTheRealFilesAndListThem) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto truth_text = testing::read_file(real / "truth.json");
  auto truth = json::parse(std::string_view(reinterpret_cast<const char*>(truth_text.data()), truth_text.size()));
  ASSERT_TRUE(truth);
  const json::Value* files = truth->find("files");
  ASSERT_NE(files, nullptr);

  // A copy of the set, each file with a known modification time (the fallback capture time).
  TempDir card("import-real-card");
  std::map<std::string, int64_t> mtime;
  int64_t next = 1'500'000'000;
  for (auto& e : fs::recursive_directory_iterator(real)) {
    if (!e.is_regular_file()) continue;
    const auto rel = e.path().lexically_relative(real);
    fs::create_directories((card / rel.string()).parent_path());
    fs::copy_file(e.path(), card / rel.string());
    testing::set_mtime(card / rel.string(), next);
    mtime[rel.string()] = next;
    next += 86'400 + 61;
  }
  const fs::path root = fs::canonical(card.path());
  const auto groups = scan::scan(root);
  const auto modify_dates = ifd0_modify_dates(root);
  if (modify_dates) {
    EXPECT_FALSE(modify_dates->empty()) << "exiftool reported no main-directory DateTime";
  }

  TempDir libdir("import-real-lib");
  TempDir dest("import-real-dest");
  auto opened = LibraryPaths::under(libdir.path()).open();
  ASSERT_TRUE(opened) << opened.error().display();
  auto& cat = opened->first;
  imaging::PreviewCache cache(opened->second);
  Options opts;
  opts.copy_to = dest.path();
  auto report = import(cat, cache, card.path(), opts, nullptr, {});
  ASSERT_TRUE(report) << report.error().display();
  for (const auto& [path, error] : report->failures) ADD_FAILURE() << "failed: " << error.display();
  EXPECT_EQ(report->groups, groups.size());
  EXPECT_EQ(report->imported, groups.size());
  EXPECT_EQ(report->duplicates, 0u);

  auto rows = cat.list_assets({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), groups.size());

  // Each listed photo by its primary's source path (matched through the primary's hash).
  std::map<std::string, std::string> rel_by_b3;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) rel_by_b3[file_b3(e.path())] = e.path().lexically_relative(root).string();

  std::set<std::string> unpreviewed;
  for (const auto& p : report->unpreviewed) unpreviewed.insert(p.lexically_relative(root).string());
  std::set<std::string> want_unpreviewed;
  for (const auto& g : groups) {
    const auto rel = g.primary.path.lexically_relative(root).string();
    if (g.primary.kind == imaging::FileKind::Video || kNoImageData.count(rel)) want_unpreviewed.insert(rel);
  }
  EXPECT_EQ(unpreviewed, want_unpreviewed);

  size_t stored_files = 0;
  std::set<std::string> primaries;
  for (const auto& row : *rows) {
    ASSERT_TRUE(row.blake3);
    ASSERT_TRUE(rel_by_b3.count(*row.blake3));
    const std::string rel = rel_by_b3[*row.blake3];
    SCOPED_TRACE(rel);
    primaries.insert(rel);
    auto detail = cat.asset(row.id);
    ASSERT_TRUE(detail && *detail);
    const auto& meta = (*detail)->meta;

    // Every copy holds the bytes of its source.
    for (const auto& f : (*detail)->files) {
      ASSERT_TRUE(f.path);
      EXPECT_EQ(file_b3(*f.path), f.blake3);
      EXPECT_TRUE(rel_by_b3.count(f.blake3));
      EXPECT_EQ(fs::path(*f.path).filename(), fs::path(rel_by_b3[f.blake3]).filename());
      ++stored_files;
    }

    EXPECT_EQ(cache.get(*row.blake3, imaging::PreviewSize::Thumb).has_value(), !want_unpreviewed.count(rel));

    const json::Value* t = files->find(rel);
    ASSERT_NE(t, nullptr);
    const json::Value* g = t->find("_groups");
    // Capture time to the second: DateTimeOriginal, else DateTimeDigitized, else the main
    // directory's DateTime (which truth.json does not carry; exiftool is asked), else the file time.
    auto second_text = [](const model::CaptureTime& c) {
      return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    };
    std::optional<std::string> want_time;
    if (group_of(g, "DateTimeOriginal") == "ExifIFD") want_time = text_of(*t, "DateTimeOriginal");
    else if (group_of(g, "CreateDate") == "ExifIFD") want_time = text_of(*t, "CreateDate");
    else if (modify_dates && modify_dates->count(rel)) want_time = modify_dates->at(rel);
    if (want_time) {
      ASSERT_TRUE(meta.capture_time);
      EXPECT_EQ(second_text(*meta.capture_time), want_time->substr(0, 19));
    } else if (modify_dates) {
      EXPECT_EQ(meta.capture_time, process::local_time(mtime[rel]));
    }
    // Make, model and orientation come from the main directory: agree with the oracle there, are
    // absent when it reports nothing, and never differ from a value it found elsewhere.
    for (const auto& [tag, ours] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"Make", meta.camera_make},
             {"Model", meta.camera_model},
             {"Orientation",
              meta.orientation ? std::optional<std::string>(std::to_string(*meta.orientation)) : std::nullopt}}) {
      SCOPED_TRACE(tag);
      const json::Value* v = t->find(tag);
      std::optional<std::string> want;
      if (v && v->is_string()) want = v->as_string();
      if (v && v->is_integer()) want = std::to_string(v->as_u64());
      if (group_of(g, tag) == "IFD0") {
        EXPECT_EQ(ours, want);
      } else if (!want) {
        EXPECT_EQ(ours, std::nullopt);
      } else if (ours) {
        EXPECT_EQ(ours, want);
      }
    }
    // Raw files whose full image lies past a small IFD0 preview record the full image's size.
    if (kSizeOfTheFullImage.count(rel)) {
      const auto size = image_size(*t);
      ASSERT_TRUE(size);
      EXPECT_EQ(meta.width, size->first);
      EXPECT_EQ(meta.height, size->second);
    }
  }
  EXPECT_EQ(primaries.size(), groups.size());

  // Every scanned file is stored once.
  size_t scanned = 0;
  for (const auto& g : groups) scanned += 1 + g.others.size() + g.sidecars.size();
  EXPECT_EQ(stored_files, scanned);
  EXPECT_EQ(tree(dest.path()).size(), scanned);

  // Importing again adds nothing.
  const auto before = tree(dest.path());
  auto again = import(cat, cache, card.path(), opts, nullptr, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->duplicates, groups.size());
  EXPECT_EQ(tree(dest.path()), before);
  auto rows_again = cat.list_assets({});
  ASSERT_TRUE(rows_again);
  EXPECT_EQ(rows_again->size(), groups.size());
}

// The size read from a raw file's header is its full image's, also for raws without a preview
// to render (the NEF is a metadata stub).
TEST(RealFiles, RawHeaderSizesAreTheFullImages) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  auto truth_text = testing::read_file(real / "truth.json");
  auto truth = json::parse(std::string_view(reinterpret_cast<const char*>(truth_text.data()), truth_text.size()));
  ASSERT_TRUE(truth);
  for (const char* rel : {"dng/nikon_z9_cropped.dng", "raw/Nikon.nef", "raw/DC0010S.KDC",
                          "dng/IMG_1361_iPhone12Pro.dng", "dng/GOPR8513.GPR"}) {
    SCOPED_TRACE(rel);
    const json::Value* t = truth->find("files")->find(rel);
    ASSERT_NE(t, nullptr);
    const auto bytes = testing::read_file(real / rel);
    EXPECT_EQ(internal::header_size(bytes, imaging::FileKind::Raw), image_size(*t));
  }
}

}  // namespace
}  // namespace brisolt::import
