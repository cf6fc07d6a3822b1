/*
 * Starts the import, similarity, level, merge and export jobs and checks the messages they send
 * and the notice texts made from them. A job runs on its own thread and, except for export, opens
 * the catalog itself from the library paths it is given. It reports through a channel and asks for
 * a repaint through a callback, for which most tests use Window. drain reads the channel until the
 * job has let go of it, so the checks after it see a complete message list and can read what the
 * job stored through the test's own Library.
 */
#include "jobs/jobs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>

#include "base/thread.h"
#include "imaging/decode.h"
#include "imaging/kind.h"
#include "jobs/notices.h"
#include "support/fixtures.h"
#include "support/import_fixtures.h"
#include "support/library/library.h"

namespace brisolt::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::AssetId;
using testing::Library;

// Records the repaint requests and the thread each came from.
struct Window {
  // Guards threads, which the job's thread appends to while the test's thread may be reading.
  std::mutex mu;
  std::vector<std::string> threads;
  Repaint repaint() {
    // The callback keeps a pointer to this Window, so the Window must outlive the job's last
    // repaint. The tests declare it before the job and drain the job before leaving.
    return [this] {
      std::lock_guard lock(mu);
      // Read inside the callback, because it is the calling thread whose name is wanted.
      threads.push_back(base::thread_name());
    };
  }
  std::string last_thread() {
    std::lock_guard lock(mu);
    return threads.empty() ? "" : threads.back();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return threads.size();
  }
};

// Every message of a job, in order, until its thread has let go of the channel. The timeout only
// guards against a hung job.
template <class T>
std::vector<T> drain(base::Receiver<T>& rx) {
  std::vector<T> out;
  while (auto m = rx.recv_for(120s)) out.push_back(std::move(*m));
  // The loop ends when the sender is gone and also when one wait runs out; finished() tells the
  // two apart. The 120 s limit applies to each message, not to the whole job.
  EXPECT_TRUE(rx.finished()) << "the job neither finished nor sent within the guard time";
  return out;
}

// A library whose catalog cannot be opened: its folder would sit below a plain file.
import::LibraryPaths broken_paths(const brisolt::testing::TempDir& dir) {
  brisolt::testing::write_file(dir / "file", std::string("x"));
  // Creating a folder below a plain file fails with ENOTDIR whoever runs the tests, whereas a
  // permission error would not occur for root.
  return import::LibraryPaths::under(dir / "file" / "library");
}  // namespace

TEST(ImportJob, EmptyFolderSendsOneProgressAndDone) {
  Library lib;
  brisolt::testing::TempDir empty;
  Window window;
  auto job = ImportJob::start(lib.paths(), empty.path().string(), import::Options{}, window.repaint());
  EXPECT_EQ(job.folder, empty.path().string());
  EXPECT_FALSE(job.cancel->load());
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 2u);
  // The one progress message holds default values, as there is nothing to count in the folder.
  EXPECT_EQ(std::get<ImportProgress>(msgs[0]), ImportProgress{});
  ASSERT_TRUE(std::holds_alternative<ImportDone>(msgs[1]));
  EXPECT_EQ(import_notice(msgs[1]), "Imported 0 photos (0.0 GB), 0 duplicates skipped");
  // One repaint for each message. Reading the count after drain relies on the job asking for its
  // last repaint before it lets go of the channel.
  EXPECT_EQ(window.count(), 2u);
  EXPECT_EQ(window.last_thread(), "import");
}

TEST(ImportJob, AFailingOpenIsTheOnlyMessage) {
  brisolt::testing::TempDir dir;
  Window window;
  auto job = ImportJob::start(broken_paths(dir), dir.path().string(), import::Options{}, window.repaint());
  auto msgs = drain(job.rx);
  // No progress comes first, so the catalog is opened before the job reports anything.
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ImportFailed>(msgs[0]));
  const std::string notice = import_notice(msgs[0]);
  EXPECT_TRUE(notice.starts_with("Import failed: ")) << notice;
  EXPECT_NE(notice.find(std::strerror(ENOTDIR)), std::string::npos) << notice;
}

TEST(ImportJob, CancelledAfterTheFirstBatch) {
  Library lib;
  brisolt::testing::TempDir folder;
  for (int i = 0; i < 5; ++i) {
    brisolt::testing::write_file(folder / ("IMG_" + std::to_string(i) + ".jpg"),
                                 testing::jpeg_of(testing::scene(64, 48, i)));
  }
  import::Options options;
  // One photo per batch, so that the cancel flag can take effect between two photos.
  options.batch = 1;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::atomic<int> repaints{0};
  std::mutex mu;
  // The window's cancel button, pressed when the first batch's progress is shown.
  auto job = [&] {
    // Held until cancel is assigned. The job's thread may reach its second repaint before start
    // has returned; it then waits for this lock instead of using a null pointer.
    std::lock_guard lock(mu);
    auto j = ImportJob::start(lib.paths(), folder.path().string(), options, [&] {
      // The first repaint belongs to the progress sent before any photo, the second to the
      // progress after photo one. The callback runs on the job's thread, so the flag is set before
      // the next batch begins. With the final message that makes the three messages expected
      // below.
      if (++repaints == 2) {
        std::lock_guard inner(mu);
        cancel->store(true);
      }
    });
    cancel = j.cancel;
    return j;
  }();
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<ImportDone>(msgs.back()));
  const auto& s = std::get<ImportDone>(msgs.back()).summary;
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(s.imported, 1u);
  EXPECT_TRUE(import_notice(msgs.back()).ends_with(" (cancelled)")) << import_notice(msgs.back());
  // The batch finished before the cancel stays in the catalog.
  EXPECT_EQ(lib.catalog().list_assets({})->size(), 1u);
}

TEST(ImportNotice, Texts) {
  Summary s;
  s.imported = 12;
  s.bytes = 1'250'000'000;
  // The notice adds both kinds of skipped photo: 2 duplicates and 1 known give "3 duplicates
  // skipped".
  s.duplicates = 2;
  s.known = 1;
  EXPECT_EQ(import_notice(ImportDone{s}), "Imported 12 photos (1.2 GB), 3 duplicates skipped");
  s.failures = {"/a/b.jpg: Permission denied", "/a/c.jpg: x"};
  s.cancelled = true;
  // Both failures are counted but just the first is quoted, and the cancelled mark goes last.
  EXPECT_EQ(import_notice(ImportDone{s}),
            "Imported 12 photos (1.2 GB), 3 duplicates skipped, 2 failed: /a/b.jpg: Permission denied (cancelled)");
}

// The real files, copied so that nothing is written beside the originals, with SeaRock's frames
// 0.1 s apart (they carry no EXIF).
fs::path copy_real(const fs::path& real, const fs::path& to) {
  fs::copy(real, to / "real", fs::copy_options::recursive);
  const fs::path rock = to / "real" / "brackets" / "merianos_searock";
  for (int i = 0; i < 3; ++i) {
    // utimensat takes the access time first and the modification time second. Only the second one
    // moves: 0, 100,000,000 and 200,000,000 ns past the same second.
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, i * 100'000'000L}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (rock / ("SeaRock" + std::to_string(i + 1) + ".jpg")).c_str(), times, 0), 0);
  }
  return to / "real";
}

TEST(SimilarJob, RealLibrary) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  Library lib;
  const fs::path folder = copy_real(real, lib.root());
  Window window;
  {
    auto job = ImportJob::start(lib.paths(), folder.string(), import::Options{}, window.repaint());
    auto msgs = drain(job.rx);
    ASSERT_FALSE(msgs.empty());
    ASSERT_TRUE(std::holds_alternative<ImportDone>(msgs.back())) << import_notice(msgs.back());
    EXPECT_GT(std::get<ImportDone>(msgs.back()).summary.imported, 50u);
  }
  // A camera JPEG beside each raw file whose metadata was read: same stem, camera and capture time,
  // its picture the raw's thumbnail, in a folder of its own (so each is a photo of its own).
  std::size_t twins = 0;
  std::vector<std::pair<std::string, std::string>> twin_names;  // raw, JPEG
  fs::create_directories(lib.root() / "twins");
  {
    // Listed before the twins are imported, so the loop sees photos of the first import only.
    auto listed = lib.catalog().list_assets({});
    ASSERT_TRUE(listed);
    for (const auto& r : *listed) {
      const auto d = lib.detail(r.id);
      // The EXIF time written below has whole seconds. A raw file with a fraction of a second is
      // left out, since its twin's capture time would not equal its own.
      if (imaging::kind::classify(r.name) != imaging::FileKind::Raw || !d.meta.camera_model || !d.meta.capture_time ||
          d.meta.capture_time->nanos != 0 || !r.blake3) {
        continue;
      }
      const auto thumb = lib.cache().get(*r.blake3, imaging::PreviewSize::Thumb);
      if (!thumb) continue;
      auto pixels = imaging::decode_file(*thumb);
      ASSERT_TRUE(pixels);
      const auto& t = *d.meta.capture_time;
      brisolt::testing::CameraExif exif;
      exif.make = d.meta.camera_make;
      exif.model = d.meta.camera_model;
      // EXIF separates the date with colons and pads with zeros, as in 2019:02:09 09:05:03.
      exif.date_time_original =
          fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
      // Cuts at the last dot, so a name with other dots in it keeps them: a.b.CR2 becomes a.b.
      const auto stem = r.name.substr(0, r.name.rfind('.'));
      brisolt::testing::write_bytes(
          lib.root() / "twins" / (stem + ".JPG"),
          brisolt::testing::jpeg_with_exif(exif, pixels->pixels, pixels->width, pixels->height));
      ++twins;
      twin_names.emplace_back(r.name, stem + ".JPG");
    }
    // Without at least one twin the pair checks further down would pass with nothing to look at.
    ASSERT_GE(twins, 1u);
    auto job = ImportJob::start(lib.paths(), (lib.root() / "twins").string(), import::Options{}, window.repaint());
    auto msgs = drain(job.rx);
    ASSERT_TRUE(std::holds_alternative<ImportDone>(msgs.back()));
    EXPECT_EQ(std::get<ImportDone>(msgs.back()).summary.imported, twins);
  }
  auto rows = lib.catalog().list_assets({});
  ASSERT_TRUE(rows);
  std::map<AssetId, std::string> names;
  std::map<std::string, AssetId> ids;
  for (const auto& r : *rows) {
    names[r.id] = r.name;
    // If two photos share a name the later one wins here, while names keeps both, as it goes by
    // id.
    ids[r.name] = r.id;
  }

  auto job = SimilarJob::start(lib.paths(), window.repaint());
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0]) << msgs[0].error();
  EXPECT_EQ(window.last_thread(), "similar");
  const SimilarResult& result = *msgs[0];
  // At least the Sony bracket and the SeaRock frames, which are checked one by one below. The
  // twins account for the pair in the next check.
  EXPECT_GE(result.stacked, 2u);
  EXPECT_GE(result.pairs, 1u);
  // Each new stack is counted under exactly one kind.
  EXPECT_EQ(result.stacked, result.brackets + result.bursts + result.pairs);
  const auto notice = similar_notice(msgs[0]);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->starts_with("Stacked ")) << *notice;
  EXPECT_TRUE(notice->ends_with(" — press S to open a stack")) << *notice;

  auto stacks = lib.catalog().stacks();
  ASSERT_TRUE(stacks);
  // Asks the catalog anew on each call. at() throws for a name that was not imported, which fails
  // the test instead of adding an empty id.
  auto stack_of = [&](const std::string& name) { return lib.detail(ids.at(name)).row.stack; };
  // The Sony bracket: one bracket stack of its five frames with the 0 EV frame as cover.
  const auto sony = stack_of("DSC08196.JPG");
  // Needed before the comparisons: two empty optionals are equal, so frames without any stack
  // would otherwise seem to share one.
  ASSERT_TRUE(sony);
  for (const char* n : {"DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG", "DSC08200.JPG"})
    EXPECT_EQ(stack_of(n), sony) << n;
  for (const auto& s : *stacks) {
    if (s.id != *sony) continue;
    EXPECT_EQ(s.kind, model::StackKind::bracket);
    EXPECT_EQ(names[s.cover], "DSC08196.JPG");
    EXPECT_EQ(s.count, 5);
  }
  // Each raw file and its JPEG twin share a stack, with the raw file as cover of a pair.
  for (const auto& [raw_name, jpeg_name] : twin_names) {
    SCOPED_TRACE(raw_name);
    const auto raw_stack = stack_of(raw_name);
    ASSERT_TRUE(raw_stack);
    EXPECT_EQ(stack_of(jpeg_name), raw_stack);
    for (const auto& s : *stacks) {
      // The cover is checked for pairs only. A stack of another kind may hold the raw file and its
      // twin too, and its cover need not be this raw file.
      if (s.id == *raw_stack && s.kind == model::StackKind::pair) {
        EXPECT_EQ(names[s.cover], raw_name);
      }
    }
  }
  // SeaRock: one bracket or burst of its three frames.
  const auto rock = stack_of("SeaRock1.jpg");
  ASSERT_TRUE(rock);
  EXPECT_EQ(stack_of("SeaRock2.jpg"), rock);
  EXPECT_EQ(stack_of("SeaRock3.jpg"), rock);
  for (const auto& s : *stacks) {
    if (s.id == *rock) {
      EXPECT_TRUE(s.kind == model::StackKind::bracket || s.kind == model::StackKind::burst);
    }
  }
  // No duplicate group is a RAW file with its JPEG twin.
  for (const auto& group : result.duplicates) {
    std::set<std::string> stems;
    for (const auto& id : group) {
      const std::string& n = names[id];
      const auto stem = n.substr(0, n.rfind('.'));
      // insert reports false when the stem is already in the set: with IMG_1.CR2 and IMG_1.JPG in
      // one group, the second IMG_1 fails the check.
      EXPECT_TRUE(stems.insert(stem).second) << "duplicate group holds twins named " << stem;
    }
  }

  // A second pass stacks nothing and leaves the stacks as they were.
  auto again = SimilarJob::start(lib.paths(), window.repaint());
  auto second = drain(again.rx);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second[0]);
  EXPECT_EQ(second[0]->stacked, 0u);
  EXPECT_FALSE(similar_notice(second[0]));
  // Existing stacks are not counted again, but duplicate groups are: the second pass must report
  // the same ones.
  EXPECT_EQ(second[0]->duplicates, result.duplicates);
  auto stacks_after = lib.catalog().stacks();
  ASSERT_TRUE(stacks_after);
  EXPECT_EQ(stacks_after->size(), stacks->size());
}

TEST(SimilarJob, AFailingOpenIsOnlyLogged) {
  brisolt::testing::TempDir dir;
  Window window;
  auto job = SimilarJob::start(broken_paths(dir), window.repaint());
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_FALSE(msgs[0]);
  // The user gets no notice of a failed pass; the error's text goes into the warning instead.
  EXPECT_FALSE(similar_notice(msgs[0]));
  const auto warning = similar_warning(msgs[0]);
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning, "similarity pass failed: " + msgs[0].error());
}

TEST(SimilarNotice, Phrases) {
  SimilarResult r;
  EXPECT_FALSE(similar_notice(r));
  r.stacked = 4;
  r.brackets = 1;
  // A kind with a count of zero is left out of the text, and a count of one takes the singular.
  r.bursts = 0;
  r.pairs = 3;
  EXPECT_EQ(similar_notice(r), "Stacked 1 bracket, 3 RAW+JPEG pairs — press S to open a stack");
  r.brackets = 2;
  r.bursts = 1;
  r.pairs = 1;
  EXPECT_EQ(similar_notice(r), "Stacked 2 brackets, 1 burst, 1 RAW+JPEG pair — press S to open a stack");
}

TEST(LevelJob, NothingToAnalyse) {
  Library lib;
  Window window;
  auto job = LevelJob::start(lib.paths(), window.repaint());
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<LevelDone>(msgs[0]));
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ(std::get<LevelDone>(msgs[0]).totals, (level::LevelTotals{0, 0, 0}));
  EXPECT_FALSE(level_notice(msgs[0], 0, 0));
  EXPECT_EQ(window.last_thread(), "levels");
}

TEST(LevelJob, AnalysesRealFilesAndReportsProgress) {
  Library lib;
  // Tilts to both sides, the smallest 1.5: each of the four has to count as found.
  const float tilts[] = {2.0f, -2.0f, 2.5f, -1.5f};
  for (int i = 0; i < 4; ++i) {
    testing::PhotoSpec p;
    const std::string name = "sea" + std::to_string(i) + ".jpg";
    p.files.push_back(
        {model::FileRole::original, name, lib.write_image(name, testing::seascape(1200, 800, tilts[i])), {}});
    lib.add(p);
  }
  // A photo with no file here still counts towards the total of 5, but ends up as unreadable and
  // not as analysed.
  testing::PhotoSpec away;
  away.files.push_back({model::FileRole::original, "away.jpg", std::nullopt, {}});
  lib.add(away);
  Window window;
  auto job = LevelJob::start(lib.paths(), window.repaint());
  auto msgs = drain(job.rx);
  ASSERT_FALSE(msgs.empty());
  std::size_t progress = 0;
  // All messages but the last. std::get throws if one of them is not a progress message.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
    const auto& p = std::get<LevelProgress>(msgs[i]);
    EXPECT_EQ(p.total, 5u);
    ++progress;
  }
  EXPECT_EQ(progress, 5u);  // every photo is a whole percent step of five
  ASSERT_TRUE(std::holds_alternative<LevelDone>(msgs.back()));
  const auto totals = std::get<LevelDone>(msgs.back()).totals;
  EXPECT_EQ(totals.analysed, 4u);
  EXPECT_EQ(totals.found, 4u);
  EXPECT_EQ(totals.unreadable, 1u);
  EXPECT_EQ(level_notice(msgs.back(), 0, 4), "Found 4 tilted photos — see Tilted in the sidebar");
  // The number in the text comes from the arguments and not from the totals: found is 4 in all
  // three calls, yet 0 and 1 give one photo, and two equal numbers give no notice.
  EXPECT_EQ(level_notice(msgs.back(), 0, 1), "Found 1 tilted photo — see Tilted in the sidebar");
  EXPECT_FALSE(level_notice(msgs.back(), 4, 4));
  auto stored = lib.catalog().levels();
  ASSERT_TRUE(stored);
  // The unreadable photo leaves no stored level, so the catalog holds four for five photos.
  EXPECT_EQ(stored->size(), 4u);
}

TEST(LevelJob, AFailingOpen) {
  brisolt::testing::TempDir dir;
  Window window;
  auto job = LevelJob::start(broken_paths(dir), window.repaint());
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<LevelFailed>(msgs[0]));
  EXPECT_EQ(level_warning(msgs[0]), "level check failed: " + std::get<LevelFailed>(msgs[0]).text);
  // The numbers 0 and 3 would give a notice after a finished check; a failure suppresses it.
  EXPECT_FALSE(level_notice(msgs[0], 0, 3));
}

TEST(MergeJob, MergesAndNotices) {
  Library lib;
  std::vector<AssetId> ids;
  const float gains[] = {0.5f, 1.0f, 1.8f};
  for (int i = 0; i < 3; ++i) {
    testing::PhotoSpec p;
    const std::string name = "IMG_010" + std::to_string(i) + ".jpg";
    p.files.push_back(
        {model::FileRole::original, name, lib.write_image(name, testing::scene(400, 300, 3, gains[i])), {}});
    p.time = testing::at(9, 0, i);
    ids.push_back(lib.add(p));
  }
  Window window;
  auto job = MergeJob::start(lib.paths(), ids, lib.root() / "originals", window.repaint());
  EXPECT_EQ(job.count, 3u);
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0]) << msgs[0].error();
  // The name comes from the second frame, the one with gain 1.0.
  EXPECT_EQ(merge_notice(msgs[0]), "Merged 3 photos into IMG_0101-HDR.tif");
  EXPECT_EQ(window.last_thread(), "merge");
  // A changed copy of the result is enough to test the wording for previews, without a second
  // merge.
  hdr::Merged proxy = *msgs[0];
  proxy.from_proxy = true;
  EXPECT_EQ(merge_notice(proxy),
            "Merged 3 photos into IMG_0101-HDR.tif (from previews; import the originals for full resolution)");
}

TEST(MergeJob, AFailingOpen) {
  brisolt::testing::TempDir dir;
  Window window;
  // Neither id is in any catalog, but the open fails first, so the error is about the folder and
  // not about the selection.
  auto job = MergeJob::start(broken_paths(dir), {AssetId(), AssetId()}, dir / "originals", window.repaint());
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_FALSE(msgs[0]);
  EXPECT_EQ(merge_notice(msgs[0]), "Can't merge: " + msgs[0].error());
  EXPECT_NE(msgs[0].error().find(std::strerror(ENOTDIR)), std::string::npos) << msgs[0].error();
}

TEST(ExportJob, ThreePhotosOneWithoutAFile) {
  brisolt::testing::TempDir src;
  brisolt::testing::TempDir out;
  std::vector<ExportItem> items(3);
  for (int i = 0; i < 3; ++i) {
    items[i].name = "IMG_" + std::to_string(i) + ".CR3";
    const fs::path file = src / ("IMG_" + std::to_string(i) + ".jpg");
    brisolt::testing::write_file(file, testing::jpeg_of(testing::scene(120, 80, i)));
    // The second photo's file exists on disk but is not listed in its source, so the job must
    // report it as missing and not go looking for it.
    if (i != 1) items[i].source.files.push_back({file, imaging::FileKind::Image});
  }
  Window window;
  auto job = ExportJob::start(std::move(items), out.path(), window.repaint());
  EXPECT_EQ(job.total, 3u);
  EXPECT_EQ(job.done, 0u);
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 4u);
  // Compared as a set, so the progress messages may arrive in any order. The photo that fails
  // counts as done too.
  std::set<std::size_t> counts;
  for (int i = 0; i < 3; ++i) counts.insert(std::get<ExportProgress>(msgs[i]).done);
  EXPECT_EQ(counts, (std::set<std::size_t>{1, 2, 3}));
  const auto& done = std::get<ExportDone>(msgs[3]);
  EXPECT_EQ(done.exported, 2u);
  EXPECT_EQ(done.failures, std::vector<std::string>{"IMG_1.CR3: no readable file on this computer"});
  EXPECT_EQ(done.folder, out.path());
  EXPECT_EQ(export_notice(done), "Exported 2 photos to " + out.path().filename().string() +
                                     " — 1 failed (IMG_1.CR3: no readable file on this computer)");
  EXPECT_TRUE(fs::exists(out / "IMG_0.jpg"));
  EXPECT_TRUE(fs::exists(out / "IMG_2.jpg"));
  EXPECT_FALSE(fs::exists(out / "IMG_1.jpg"));
  // Three progress messages and the final one, with a repaint for each.
  EXPECT_EQ(window.count(), 4u);
  EXPECT_EQ(window.last_thread(), "export");
}

TEST(ExportNotice, OnePhoto) {
  ExportDone done;
  done.exported = 1;
  done.folder = "/home/me/Pictures/Trip";
  EXPECT_EQ(export_notice(done), "Exported 1 photo to Trip");
  // For a path that ends in a slash, filename() is empty, so the notice has to take the folder
  // name in front of it.
  done.folder = "/home/me/Pictures/Trip/";
  EXPECT_EQ(export_notice(done), "Exported 1 photo to Trip");
  EXPECT_EQ(photos(1), "1 photo");
  EXPECT_EQ(photos(0), "0 photos");
}

TEST(ExportJob, NoItems) {
  brisolt::testing::TempDir out;
  // An empty callback is passed, so the job has to run without one. With no items there is no
  // progress, just the final message.
  auto job = ExportJob::start({}, out.path(), {});
  auto msgs = drain(job.rx);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<ExportDone>(msgs[0]).exported, 0u);
}

}  // namespace
}  // namespace brisolt::jobs
