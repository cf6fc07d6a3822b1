/*
 * Runs free_up against a real catalog, real files and a loopback server, and checks which
 * originals leave the disk and what the catalog says afterwards. local() writes a file, records
 * its path and modification time, and as asked marks it sent and puts it in the archive store.
 * args() then builds a call whose free-space answers come from a script and whose reports are
 * collected. here(), freed() and have_requests() read back the outcome. The rule behind most tests
 * is that a recorded path names an existing file, even when a child process is killed in the
 * middle of a pass.
 */
#include "sync/freeing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>

#include "support/log_capture.h"
#include "sync/media_bed.h"
#include "sync/process.h"

namespace brisolt::sync {
namespace {

namespace fs = std::filesystem;
using catalog::query::MediaFile;

constexpr uint64_t GB = 1'000'000'000;
// 2025-06-15T12:00:00Z.
constexpr int64_t kNow = 1'749'988'800;

// Midnight of the date, while kNow is noon: day(2025, 5, 17) lies 29.5 days back and day(2025, 5,
// 15) 31.5, which puts the two on either side of the age limit.
std::optional<model::CaptureTime> day(int y, unsigned m, unsigned d) {
  return model::CaptureTime::make(y, m, d, 0, 0, 0);
}

// Replaces the content in place. The stream closes on return, so a stat right after the call sees
// the final size and time.
void freeing_write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Whole seconds only. Two writes within one second look alike here, which is why tests that need a
// changed time move it by 10 s.
int64_t mtime_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

void set_mtime(const fs::path& p, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class FreeTest : public ::testing::Test, public MediaBed {
 protected:
  base::ScopedWallClock wall{[] { return base::WallTime{kNow, 0}; }};
  fs::path originals = dir / "originals";
  // With an empty script the probe answers that the free space is unknown.
  std::deque<std::optional<uint64_t>> free_space;  // what the probe answers, in turn; the last stays
  std::vector<MediaEvent> events;
  // Counts the probe's calls, which shows whether a pass looked at the free space again after
  // deleting.
  size_t probes = 0;

  FreeTest() {
    fs::create_directories(originals);
    store.set_account(1, 10);
  }

  // The callbacks hold `this`, so the arguments must not outlive the fixture. Tests fill in
  // further fields, such as `keep`, `step` and `unlink`, before the call.
  FreeArgs args(bool sweep, uint64_t floor = 0) {
    FreeArgs a;
    a.folder = originals;
    a.sweep = sweep;
    a.floor = floor;
    a.probe = [this]() -> std::optional<uint64_t> {
      ++probes;
      if (free_space.empty()) return std::nullopt;
      auto v = free_space.front();
      // Dropping stops at one entry: {1 GB, 7 GB} answers 1 GB, then 7 GB, then 7 GB again however
      // often it is asked.
      if (free_space.size() > 1) free_space.pop_front();
      return v;
    };
    a.report = [this](const MediaEvent& e) { events.push_back(e); };
    return a;
  }

  // `sent` and `archived` are separate so that the catalog's ledger and the server can disagree,
  // as when the archive has lost a copy.
  struct Local {
    Spec spec;
    bool sent = true;                               // the ledger says the archive received it
    bool archived = true;                           // the archive holds it now
    std::optional<uint64_t> sparse = std::nullopt;  // a file of this many zero bytes instead of the photo's bytes
  };

  // A photo whose file lies in the originals folder (or where `spec.local` says), recorded with
  // its modification time as import records it.
  Photo local(Local l) {
    const fs::path p = l.spec.local ? fs::path(*l.spec.local) : originals / l.spec.name;
    if (l.sparse) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      // Extending an empty file this way writes no data, so a test can hold several files of 2 GB
      // on a file system with sparse files without using that space.
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(*l.sparse)), 0);
      ::close(fd);
      l.spec.claimed_size = *l.sparse;
      // Files of zeros with one size would share one hash, so the name is hashed instead. The hash
      // then doesn't fit the content, and such a file passes as unchanged only while its size and
      // modification time agree with the record.
      if (!l.spec.blake3) l.spec.blake3 = blake3_of(l.spec.name);
    } else {
      freeing_write(p, l.spec.bytes);
    }
    l.spec.local = p.string();
    // A time the caller gave is kept, even 0, so a test can record one that differs from the
    // file's.
    if (!l.spec.mtime) l.spec.mtime = mtime_of(p);
    const Photo photo = add(l.spec);
    if (l.sent) {
      EXPECT_TRUE(cat.media_mark("archive", std::vector<std::string>{photo.blake3}, "sent"));
    }
    // The stored body is not the photo's bytes. Freeing asks the server whether it holds the key,
    // and these tests pass without the two contents agreeing.
    if (l.archived) store.put(lib, "archive", photo.blake3, "archived copy");
    return photo;
  }

  // False means the path has been forgotten. A path that is still recorded must also lead to a
  // file, so each use checks that rule along the way. Only the first file is read, because add()
  // gives an asset a single one.
  bool here(const Photo& p) {
    auto files = cat.media_files_of(p.asset);
    EXPECT_TRUE(files);
    if (!files || files->empty() || !(*files)[0].path) return false;
    EXPECT_TRUE(fs::exists(*(*files)[0].path)) << "a recorded path whose file is gone";
    return true;
  }

  // The mark takes its time from the wall clock, so the clock is set back for that one call and
  // then returned to kNow. For 10 days it stands at kNow - 864,000 s.
  void opened(const Photo& p, int64_t days_ago) {
    base::set_wall_clock([days_ago] { return base::WallTime{kNow - days_ago * 86'400, 0}; });
    ASSERT_TRUE(cat.media_mark("opened", std::vector<std::string>{p.asset.to_string()}, "opened"));
    base::set_wall_clock([] { return base::WallTime{kNow, 0}; });
  }

  // The last report wins when there are several, so tests that call free_up more than once clear
  // `events` in between. Empty means that nothing was reported as freed.
  std::optional<MediaEvent::Freed> freed() {
    std::optional<MediaEvent::Freed> out;
    for (const auto& e : events)
      if (auto* f = std::get_if<MediaEvent::Freed>(&e.event)) out = *f;
    return out;
  }

  // Zero shows that a pass ended before it asked the archive about any original.
  size_t have_requests() { return server.requests("POST", media_path("media/have")).size(); }
};

TEST_F(FreeTest, NothingWhileTheFreeSpaceIsUnknownOrEnough) {
  const Photo p = local({.spec = {.bytes = "old", .name = "old.jpg", .capture = day(2025, 4, 1)}});
  for (bool sweep : {true, false}) {
    SCOPED_TRACE(sweep);
    // The script is still empty here. Even a sweep, which doesn't depend on the floor, does
    // nothing without a known free space.
    ASSERT_TRUE(free_up(cat, *media, args(sweep, 20 * GB)));  // the probe knows nothing
  }
  // 21 GB is above the floor of 20 GB. The answer stays in the script for the next call too, where
  // the floor is 0.
  free_space = {21 * GB};
  ASSERT_TRUE(free_up(cat, *media, args(false, 20 * GB)));
  ASSERT_TRUE(free_up(cat, *media, args(false, 0)));  // a floor of 0 never acts
  EXPECT_EQ(have_requests(), 0u);
  EXPECT_TRUE(here(p));
  EXPECT_FALSE(freed());
}

TEST_F(FreeTest, WhatASweepDeletesAndWhatStays) {
  testing::LogCapture log;
  const auto old = day(2025, 4, 1);
  // The two columns differ in three rows: opened 10 days ago, picked and developed. A sweep spares
  // those, while a shortage of space takes them. The rows that stay in both columns are the limits
  // that even a shortage doesn't override.
  struct Row {
    const char* name;
    Local l;
    bool sweep_deletes;
    bool below_floor_deletes;
  };
  std::vector<Row> rows = {
      {"old, never opened", {.spec = {.bytes = "a", .capture = old}}, true, true},
      {"undated", {.spec = {.bytes = "b"}}, true, true},
      {"opened 10 days ago", {.spec = {.bytes = "c", .capture = old}}, false, true},
      {"opened 20 days ago", {.spec = {.bytes = "c2", .capture = old}}, true, true},
      {"picked", {.spec = {.bytes = "d", .capture = old, .pick = true}}, false, true},
      {"developed", {.spec = {.bytes = "e", .capture = old, .develop = true}}, false, true},
      {"rejected", {.spec = {.bytes = "e2", .capture = old, .reject = true}}, true, true},
      {"alternate", {.spec = {.bytes = "f", .capture = old, .role = model::FileRole::alternate}}, true, true},
      {"captured 29 days ago", {.spec = {.bytes = "g", .capture = day(2025, 5, 17)}}, false, false},
      {"captured 31 days ago", {.spec = {.bytes = "g2", .capture = day(2025, 5, 15)}}, true, true},
      {"kept on this Mac", {.spec = {.bytes = "h", .capture = old}}, false, false},
      {"sidecar", {.spec = {.bytes = "i", .capture = old, .role = model::FileRole::sidecar}}, false, false},
      {"motion", {.spec = {.bytes = "j", .capture = old, .role = model::FileRole::motion}}, false, false},
      {"ledger says absent", {.spec = {.bytes = "k", .capture = old}, .sent = false}, false, false},
      {"no ledger entry", {.spec = {.bytes = "l", .capture = old}, .sent = false}, false, false},
      {"archive lost it", {.spec = {.bytes = "m", .capture = old}, .archived = false}, false, false},
      {"outside the folder", {.spec = {.bytes = "n", .capture = old}}, false, false},
      {"size changed", {.spec = {.bytes = "o", .capture = old}}, false, false},
      {"edited, same size, new time", {.spec = {.bytes = "p", .capture = old}}, false, false},
      {"touched, same bytes", {.spec = {.bytes = "q", .capture = old}}, true, true},
      {"no recorded time, same bytes", {.spec = {.bytes = "r", .capture = old}}, true, true},
      {"no recorded time, edited", {.spec = {.bytes = "s", .capture = old}}, false, false},
      {"a link out of the folder", {.spec = {.bytes = "t", .capture = old}}, false, false},
  };
  fs::create_directories(dir / "elsewhere");
  std::unordered_set<model::AssetId> keep;
  // Index 0 is the sweep and index 1 the call below the floor, here and in `want_files`.
  uint64_t want_bytes[2] = {0, 0};
  size_t want_files[2] = {0, 0};

  // The sweep has to come first. Its survivors remain in the catalog and the folder, and the
  // second round's totals include those that the shortage takes.
  for (bool sweep : {true, false}) {
    SCOPED_TRACE(sweep ? "sweep" : "below the floor");
    std::vector<Photo> photos;
    int n = 0;
    for (auto& r : rows) {
      Local l = r.l;
      l.spec.name = fmt::format("{}-{}.jpg", sweep ? "s" : "f", n++);
      l.spec.bytes += l.spec.name;  // distinct files, distinct hashes
      const std::string what = r.name;
      if (what == "outside the folder") l.spec.local = (dir / "elsewhere" / l.spec.name).string();
      // Any given value keeps local() from recording the file's real time. The 0 is then replaced
      // by no time at all, below.
      if (what == "no recorded time, same bytes" || what == "no recorded time, edited") l.spec.mtime = 0;
      photos.push_back(local(l));
      const Photo& p = photos.back();
      const fs::path at = fs::path(*cat.media_files_of(p.asset)->at(0).path);
      if (what == "no recorded time, same bytes" || what == "no recorded time, edited") {
        // Without a recorded time the content has to decide: the row with the same bytes is
        // deleted and the edited one stays.
        ASSERT_TRUE(cat.set_local_path(p.file, at, std::nullopt));
      }
      if (what == "opened 10 days ago") opened(p, 10);
      if (what == "opened 20 days ago") opened(p, 20);
      if (what == "kept on this Mac") keep.insert(p.asset);
      if (what == "ledger says absent") {
        ASSERT_TRUE(cat.media_mark("archive", std::vector<std::string>{p.blake3}, "absent"));
      }
      if (what == "size changed") freeing_write(at, p.bytes + "more");
      if (what == "edited, same size, new time" || what == "no recorded time, edited") {
        std::string edited = p.bytes;
        // Flipping one bit changes the hash but not the size, so the size check alone can't notice
        // the edit.
        edited[0] ^= 1;
        freeing_write(at, edited);
        // The write may fall in the same second as the recorded time. Moving it 10 s on makes the
        // difference certain, and with it the comparison of the content.
        set_mtime(at, mtime_of(at) + 10);
      }
      // The time differs but the bytes don't, so the file still counts as the recorded original
      // and may go.
      if (what == "touched, same bytes") set_mtime(at, mtime_of(at) + 10);
      if (what == "a link out of the folder") {
        const fs::path target = dir / "elsewhere" / l.spec.name;
        fs::rename(at, target);
        // The recorded path now lies in the folder by name only, since the file it leads to is
        // elsewhere. Freeing must leave both the link and its target.
        fs::create_symlink(target, at);
      }
      const bool deletes = sweep ? r.sweep_deletes : r.below_floor_deletes;
      if (deletes) {
        want_bytes[sweep ? 0 : 1] += p.bytes.size();
        ++want_files[sweep ? 0 : 1];
      }
      // What the sweep spared, the call below the floor takes too.
      if (sweep && !r.sweep_deletes && r.below_floor_deletes) {
        // The three rows where the columns differ add to the second call: 11 files of its own
        // round and 3 left by the sweep make 14, against 8 in the sweep.
        want_bytes[1] += p.bytes.size();
        ++want_files[1];
      }
    }
    events.clear();
    FreeArgs a = sweep ? args(true) : args(false, 20 * GB);
    a.keep = keep;
    // 100 GB shows that a sweep works without any shortage. 19 GB is under the floor of 20 GB, and
    // files of a few bytes can't make up the gap, so the second call goes through everything it
    // may delete.
    free_space = {sweep ? 100 * GB : 19 * GB};
    auto r = free_up(cat, *media, a);
    ASSERT_TRUE(r) << r.error();
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      const bool deletes = sweep ? rows[i].sweep_deletes : rows[i].below_floor_deletes;
      EXPECT_EQ(here(photos[i]), !deletes);
      if (std::string_view(rows[i].name) == "archive lost it") {
        // The ledger said sent, but the server didn't name the key when asked. The pass corrects
        // the ledger as well as keeping the file.
        auto ledger = cat.media_ledger("archive");
        EXPECT_EQ(ledger->at(photos[i].blake3).state, "absent");
      }
      if (std::string_view(rows[i].name) == "a link out of the folder") {
        EXPECT_TRUE(fs::exists(dir / "elsewhere" / fmt::format("{}-{}.jpg", sweep ? "s" : "f", i)));
      }
    }
    auto f = freed();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->files, want_files[sweep ? 0 : 1]);
    EXPECT_EQ(f->bytes, want_bytes[sweep ? 0 : 1]);
  }
  EXPECT_EQ(log.matching("freed up space (originals stay in the archive)").size(), 2u);

  // Nothing left to delete: no log line and no report.
  events.clear();
  // Both rounds' survivors are still there, but a sweep may take none of them. `keep` is passed
  // again, since it belongs to the call and would otherwise no longer protect its two photos.
  free_space = {100 * GB};
  FreeArgs again = args(true);
  again.keep = keep;
  ASSERT_TRUE(free_up(cat, *media, again));
  EXPECT_FALSE(freed());
  EXPECT_EQ(log.matching("freed up space").size(), 2u);
}

// The order is read from the keys of the question to the archive, because a sweep with ample space
// deletes all five and the result on disk would not show it.
TEST_F(FreeTest, RejectedFirstThenUndatedThenOldest) {
  local({.spec = {.bytes = "new", .name = "new", .capture = day(2025, 3, 1)}});
  local({.spec = {.bytes = "old", .name = "old", .capture = day(2024, 3, 1)}});
  local({.spec = {.bytes = "undated", .name = "undated"}});
  local({.spec = {.bytes = "rejected", .name = "rejected", .capture = day(2025, 4, 1), .reject = true}});
  local({.spec = {.bytes = "rejected old", .name = "rejected old", .capture = day(2020, 4, 1), .reject = true}});
  free_space = {100 * GB};
  ASSERT_TRUE(free_up(cat, *media, args(true)));
  const auto asked = server.requests("POST", media_path("media/have"));
  // Five candidates fit in one question, so its key list is the whole order. The rejected pair is
  // itself sorted by age, 2020 before 2025.
  ASSERT_EQ(asked.size(), 1u);
  auto body = json::parse(asked[0].body);
  ASSERT_TRUE(body);
  std::vector<std::string> order;
  for (const auto& k : body->find("keys")->as_array()) order.push_back(k.as_string());
  EXPECT_EQ(order, (std::vector<std::string>{blake3_of("rejected old"), blake3_of("rejected"), blake3_of("undated"),
                                             blake3_of("old"), blake3_of("new")}));
}

TEST_F(FreeTest, BelowTheFloorDeletesUntilFivePastIt) {
  // 1 GB free under a floor of 1 GB and 2 bytes: the aim is 5 GB past the floor, 5 GB and 2 bytes
  // to free.
  std::vector<Photo> photos;
  // The dates run from January 1 to 4, so the first photo is the oldest and the order of deletion
  // is known. Two files give 4 GB + 2 bytes, short of the need, and the third passes it.
  for (int i = 0; i < 4; ++i)
    photos.push_back(
        local({.spec = {.name = fmt::format("big{}", i), .capture = day(2024, 1, 1 + i)}, .sparse = 2 * GB + 1}));
  free_space = {1 * GB};
  testing::LogCapture log;
  ASSERT_TRUE(free_up(cat, *media, args(false, 1 * GB + 2)));
  // Three files reach the need (6 GB + 3 > 5 GB + 1); the fourth stays.
  EXPECT_FALSE(here(photos[0]));
  EXPECT_FALSE(here(photos[1]));
  EXPECT_FALSE(here(photos[2]));
  EXPECT_TRUE(here(photos[3]));
  EXPECT_EQ(freed()->files, 3u);
  // The report counts the sizes of the deleted files, not what the probe says came back, which
  // here is nothing.
  EXPECT_EQ(freed()->bytes, 3 * (2 * GB + 1));
  // More than 2 GB deleted in the batch: one more look at the free space, which gave nothing back.
  EXPECT_EQ(probes, 2u);
  EXPECT_EQ(log.matching("freeing isn't giving space back").size(), 1u);
}

// The target is 7 GB, the floor of 2 GB plus 5, so 6 GB are needed from 1 GB free. The 55 files
// hold 5.5 GB together and can't meet that by count. Where a pass stops is therefore decided by
// the second look at the free space, after 50 files.
TEST_F(FreeTest, StopsWhenDeletingGivesNoSpaceBackOrTheGoalIsMet) {
  struct Case {
    const char* name;
    std::deque<std::optional<uint64_t>> free;
    size_t deleted;
    size_t warned;
  };
  // After 5 GB deleted, an unchanged or unknown answer ends the pass with a warning, and 7 GB ends
  // it quietly. A gain of 600 MB is enough to go on to the last five files.
  const Case cases[] = {
      {"nothing comes back", {1 * GB}, 50, 1},
      {"the target is reached", {1 * GB, 7 * GB}, 50, 0},
      {"space comes back", {1 * GB, 1 * GB + 600'000'000}, 55, 0},
      {"the probe goes quiet", {1 * GB, std::nullopt}, 50, 1},
  };
  constexpr uint64_t kSize = 100'000'000;
  std::vector<Photo> photos;
  // Every photo has the same date, so which five are left over is open, and the test counts files
  // instead of naming them.
  for (int i = 0; i < 55; ++i)
    photos.push_back(local({.spec = {.name = fmt::format("r{}", i), .capture = day(2024, 1, 1)}, .sparse = kSize}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    free_space = c.free;
    testing::LogCapture log;
    ASSERT_TRUE(free_up(cat, *media, args(false, 2 * GB)));
    size_t gone = 0;
    for (size_t i = 0; i < photos.size(); ++i) {
      if (here(photos[i])) continue;
      ++gone;
      // Back for the next case, as a fetch would bring it.
      const fs::path p = originals / fmt::format("r{}", i);
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
      ::close(fd);
      // The new file has a new time, which must be recorded with the path. With the old one the
      // content would be compared with a hash made from the name, and the file would stay in the
      // next case.
      ASSERT_TRUE(cat.set_local_path(photos[i].file, p, mtime_of(p)));
    }
    EXPECT_EQ(gone, c.deleted);
    EXPECT_EQ(log.matching("freeing isn't giving space back").size(), c.warned);
  }
}

// Every recorded local path names a file that is there.
std::vector<std::string> paths_to_missing_files(catalog::Catalog& c) {
  std::vector<std::string> out;
  auto files = c.media_files(0);
  EXPECT_TRUE(files);
  if (!files) return out;
  for (const auto& f : *files)
    if (f.path && !fs::exists(*f.path)) out.push_back(*f.path);
  return out;
}

// Covers the ways a recorded path and its file can part: an unlink that fails, a file removed by
// someone else, and a folder that is missing altogether.
TEST_F(FreeTest, AFailedDeletionKeepsThePathAndAGoneFileLosesIt) {
  testing::LogCapture log;
  const Photo stays = local({.spec = {.bytes = "stays", .name = "stays.jpg", .capture = day(2025, 4, 1)}});
  const Photo goes = local({.spec = {.bytes = "goes", .name = "goes.jpg", .capture = day(2025, 4, 1)}});
  const Photo removed = local({.spec = {.bytes = "removed", .name = "removed.jpg", .capture = day(2025, 4, 1)}});
  fs::remove(originals / "removed.jpg");
  // Not in the archive, so never a candidate: its gone file is forgotten all the same.
  const Photo unsent =
      local({.spec = {.bytes = "unsent", .name = "unsent.jpg", .capture = day(2025, 4, 1)}, .sent = false});
  fs::remove(originals / "unsent.jpg");
  // Its folder is gone as well, as on a drive not mounted: the path stays.
  fs::create_directories(dir / "drive");
  const Photo away = local({.spec = {.bytes = "away",
                                     .name = "away.jpg",
                                     .capture = day(2025, 4, 1),
                                     .local = (dir / "drive" / "away.jpg").string()},
                            .sent = false});
  fs::remove_all(dir / "drive");

  free_space = {100 * GB};
  FreeArgs a = args(true);
  std::vector<FreeStep> steps;
  a.step = [&](FreeStep s) { steps.push_back(s); };
  // Stands in for unlinkat and keeps to its contract, with a directory descriptor, a name inside
  // it, and -1 with errno set on failure.
  a.unlink = [&](int fd, const char* name) {
    if (std::string_view(name) == "stays.jpg") {
      // The path is already forgotten when the unlink comes.
      auto files = cat.media_files_of(stays.asset);
      EXPECT_FALSE(files->at(0).path);
      errno = EBUSY;
      return -1;
    }
    return ::unlinkat(fd, name, 0);
  };
  ASSERT_TRUE(free_up(cat, *media, a));
  // The failed unlink brings the forgotten path back; otherwise the file would stay on disk with
  // nothing in the catalog naming it.
  EXPECT_TRUE(here(stays));
  EXPECT_TRUE(fs::exists(originals / "stays.jpg"));
  EXPECT_FALSE(here(goes));
  EXPECT_FALSE(fs::exists(originals / "goes.jpg"));
  EXPECT_EQ(log.matching("couldn't free: Device or resource busy").size(), 1u);
  for (const Photo& p : {removed, unsent}) {
    auto files = cat.media_files_of(p.asset);
    EXPECT_FALSE(files->at(0).path);
  }
  EXPECT_TRUE(cat.media_files_of(away.asset)->at(0).path);
  // Only goes.jpg counts. The two paths dropped because their files were already gone freed no
  // space.
  EXPECT_EQ(freed()->files, 1u);
  // The newer photo first; the unlink of the other fails after its path is forgotten.
  EXPECT_EQ(steps, (std::vector<FreeStep>{FreeStep::Checked, FreeStep::Forgotten, FreeStep::Unlinked, FreeStep::Checked,
                                          FreeStep::Forgotten}));
}

// The child's part of the kill test, in a process of its own (this test binary started again):
// frees originals and kills itself at the step BRISOLT_FREE_KILL_AT counts to.
int free_in_child() {
  auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
  const fs::path dir = env("BRISOLT_FREE_DIR");
  const auto library = model::LibraryId::from_str(env("BRISOLT_FREE_LIBRARY"));
  if (!library) return 3;
  // This is the database file the parent's catalog has open, so the parent sees what the child
  // committed before it died.
  auto conn = catalog::Connection::open((dir / "catalog.db").string());
  if (!conn) return 3;
  auto cat = catalog::Catalog::init(std::move(*conn), *library);
  if (!cat) return 3;
  auto session = std::make_shared<Session>(
      Credentials{env("BRISOLT_FREE_URL"), env("BRISOLT_FREE_EMAIL"), env("BRISOLT_FREE_TOKEN")},
      base::Steady::system());
  auto media = Media::create(session, *library, cat->device);
  if (!media) return 3;
  FreeArgs a;
  a.folder = dir / "originals";
  a.sweep = true;
  a.probe = [] { return std::optional<uint64_t>(100 * GB); };
  const unsigned kill_at = static_cast<unsigned>(std::stoul(env("BRISOLT_FREE_KILL_AT")));
  unsigned seen = 0;
  a.step = [&](FreeStep) {
    // SIGKILL can't be caught, so no destructor or cleanup runs and the catalog and the folder
    // stay as they were at this step. The count runs across originals: with three steps for each,
    // 4 is the check of the second one.
    if (++seen == kill_at) ::raise(SIGKILL);
  };
  return free_up(*cat, **media, a) ? 0 : 4;
}

// A child process frees originals and is killed at a step chosen by a seeded draw; the parent
// looks at the catalog after each kill, then runs a whole pass itself.
TEST_F(FreeTest, KilledAtAnyStepNoPathOutlivesItsFile) {
  // The child starts the same test and so builds a fixture of its own, which it doesn't use. _exit
  // leaves without tearing it down and hands the result straight to the parent as the exit code.
  if (testing::in_child()) ::_exit(free_in_child());
  constexpr int kPhotos = 24;
  std::vector<Photo> photos;
  for (int i = 0; i < kPhotos; ++i)
    photos.push_back(local({.spec = {.bytes = random_bytes(4096 + static_cast<size_t>(i), static_cast<uint32_t>(i)),
                                     .name = fmt::format("k{}.jpg", i),
                                     .capture = day(2025, 4, 1)}}));
  // A path an interrupted run of an older build left behind.
  const Photo stale = local({.spec = {.bytes = "stale", .name = "stale.jpg", .capture = day(2025, 4, 1)}});
  fs::remove(originals / "stale.jpg");

  // A fixed seed gives the same kill points in each run, so a failure can be repeated.
  std::mt19937 rng(54);
  size_t kills = 0, rounds = 0;
  for (bool finished = false; !finished;) {
    ASSERT_LT(++rounds, 100u) << "the passes make no progress";
    // From 1 to 7. At three steps an original, 7 is the check of the third after two whole ones,
    // so kills land on each kind of step and a single round gets through few originals.
    const unsigned kill_at = 1 + static_cast<unsigned>(rng() % 7);
    const int code = testing::rerun_current_test({}, {{"BRISOLT_FREE_DIR", dir.path().string()},
                                                      {"BRISOLT_FREE_LIBRARY", lib},
                                                      {"BRISOLT_FREE_URL", server.url()},
                                                      {"BRISOLT_FREE_EMAIL", email},
                                                      {"BRISOLT_FREE_TOKEN", device_token},
                                                      {"BRISOLT_FREE_KILL_AT", std::to_string(kill_at)}});
    // -1: it did not exit (killed at the step); 0: it ran to the end.
    ASSERT_TRUE(code == -1 || code == 0) << "the child failed with " << code;
    if (code == -1) ++kills;
    // A child ends by itself once fewer steps are left than its kill point, and that closes the
    // loop.
    finished = code == 0;
    EXPECT_EQ(paths_to_missing_files(cat), std::vector<std::string>{}) << "after round " << rounds;
  }
  // Guards the test itself: with few kills the rounds would say little about interruption.
  EXPECT_GE(kills, 5u);

  // A whole pass afterwards: every eligible original is gone and forgotten.
  free_space = {100 * GB};
  ASSERT_TRUE(free_up(cat, *media, args(true)));
  EXPECT_EQ(paths_to_missing_files(cat), std::vector<std::string>{});
  for (const Photo& p : photos) EXPECT_FALSE(here(p));
  EXPECT_FALSE(here(stale));
}

// Originals in the folder that no recorded path names.
std::vector<std::string> unnamed_files(catalog::Catalog& c, const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    auto count = c.local_path_count(e.path());
    EXPECT_TRUE(count);
    if (count && *count == 0) out.push_back(e.path().filename().string());
  }
  return out;
}

// A pass killed at each step of one original's freeing, then a whole pass: no path outlives its
// file, and no original stays on disk named by nothing.
TEST_F(FreeTest, KilledAtEachStepTheNextPassLeavesNoUnnamedOriginal) {
  if (testing::in_child()) ::_exit(free_in_child());
  struct Row {
    const char* name;
    unsigned kill_at;  // the step of the one eligible original
  };
  // After a kill at 1 the path and the file are both there. At 2 the path is gone and the file
  // remains, and at 3 both are gone. Each round ends with its original freed, so the next has one
  // eligible original again and the numbers hold.
  const Row rows[] = {{"checked", 1}, {"forgotten", 2}, {"unlinked", 3}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = fmt::format("r{}.jpg", ++n);
    const Photo p = local(
        {.spec = {.bytes = random_bytes(4096, static_cast<uint32_t>(n)), .name = name, .capture = day(2025, 4, 1)}});
    const int code = testing::rerun_current_test({}, {{"BRISOLT_FREE_DIR", dir.path().string()},
                                                      {"BRISOLT_FREE_LIBRARY", lib},
                                                      {"BRISOLT_FREE_URL", server.url()},
                                                      {"BRISOLT_FREE_EMAIL", email},
                                                      {"BRISOLT_FREE_TOKEN", device_token},
                                                      {"BRISOLT_FREE_KILL_AT", std::to_string(row.kill_at)}});
    ASSERT_EQ(code, -1) << "the child was to be killed at the step";
    EXPECT_EQ(paths_to_missing_files(cat), std::vector<std::string>{});

    free_space = {100 * GB};
    // For the kill at "forgotten" no path leads to the file any more. The pass has to find it
    // through the pending entry in the "freeing" ledger.
    ASSERT_TRUE(free_up(cat, *media, args(true)));
    EXPECT_EQ(paths_to_missing_files(cat), std::vector<std::string>{});
    EXPECT_EQ(unnamed_files(cat, originals), std::vector<std::string>{});
    EXPECT_FALSE(here(p));
    EXPECT_FALSE(fs::exists(originals / name));
    EXPECT_TRUE(cat.media_ledger("freeing")->empty()) << "nothing left pending";
  }
}

// A deletion left pending whose file was recorded again since (the same original filed anew) keeps
// the file.
TEST_F(FreeTest, APendingDeletionOfAFileRecordedAgainKeepsIt) {
  // Not sent, so the sweep itself has no claim on the photo. The pending entry is the one thing
  // that could cost it its file.
  const Photo p = local({.spec = {.bytes = "kept", .name = "kept.jpg", .capture = day(2025, 4, 1)}, .sent = false});
  // The ledger's key is the path with links resolved, which can differ from the recorded one when
  // the test folder is reached through a link.
  const std::string path = fs::canonical(originals / "kept.jpg").string();
  // In this ledger the key is a path and the state holds the hash of the original that was to be
  // deleted there.
  ASSERT_TRUE(cat.media_mark("freeing", std::vector<std::string>{path}, p.blake3));
  free_space = {100 * GB};
  ASSERT_TRUE(free_up(cat, *media, args(true)));
  EXPECT_TRUE(here(p));
  EXPECT_TRUE(fs::exists(originals / "kept.jpg"));
  EXPECT_TRUE(cat.media_ledger("freeing")->empty());
}

}  // namespace
}  // namespace brisolt::sync
