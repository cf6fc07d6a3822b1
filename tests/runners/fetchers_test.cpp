/*
 * Checks the background fetchers that bring previews and originals from the server to this
 * machine, with a loopback server, a real catalog and a manual clock. A request enters Requests, a
 * fetcher takes it, and the bytes end in the preview cache or the originals folder. The outcome is
 * then visible in shared records: the landed list, the status board, the set of originals brought
 * back and the repaint counters. Most tests call a single fetch directly so that the result is
 * there on return. The thread tests run the full loops and wait for a repaint before they look.
 */
#include "runners/fetchers.h"

#include <gtest/gtest.h>
#include <fstream>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/hash.h"
#include "catalog/catalog.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/server/media_store.h"
#include "support/server/server.h"
#include "sync/auth.h"
#include "sync/media.h"
#include "sync/previews.h"

namespace brisolt::desktop::media {
namespace {

namespace fs = std::filesystem;
namespace srv = brisolt::testing::server;
using imaging::PreviewSize;

// The same seed gives the same bytes on every run, so a failure can be repeated. The cast keeps
// the low byte of each 32-bit number.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Media is stored and asked for by this hash, so the tests derive a file's key from its content,
// as in add().
std::string blake3_of(std::string_view s) {
  return base::blake3_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The loopback server with its media routes, one library and a catalog of it, and the records
// the fetchers report into.
class FetchersTest : public ::testing::Test {
 protected:
  // Members are built in the order written, and many take earlier ones: the server and the session
  // share this clock, and open_catalog() needs server, dir, library and lib. Moving one above what
  // it uses would read an object not yet built.
  brisolt::testing::ManualClock clock;
  srv::AccountServer server{srv::Options{.clock = clock.steady()}};
  srv::MediaStore store{server};
  brisolt::testing::TempDir dir;
  std::string email = "ana@example.com";
  model::LibraryId library = model::LibraryId::generate();
  std::string lib = library.to_string();
  catalog::Catalog cat = open_catalog();
  // Adding the device to the server gives the session its credential. It is registered under the
  // catalog's own device id, so cat has to exist first.
  std::shared_ptr<brisolt::sync::Session> session = std::make_shared<brisolt::sync::Session>(
      brisolt::sync::Credentials{server.url(), email, server.add_device(email, "Studio", cat.device.to_string())},
      clock.steady());
  std::shared_ptr<brisolt::sync::Media> media = *brisolt::sync::Media::create(session, library, cat.device);
  imaging::PreviewCache cache{dir / "previews"};
  std::shared_ptr<Requests> requests = std::make_shared<Requests>(clock.steady());
  // Shared with the fetcher threads, which end when it turns true.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> repaints_now{0}, repaints_later{0};
  // The two callbacks only count, so a test can tell how often a repaint was asked for. They hold
  // this, which is why the counters are declared first.
  StatusBoard board{std::make_shared<std::mutex>(), std::make_shared<MediaStatus>(),
                    std::make_shared<std::atomic<bool>>(false), [this] { ++repaints_now; },
                    [this] { ++repaints_later; }};
  std::shared_ptr<BroughtBack> brought = std::make_shared<BroughtBack>();
  fs::path originals = dir / "originals";

  // Registers the library on the server, then creates the catalog file for the same id, so both
  // sides agree on which library the media belongs to.
  catalog::Catalog open_catalog() {
    server.add_library(email, lib, "Photos");
    auto conn = catalog::Connection::open((dir / "catalog.db").string());
    EXPECT_TRUE(conn);
    auto c = catalog::Catalog::init(std::move(*conn), library);
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }
  std::size_t preview_gets() {
    std::size_t n = 0;
    // Goes by the server's own request log, so a preview served from the cache adds nothing here.
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path.find("/media/preview/") != std::string::npos) ++n;
    return n;
  }
  bool fetch(const std::string& key, PreviewSize size) {
    // Runs in the calling thread, so the cache, the landed list and the counter can be checked as
    // soon as it returns.
    return fetch_preview(cache, *media, *requests, PreviewPair{key, size}, [this] { ++repaints_now; });
  }
  // Reads the stored file back instead of trusting that the cache has an entry, so the content is
  // compared as well.
  std::optional<std::string> cached(const std::string& key, PreviewSize size) {
    auto p = cache.get(key, size);
    if (!p) return std::nullopt;
    auto bytes = brisolt::testing::read_file(*p);
    return std::string(bytes.begin(), bytes.end());
  }

  struct Photo {
    model::AssetId asset;
    std::string blake3;
    std::string bytes;
  };
  // A photo of one original not on this machine (and, optionally, a second file that is).
  Photo add(std::string bytes, bool second_here = false) {
    // Braces evaluate their values from left to right, so the hash is taken before bytes is moved
    // into the last field. In another order it could hash an empty string.
    Photo p{model::AssetId::generate(), blake3_of(bytes), std::move(bytes)};
    std::vector<model::OpBody> ops{model::AssetCreate{p.asset, model::AssetMeta{}}};
    model::FileMeta f;
    f.role = model::FileRole::original;
    f.blake3 = p.blake3;
    f.sha256 = "sha";
    f.size = p.bytes.size();
    f.format = "jpeg";
    f.name = "IMG.JPG";
    ops.push_back(model::FileAdd{p.asset, f});
    std::vector<catalog::LocalFile> local;
    if (second_here) {
      // Starts as a copy of the original's record and replaces what has to differ: the file id,
      // the role, the hash and the name.
      model::FileMeta s = f;
      s.file = model::FileId::generate();
      s.role = model::FileRole::sidecar;
      s.blake3 = blake3_of("xmp");
      s.name = "IMG.XMP";
      ops.push_back(model::FileAdd{p.asset, s});
      // The temporary stream closes at the end of this statement, so the file is complete on disk
      // before the catalog is told of it.
      std::ofstream(dir / "IMG.XMP") << "xmp";
      local.push_back(catalog::LocalFile{s.file, (dir / "IMG.XMP").string(), std::nullopt});
    }
    // The records and local paths go in together. The original gets no local path, and that is
    // what makes it a file to be fetched.
    auto done = cat.commit_with_local(std::move(ops), local);
    EXPECT_TRUE(done) << done.error().display();
    return p;
  }
  // Built anew for each call from the shared records, so what a fetch writes is seen through the
  // fixture's own members.
  OriginalParts parts() { return OriginalParts{originals, requests, stop, board, media, brought, clock.steady()}; }
};

TEST_F(FetchersTest, APreviewOnTheServerIsStoredAndReported) {
  const std::string key = blake3_of("photo");
  // remote() turns the hash and size into the server's name for the preview; for a thumbnail that
  // is the key followed by "-t", as the request path below shows.
  store.put(lib, "preview", brisolt::sync::remote(key, PreviewSize::Thumb), "thumb jpeg");
  EXPECT_TRUE(fetch(key, PreviewSize::Thumb));
  EXPECT_EQ(cached(key, PreviewSize::Thumb), "thumb jpeg");
  EXPECT_EQ(cached(key, PreviewSize::Large), std::nullopt);
  EXPECT_EQ(requests->landed(), (std::vector<PreviewPair>{{key, PreviewSize::Thumb}}));
  EXPECT_EQ(repaints_now.load(), 1);
  EXPECT_EQ(server.requests("GET", "/v1/libraries/" + lib + "/media/preview/" + key + "-t").size(), 1u);
}

TEST_F(FetchersTest, APreviewAlreadyCachedArrivesWithoutARequest) {
  const std::string key = blake3_of("photo");
  // Four bytes, without the terminating null of the literal.
  ASSERT_TRUE(cache.put(key, PreviewSize::Large,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("here"), 4)));
  EXPECT_TRUE(fetch(key, PreviewSize::Large));
  EXPECT_EQ(preview_gets(), 0u);
  // A cached preview is reported just like a downloaded one. Whoever waits for it learns of its
  // arrival without knowing where it came from.
  EXPECT_EQ(requests->landed(), (std::vector<PreviewPair>{{key, PreviewSize::Large}}));
  EXPECT_EQ(repaints_now.load(), 1);
}

TEST_F(FetchersTest, PreviewsThatDoNotArriveAreDroppedSilently) {
  struct Row {
    const char* name;
    std::function<void(const std::string& key)> arrange;
  };
  const std::vector<Row> rows = {
      {"absent on the server", [](const std::string&) {}},
      {"an empty body",
       [this](const std::string& key) {
         store.put(lib, "preview", brisolt::sync::remote(key, PreviewSize::Thumb), "");
       }},
      {"a server error",
       [this](const std::string& key) {
         server.fault("GET", "/v1/libraries/" + lib + "/media/preview/" + key + "-t", srv::Fault::reply(500));
       }},
      {"a body cut short",
       [this](const std::string& key) {
         store.put(lib, "preview", brisolt::sync::remote(key, PreviewSize::Thumb), std::string(5000, 'j'));
         // The body is 5000 bytes long but is cut off after 100, so a partial download must not
         // reach the cache.
         server.fault("GET", "/v1/libraries/" + lib + "/media/preview/" + key + "-t", srv::Fault::truncate(100));
       }},
      // More than any preview: the whole-body read stops at the limit instead of holding it all.
      {"a body past the preview limit",
       [this](const std::string& key) {
         store.put(lib, "preview", brisolt::sync::remote(key, PreviewSize::Thumb),
                   std::string(brisolt::sync::kPreviewLimit + 1, 'j'));
       }},
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row has a key of its own, so what an earlier row left on the server or among the faults
    // cannot affect it.
    const std::string key = blake3_of(fmt::format("photo {}", i++));
    r.arrange(key);
    brisolt::testing::LogCapture logs("warn");
    EXPECT_FALSE(fetch(key, PreviewSize::Thumb));
    EXPECT_EQ(cached(key, PreviewSize::Thumb), std::nullopt);
    // These two are never reset between rows; they stay empty and zero because none of the
    // failures reports anything.
    EXPECT_TRUE(requests->landed().empty());
    EXPECT_EQ(repaints_now.load(), 0);
    EXPECT_TRUE(logs.lines().empty()) << "no message";
  }
  // A preview of the limit's size exactly is stored.
  const std::string key = blake3_of("at the limit");
  store.put(lib, "preview", brisolt::sync::remote(key, PreviewSize::Large),
            std::string(brisolt::sync::kPreviewLimit, 'j'));
  // The limit is inclusive: kPreviewLimit bytes are stored, while one more was refused in the last
  // row.
  EXPECT_TRUE(fetch(key, PreviewSize::Large));
  EXPECT_EQ(fs::file_size(*cache.get(key, PreviewSize::Large)), brisolt::sync::kPreviewLimit);
}

TEST_F(FetchersTest, FourFetcherThreadsServeRequestsAndEndOnStop) {
  std::mutex mu;
  std::condition_variable cv;
  int painted = 0;
  // Called from several fetcher threads at once, so the counter is guarded by the mutex that the
  // waiting test also holds.
  jobs::Repaint repaint = [&] {
    std::lock_guard lock(mu);
    ++painted;
    cv.notify_all();
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back(blake3_of(fmt::format("photo {}", i)));
    store.put(lib, "preview", brisolt::sync::remote(keys.back(), PreviewSize::Thumb), fmt::format("jpeg {}", i));
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kPreviewFetchers; ++i)
    threads.emplace_back([&] { preview_fetcher(dir / "previews", requests, stop, media, repaint); });
  // Queued after the threads have been started, so requests may also have to wake fetchers that
  // are already waiting.
  for (const auto& k : keys) requests->want_preview(k, PreviewSize::Thumb);
  requests->want_preview(blake3_of("absent"), PreviewSize::Thumb);
  {
    std::unique_lock lock(mu);
    // Six and not seven, as the absent preview causes no repaint. The cache is read straight after
    // this, so a preview has to be stored before its repaint is asked for.
    cv.wait(lock, [&] { return painted == 6; });
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cached(keys[i], PreviewSize::Thumb), fmt::format("jpeg {}", i));
  stop->store(true);
  for (auto& t : threads) t.join();  // each sees the flag within 500 ms
  EXPECT_EQ(requests->landed().size(), 6u);
  // Asked again, the absent one is not queued: it stays asked while sync runs.
  requests->want_preview(blake3_of("absent"), PreviewSize::Thumb);
  EXPECT_EQ(requests->previews_waiting(), 0u);
}

TEST_F(FetchersTest, AnOriginalFromTheBackup) {
  store.set_account(1, 50);
  const Photo p = add(random_bytes(300'000, 1));
  store.put(lib, "archive", p.blake3, p.bytes);
  // Set beforehand to show that a fetch from the backup, which names no sending machine, leaves
  // the earlier name in place.
  board.edit([](MediaStatus& s) { s.fetching_from = "Laptop"; });
  fetch_original(cat, parts(), p.asset);

  const MediaStatus s = board.copy();
  // An empty start time means no fetch is running. The asset and byte counts stay after the end,
  // so they describe the last fetch.
  EXPECT_EQ(s.fetching_since, std::nullopt);
  EXPECT_EQ(s.fetching_asset, p.asset);
  EXPECT_EQ(s.fetching_received, 300'000u);
  EXPECT_EQ(s.fetching_total, 300'000u);
  EXPECT_FALSE(s.fetching_nearby);
  EXPECT_EQ(s.fetching_from, "Laptop") << "kept after a fetch with no sending machine";
  EXPECT_EQ(s.unavailable, std::nullopt);
  EXPECT_TRUE(board.changed->load());
  // The asset is recorded as brought back, and the catalog below now has a path for its file, so
  // other code can open it without fetching again.
  EXPECT_TRUE(brought->copy().contains(p.asset));
  auto files = cat.asset_files(p.asset);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  ASSERT_TRUE((*files)[0].path);
  auto bytes = brisolt::testing::read_file(*(*files)[0].path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), p.bytes);
  EXPECT_TRUE(fs::path(*(*files)[0].path).string().starts_with(originals.string()));
  // At the start, at the last byte (256 KiB steps between: one more at 262145+) and at the end.
  EXPECT_GE(repaints_now.load(), 3);
  // 300'000 bytes cross one 256 KiB step (262'144). Whether that gives a repaint apart from the
  // one at the last byte depends on how the data is split on arrival, hence a range.
  EXPECT_LE(repaints_now.load(), 4);
}

TEST_F(FetchersTest, AnOriginalFoundNowhereIsUnavailableAndBlockedForTenSeconds) {
  store.set_account(1, 50);
  const Photo p = add("never archived");
  requests->want_original(p.asset);
  // Taken through the queue as the fetcher thread would do, so that Requests has seen it handed
  // out before the fetch reports its failure.
  auto taken = requests->next_original(*stop);
  ASSERT_EQ(taken, p.asset);
  fetch_original(cat, parts(), p.asset);
  const MediaStatus s = board.copy();
  EXPECT_EQ(s.unavailable, p.asset);
  EXPECT_EQ(s.fetching_since, std::nullopt);
  EXPECT_FALSE(board.changed->load());
  EXPECT_FALSE(brought->copy().contains(p.asset));
  requests->want_original(p.asset);
  EXPECT_EQ(requests->originals_waiting(), 0u) << "blocked right after the failure";
  // Ten seconds exactly are enough: the block is over at that moment, not after it.
  clock.advance(std::chrono::seconds(10));
  requests->want_original(p.asset);
  EXPECT_EQ(requests->originals_waiting(), 1u);
}

TEST_F(FetchersTest, FoundNowhereButAFileOfItIsHere) {
  store.set_account(1, 50);
  // The second argument adds a sidecar that is on this machine. One local file is enough for the
  // asset not to stay marked unavailable, although its original was not found.
  const Photo p = add("never archived", true);
  fetch_original(cat, parts(), p.asset);
  EXPECT_EQ(board.copy().unavailable, std::nullopt) << "cleared again at the end of the fetch";
}

TEST_F(FetchersTest, AFailedFetchIsLoggedAndLeavesUnavailableAlone) {
  store.set_account(1, 50);
  const Photo other = add("other");
  const Photo p = add("archived");
  store.put(lib, "archive", p.blake3, p.bytes);
  server.fault("GET", "/v1/libraries/" + lib + "/media/archive/" + p.blake3, srv::Fault::reply(500));
  // Marks another asset, so the test can tell an untouched field from one that was cleared or
  // overwritten.
  board.edit([&](MediaStatus& s) { s.unavailable = other.asset; });
  brisolt::testing::LogCapture logs("warn");
  requests->want_original(p.asset);
  ASSERT_EQ(requests->next_original(*stop), p.asset);
  fetch_original(cat, parts(), p.asset);
  // A server error is logged once and says nothing about whether the original exists, so the asset
  // is not marked unavailable as one found nowhere would be.
  EXPECT_EQ(logs.matching("couldn't bring an original back: server refused: 500").size(), 1u);
  EXPECT_EQ(board.copy().unavailable, other.asset);
  EXPECT_EQ(board.copy().fetching_since, std::nullopt);
  requests->want_original(p.asset);
  EXPECT_EQ(requests->originals_waiting(), 0u) << "blocked for 10 s like one found nowhere";
}

TEST_F(FetchersTest, TheOriginalFetcherThreadServesRequestsAndEndsOnStop) {
  store.set_account(1, 50);
  const Photo p = add(random_bytes(1000, 2));
  store.put(lib, "archive", p.blake3, p.bytes);
  std::mutex mu;
  std::condition_variable cv;
  // Replaced before the thread starts, because parts() is called inside that thread and takes the
  // board as it is then.
  board.now = [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  };
  // The thread is given the catalog's path and opens its own connection, beside the one the
  // fixture holds on the same file.
  std::thread fetcher([&] { original_fetcher(dir / "catalog.db", parts()); });
  requests->want_original(p.asset);
  {
    std::unique_lock lock(mu);
    // Both conditions are needed, as the asset can be listed before the fetch has cleared its
    // start time. Each repaint wakes the wait to check again.
    cv.wait(lock, [&] { return brought->copy().contains(p.asset) && !board.copy().fetching_since; });
  }
  stop->store(true);
  fetcher.join();
}

TEST_F(FetchersTest, TheOriginalFetcherEndsWhenItsCatalogCannotOpen) {
  // The folder does not exist, so the catalog file cannot be created. The stop flag is never set
  // here: join() returns only because the fetcher gives up by itself.
  std::thread fetcher([&] { original_fetcher(dir / "missing" / "catalog.db", parts()); });
  fetcher.join();
}

TEST(ProgressThrottle, RepaintsEveryQuarterMebibyteAndAtTheEnd) {
  struct Row {
    std::uint64_t received, total;
    bool due;
  };
  // One throttle goes through all rows, so their order matters. It remembers the count at its last
  // repaint: after 300'000, a count of 562'144 is exactly 262'144 further and not yet due, and one
  // byte more is. A refusal leaves that mark where it was.
  const std::vector<Row> rows = {
      {0, 1'000'000, false},
      {100'000, 1'000'000, false},
      {200'000, 1'000'000, false},
      {300'000, 1'000'000, true},
      {562'144, 1'000'000, false},
      {562'145, 1'000'000, true},
      {1'000'000, 1'000'000, true},
      {10, 1'000'000, true},  // went down: a new file or a restart
      {10, 10, true},
  };
  ProgressThrottle t;
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} of {}", r.received, r.total));
    EXPECT_EQ(t.due(r.received, r.total), r.due);
  }
}

TEST_F(FetchersTest, TheProgressCallbackWritesTheFetchFields) {
  const model::AssetId asset;
  const auto start = clock.now();
  board.edit([](MediaStatus& s) { s.fetching_from = "Attic"; });
  // The start time is passed in and written on every call, so it stays the same for the whole
  // fetch.
  OriginalProgress progress(board, asset, start);
  struct Row {
    const char* name;
    std::uint64_t received;
    std::optional<std::string_view> from;
    std::string want_from;
    bool want_nearby;
    int want_repaints;
  };
  // The counts double as throttle input: 300'000 passes the first step and repaints, and 400'000
  // is only 100'000 further and does not. Nearby follows the current call alone, while the name
  // keeps its last value that was not empty.
  const std::vector<Row> rows = {
      {"no sending machine: the name stays", 100, std::nullopt, "Attic", false, 0},
      {"an empty name counts as none", 200, std::string_view(""), "Attic", false, 0},
      {"a sending machine", 300'000, std::string_view("Laptop"), "Laptop", true, 1},
      {"none again: the last name is kept", 400'000, std::nullopt, "Laptop", false, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The fields are written on each call even when no repaint is due, so the next repaint shows
    // the latest numbers.
    progress(r.received, 1'000'000, r.from);
    const MediaStatus s = board.copy();
    EXPECT_EQ(s.fetching_from, r.want_from);
    EXPECT_EQ(s.fetching_nearby, r.want_nearby);
    EXPECT_EQ(s.fetching_received, r.received);
    EXPECT_EQ(s.fetching_total, 1'000'000u);
    EXPECT_EQ(s.fetching_since, start);
    EXPECT_EQ(s.fetching_asset, asset);
    EXPECT_EQ(repaints_now.load(), r.want_repaints);
  }
}

}  // namespace
}  // namespace brisolt::desktop::media
