/*
 * Runs the photo importer end to end against real temporary folders and checks the report, the
 * catalog rows, the previews and the files on disk after it. A test builds a source folder, opens
 * a fresh catalog through the Library fixture, calls import and compares the outcome from several
 * sides, often by hashing the files again. Failures are provoked by handing the importer an Io
 * table whose calls fail, stop short or change the source at a chosen moment. The catalog and the
 * disk must agree after a failed photo too: it is either wholly in or wholly out, and the run goes
 * on with the rest.
 */
#include "import/import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/hash.h"
#include "import/library.h"
#include "support/fixtures.h"
#include "support/imaging_fixtures.h"
#include "support/import_fixtures.h"

namespace brisolt::import {
namespace {

namespace fs = std::filesystem;
using testing::CameraExif;
using testing::file_b3;
using testing::TempDir;
using testing::tree;

// Members are built in the order declared, which matters here: paths is derived from dir and cache
// from paths. Destruction runs the other way, so the cache and the catalog go before the folder
// object they live under.
struct Library {
  TempDir dir{"import-lib"};
  LibraryPaths paths = LibraryPaths::under(dir.path());
  // Optional because the catalog only exists once paths.open() has succeeded in the constructor
  // body.
  std::optional<catalog::Catalog> cat;
  imaging::PreviewCache cache{paths.previews};

  // Throws instead of using ASSERT_TRUE, since the fatal gtest macros return from the function and
  // cannot be used in a constructor.
  Library() {
    auto opened = paths.open();
    if (!opened) throw std::runtime_error(opened.error().display());
    cat.emplace(std::move(opened->first));
  }

  // A failed query is recorded as a test failure and turned into an empty list, so callers check
  // the size with ASSERT_EQ before they index into it.
  std::vector<catalog::query::AssetRow> rows() {
    auto r = cat->list_assets({});
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::vector<catalog::query::AssetRow>{};
  }
  // The result has two layers: d tells whether the query worked, *d whether there is an asset with
  // that id.
  catalog::query::AssetDetail detail(const model::AssetId& id) {
    auto d = cat->asset(id);
    EXPECT_TRUE(d && *d);
    return **d;
  }
  // Reads the first column of the first row, so the statement has to yield one number, as SELECT
  // count(*) does.
  int64_t count(const std::string& sql) {
    auto stmt = cat->conn.prepare(sql);
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->int64(0);
  }
  std::string integrity() {
    auto stmt = cat->conn.prepare("PRAGMA integrity_check");
    auto row = stmt->step();
    return row && *row ? std::string(stmt->text(0)) : "no answer";
  }

  // Runs an import and records every progress report.
  Result<Report> run(const fs::path& root, const Options& options, const std::atomic<bool>* cancel = nullptr,
                     const RunEnv& env = {}) {
    // Cleared per run so that progress.size() counts the reports of the latest run alone; the
    // tests that import twice depend on it.
    progress.clear();
    return import(*cat, cache, root, options, cancel, [&](const Report& r) { progress.push_back(r); }, env);
  }
  std::vector<Report> progress;
};

// A folder with a RAW+JPEG pair (and sidecar), a plain JPEG and a JPEG in a sub-folder.
struct Card {
  TempDir dir{"import-card"};
  Card() {
    // The three IMG_1 files share a stem and form one group, so the five files of this card count
    // as three groups in the reports.
    testing::write_bytes(dir / "IMG_1.CR2", testing::exif_only_raw({"Canon", "R5", "2021:03:04 10:00:00", 1}, "card"));
    testing::write_bytes(dir / "IMG_1.JPG", testing::camera_jpeg({"Canon", "R5", "2021:03:04 10:00:00", 1}, 48, 32, 1));
    testing::write_file(dir / "IMG_1.xmp", "<x:xmpmeta/>");
    // The three groups have different capture days: 2021-03-04, 2021-03-05 and 2022-01-01. Both
    // the order of the catalog rows and the folders of the copies are checked against these dates.
    testing::write_bytes(dir / "IMG_2.JPG", testing::camera_jpeg({"Canon", "R5", "2021:03:05 11:00:00", 6}, 40, 30, 2));
    fs::create_directories(dir / "sub");
    testing::write_bytes(dir / "sub/IMG_3.JPG",
                         testing::camera_jpeg({"Sony", "A7", "2022:01:01 00:00:00", 1}, 30, 20, 3));
  }
  // Summed from the disk, sidecar included, to be compared with the byte total the importer
  // reports.
  uint64_t bytes() const {
    uint64_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  }
};

// The head declares only the x and rdf prefixes. A description placed between head and tail has to
// declare the others it uses, such as xmp and dc.
const std::string kXmpHead =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
const std::string kXmpTail = "</rdf:RDF></x:xmpmeta>";

TEST(Import, InPlaceThenAgainDropsEverythingAsKnown) {
  Card card;
  Library lib;
  // With default options there is no copy_to, so the files are catalogued where they lie.
  auto r = lib.run(card.dir.path(), {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->groups, 3u);
  EXPECT_EQ(r->imported, 3u);
  EXPECT_EQ(r->done, 3u);
  EXPECT_EQ(r->failed, 0u);
  EXPECT_EQ(r->bytes, card.bytes());
  EXPECT_TRUE(r->unpreviewed.empty());
  // One report before any work with done at 0, and one after the single batch that holds all three
  // groups.
  EXPECT_EQ(lib.progress.size(), 2u);
  const auto rows = lib.rows();
  ASSERT_EQ(rows.size(), 3u);
  // Newest capture first.
  EXPECT_EQ(rows[0].name, "IMG_3.JPG");
  // A RAW+JPEG pair appears as one row that carries the name of the RAW file.
  EXPECT_EQ(rows[2].name, "IMG_1.CR2");
  for (const auto& row : rows) {
    ASSERT_TRUE(row.blake3);
    // Previews are looked up by the content hash of the photo, not by its path or asset id.
    EXPECT_TRUE(lib.cache.get(*row.blake3, imaging::PreviewSize::Thumb));
    for (const auto& f : lib.detail(row.id).files) {
      ASSERT_TRUE(f.path);
      // rfind with position 0 tests for a prefix. The root is resolved first because the catalog
      // stores canonical paths, and the slash keeps a sibling folder with a longer name from
      // matching.
      EXPECT_EQ(f.path->rfind(fs::canonical(card.dir.path()).string() + "/", 0), 0u) << *f.path;
      EXPECT_EQ(file_b3(*f.path), f.blake3);
    }
  }
  const auto pair = lib.detail(rows[2].id);
  // The RAW, the JPEG and the sidecar, with the original at index 0.
  ASSERT_EQ(pair.files.size(), 3u);
  EXPECT_EQ(pair.files[0].role, model::FileRole::original);
  EXPECT_EQ(pair.meta.camera_make, "Canon");

  auto again = lib.run(card.dir.path(), {});
  ASSERT_TRUE(again);
  // The second run finds the same paths in the catalog and counts the groups as known and done
  // before the first batch. No batch is left to run, hence one progress report instead of two.
  EXPECT_EQ(again->known, 3u);
  EXPECT_EQ(again->done, 3u);
  EXPECT_EQ(again->groups, 3u);
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(lib.progress.size(), 1u);
  EXPECT_EQ(lib.rows().size(), 3u);
}

TEST(Import, CopyThenAgainIsAllDuplicatesAndCopiesNothing) {
  Card card;
  Library lib;
  TempDir dest("import-dest");
  Options opts;
  opts.copy_to = dest.path();
  auto r = lib.run(card.dir.path(), opts);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->imported, 3u);
  // Copies go to year/date folders taken from the capture time. The sidecar has no date of its own
  // here and follows its photo into 2021-03-04.
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"2021/2021-03-04/IMG_1.CR2", "2021/2021-03-04/IMG_1.JPG",
                                                         "2021/2021-03-04/IMG_1.xmp", "2021/2021-03-05/IMG_2.JPG",
                                                         "2022/2022-01-01/IMG_3.JPG"}));
  for (const auto& row : lib.rows()) {
    for (const auto& f : lib.detail(row.id).files) {
      ASSERT_TRUE(f.path);
      // A path inside the destination starts with its year folder, "2021" or "2022"; one outside
      // it would start with "..".
      EXPECT_EQ(fs::path(*f.path).lexically_relative(dest.path()).string().substr(0, 2), "20");
      EXPECT_EQ(file_b3(*f.path), f.blake3);
    }
  }
  // The modification time is kept to show that the second run does not write the copy again.
  struct stat before{};
  ::stat((dest / "2021/2021-03-04/IMG_1.JPG").c_str(), &before);
  auto again = lib.run(card.dir.path(), opts);
  ASSERT_TRUE(again);
  // After a copying import the catalog holds the destination paths, so the source files are not
  // known by path. They are recognised by their content and counted as duplicates instead.
  EXPECT_EQ(again->known, 0u);
  EXPECT_EQ(again->duplicates, 3u);
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->done, 3u);
  EXPECT_EQ(tree(dest.path()).size(), 5u);
  struct stat after{};
  ::stat((dest / "2021/2021-03-04/IMG_1.JPG").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(lib.rows().size(), 3u);
}

TEST(Import, IdenticalPhotosInOneRun) {
  // With 64 the twins meet inside one batch, before either is committed. With 1 the second is
  // handled after the first is already in the catalog. Both routes must end in one photo.
  for (uint32_t batch : {64u, 1u}) {
    SCOPED_TRACE(batch == 1 ? "different batches" : "same batch");
    TempDir src("import-src");
    const auto bytes = testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 32, 24, 9);
    fs::create_directories(src / "a");
    fs::create_directories(src / "b");
    testing::write_bytes(src / "a/IMG_1.JPG", bytes);
    testing::write_bytes(src / "b/IMG_1.JPG", bytes);
    Library lib;
    TempDir dest("import-dest");
    Options opts;
    opts.copy_to = dest.path();
    opts.batch = batch;
    auto r = lib.run(src.path(), opts);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->imported, 1u);
    EXPECT_EQ(r->duplicates, 1u);
    EXPECT_EQ(r->done, 2u);
    ASSERT_EQ(lib.rows().size(), 1u);
    // The dropped twin leaves no copy of its own behind; the kept photo's copy is the one file.
    const auto files = lib.detail(lib.rows()[0].id).files;
    ASSERT_EQ(files.size(), 1u);
    // The test does not fix which twin wins or what its copy is called: the expected name comes
    // from the catalog, and the folder must hold exactly that file.
    EXPECT_EQ(tree(dest.path()),
              std::vector<std::string>{fs::path(*files[0].path).lexically_relative(dest.path()).string()});
    EXPECT_EQ(file_b3(*files[0].path), base::blake3_hex(bytes));
  }
}

TEST(Import, BatchZeroCommitsOneGroupAtATime) {
  Card card;
  Library lib;
  Options opts;
  opts.batch = 0;
  auto r = lib.run(card.dir.path(), opts);
  ASSERT_TRUE(r);
  // A batch of 0 acts like a batch of 1: the first report with done at 0, then one for each of the
  // three groups, giving 0, 1, 2, 3.
  ASSERT_EQ(lib.progress.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lib.progress[i].done, i);
}

TEST(Import, ATinyMemoryBudgetRunsGroupsOneAtATime) {
  Card card;
  Library lib;
  TempDir dest("import-dest");
  RunEnv env;
  // One byte is less than any photo needs. The budget may slow the run down but must not stall it
  // or drop a group, so all five files are still expected at the destination.
  env.batch_memory = 1;
  Options opts;
  opts.copy_to = dest.path();
  auto r = lib.run(card.dir.path(), opts, nullptr, env);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->imported, 3u);
  EXPECT_EQ(tree(dest.path()).size(), 5u);
}

TEST(Import, ProgressArrivesPerBatch) {
  TempDir src("import-src");
  for (int i = 0; i < 5; ++i)
    testing::write_bytes(src / ("p" + std::to_string(i) + ".jpg"), testing::camera_jpeg({}, 16, 16, 100 + i));
  Library lib;
  Options opts;
  opts.batch = 2;
  auto r = lib.run(src.path(), opts);
  ASSERT_TRUE(r);
  std::vector<uint64_t> done;
  for (const auto& p : lib.progress) done.push_back(p.done);
  // Five photos in batches of two: the opening report, two full batches and a last one with the
  // single photo left over.
  EXPECT_EQ(done, (std::vector<uint64_t>{0, 2, 4, 5}));
  EXPECT_EQ(lib.progress.back().imported, 5u);
}

TEST(Import, CancelBeforeTheCallProcessesNothing) {
  Card card;
  Library lib;
  std::atomic<bool> cancel{true};
  auto r = lib.run(card.dir.path(), {}, &cancel);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  // Known groups are counted before the flag has any effect, so done equals known rather than
  // plainly 0. In this empty catalog both are 0.
  EXPECT_EQ(r->done, r->known);
  EXPECT_EQ(r->imported, 0u);
  EXPECT_TRUE(lib.rows().empty());
  // The opening report is sent even when the run is cancelled from the start.
  EXPECT_EQ(lib.progress.size(), 1u);
  // Neither building the cache object nor a cancelled run creates the preview folder.
  EXPECT_FALSE(fs::exists(lib.paths.previews));
}

TEST(Import, CancelBetweenBatchesLeavesAConsistentCatalog) {
  TempDir src("import-src");
  for (int i = 0; i < 7; ++i)
    testing::write_bytes(src / ("p" + std::to_string(i) + ".jpg"), testing::camera_jpeg({}, 16, 16, 200 + i));
  Library lib;
  TempDir dest("import-dest");
  Options opts;
  opts.batch = 3;
  opts.copy_to = dest.path();
  // The importer is called directly below because Library::run installs its own callback, which
  // cannot raise the flag.
  std::atomic<bool> cancel{false};
  // The interface sets the flag while the first batch is being committed.
  auto r = import(*lib.cat, lib.cache, src.path(), opts, &cancel, [&](const Report& rep) {
    lib.progress.push_back(rep);
    // The opening report has done at 0 and must not cancel. The flag goes up with the report of
    // the first batch, so 3 of the 7 photos are finished and the other 4 are not started.
    if (rep.done > 0) cancel = true;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->done, 3u);
  EXPECT_EQ(r->imported, 3u);
  EXPECT_EQ(lib.progress.size(), 2u);  // never after the cancel
  EXPECT_EQ(lib.rows().size(), 3u);
  EXPECT_EQ(tree(dest.path()).size(), 3u);
  EXPECT_EQ(lib.integrity(), "ok");
  // Three imported photos of one file each: no local_files row may remain for a photo of the
  // batches that did not run.
  EXPECT_EQ(lib.count("SELECT count(*) FROM local_files"), 3);
}

TEST(Import, OnlyImportsGroupsWhoseEveryFileIsListed) {
  Card card;
  Library lib;
  const fs::path root = fs::canonical(card.dir.path());
  Options opts;
  // The pair's sidecar is missing from the set: that photo is left out altogether.
  opts.only = std::set<fs::path>{root / "IMG_1.CR2", root / "IMG_1.JPG", root / "IMG_2.JPG"};
  auto r = lib.run(card.dir.path(), opts);
  ASSERT_TRUE(r);
  // groups counts what is left after the filter: IMG_1 lacks its sidecar in the list and IMG_3 is
  // not listed at all, which leaves IMG_2.
  EXPECT_EQ(r->groups, 1u);
  ASSERT_EQ(lib.rows().size(), 1u);
  EXPECT_EQ(lib.rows()[0].name, "IMG_2.JPG");
}

// A Pictures folder that is a link: the list names the files through it, the scan by their
// canonical paths; both sides are compared resolved, whichever form the caller has.
TEST(Import, OnlyListMatchesThroughALinkedFolder) {
  struct Row {
    const char* name;
    bool root_through_link;
    bool list_through_link;
  };
  // The remaining combination, root and list both without the link, is what the test above covers.
  const Row rows[] = {
      {"list through the link, root canonical", false, true},
      {"list canonical, root through the link", true, false},
      {"both through the link", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Card card;
    Library lib;
    TempDir links("import-link");
    const fs::path linked = links / "Pictures";
    fs::create_directory_symlink(card.dir.path(), linked);
    const fs::path listed = row.list_through_link ? linked : fs::canonical(card.dir.path());
    Options opts;
    // The extra "." element checks that listed paths are normalised too, since a plain comparison
    // with sub/IMG_3.JPG would not match.
    opts.only = std::set<fs::path>{listed / "IMG_2.JPG", listed / "sub" / "." / "IMG_3.JPG"};
    auto r = lib.run(row.root_through_link ? linked : card.dir.path(), opts);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->groups, 2u);
    EXPECT_EQ(r->imported, 2u);
  }
}

TEST(Import, UnreadablePhotoFailsAloneAndTheRestOfItsBatchIsCommitted) {
  Card card;
  Library lib;
  Io io = Io::system();
  io.open = [](const char* p, int f, mode_t m) {
    // The comma expression sets errno and then yields -1, the way a failing system call reports
    // itself.
    if (std::string_view(p).ends_with("IMG_2.JPG")) return errno = EIO, -1;
    return ::open(p, f, m);
  };
  RunEnv env;
  // The environment holds a pointer, so io has to outlive the run.
  env.io = &io;
  auto r = lib.run(card.dir.path(), {}, nullptr, env);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failed, 1u);
  ASSERT_EQ(r->failures.size(), 1u);
  // The failure names the photo by its canonical path, not by the form the caller used for the
  // root.
  EXPECT_EQ(r->failures[0].first, fs::canonical(card.dir.path()) / "IMG_2.JPG");
  EXPECT_EQ(r->failures[0].second.kind, Error::Kind::Io);
  EXPECT_EQ(r->imported, 2u);
  // A failed group counts as done as well: 2 imported and 1 failed make 3.
  EXPECT_EQ(r->done, 3u);
  EXPECT_EQ(lib.rows().size(), 2u);
}

// Files of a few bytes that declare huge pictures are imported without a thumbnail; the photos
// beside them are imported as usual.
TEST(Import, FilesDeclaringHugePicturesDoNotStopTheRest) {
  Card card;
  const auto small = testing::gradient_rgb(16, 16);
  const std::map<std::string, testing::Bytes> bombs = {
      {"text_chunk.png", testing::png_text_bomb()},
      {"huge.png", testing::with_declared_size(testing::write_png(testing::rgb_image(small, 16, 16)), 30000, 30000)},
      {"huge.tif", testing::with_declared_size(testing::write_tiff(testing::rgb_image(small, 16, 16)), 30000, 30000)},
      {"huge.jpg", testing::with_declared_size(testing::write_jpeg(small, 16, 16), 30000, 30000)},
  };
  for (const auto& [name, bytes] : bombs) testing::write_bytes(card.dir / name, bytes);
  Library lib;
  auto r = lib.run(card.dir.path(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failed, 0u);
  // The card's three groups plus four oversized files make seven. Having no preview is not a
  // failure, so these photos are listed in unpreviewed and still get catalog rows.
  EXPECT_EQ(r->imported, 3u + bombs.size());
  std::set<std::string> unpreviewed;
  for (const auto& p : r->unpreviewed) unpreviewed.insert(p.filename().string());
  EXPECT_EQ(unpreviewed, (std::set<std::string>{"huge.jpg", "huge.png", "huge.tif", "text_chunk.png"}));
  EXPECT_EQ(lib.rows().size(), 3u + bombs.size());
}

TEST(Import, RootThatCannotBeResolvedIsAnIoError) {
  Library lib;
  TempDir src("import-src");
  auto r = lib.run(src / "missing", {});
  // A root that cannot be resolved fails the whole call instead of appearing among the report's
  // failures. The error carries the path as the caller gave it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
  EXPECT_EQ(r.error().path, src / "missing");
}

TEST(Import, EmptyRootCommitsNothing) {
  Library lib;
  TempDir src("import-src");
  auto r = lib.run(src.path(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->groups, 0u);
  EXPECT_EQ(lib.progress.size(), 1u);
  // An empty run must not write even an empty commit, so the operation log stays without rows.
  EXPECT_EQ(lib.count("SELECT count(*) FROM ops"), 0);
}

TEST(Import, XmpAndOptionKeywordsBecomeOperations) {
  TempDir src("import-src");
  testing::write_bytes(src / "a.jpg", testing::camera_jpeg({}, 16, 16, 300));
  testing::write_file(src / "a.xmp",
                      kXmpHead +
                          "<rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
                          "xmlns:dc='http://purl.org/dc/elements/1.1/' xmp:Rating='0' xmp:Label='Red'>"
                          "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>Harbour at dawn</rdf:li></rdf:Alt>"
                          "</dc:description><dc:subject><rdf:Bag><rdf:li>boats</rdf:li></rdf:Bag></dc:subject>"
                          "</rdf:Description>" +
                          kXmpTail);
  Library lib;
  Options opts;
  opts.keywords = {"Trips/Norway"};
  auto r = lib.run(src.path(), opts);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(lib.rows().size(), 1u);
  const auto row = lib.rows()[0];
  // The sidecar's rating of 0 is the same as having none: the row reads 0, yet the check at the
  // end of this test finds no operation for it.
  EXPECT_EQ(row.rating.value(), 0);
  EXPECT_EQ(row.label, model::ColorLabel::red);
  const auto d = lib.detail(row.id);
  EXPECT_EQ(d.caption, "Harbour at dawn");
  auto trips = lib.cat->keyword_by_path("Trips/Norway");
  auto boats = lib.cat->keyword_by_path("boats");
  ASSERT_TRUE(trips && *trips && boats && *boats);
  // Keywords from the sidecar and from the options are merged. They are compared as sets because
  // their order carries no meaning.
  EXPECT_EQ(std::set<model::KeywordId>(d.keywords.begin(), d.keywords.end()),
            (std::set<model::KeywordId>{**trips, **boats}));
  // A rating of 0 writes no rating operation.
  EXPECT_EQ(lib.count("SELECT count(*) FROM ops WHERE body LIKE '%\"rating\"%'"), 0);
}

TEST(Import, XmpOpsTable) {
  Library lib;
  const model::AssetId asset;
  metadata::xmp::Xmp x;
  x.rating = 3;
  x.flag = model::Flag::reject;
  x.title = "T";
  x.description = "D";
  x.keywords = {"a/b"};
  // Called directly, without an import, to pin down which operations come out and in which order:
  // rating, flag, title, caption, then keywords.
  auto ops = xmp_ops(*lib.cat, asset, x);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 5u);
  EXPECT_EQ(std::get<model::AssetSet>((*ops)[0]).value,
            model::AssetValue(model::RatingValue{*model::Rating::try_from(3)}));
  EXPECT_EQ(std::get<model::AssetSet>((*ops)[1]).value, model::AssetValue(model::FlagValue{model::Flag::reject}));
  EXPECT_EQ(std::get<model::AssetSet>((*ops)[2]).value, model::AssetValue(model::TitleValue{"T"}));
  EXPECT_EQ(std::get<model::AssetSet>((*ops)[3]).value, model::AssetValue(model::CaptionValue{"D"}));
  const auto& tag = std::get<model::Tag>((*ops)[4]);
  // The operations are not committed here, yet the keyword can be looked up in a catalog that was
  // empty before. So xmp_ops creates missing keywords itself while it builds the list.
  EXPECT_EQ(tag.keyword, **lib.cat->keyword_by_path("a/b"));
  EXPECT_TRUE(tag.present);
  // Reset so that the rating of 0 is the only value set; the result must then be an empty list.
  x = {};
  x.rating = 0;
  EXPECT_TRUE(xmp_ops(*lib.cat, asset, x)->empty());
}

TEST(Import, ExpectedOriginalsAreSettled) {
  TempDir src("import-src");
  const auto by_name = testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 16, 16, 400);
  const auto by_sha = testing::camera_jpeg({"C", "M", "2021:05:06 07:08:09", 1}, 16, 16, 401);
  testing::write_bytes(src / "IMG_7.JPG", by_name);
  testing::write_bytes(src / "IMG_8.JPG", by_sha);
  Library lib;
  // Two photos announced by another device before their bytes arrived.
  model::AssetMeta m7;
  m7.capture_time = model::CaptureTime::make(2021, 3, 4, 10, 0, 0);
  // Default construction gives each id its own value, which is why these two can stand for
  // separate photos.
  const model::AssetId a7, a8;
  model::AssetMeta m8;
  m8.capture_time = model::CaptureTime::make(2021, 5, 6, 7, 8, 9);
  ASSERT_TRUE(lib.cat->commit_all({model::AssetCreate{a7, m7}, model::AssetCreate{a8, m8}}));
  // A made-up key that is not the hash of any file here. IMG_7.JPG can therefore only be matched
  // through its name, which differs in case, and its capture time.
  const std::string k7(64, 'a');
  // The real SHA-256 of IMG_8.JPG. It is announced as "other.jpg" below, so this match has to come
  // from the content and not from the name.
  const std::string sha8 = base::sha256_hex(by_sha);
  ASSERT_TRUE(lib.cat->expect_original(k7, a7, "img_7.jpg", 1, "test"));
  ASSERT_TRUE(lib.cat->expect_original(sha8, a8, "other.jpg", 1, "test"));
  auto r = lib.run(src.path(), {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->matched, 2u);
  EXPECT_EQ(r->imported, 2u);
  // The bytes were attached to the two announced assets; no further rows were created beside them.
  EXPECT_EQ(lib.rows().size(), 2u);
  EXPECT_EQ(lib.detail(a7).files.at(0).blake3, base::blake3_hex(by_name));
  EXPECT_EQ(lib.detail(a8).files.at(0).blake3, base::blake3_hex(by_sha));
  // The key that did not equal the content hash is kept as an alias of the asset, so it still
  // leads to a7. The key that did match needs no alias.
  EXPECT_EQ(*lib.cat->original_alias(k7), a7);
  EXPECT_FALSE(*lib.cat->original_alias(sha8));
  EXPECT_EQ(*lib.cat->expected_count(), 0);
}

TEST(Import, SameNamesOfOneBatchGetDistinctNamesUnderStress) {
  TempDir src("import-src");
  constexpr int kCards = 48;
  for (int i = 0; i < kCards; ++i) {
    const fs::path dir = src / fmt::format("card{:02}", i);
    fs::create_directories(dir);
    // Same file name and same capture time but different pixels: no photo is a duplicate, and all
    // 48 compete for one name in one date folder.
    testing::write_bytes(dir / "DSC_0001.JPG",
                         testing::camera_jpeg({"N", "Z", "2023:07:01 12:00:00", 1}, 24, 16, 500 + i));
    testing::write_file(dir / "DSC_0001.xmp", "<x:xmpmeta/>" + std::to_string(i));
  }
  // Each round starts with a new catalog and destination, so the names clash afresh instead of the
  // photos being dropped as duplicates.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Library lib;
    TempDir dest("import-dest");
    Options opts;
    opts.copy_to = dest.path();
    auto r = lib.run(src.path(), opts);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->imported, static_cast<uint64_t>(kCards));
    // 48 photos with a sidecar each make 96 files; a lower number would mean that one copy had
    // overwritten another.
    EXPECT_EQ(tree(dest.path()).size(), 2u * kCards);
    std::set<std::string> paths;
    for (const auto& row : lib.rows()) {
      const auto files = lib.detail(row.id).files;
      ASSERT_EQ(files.size(), 2u);
      for (const auto& f : files) {
        // insert reports false for a path that is already in the set, so this catches two catalog
        // entries that point at one file.
        EXPECT_TRUE(paths.insert(*f.path).second);
        EXPECT_EQ(file_b3(*f.path), f.blake3);
      }
      // When a photo is renamed to avoid a clash, its sidecar must receive the same new stem, or
      // the two would no longer belong together.
      EXPECT_EQ(fs::path(*files[0].path).stem(), fs::path(*files[1].path).stem());
    }
  }
}

// Io of a disk with `free` bytes: writes and copies beyond it fail part-way with ENOSPC.
struct SmallDisk {
  // Atomic so that writes from several threads can draw on the same room. Deleting a file gives
  // nothing back: bytes spent on a copy that later fails stay spent.
  std::atomic<int64_t> free;
  Io io = Io::system();
  // The write hook captures this, so the object has to stay where it was built; the atomic member
  // already rules out copying it.
  explicit SmallDisk(int64_t bytes) : free(bytes) {
    io.copy = [](int, int, size_t) -> ssize_t { return errno = EXDEV, -1; };  // force the write path
    io.write = [this](int fd, const void* b, size_t n) -> ssize_t {
      // The room is reserved first and the unused part returned after. With 100 free, a write of
      // 60 leaves 40. The next write of 60 sees 40, takes 40 and returns 20, leaving 0. The one
      // after that sees 0, returns its 60 and fails with ENOSPC.
      const int64_t left = free.fetch_sub(static_cast<int64_t>(n));
      if (left <= 0) {
        free.fetch_add(static_cast<int64_t>(n));
        return errno = ENOSPC, -1;
      }
      // A short write is legal for write(2), so the importer has to carry on with the rest, and
      // that next call is the one that meets the full disk.
      const size_t take = std::min<size_t>(n, static_cast<size_t>(left));
      if (take < n) free.fetch_add(static_cast<int64_t>(n - take));
      return ::write(fd, b, take);
    };
  }
};

TEST(Import, DiskFullMidRunLeavesNoPartialFileAndNoRowForTheFailedPhotos) {
  TempDir src("import-src");
  std::vector<std::vector<uint8_t>> photos;
  for (int i = 0; i < 8; ++i) {
    photos.push_back(testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 96, 64, 600 + i, 95));
    testing::write_bytes(src / fmt::format("P{}.JPG", i), photos.back());
  }
  const int64_t one = static_cast<int64_t>(photos[0].size());
  // No room at all, half a photo, a little over three photos and six photos. With batches of four,
  // the disk fills at once, inside a photo, late in the first batch or in the second.
  for (int64_t room : {int64_t{0}, one / 2, one * 3 + one / 3, one * 6}) {
    SCOPED_TRACE(room);
    Library lib;
    TempDir dest("import-dest");
    SmallDisk disk(room);
    RunEnv env;
    env.io = &disk.io;
    Options opts;
    opts.copy_to = dest.path();
    opts.batch = 4;
    auto r = lib.run(src.path(), opts, nullptr, env);
    ASSERT_TRUE(r) << r.error().display();
    // Which photos fit depends on their exact sizes, so only the sum is fixed. Later checks
    // compare the disk and the catalog with the imported count.
    EXPECT_EQ(r->imported + r->failed, 8u);
    EXPECT_GT(r->failed, 0u);
    for (const auto& [path, error] : r->failures) {
      EXPECT_EQ(error.kind, Error::Kind::Io);
      // The system error code has to survive up to the report, not just the general Io kind.
      EXPECT_EQ(error.os_error, ENOSPC) << error.display();
    }
    const auto files = tree(dest.path());
    // These photos have no sidecars, so one file per imported photo is the exact expectation.
    EXPECT_EQ(files.size(), r->imported) << ::testing::PrintToString(files);
    for (const auto& f : files) EXPECT_EQ(f.find(".brisolt-tmp"), std::string::npos) << f;
    const auto rows = lib.rows();
    EXPECT_EQ(rows.size(), r->imported);
    for (const auto& row : rows) {
      const auto d = lib.detail(row.id);
      ASSERT_EQ(d.files.size(), 1u);
      EXPECT_EQ(file_b3(*d.files[0].path), d.files[0].blake3);
    }
    EXPECT_EQ(lib.integrity(), "ok");
  }
}

TEST(Import, FaultLoopOverTheCopyPath) {
  TempDir src("import-src");
  testing::write_bytes(src / "A.CR2", testing::exif_only_raw({"C", "M", "2021:03:04 10:00:00", 1}, "fl"));
  testing::write_bytes(src / "A.JPG", testing::camera_jpeg({}, 32, 32, 700));
  testing::write_bytes(src / "B.JPG", testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 32, 32, 701));
  for (const char* op : {"write", "fsync", "rename"}) {
    // Fails the first call of this kind, then the second in a fresh run, and so on. The loop ends
    // with the first run that has fewer than nth such calls, which must then succeed completely.
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(op) + " #" + std::to_string(nth));
      Library lib;
      TempDir dest("import-dest");
      std::atomic<int> calls{0};
      std::atomic<bool> fired{false};
      Io io = Io::system();
      // Refusing the direct copy sends the data through io.write, where the fault is placed.
      io.copy = [](int, int, size_t) -> ssize_t { return errno = EXDEV, -1; };
      auto hit = [&](const char* which) {
        // The order of the two tests matters: calls goes up only for the operation under test, so
        // nth counts writes, fsyncs or renames separately.
        if (std::string_view(which) != op || ++calls != nth) return false;
        fired = true;
        return true;
      };
      io.write = [&](int fd, const void* b, size_t n) -> ssize_t {
        if (hit("write")) {
          // Half of the data really reaches the file before the error, which leaves a partial
          // temporary file for the importer to clean up.
          if (n > 1 && ::write(fd, b, n / 2) < 0) return -1;
          return errno = ENOSPC, -1;
        }
        return ::write(fd, b, n);
      };
      io.fsync = [&](int fd) { return hit("fsync") ? (errno = EIO, -1) : ::fsync(fd); };
      io.rename = [&](const char* a, const char* b) {
        return hit("rename") ? (errno = EIO, -1) : Io::system().rename(a, b);
      };
      RunEnv env;
      env.io = &io;
      Options opts;
      opts.copy_to = dest.path();
      auto r = lib.run(src.path(), opts, nullptr, env);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->imported + r->failed, 2u);
      // Each photo is either wholly in (files verified, rows present) or wholly out.
      size_t expected_files = 0;
      for (const auto& row : lib.rows()) {
        for (const auto& f : lib.detail(row.id).files) {
          EXPECT_EQ(file_b3(*f.path), f.blake3);
          ++expected_files;
        }
      }
      // The files on disk must number exactly those the catalog lists. More would be leftovers of
      // a failed photo, fewer would be rows without a file.
      EXPECT_EQ(tree(dest.path()).size(), expected_files) << ::testing::PrintToString(tree(dest.path()));
      EXPECT_EQ(lib.integrity(), "ok");
      if (!fired) {
        EXPECT_EQ(r->failed, 0u);
        break;
      }
      // A bound in case the fault keeps firing, for example if failures led to endless retries.
      ASSERT_LT(nth, 40);
    }
  }
}

// --- sources that change under the import ---

namespace faults {

// The path a descriptor of this process is open on.
std::string fd_path(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Io that runs `act` on the victim file right before the Nth read, pread or copy from it.
struct Hooked {
  enum class Op { Read, Pread, Copy };
  fs::path victim;
  Op op;
  int nth;
  std::function<void()> act;
  std::atomic<int> calls{0};
  // Lets a test prove that the chosen moment was reached; otherwise it could pass without any
  // fault having happened.
  std::atomic<bool> fired{false};
  Io io = Io::system();

  Hooked(fs::path v, Op o, int n, std::function<void()> a) : victim(std::move(v)), op(o), nth(n), act(std::move(a)) {
    // The hooks capture this, so a Hooked object must stay in place while its io is in use.
    io.read = [this](int fd, void* b, size_t n) {
      before(Op::Read, fd);
      return ::read(fd, b, n);
    };
    io.pread = [this](int fd, void* b, size_t n, off_t off) {
      before(Op::Pread, fd);
      return ::pread(fd, b, n, off);
    };
    io.copy = [this](int in, int out, size_t n) {
      // Only the input descriptor is checked, since the source is the file that changes; the
      // destination of the copy plays no part.
      before(Op::Copy, in);
      return Io::system().copy(in, out, n);
    };
  }
  void before(Op which, int fd) {
    // /proc reports resolved paths, so victim has to be canonical or the action would not fire.
    // Calls on other files and of other kinds are not counted.
    if (which != op || fd_path(fd) != victim.native()) return;
    if (++calls == nth) {
      // Runs before the real call is made, so the nth call is the first one to see the changed
      // file.
      act();
      fired = true;
    }
  }
};

// A xorshift generator: the same seed gives the same bytes on every run. The result is no valid
// picture, which is enough for tests that concern reading alone.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

bool has_temp(const std::vector<std::string>& files) {
  return std::any_of(files.begin(), files.end(),
                     [](const std::string& f) { return f.find(".brisolt-tmp") != std::string::npos; });
}

}  // namespace faults

TEST(ImportFaults, SourceTruncatedWhileReadFailsAloneAndTheRunGoesOn) {
  using Op = faults::Hooked::Op;
  struct Case {
    std::string name;
    std::string file;
    size_t size;
    // Decides how a photo is read. At a limit of 1 MiB the 9 MiB photo is too large to be held in
    // memory, while the 3 MiB photo under kMemoryMax fits.
    uint64_t memory_max;
    bool copy;
    Op op;
    // A value of 2 for Read lets the first window through at full size, so the file shrinks when
    // part of it has already been hashed.
    int nth;
  };
  const size_t mib = size_t{1} << 20;
  const std::vector<Case> cases = {
      {"video between hash windows", "clip.MOV", 9 * mib, process::kMemoryMax, false, Op::Read, 2},
      {"large photo between hash windows, copying", "big.JPG", 9 * mib, mib, true, Op::Read, 2},
      {"photo in memory between hash windows", "small.JPG", 3 * mib, process::kMemoryMax, false, Op::Read, 2},
      {"video after hashing, while searched for XMP", "clip.MOV", 9 * mib, process::kMemoryMax, false, Op::Pread, 1},
      {"video after hashing, while copied", "clip.MOV", 9 * mib, process::kMemoryMax, true, Op::Copy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    Library lib;
    TempDir dest("import-dest");
    const fs::path victim = fs::canonical(card.dir.path()) / c.file;
    testing::write_bytes(victim, faults::random_bytes(c.size, 5));
    testing::set_mtime(victim, 1614852000);
    // Cut down to 1000 bytes from 3 or 9 MiB, so the file ends long before the size the importer
    // saw at first.
    faults::Hooked hooked(victim, c.op, c.nth, [&] { ASSERT_EQ(::truncate(victim.c_str(), 1000), 0); });
    RunEnv env;
    env.io = &hooked.io;
    env.memory_max = c.memory_max;
    Options opts;
    if (c.copy) opts.copy_to = dest.path();
    auto r = lib.run(card.dir.path(), opts, nullptr, env);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(hooked.fired);
    ASSERT_EQ(r->failures.size(), 1u);
    EXPECT_EQ(r->failures[0].first, victim);
    EXPECT_EQ(r->failures[0].second.display(), victim.string() + ": the file shrank while it was read");
    EXPECT_EQ(r->imported, 3u);
    EXPECT_EQ(lib.rows().size(), 3u);
    for (const auto& row : lib.rows()) EXPECT_NE(row.name, c.file);
    const auto copies = tree(dest.path());
    EXPECT_FALSE(faults::has_temp(copies)) << ::testing::PrintToString(copies);
    // When copying, the card's own five files arrive and nothing of the victim; in place, the
    // destination stays empty.
    EXPECT_EQ(copies.size(), c.copy ? 5u : 0u) << ::testing::PrintToString(copies);
  }
}

// Opening a FIFO to read normally blocks until a writer appears, and none ever does here. An
// importer that opened it that way would hang the test rather than fail it.
TEST(ImportFaults, SourceSwappedForAFifoNeverHangsTheRun) {
  struct Case {
    std::string name;
    int nth_open;  // the open of the source that finds a FIFO in its place
    bool copy;
    bool imported;  // read whole before the swap: the copy comes from memory
  };
  const std::vector<Case> cases = {
      {"before it is read, in place", 1, false, false},
      {"before it is read, copying", 1, true, false},
      {"after it was read, before the copy", 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    Library lib;
    TempDir dest("import-dest");
    const fs::path victim = fs::canonical(card.dir.path()) / "IMG_2.JPG";
    // Hashed before the run, because the original file is gone once the swap has taken place.
    const std::string before = file_b3(victim);
    std::atomic<int> opens{0};
    Io io = Io::system();
    io.open = [&](const char* p, int f, mode_t m) {
      // Counts opens of the victim alone and swaps it just before the real open, so a check made
      // on the path beforehand cannot notice the FIFO.
      if (p == victim.native() && ++opens == c.nth_open) {
        fs::remove(victim);
        EXPECT_EQ(::mkfifo(p, 0600), 0);
      }
      return ::open(p, f, m);
    };
    RunEnv env;
    env.io = &io;
    Options opts;
    if (c.copy) opts.copy_to = dest.path();
    auto r = lib.run(card.dir.path(), opts, nullptr, env);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_GE(opens, c.nth_open);
    if (c.imported) {
      EXPECT_EQ(r->failed, 0u);
      EXPECT_EQ(r->imported, 3u);
      // The photo was held in memory when its source vanished, so the copy must still equal the
      // original bytes.
      EXPECT_EQ(file_b3(dest / "2021/2021-03-05/IMG_2.JPG"), before);
    } else {
      ASSERT_EQ(r->failures.size(), 1u);
      EXPECT_EQ(r->failures[0].second.display(), victim.string() + ": not a regular file");
      EXPECT_EQ(r->imported, 2u);
    }
  }
}

TEST(ImportFaults, NonUtf8NameFailsAloneInPlaceAndIsCopiedUnderASafeName) {
  struct Case {
    std::string name;
    bool copy;
  };
  for (const auto& c : std::vector<Case>{{"in place", false}, {"copying", true}}) {
    SCOPED_TRACE(c.name);
    Card card;
    Library lib;
    TempDir dest("import-dest");
    // The byte 0xff cannot occur in valid UTF-8, although Linux file names allow it.
    const fs::path odd = fs::canonical(card.dir.path()) / "IMG_\xff.JPG";
    testing::write_bytes(odd, testing::camera_jpeg({"C", "M", "2021:03:06 09:00:00", 1}, 20, 20, 77));
    Options opts;
    if (c.copy) opts.copy_to = dest.path();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto r = lib.run(card.dir.path(), opts);
      ASSERT_TRUE(r) << r.error().display();
      if (c.copy) {
        EXPECT_EQ(r->failed, 0u);
        // The first round imports four and the second finds four duplicates, so the sum is 4 both
        // times.
        EXPECT_EQ(r->imported + r->duplicates, 4u);
      } else {
        ASSERT_EQ(r->failures.size(), 1u);
        EXPECT_EQ(r->failures[0].first, odd);
        // The message shows the replacement character U+FFFD, bytes ef bf bd, in place of the
        // invalid byte, while the path stored with the failure keeps the raw name.
        EXPECT_EQ(r->failures[0].second.display(),
                  fs::canonical(card.dir.path()).string() +
                      "/IMG_\xef\xbf\xbd.JPG: the path is not valid UTF-8, so it cannot be added in place "
                      "(import with copying)");
        // In the second round the card's own photos are already known. The odd one was not added,
        // so it is tried and fails again.
        EXPECT_EQ(r->imported, round == 0 ? 3u : 0u);
      }
    }
    std::set<std::string> names;
    for (const auto& row : lib.rows()) names.insert(row.name);
    EXPECT_EQ(names.count("IMG_\xef\xbf\xbd.JPG"), c.copy ? 1u : 0u);
    EXPECT_EQ(lib.rows().size(), c.copy ? 4u : 3u);
  }
}

TEST(ImportFaults, LeftoversOfACrashAreClearedAndNeverTakeANameWhileLiveTempsStay) {
  Card card;
  Library lib;
  TempDir dest("import-dest");
  // The folder IMG_2.JPG will be copied into, so the run has to deal with whatever lies there.
  const fs::path day = dest / "2021/2021-03-05";
  fs::create_directories(day);
  // What a copy killed before its rename leaves, in this version's form and the earlier one.
  testing::write_file(day / ".IMG_2.JPG.brisolt-tmp", "half a photo");
  testing::write_file(day / ".0123456789abcdef.brisolt-tmp", "half a photo");
  // A temp file another import is writing right now: its writer holds the lock.
  testing::write_file(day / ".fedcba9876543210.brisolt-tmp", "being written");
  const int live = ::open((day / ".fedcba9876543210.brisolt-tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // flock locks belong to the open file description, so this one also conflicts with a descriptor
  // the importer opens in the same process.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  testing::write_file(day / ".keep", "not ours");

  Options opts;
  opts.copy_to = dest.path();
  auto r = lib.run(card.dir.path(), opts);
  ::close(live);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->imported, 3u);
  // Both abandoned files are gone, the locked one and the unrelated one remain, and the photo has
  // its plain name without a suffix.
  EXPECT_EQ(tree(day), (std::vector<std::string>{".fedcba9876543210.brisolt-tmp", ".keep", "IMG_2.JPG"}));
}

TEST(ImportFaults, LongNamesAreCopied) {
  // Linux file systems commonly allow 255 bytes a name. A temporary name made of a dot, the name
  // and ".brisolt-tmp" adds 13, so 243 becomes 256, one too many. Long names therefore need a
  // shorter temporary form.
  for (size_t length : {size_t{243}, size_t{250}, size_t{255}}) {
    SCOPED_TRACE(length);
    TempDir src("import-src");
    TempDir dest("import-dest");
    Library lib;
    // Four characters are left for ".JPG", so the whole name has exactly the wanted length.
    const std::string name = std::string(length - 4, 'n') + ".JPG";
    testing::write_bytes(src / name, testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 20, 20, 9));
    testing::write_file(src / (std::string(length - 4, 'n') + ".xmp"), "<x:xmpmeta/>");
    Options opts;
    opts.copy_to = dest.path();
    auto r = lib.run(src.path(), opts);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->imported, 1u) << (r->failures.empty() ? "" : r->failures[0].second.display());
    EXPECT_EQ(file_b3(dest / "2021/2021-03-04" / name), file_b3(src / name));
  }
}

TEST(ImportFaults, SidecarsWhoseNamesDifferOnlyInInvalidBytesGiveTheRealReason) {
  TempDir src("import-src");
  TempDir dest("import-dest");
  Library lib;
  testing::write_bytes(src / "a\xfe.jpg", testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 20, 20, 3));
  testing::write_file(src / "a\xfe.xmp", "<x:xmpmeta/>");
  // Once the invalid byte is replaced, both sidecars are called "a", U+FFFD, ".xmp", so their
  // copies would need the same name.
  testing::write_file(src / "a\xff.xmp", "<x:xmpmeta/>");
  Options opts;
  opts.copy_to = dest.path();
  auto r = lib.run(src.path(), opts);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].second.display(), fs::canonical(src.path()).string() +
                                                 "/a\xef\xbf\xbd.xmp: same name as a\xef\xbf\xbd.xmp once made "
                                                 "valid UTF-8");
  // The clash fails the photo as a whole: not even the JPEG, whose own name is free, may be left
  // at the destination.
  EXPECT_TRUE(tree(dest.path()).empty());
}

}  // namespace
}  // namespace brisolt::import
