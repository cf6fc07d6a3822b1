#include "runners/lightroom_job.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/hash.h"
#include "catalog/catalog.h"
#include "metadata/dng_builder.h"
#include "support/fixtures.h"
#include "support/imaging_fixtures.h"
#include "support/import_fixtures.h"
#include "support/lightroom/lightroom_library.h"
#include "support/manual_clock.h"

namespace brisolt::desktop::lightroom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brisolt::testing::lightroom;
using brisolt::testing::ManualClock;
using brisolt::testing::TempDir;
using SysTime = std::chrono::system_clock::time_point;

// HOME for one test, put back afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

// Status changes arrive with a repaint: tests wait on that, never on time.
class Watch {
 public:
  jobs::Repaint repaint() {
    return [this] {
      {
        const std::lock_guard lock(mu_);
        ++updates_;
      }
      cv_.notify_all();
    };
  }
  // The status once `pred` holds; a failure (with the last status) after two minutes.
  Status until(const LrJob& job, const std::function<bool(const Status&)>& pred) {
    std::unique_lock lock(mu_);
    Status last;
    const bool ok = cv_.wait_for(lock, 120s, [&] {
      last = job.status();
      return pred(last);
    });
    EXPECT_TRUE(ok) << "the job never reached the awaited state; phase index " << last.phase.index();
    return last;
  }
  uint64_t updates() {
    const std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t updates_ = 0;
};

template <class P>
bool is(const Status& s) {
  return std::holds_alternative<P>(s.phase);
}

struct Original {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string sha256;
};

Original original(std::string name, uint32_t seed) {
  auto bytes =
      brisolt::testing::camera_jpeg({"Canon", "R5", "2021:03:04 10:00:0" + std::to_string(seed), 1}, 64, 48, seed);
  auto sha = base::sha256_hex(bytes);
  return {std::move(name), std::move(bytes), std::move(sha)};
}

// A home folder with a Lightroom library in Pictures, and a Brisolt library beside it.
class LrJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(catdir_ / "previews");
    fs::create_directories(catdir_ / "proxies");
    fs::create_directories(lr_originals_ / "2021");
    fs::create_directories(library_ / "originals");
    auto made = catalog::Catalog::open(paths_.catalog);
    ASSERT_TRUE(made) << made.error();
  }
  void TearDown() override { threads_.stop(); }

  // Three photos: A (rated, picked, keyworded, in "Trip", a rendered preview), B (in "Trip",
  // a smart preview named as the working index names it), C (in no album, no preview).
  void write_library() {
    ManagedCatalog cat(catdir_ / "Managed Catalog.mcat");
    cat.schema_version("1");
    auto asset = [&](const Original& o, int64_t local, std::optional<Mp> ratings = {}, std::optional<Mp> reviews = {},
                     std::optional<Mp> subject = {}) {
      AssetDoc d;
      d.sha256 = o.sha256;
      d.file_name = o.name;
      d.file_size = Mp(static_cast<int64_t>(o.bytes.size()));
      d.capture_date = "2021-03-04T10:00:0" + std::to_string(local);
      d.ratings = std::move(ratings);
      d.reviews = std::move(reviews);
      d.subject = std::move(subject);
      cat.doc("asset-" + o.name, "asset", "image", asset_content(d), local);
    };
    asset(a_, 1, map({{"1", dated("2021", "rating", int64_t{4})}}), map({{"1", dated("2021", "flag", "pick")}}),
          map({{"beach", true}}));
    asset(b_, 2);
    asset(c_, 3);
    cat.doc("folder-years", "album", "collection_set", map({{"name", "Years"}}));
    cat.doc("album-trip", "album", "collection", map({{"name", "Trip"}, {"parent", map({{"id", "folder-years"}})}}));
    cat.doc("album-done", "album", "collection", map({{"name", "Done"}}));
    for (const auto* o : {&a_, &b_})
      cat.doc("aa-" + o->name, "album_asset", std::nullopt,
              map({{"album", map({{"id", "album-trip"}})}, {"asset", map({{"id", "asset-" + o->name}})}}));
    cat.close();

    auto preview = brisolt::testing::write_jpeg(brisolt::testing::gradient_rgb(200, 150), 200, 150);
    brisolt::testing::write_file(catdir_ / "previews" / "a.jpg", preview);
    write_previews(catdir_ / "previews.db", {{int64_t{1}, int64_t{1024}, Text{"previews/a.jpg"}}});
    metadata::testing::DngSpec spec;
    spec.width = 120;
    spec.height = 80;
    auto smart = metadata::testing::build_dng(spec);
    brisolt::testing::write_file(catdir_ / "proxies" / "b.dng", std::vector<unsigned char>(smart.begin(), smart.end()));
    write_wfindex(catdir_ / "Managed Catalog.wfindex",
                  {{int64_t{2}, Text{"2560"}, Text{index_path(catdir_ / "proxies" / "b.dng")}, nullptr}},
                  {{Text{"album-trip"}, int64_t{1}}, {Text{"album-done"}, int64_t{1}}});
  }

  // Lightroom finishes downloading an original, last written at `modified`.
  void lands(const Original& o, SysTime modified) {
    auto path = lr_originals_ / "2021" / o.name;
    brisolt::testing::write_file(path, std::vector<unsigned char>(o.bytes.begin(), o.bytes.end()));
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(modified));
  }

  Env env() {
    Env e;
    e.steady = clock_.steady();
    e.wall = [this] { return t0_ + std::chrono::duration_cast<SysTime::duration>(clock_.now() - start_); };
    e.free_space = [this](const fs::path&) -> std::optional<uint64_t> {
      const uint64_t v = free_.load();
      return v == 0 ? std::nullopt : std::optional<uint64_t>(v);
    };
    e.threads = &threads_;
    return e;
  }
  LrJob open(bool resume, Env e) { return LrJob::open(paths_, resume, watch_.repaint(), std::move(e)); }

  catalog::Catalog reader() {
    auto c = catalog::Catalog::open(paths_.catalog);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  // The files of the photo of an original: found by the original once it is here, else by
  // the expectation its stand-in was made with.
  std::vector<catalog::query::FileRow> files_of(catalog::Catalog& cat, const Original& o) {
    std::optional<model::AssetId> asset;
    if (auto here = cat.files_by_sha256(o.sha256); here && !here->empty()) asset = here->front().asset;
    else if (auto expected = cat.expected_original(o.sha256); expected && *expected) asset = **expected;
    EXPECT_TRUE(asset) << o.name;
    if (!asset) return {};
    return cat.asset_files(*asset).value_or(std::vector<catalog::query::FileRow>{});
  }
  // One pass of the originals loop: the job has done it and waits for the next when this returns.
  Status pass(const LrJob& job) {
    clock_.advance(15s);
    clock_.await_idle(1);
    return job.status();
  }
  static bool has_role(const std::vector<catalog::query::FileRow>& files, model::FileRole role) {
    return std::any_of(files.begin(), files.end(), [&](auto& f) { return f.role == role; });
  }

  TempDir tmp_{"lr-job"};
  fs::path home_ = tmp_ / "home";
  ScopedHome scoped_home_{home_};
  fs::path catdir_ = home_ / "Pictures" / "Lightroom Library.lrlibrary" / "f00d";
  fs::path lr_originals_ = catdir_ / "originals";
  fs::path library_ = tmp_ / "library";
  Paths paths_{library_ / "catalog.db", library_ / "previews", library_ / "proxies", library_ / "originals"};
  Original a_ = original("A.JPG", 1), b_ = original("B.JPG", 2), c_ = original("C.JPG", 3);
  ManualClock clock_;
  base::SteadyTime start_ = clock_.now();
  SysTime t0_ = SysTime(std::chrono::seconds(1'800'000'000));
  std::atomic<uint64_t> free_{100'000'000'000};
  Watch watch_;
  base::ThreadSet threads_;
};

TEST_F(LrJobTest, PlansWaitsForTheGoAheadMakesProxiesAndTakesInOriginals) {
  write_library();
  lands(a_, t0_ - 1h);
  brisolt::testing::write_file(lr_originals_ / "2021" / ".A.JPG.partial", std::string("half"));
  LrJob job = open(false, env());

  auto planned = watch_.until(job, is<phase::Planned>);
  // Found once by the job: the tab names it every frame without looking for it again.
  EXPECT_EQ(planned.library, home_ / "Pictures" / "Lightroom Library.lrlibrary");
  EXPECT_EQ(planned.photos, 3u);
  EXPECT_EQ(planned.album_count, 2u);  // the folder is not an album
  EXPECT_EQ(planned.matched, 0u);
  EXPECT_EQ(planned.missing, 3u);
  EXPECT_EQ(planned.missing_bytes, a_.bytes.size() + b_.bytes.size() + c_.bytes.size());
  EXPECT_EQ(planned.library_bytes, planned.missing_bytes);
  EXPECT_EQ(planned.lr_files, 1u);  // the hidden partial file is left out
  EXPECT_EQ(planned.lr_bytes, a_.bytes.size());
  EXPECT_EQ(planned.free, 100'000'000'000u);
  ASSERT_EQ(planned.albums.size(), 1u);
  EXPECT_EQ(planned.albums[0].name, "Trip");
  EXPECT_TRUE(planned.albums[0].stored);
  EXPECT_EQ(planned.albums[0].missing, 2u);
  EXPECT_EQ(planned.albums[0].total_bytes, a_.bytes.size() + b_.bytes.size());
  EXPECT_EQ(planned.notes, (std::vector<std::string>{"Done"}));
  EXPECT_EQ(planned.no_album_photos, 1u);
  EXPECT_EQ(planned.no_album_bytes, c_.bytes.size());
  {
    auto cat = reader();
    EXPECT_EQ(cat.is_empty().value_or(false), true) << "nothing is written before the go-ahead";
  }
  EXPECT_FALSE(job.changed->load());

  ASSERT_TRUE(job.start());
  auto waiting = watch_.until(job, is<phase::AwaitingOriginals>);
  EXPECT_EQ(waiting.imported, 0u);
  EXPECT_EQ(waiting.missing, 3u);
  EXPECT_TRUE(job.changed->exchange(false));
  clock_.await_idle(1);
  {
    auto cat = reader();
    auto a = files_of(cat, a_);
    auto b = files_of(cat, b_);
    EXPECT_TRUE(has_role(a, model::FileRole::proxy)) << "the rendered preview became A's proxy";
    EXPECT_TRUE(has_role(b, model::FileRole::proxy)) << "the smart preview became B's proxy";
    EXPECT_TRUE(files_of(cat, c_).empty());
    auto asset_a = cat.expected_original(a_.sha256).value().value();
    auto detail = cat.asset(asset_a).value();
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->row.rating, model::Rating::try_from(4).value());
    EXPECT_EQ(detail->row.flag, model::Flag::pick);
    auto trip = cat.collection(brisolt::lightroom::apply::collection_id_for("album-trip")).value();
    ASSERT_TRUE(trip);
    EXPECT_EQ(trip->name, "Trip");
    EXPECT_TRUE(cat.keyword_by_path("beach").value());
  }

  // Pass 2: A was listed unchanged and is old enough; B only just landed.
  lands(b_, t0_ - 1h);
  auto second = pass(job);
  EXPECT_TRUE(is<phase::AwaitingOriginals>(second));
  EXPECT_EQ(second.imported, 1u);
  EXPECT_EQ(second.matched, 1u);
  EXPECT_EQ(second.missing, 2u);
  EXPECT_EQ(second.lr_files, 2u);
  EXPECT_FALSE(second.warning);
  EXPECT_TRUE(job.changed->exchange(false));
  {
    auto cat = reader();
    auto a = files_of(cat, a_);
    EXPECT_TRUE(has_role(a, model::FileRole::original)) << "the original joined A's stand-in";
    EXPECT_EQ(cat.expected_count().value_or(-1), 2);
  }

  // Pass 3: B comes in; C lands meanwhile and is new to this listing.
  lands(c_, t0_ - 1h);
  auto third = pass(job);
  EXPECT_EQ(third.imported, 2u);
  EXPECT_EQ(third.lr_files, 3u);
  // C is written again: pass 4 sees it changed and takes nothing, so no warning however full.
  lands(c_, t0_ - 30min);
  free_ = kFitMargin + c_.bytes.size();
  auto fourth = pass(job);
  EXPECT_EQ(fourth.imported, 2u);
  EXPECT_FALSE(fourth.warning);
  EXPECT_EQ(fourth.free, kFitMargin + c_.bytes.size());
  // Pass 5 would take C, but free space equal to it plus the margin is not enough, though both
  // folders lie on one volume here: a copy on Linux takes its own blocks.
  auto paused = pass(job);
  ASSERT_TRUE(paused.warning);
  EXPECT_EQ(*paused.warning, kPausedFull);
  EXPECT_EQ(paused.imported, 2u);
  EXPECT_TRUE(is<phase::AwaitingOriginals>(paused));

  // With room, pass 6 takes C in, clears the warning, and every original is here.
  free_ = kFitMargin + c_.bytes.size() + 1;
  clock_.advance(15s);
  auto done = watch_.until(job, is<phase::AllHere>);
  EXPECT_TRUE(job.changed->load());
  EXPECT_EQ(done.imported, 3u);
  EXPECT_EQ(done.missing, 0u);
  EXPECT_FALSE(done.warning);
  EXPECT_TRUE(done.albums.empty());
  EXPECT_EQ(done.notes, (std::vector<std::string>{"Done", "Trip"}));
  EXPECT_GE(done.pace.samples.size(), 2u);
  threads_.stop();  // the thread has ended by itself
  auto cat = reader();
  for (const auto* o : {&a_, &b_, &c_}) {
    SCOPED_TRACE(o->name);
    EXPECT_TRUE(has_role(files_of(cat, *o), model::FileRole::original));
  }
  EXPECT_EQ(cat.integrity_problems().value_or(std::vector<std::string>{"unreadable"}), std::vector<std::string>{});
}

TEST_F(LrJobTest, NoLibraryEndsAtOnceAndWritesNothing) {
  ScopedHome elsewhere(tmp_ / "nobody");
  LrJob job = open(false, env());
  watch_.until(job, is<phase::NoLibrary>);
  threads_.stop();
  EXPECT_TRUE(finished(job.status().phase));
  auto cat = reader();
  EXPECT_TRUE(cat.is_empty().value_or(false));
}

TEST_F(LrJobTest, AFailureEndsInFailedWithTheErrorText) {
  fs::create_directories(home_ / "Pictures" / "Lightroom Library.lrlibrary");
  LrJob job = open(false, env());
  auto failed = watch_.until(job, is<phase::Failed>);
  EXPECT_EQ(std::get<phase::Failed>(failed.phase).text,
            "no Lightroom catalog (Managed Catalog.mcat) under " +
                (home_ / "Pictures" / "Lightroom Library.lrlibrary").string());
}

TEST_F(LrJobTest, DroppingTheHandleDuringTheGoAheadWaitEndsTheThread) {
  write_library();
  {
    LrJob job = open(false, env());
    watch_.until(job, is<phase::Planned>);
  }
  threads_.stop();  // returns only once the thread has ended
  auto cat = reader();
  EXPECT_TRUE(cat.is_empty().value_or(false));
}

TEST_F(LrJobTest, ASymlinkedPicturesFolderStillImports) {
  // The home's Pictures is a link to a folder elsewhere: the loop's listing is canonical, the
  // import's root is not; the originals must come in all the same.
  write_library();
  const fs::path real_pictures = tmp_ / "disk" / "Pictures";
  fs::create_directories(real_pictures.parent_path());
  fs::rename(home_ / "Pictures", real_pictures);
  fs::create_directory_symlink(real_pictures, home_ / "Pictures");
  lands(a_, t0_ - 1h);
  lands(b_, t0_ - 1h);
  lands(c_, t0_ - 1h);
  LrJob job = open(false, env());
  watch_.until(job, is<phase::Planned>);
  ASSERT_TRUE(job.start());
  watch_.until(job, is<phase::AwaitingOriginals>);
  clock_.await_idle(1);
  clock_.advance(15s);
  auto done = watch_.until(job, is<phase::AllHere>);
  EXPECT_EQ(done.imported, 3u);
}

TEST_F(LrJobTest, ResumeReadsAgainOnlyWhenAWatchedFileChanges) {
  write_library();
  Env e = env();
  e.resume_every = 30s;
  e.resume_look = 10s;
  LrJob job = open(true, std::move(e));
  auto first = watch_.until(job, is<phase::Refreshed>);
  EXPECT_EQ(std::get<phase::Refreshed>(first.phase).new_photos, 3u);
  EXPECT_TRUE(job.changed->exchange(false));

  // Nothing changes for a whole round: the stamps are compared and nothing is read.
  clock_.await_idle(1);
  const uint64_t quiet = watch_.updates();
  for (int i = 0; i < 3; ++i) {
    clock_.advance(10s);
    clock_.await_idle(1);
  }
  EXPECT_EQ(watch_.updates(), quiet);
  EXPECT_FALSE(job.changed->load());

  // A new photo in Lightroom, and its previews database written: read again within one look.
  {
    ManagedCatalog cat(catdir_ / "Managed Catalog.mcat", ManagedCatalog::Existing{});
    AssetDoc d;
    d.sha256 = std::string(64, 'd');
    d.file_name = "D.JPG";
    cat.doc("asset-D", "asset", "image", asset_content(d), 4);
  }
  auto previews = catdir_ / "previews.db";
  fs::last_write_time(previews, fs::last_write_time(previews) + 5s);
  clock_.advance(10s);
  clock_.await_idle(1);
  auto again = job.status();
  EXPECT_GT(watch_.updates(), quiet);
  ASSERT_TRUE(is<phase::Refreshed>(again));
  EXPECT_EQ(std::get<phase::Refreshed>(again.phase).new_photos, 1u);
  EXPECT_TRUE(job.changed->load());
}

TEST(LrAlbumProgress, CountsSortsAndNotes) {
  namespace lrcat = brisolt::lightroom::lrcat;
  namespace apply = brisolt::lightroom::apply;
  lrcat::LrCatalog lr;
  lr.albums = {{"a1", "Big", std::nullopt, false},
               {"a2", "Small", std::nullopt, false},
               {"a3", "Kept", std::nullopt, false},
               {"a4", "Other", std::nullopt, false}};
  auto lr_asset = [](std::string id, uint64_t size, std::vector<std::string> albums) {
    lrcat::LrAsset a;
    a.id = std::move(id);
    a.file_size = size;
    a.albums = std::move(albums);
    return a;
  };
  lr.assets = {lr_asset("p1", 100, {"a1"}), lr_asset("p2", 50, {"a1", "a2"}), lr_asset("p3", 7, {"a2"}),
               lr_asset("p4", 1000, {"a1"}), lr_asset("p5", 9, {})};
  auto when = [](int s) { return model::CaptureTime::make(2020, 1, 1, 0, 0, static_cast<unsigned>(s)); };
  std::vector<apply::Missing> missing = {
      {"z.jpg", "", 100, when(5), {"Big"}, {"a1"}},
      {"b.jpg", "", 50, std::nullopt, {"Big", "Small"}, {"a1", "a2"}},
      {"a.jpg", "", 7, when(5), {"Small"}, {"a2"}},
      {"c.jpg", "", 9, when(1), {}, {}},
  };
  auto got = album_progress(lr, missing, {"a2", "a3", "a9"});
  ASSERT_EQ(got.albums.size(), 2u);
  EXPECT_EQ(got.albums[0].name, "Big");
  EXPECT_EQ(got.albums[0].missing, 2u);
  EXPECT_EQ(got.albums[0].missing_bytes, 150u);
  EXPECT_EQ(got.albums[0].total_bytes, 1150u);
  EXPECT_FALSE(got.albums[0].stored);
  using Photo = std::pair<std::string, std::optional<model::CaptureTime>>;
  EXPECT_EQ(got.albums[0].photos, (std::vector<Photo>{{"b.jpg", std::nullopt}, {"z.jpg", when(5)}}));
  EXPECT_EQ(got.albums[1].name, "Small");
  EXPECT_TRUE(got.albums[1].stored);
  EXPECT_EQ(got.albums[1].missing_bytes, 57u);
  EXPECT_EQ(got.albums[1].total_bytes, 57u);
  EXPECT_EQ(got.albums[1].photos, (std::vector<Photo>{{"b.jpg", std::nullopt}, {"a.jpg", when(5)}}));
  // A frame's copy of the status shares the names instead of copying them.
  const AlbumProgress copy = got;
  EXPECT_EQ(&copy.albums[0].photos.get(), &got.albums[0].photos.get());
  EXPECT_EQ(got.notes, (std::vector<std::string>{"Kept"}));
  EXPECT_EQ(got.no_album_photos, 1u);
  EXPECT_EQ(got.no_album_bytes, 9u);
}

}  // namespace
}  // namespace brisolt::desktop::lightroom
