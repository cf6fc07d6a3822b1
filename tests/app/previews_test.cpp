/*
 * Exercises the preview loader from request to texture. A call to get() returns a texture or
 * queues a job; the job reads the cached preview or renders one from the source files, and the
 * tests start a new frame before asking again, hence the recurring order of get, serve_one,
 * begin_frame, get. The Loader fixture supplies a temporary library, a fake GPU that records
 * textures and a repaint counter. Most tests serve jobs by hand on their own thread, and the last
 * one runs real worker threads.
 */
#include "app/previews.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iomanip>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "imaging/cache.h"
#include "imaging/decode.h"
#include "support/app/app_fixture.h"
#include "support/fixtures.h"
#include "support/library/library.h"
#include "support/log_capture.h"

namespace brisolt::desktop::previews {
namespace {

namespace fs = std::filesystem;
using imaging::FileKind;

// Pads the number in hexadecimal to 64 characters, so key(100) is 62 zeros followed by "64". Small
// numbers share the leading "00", which is also the cache subdirectory they land in.
std::string key(int i) {
  std::ostringstream out;
  out << std::hex << std::setw(64) << std::setfill('0') << i;
  return out.str();
}

// With manual set, a job waits until the test calls serve_one(), which makes the order of events
// exact.
Options manual() {
  Options o;
  o.manual = true;
  return o;
}

// Loaders are locals of the test bodies, so they are destroyed before the library, the fake GPU
// and the counter that their repaint callback reaches through this.
class Loader : public ::testing::Test {
 protected:
  // A loader whose jobs the test serves by hand.
  std::unique_ptr<Previews> make(Options options = manual(), unsigned workers = 1) {
    // The callback bumps a plain int, which suits jobs served on the test's own thread. The test
    // with worker threads passes a channel send instead.
    return std::make_unique<Previews>(lib.paths().previews, workers, fake.gpu(), [this] { ++repaints; }, options);
  }
  // Stores a 12 by 8 picture, the size that later texture checks expect; the seed varies its
  // content. A failed assertion here returns from this helper but not from the test that called
  // it.
  void cache(const std::string& k, PreviewSize size = PreviewSize::Thumb, std::uint32_t seed = 1) {
    ASSERT_TRUE(lib.cache().put(k, size, brisolt::testing::jpeg_of(brisolt::testing::scene(12, 8, seed), 78)));
  }
  // Frames until the loader's counter reads `n`.
  static void frames_to(Previews& p, std::uint64_t n) {
    while (p.frame() < n) p.begin_frame(static_cast<double>(p.frame()));
  }
  // Leaves asset and original_missing at their defaults; tests that need them fill them in
  // afterwards.
  Source with_file(const fs::path& file) {
    Source s;
    s.files = {{file, FileKind::Image}};
    return s;
  }

  brisolt::testing::Library lib;
  brisolt::testing::FakeGpu fake;
  int repaints = 0;
};

TEST(PreviewWorkers, CountFollowsTheMachine) {
  // The tested counts run from 2 to 6: 1 is raised to 2 and 16 is cut to 6, with 2, 3 and 6
  // passing through. An input of 0 is a case of its own and gives 4, not the lower bound.
  const std::vector<std::pair<unsigned, unsigned>> rows = {{0, 4}, {1, 2}, {2, 2}, {3, 3}, {6, 6}, {16, 6}};
  for (const auto& [parallelism, workers] : rows) {
    SCOPED_TRACE(parallelism);
    EXPECT_EQ(worker_count(parallelism), workers);
  }
  // The size is part of the name, so the two sizes of one photo can be on the GPU together. Later
  // tests compare uploads against these names.
  EXPECT_EQ(texture_name("ab", PreviewSize::Thumb), "ab-Thumb");
  EXPECT_EQ(texture_name("ab", PreviewSize::Large), "ab-Large");
}

TEST_F(Loader, OneJobPerPairServedNewestFirst) {
  auto p = make();
  cache(key(1));
  cache(key(2));
  cache(key(2), PreviewSize::Large, 2);
  p->begin_frame(0.5);
  EXPECT_FALSE(p->get(key(1), PreviewSize::Thumb));
  // Asking again for a pair that is already waiting adds no job, so the four calls leave three
  // pending.
  EXPECT_FALSE(p->get(key(1), PreviewSize::Thumb));
  EXPECT_FALSE(p->get(key(2), PreviewSize::Thumb));
  EXPECT_FALSE(p->get(key(2), PreviewSize::Large));
  EXPECT_EQ(p->pending().size(), 3u);

  // The large preview of key(2) was asked for last, so it is served first.
  ASSERT_TRUE(p->serve_one());
  p->begin_frame(1.5);
  EXPECT_TRUE(p->get(key(2), PreviewSize::Large));
  EXPECT_FALSE(p->get(key(2), PreviewSize::Thumb));
  // The load time is the value handed to begin_frame, here 1.5, and not the frame number. A pair
  // without a texture has no load time.
  EXPECT_EQ(p->loaded_at(key(2), PreviewSize::Large), 1.5);
  EXPECT_FALSE(p->loaded_at(key(2), PreviewSize::Thumb));

  ASSERT_TRUE(p->serve_one());
  ASSERT_TRUE(p->serve_one());
  // False means the queue was empty.
  EXPECT_FALSE(p->serve_one());
  p->begin_frame(2.5);
  EXPECT_TRUE(p->pending().empty());
  // Upload order mirrors the order of asking: key(2) large, key(2) thumb, key(1) thumb.
  EXPECT_EQ(fake.names, (std::vector<std::string>{key(2) + "-Large", key(2) + "-Thumb", key(1) + "-Thumb"}));
  EXPECT_EQ(fake.sizes[0], (std::pair<std::uint32_t, std::uint32_t>{12, 8}));
  const auto texture = p->get(key(1), PreviewSize::Thumb);
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->name, key(1) + "-Thumb");
  EXPECT_EQ(texture->width, 12u);
  // One repaint for each of the three finished jobs; the repeated asks caused none.
  EXPECT_EQ(repaints, 3);
}

// Cached previews may come from the server: one larger than its size is decoded reduced, never at
// whatever size it declares.
TEST_F(Loader, ACachedPreviewLargerThanItsSizeIsReduced) {
  struct Row {
    const char* name;
    PreviewSize size;
    std::uint32_t w, h;
    std::uint32_t want_w, want_h;
  };
  // The long edge is limited to 320 for a thumb and 2048 for a large preview, with the proportions
  // kept: 1280 by 800 is divided by 4, and 4096 by 1024 by 2. A picture exactly at the limit is
  // left as it is.
  const std::vector<Row> rows = {
      {"thumb of its size", PreviewSize::Thumb, 320, 200, 320, 200},
      {"oversized thumb", PreviewSize::Thumb, 1280, 800, 320, 200},
      {"oversized large", PreviewSize::Large, 4096, 1024, 2048, 512},
  };
  auto p = make();
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string k = key(++n);
    // Stored directly and not through the cache helper, whose pictures are a fixed 12 by 8.
    ASSERT_TRUE(lib.cache().put(k, r.size, brisolt::testing::jpeg_of(brisolt::testing::scene(r.w, r.h, 1), 78)));
    EXPECT_FALSE(p->get(k, r.size));
    ASSERT_TRUE(p->serve_one());
    p->begin_frame(0);
    const auto texture = p->get(k, r.size);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->width, r.want_w);
    EXPECT_EQ(texture->height, r.want_h);
  }
}

TEST_F(Loader, JobsNotAskedForIn90FramesAreDropped) {
  struct Row {
    const char* name;
    std::uint64_t queued_at;
    std::uint64_t served_at;
    bool asked_every_frame;
    bool processed;
  };
  // The gap counts from the frame that last asked. 100 - 10 = 90 still runs and 101 - 10 = 91 is
  // dropped. The third row is 399 frames past its first ask but renews it in every frame, so its
  // gap stays at zero.
  const std::vector<Row> rows = {
      {"90 frames behind still runs", 10, 100, false, true},
      {"91 frames behind is dropped", 10, 101, false, false},
      {"asked again every frame is never dropped", 1, 400, true, true},
      {"served in the frame it was asked", 5, 5, false, true},
  };
  cache(key(7));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The counter belongs to the fixture and would otherwise carry over from the previous row,
    // whereas the loader is new for each row.
    repaints = 0;
    auto p = make();
    frames_to(*p, r.queued_at);
    EXPECT_FALSE(p->get(key(7), PreviewSize::Thumb));
    while (p->frame() < r.served_at) {
      p->begin_frame(0);
      if (r.asked_every_frame) {
        EXPECT_FALSE(p->get(key(7), PreviewSize::Thumb));
      }
    }
    // Also true for a job that gets dropped: the return value says a job was taken from the queue,
    // not that it produced a texture.
    ASSERT_TRUE(p->serve_one());
    p->begin_frame(0);
    // For a dropped job this get() also queues it afresh, which gives the later serve_one()
    // something to do.
    EXPECT_EQ(static_cast<bool>(p->get(key(7), PreviewSize::Thumb)), r.processed);
    EXPECT_EQ(repaints, r.processed ? 1 : 0);
    if (r.processed) continue;
    // Dropped: neither pending nor failed, so the next ask queues it again.
    EXPECT_TRUE(p->failed().empty());
    ASSERT_TRUE(p->serve_one());
    p->begin_frame(0);
    EXPECT_TRUE(p->get(key(7), PreviewSize::Thumb));
  }
}

TEST_F(Loader, Over600TexturesKeepsThe450MostRecentlyUsed) {
  auto p = make();
  // One more preview than the limit of 600, so that the last one can push the loader over it.
  for (int i = 0; i <= 600; ++i) cache(key(i), PreviewSize::Thumb, static_cast<std::uint32_t>(i));
  // Each texture arrives in a frame of its own, so last-used frames are all different.
  for (int i = 0; i < 600; ++i) {
    p->begin_frame(i);
    EXPECT_FALSE(p->get(key(i), PreviewSize::Thumb));
    ASSERT_TRUE(p->serve_one());
  }
  p->begin_frame(600);
  // Exactly 600 textures are still within the limit, so nothing has been evicted yet.
  EXPECT_EQ(p->texture_count(), 600u);
  EXPECT_EQ(fake.live, 600);
  // Using the first 100 again makes them the newest.
  p->begin_frame(601);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(p->get(key(i), PreviewSize::Thumb));
  p->begin_frame(602);
  // The 601st texture tips the count over the limit, and the loader then cuts back to 450, well
  // below it, so the next few arrivals don't evict again.
  EXPECT_FALSE(p->get(key(600), PreviewSize::Thumb));
  ASSERT_TRUE(p->serve_one());
  p->begin_frame(603);

  EXPECT_EQ(p->texture_count(), 450u);
  // The fake GPU's live count has to fall as well, which shows that evicted textures are released
  // and not merely forgotten.
  EXPECT_EQ(fake.live, 450);
  for (int i = 0; i <= 600; ++i) {
    SCOPED_TRACE(i);
    // 601 - 450 = 151 textures go, and those are 100 to 250. What stays is 0 to 99, used again in
    // frame 601, then 251 to 599, and the newcomer 600: 100 + 349 + 1 = 450.
    const bool evicted = i >= 100 && i <= 250;
    // Looks at loaded_at because get() would queue the evicted previews and upset the pending
    // count checked below.
    EXPECT_EQ(p->loaded_at(key(i), PreviewSize::Thumb).has_value(), !evicted);
  }
  // An evicted preview loads again when asked for.
  EXPECT_FALSE(p->get(key(100), PreviewSize::Thumb));
  EXPECT_EQ(p->pending().size(), 1u);
}

TEST_F(Loader, AsksTheMediaRunnerForWhatThisMachineCannotRender) {
  const fs::path photo = lib.write_image("here.jpg", brisolt::testing::scene(40, 30, 5));
  struct Row {
    const char* name;
    PreviewSize size;
    bool has_source;
    bool has_file;
    bool original_missing;
    bool cached;
    bool asks_server;
    bool asks_original;
  };
  // The runner is asked when neither the cache nor a local file can supply the preview. The
  // original is requested as well for a large preview whose original is elsewhere, but not for a
  // thumb. In the last row the local file wins although original_missing is set.
  const std::vector<Row> rows = {
      {"no files, no cached preview", PreviewSize::Thumb, true, false, false, false, true, false},
      {"no source at all", PreviewSize::Thumb, false, false, false, false, true, false},
      {"large of a photo whose original is elsewhere", PreviewSize::Large, true, false, true, false, true, true},
      {"thumb of a photo whose original is elsewhere", PreviewSize::Thumb, true, false, true, false, true, false},
      {"the cache has it", PreviewSize::Thumb, true, false, false, true, false, false},
      {"a local file renders it", PreviewSize::Large, true, true, true, false, false, false},
  };
  int n = 100;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string k = key(++n);
    if (r.cached) cache(k, r.size);
    auto p = make();
    auto requests = std::make_shared<media::Requests>();
    p->set_requests(requests);
    p->begin_frame(0);
    const model::AssetId asset;
    int built = 0;
    const SourceFn source = [&]() -> std::optional<Source> {
      // Counts how often the loader calls for the source, a cost that should not be paid again in
      // every frame the photo is on screen.
      ++built;
      if (!r.has_source) return std::nullopt;
      Source s = r.has_file ? with_file(photo) : Source{};
      s.asset = asset;
      s.original_missing = r.original_missing;
      return s;
    };
    for (int frame = 0; frame < 3; ++frame) {
      EXPECT_FALSE(p->get(k, r.size, source));
      p->begin_frame(0);
    }
    // Three asks built the source once: a pair that is already queued or requested returns before
    // reaching the callback.
    EXPECT_EQ(built, 1);
    EXPECT_EQ(requests->previews_waiting(), r.asks_server ? 1u : 0u);
    EXPECT_EQ(requests->originals_waiting(), r.asks_original ? 1u : 0u);
    if (r.asks_original) {
      std::atomic<bool> stop{false};
      // Originals are handed out by asset id, unlike previews, which are reported by key and size.
      // This is why the source carries the asset.
      EXPECT_EQ(requests->next_original(stop), asset);
    }
    EXPECT_EQ(p->requested().size(), r.asks_server ? 1u : 0u);
    // A pair sent to the runner leaves no local job behind, so there is nothing to serve.
    // Otherwise the job from the first ask is waiting.
    EXPECT_EQ(p->serve_one(), !r.asks_server);
    if (!r.asks_server) {
      p->begin_frame(0);
      EXPECT_TRUE(p->get(k, r.size, source));
      continue;
    }
    // The fetcher stores it and reports it: the next ask loads it from the cache.
    cache(k, r.size);
    // Plays the fetcher's part in order: store the file, record the arrival, then pass what landed
    // to the loader. The loader drops the pair from its requested set, and that lets the next ask
    // queue a job.
    requests->arrived(k, r.size);
    p->arrived(requests->landed());
    EXPECT_TRUE(p->requested().empty());
    EXPECT_FALSE(p->get(k, r.size, source));
    ASSERT_TRUE(p->serve_one());
    p->begin_frame(0);
    EXPECT_TRUE(p->get(k, r.size, source));
    // The test never takes the request off the runner's queue, so the 1 is still the first ask and
    // the later ones added nothing.
    EXPECT_EQ(requests->previews_waiting(), 1u) << "asked once only";
  }
}

TEST_F(Loader, ANewRunnerForgetsWhatWasAsked) {
  auto p = make();
  auto first = std::make_shared<media::Requests>();
  struct Row {
    const char* name;
    std::shared_ptr<media::Requests> next;
    bool still_requested;
  };
  // Requests are remembered per runner. Keeping them after a switch would leave previews waiting
  // for an answer from a runner that is gone.
  const std::vector<Row> rows = {
      {"the same runner", first, true},
      {"another runner", std::make_shared<media::Requests>(), false},
      {"no runner", nullptr, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    p->set_requests(first);
    EXPECT_FALSE(p->get(key(1), PreviewSize::Thumb));
    ASSERT_EQ(p->requested().size(), 1u);
    p->set_requests(r.next);
    EXPECT_EQ(p->requested().size(), r.still_requested ? 1u : 0u);
    // The loader is shared by the rows, so the row that keeps its request has to be cleared before
    // the next one asks for the same key.
    p->clear_requested();
  }
}

TEST_F(Loader, AFailedPreviewWaitsForReloadOrArrival) {
  auto p = make();
  // The garbage file is written straight to its path instead of through put(), so its
  // subdirectory, named by the first two characters of the key, has to be made here.
  fs::create_directories(lib.paths().previews / key(3).substr(0, 2));
  std::ofstream(*lib.cache().path(key(3), PreviewSize::Large)) << "not a picture";
  struct Row {
    const char* name;
    std::string key;
    PreviewSize size;
    std::function<void(Previews&, const std::string&)> clear;
  };
  // Three ways to lift a failure: by key, by key and size on arrival, or all at once. Each is
  // tried on a key of its own, since the loader is shared by the rows.
  const std::vector<Row> rows = {
      {"no file, no cached preview: cleared by reload", key(1), PreviewSize::Thumb,
       [](Previews& p, const std::string& k) { p.reload(k); }},
      {"no file: cleared when it arrives", key(2), PreviewSize::Large,
       [](Previews& p, const std::string& k) { p.arrived({PreviewPair{k, PreviewSize::Large}}); }},
      {"undecodable cached preview, then nothing to make it from: cleared with every failure", key(3),
       PreviewSize::Large, [](Previews& p, const std::string&) { p.clear_failed(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int built = 0;
    const SourceFn source = [&]() -> std::optional<Source> {
      ++built;
      // A source without files, and no runner is set either, so the job has nowhere to turn and
      // must fail.
      return Source{};
    };
    // A cache lookup finds the file without judging its content, so the garbage counts as present
    // here.
    const bool damaged_cache = lib.cache().get(r.key, r.size).has_value();
    EXPECT_FALSE(p->get(r.key, r.size, source));
    ASSERT_TRUE(p->serve_one());
    p->begin_frame(0);
    if (damaged_cache) {
      // The damaged file goes and is not held against the photo; the next try fails on the source.
      EXPECT_FALSE(lib.cache().get(r.key, r.size));
      EXPECT_FALSE(p->failed().contains(PreviewPair{r.key, r.size}));
      EXPECT_FALSE(p->get(r.key, r.size, source));
      ASSERT_TRUE(p->serve_one());
      p->begin_frame(0);
    }
    EXPECT_TRUE(p->failed().contains(PreviewPair{r.key, r.size}));
    EXPECT_TRUE(p->pending().empty());
    // The damaged file costs an extra round: the first job removes it, and the second fails for
    // lack of a source. The source is built once per round.
    const int tries = damaged_cache ? 2 : 1;
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(p->get(r.key, r.size, source));
      p->begin_frame(0);
    }
    EXPECT_FALSE(p->serve_one()) << "never retried on its own";
    EXPECT_EQ(built, tries);
    r.clear(*p, r.key);
    EXPECT_FALSE(p->get(r.key, r.size, source));
    // The count rises before any job is served, so the source is built inside get() on the
    // caller's thread.
    EXPECT_EQ(built, tries + 1);
    // Now the preview is there.
    cache(r.key, r.size);
    // This job was queued before the preview was stored and its source is empty. It still
    // succeeds, because the cache is read when the job is served and not when it is queued.
    ASSERT_TRUE(p->serve_one());
    p->begin_frame(0);
    EXPECT_TRUE(p->get(r.key, r.size, source));
    // A loaded preview stays loaded whatever names it.
    p->reload(r.key);
    p->arrived({PreviewPair{r.key, r.size}});
    p->clear_failed();
    EXPECT_TRUE(p->get(r.key, r.size, source));
  }
}

TEST_F(Loader, RendersFromTheFilesAndStoresThePreview) {
  const fs::path photo = lib.write_image("sea.jpg", brisolt::testing::seascape(600, 300, 2.0f));
  struct Row {
    const char* name;
    bool cache_writes;
  };
  const std::vector<Row> rows = {{"cache writable", true}, {"cache write fails", false}};
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::FileOps failing = base::FileOps::system();
    // Everything but the final rename works, so the preview is written yet can't be moved into
    // place.
    failing.rename = [](const char*, const char*) {
      errno = EIO;
      return -1;
    };
    Options options = manual();
    // The options keep a pointer, so failing has to outlive the loader. It is declared first in
    // the loop body and is therefore destroyed last.
    if (!r.cache_writes) options.cache_ops = &failing;
    auto p = make(options);
    brisolt::testing::LogCapture log;
    const std::string k = key(++n);
    EXPECT_FALSE(p->get(k, PreviewSize::Thumb, [&] { return std::optional<Source>(with_file(photo)); }));
    ASSERT_TRUE(p->serve_one());
    p->begin_frame(0);
    const auto texture = p->get(k, PreviewSize::Thumb);
    ASSERT_TRUE(texture);
    // 600 by 300 fitted to a long edge of 320 gives 320 by 160.
    EXPECT_EQ(texture->width, 320u);
    EXPECT_EQ(texture->height, 160u);
    // A failed write costs one log line and the cached file, not the texture.
    EXPECT_EQ(lib.cache().get(k, PreviewSize::Thumb).has_value(), r.cache_writes);
    EXPECT_EQ(log.matching("can't write preview cache").size(), r.cache_writes ? 0u : 1u);
  }
}

// A cached thumbnail cut, emptied or garbled on disk is removed and made again from the photo; with
// nothing here to make it from, it is removed and the next ask starts over.
TEST_F(Loader, DamagedCachedPreviewsAreMadeAgain) {
  const fs::path photo = lib.write_image("sea.jpg", brisolt::testing::seascape(600, 300, 2.0f));
  auto source = [&] { return std::optional<Source>(with_file(photo)); };
  using Bytes = std::vector<std::uint8_t>;
  // One bit of a quantisation table: the file still decodes whole, to the wrong pixels.
  const auto flip_one_byte = [](Bytes& b) {
    // The search starts after the two-byte start-of-image marker, and the bound keeps the write at
    // i + 25 inside the buffer.
    for (size_t i = 2; i + 30 < b.size(); ++i) {
      // 0xff 0xdb opens a JPEG quantisation table segment. Two marker bytes, two length bytes and
      // one table id byte come first, so offset 25 lands on the 21st table entry and the structure
      // of the file stays intact.
      if (b[i] == 0xff && b[i + 1] == 0xdb) {
        b[i + 25] ^= 0x08;
        return;
      }
    }
    FAIL() << "no quantisation table";
  };
  struct Row {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool damaged;
    bool decodes;
    bool unmarked = false;  // its checksum taken away, as a preview of an older build
  };
  // Two checks catch different damage. The flipped byte still decodes, so just the checksum gives
  // it away; the garbled file without a checksum is caught by decoding. A whole file without a
  // checksum is accepted as it is.
  const std::vector<Row> rows = {
      {"whole", [](Bytes&) {}, false, true},
      {"whole, without a checksum", [](Bytes&) {}, false, true, true},
      {"cut in half", [](Bytes& b) { b.resize(b.size() / 2); }, true, false},
      {"cut before its end marker", [](Bytes& b) { b.resize(b.size() - 40); }, true, false},
      {"emptied", [](Bytes& b) { b.clear(); }, true, false},
      {"garbled in the middle",
       [](Bytes& b) {
         for (size_t i = b.size() / 2; i < b.size() / 2 + 16; ++i) b[i] ^= 0xa5;
       },
       true, false},
      {"one byte flipped, still decoding", flip_one_byte, true, true},
      {"garbled without a checksum",
       [](Bytes& b) {
         for (size_t i = b.size() / 2; i < b.size() / 2 + 16; ++i) b[i] ^= 0xa5;
       },
       true, false, true},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string k = key(++n);
    Bytes made;
    {
      // The first loader renders and stores the preview, then goes away with its texture, so the
      // next one has to start from the file on disk.
      auto first = make();
      EXPECT_FALSE(first->get(k, PreviewSize::Thumb, source));
      ASSERT_TRUE(first->serve_one());
      const auto path = lib.cache().get(k, PreviewSize::Thumb);
      ASSERT_TRUE(path);
      made = brisolt::testing::read_file(*path);
    }
    Bytes damaged = made;
    r.damage(damaged);
    imaging::DecodeOptions whole;
    whole.strict = true;
    // Guards the table itself. Strict decoding has to refuse the cut, emptied and garbled copies
    // and accept the flipped byte, or the row would be testing something else.
    ASSERT_EQ(imaging::decode(damaged, whole).has_value(), r.decodes) << "the damage is not what the row says";
    const fs::path cached = *lib.cache().path(k, PreviewSize::Thumb);
    // The temporary descriptor closes at the end of this statement, before the file is
    // overwritten.
    ASSERT_TRUE(imaging::cache::check(base::UniqueFd{::open(cached.c_str(), O_RDONLY | O_CLOEXEC)}.get(), made) ==
                imaging::cache::Checksum::Matches)
        << "stored with its checksum";
    // Replaces the bytes but leaves the stored checksum attribute in place, so it now describes
    // the old content. Rows marked unmarked take it away next.
    brisolt::testing::write_file(cached, damaged);
    if (r.unmarked) {
      ASSERT_EQ(::removexattr(cached.c_str(), imaging::cache::kChecksumAttribute), 0);
    }

    brisolt::testing::LogCapture log;
    auto p = make();
    EXPECT_FALSE(p->get(k, PreviewSize::Thumb, source));
    ASSERT_TRUE(p->serve_one());
    p->begin_frame(0);
    const auto texture = p->get(k, PreviewSize::Thumb);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->width, 320u);
    // Rendering the same photo again yields identical bytes, so an exact comparison works for the
    // repaired file and the untouched ones alike.
    EXPECT_EQ(brisolt::testing::read_file(cached), made) << "made again as it was first made";
    EXPECT_EQ(log.matching("cached preview is damaged").size(), r.damaged ? 1u : 0u);

    if (!r.damaged) continue;
    // Nothing to make it from: removed, not remembered as failed.
    brisolt::testing::write_file(cached, damaged);
    // The repaired preview was stored with a fresh checksum, so it has to be stripped a second
    // time.
    if (r.unmarked) {
      ASSERT_EQ(::removexattr(cached.c_str(), imaging::cache::kChecksumAttribute), 0);
    }
    auto q = make();
    // No source is passed, which leaves the cached file as the loader's one chance.
    EXPECT_FALSE(q->get(k, PreviewSize::Thumb));
    ASSERT_TRUE(q->serve_one());
    q->begin_frame(0);
    EXPECT_FALSE(fs::exists(cached));
    EXPECT_TRUE(q->failed().empty());
    EXPECT_TRUE(q->pending().empty());
  }
}

// Reads the names of this process's threads from Linux's /proc. A multiset keeps duplicates, so
// two workers with the same name would show up as a mismatch.
std::multiset<std::string> preview_threads() {
  std::multiset<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("preview-")) names.insert(name);
  }
  return names;
}

TEST_F(Loader, WorkerThreadsLoadInTheBackground) {
  struct Row {
    unsigned workers;
    std::multiset<std::string> names;
  };
  // Asking for 0 workers still starts one, as otherwise no job would ever be served.
  const std::vector<Row> rows = {
      {0, {"preview-0"}},
      {3, {"preview-0", "preview-1", "preview-2"}},
  };
  for (int i = 0; i < 20; ++i) cache(key(i), PreviewSize::Thumb, static_cast<std::uint32_t>(i));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.workers);
    // The repaint callback runs on worker threads, so it reports through a channel that the test
    // can wait on.
    auto [done_tx, done_rx] = base::channel<int>();
    auto p = std::make_unique<Previews>(lib.paths().previews, r.workers, fake.gpu(),
                                        [tx = done_tx] { static_cast<void>(tx.send(1)); });
    // Holds only if the threads have their names by the time the constructor returns.
    EXPECT_EQ(preview_threads(), r.names);
    p->begin_frame(0);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(p->get(key(i), PreviewSize::Thumb));
    // One message per finished job: after twenty of them the next frame can pick up all the
    // textures. The timeout keeps a stuck worker from hanging the test.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(done_rx.recv_for(std::chrono::seconds(60)));
    p->begin_frame(1);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(p->get(key(i), PreviewSize::Thumb));
    p.reset();
    // Destroying the loader has to end its threads before it returns, as no wait is allowed for
    // here.
    EXPECT_TRUE(preview_threads().empty());
  }
}

}  // namespace
}  // namespace brisolt::desktop::previews
