/*
 * Runs preview_pass against a test server, a real catalog and a preview cache on disk, and checks
 * what it sends, fetches and records. The pass first offers the server cached previews it may
 * lack, then fetches previews of photos held elsewhere. Its results are read from three places:
 * the "preview" ledger in the catalog, the events passed to the report callback, and the server's
 * request log. The events and the log build up over several runs in one test, so counts include
 * earlier passes unless the log is cleared.
 */
#include "sync/previews.h"

#include <gtest/gtest.h>

#include <future>

#include "sync/media_bed.h"

namespace brisolt::sync {
namespace {

using imaging::PreviewSize;
using testing::server::Response;
using namespace std::chrono_literals;

// 2025-06-15T12:00:00Z.
constexpr int64_t kPreviewsNow = 1'749'988'800;

// Gives a view, not a copy, so the text must outlive the call that uses it. A temporary string
// passed straight in lives long enough.
std::span<const uint8_t> previews_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class PreviewPassTest : public ::testing::Test, public MediaBed {
 protected:
  // Holds wall time at a fixed second, so the age of a ledger mark changes only when a test sets
  // the clock itself.
  base::ScopedWallClock wall{[] { return base::WallTime{kPreviewsNow, 0}; }};
  imaging::PreviewCache cache{dir / "previews"};
  std::vector<MediaEvent> events;
  std::atomic<bool> stop{false};

  Report report() {
    return [this](const MediaEvent& e) { events.push_back(e); };
  }
  Result<void> run() { return preview_pass(cat, *media, cache, stop, report()); }

  // A photo whose file this machine holds, with its previews cached.
  Photo here(int i, bool large = true) {
    const Photo p = add(Spec{.bytes = fmt::format("here {}", i), .local = fmt::format("/photos/{}.jpg", i)});
    EXPECT_TRUE(cache.put(p.blake3, PreviewSize::Thumb, previews_span("thumb " + p.blake3)));
    if (large) {
      EXPECT_TRUE(cache.put(p.blake3, PreviewSize::Large, previews_span("large " + p.blake3)));
    }
    return p;
  }
  // A photo held elsewhere, whose previews the server holds.
  Photo elsewhere(int i, bool on_server = true) {
    const Photo p = add(Spec{.bytes = fmt::format("elsewhere {}", i)});
    if (on_server)
      for (PreviewSize size : {PreviewSize::Thumb, PreviewSize::Large})
        store.put(lib, "preview", remote(p.blake3, size), "jpeg of " + remote(p.blake3, size));
    return p;
  }
  // An empty string means the key has no ledger row at all, which the tests tell apart from a row
  // marked "absent".
  std::string state(const std::string& key) {
    auto ledger = cat.media_ledger("preview");
    auto it = ledger->find(key);
    return it == ledger->end() ? "" : it->second.state;
  }
  template <class E>
  std::vector<E> all() {
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e.event)) out.push_back(*x);
    return out;
  }
  // Returns the key, the last path segment, of every PUT in the log. Refused uploads are listed
  // too, because requests are counted and not their outcome.
  std::vector<std::string> uploaded() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "PUT") out.push_back(r.path.substr(r.path.rfind('/') + 1));
    return out;
  }
  // Counts GET requests for previews, failed ones included, so it can exceed the number of
  // PreviewFetched events.
  size_t fetches() {
    size_t n = 0;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path.find("/media/preview/") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(PreviewPassTest, OnlyKeysAskedAboutAreMarkedFromTheServersList) {
  const Photo a = here(1);
  // Its file is here but its previews are not made yet: nothing is asked about it.
  const Photo later = add(Spec{.bytes = "later", .local = "/photos/later.jpg"});
  const std::vector<std::string> later_keys{remote(later.blake3, PreviewSize::Thumb),
                                            remote(later.blake3, PreviewSize::Large)};
  // A server that says it holds every key asked about, the later photo's, and a thousand more.
  server.route("POST", "/v1/libraries/{lib}/media/have", [&](const testing::server::Request& r) {
    json::Array have;
    const json::Value asked = *json::parse(r.body);
    for (const auto& k : asked.find("keys")->as_array()) have.push_back(k);
    for (const auto& k : later_keys) have.emplace_back(k);
    for (int i = 0; i < 1000; ++i) have.emplace_back(fmt::format("invented-{}", i));
    json::Object o;
    o.push_back(json::Member{"have", json::Value(std::move(have))});
    return Response::json(json::Value(std::move(o)));
  });
  ASSERT_TRUE(run());
  const auto ledger = *cat.media_ledger("preview");
  // Two rows, for photo a's thumbnail and large preview, although the reply also names the later
  // photo's keys and the invented ones. Marking whatever the server lists would add rows for keys
  // this machine never offered.
  EXPECT_EQ(ledger.size(), 2u);
  EXPECT_EQ(state(remote(a.blake3, PreviewSize::Thumb)), "sent");
  EXPECT_EQ(state(remote(a.blake3, PreviewSize::Large)), "sent");
  EXPECT_EQ(state(later_keys[0]), "");
  EXPECT_TRUE(uploaded().empty());

  // Once its previews are made, the later photo's are asked about; the server lacks them now.
  ASSERT_TRUE(cache.put(later.blake3, PreviewSize::Thumb, previews_span("thumb later")));
  ASSERT_TRUE(cache.put(later.blake3, PreviewSize::Large, previews_span("large later")));
  server.route("POST", "/v1/libraries/{lib}/media/have",
               [](const testing::server::Request&) { return Response::json(*json::parse(R"({"have": []})")); });
  ASSERT_TRUE(run());
  auto sent = uploaded();
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> want = later_keys;
  std::sort(want.begin(), want.end());
  // The server now claims to hold nothing, yet photo a's previews are not sent again: their "sent"
  // marks from the first pass still stand.
  EXPECT_EQ(sent, want);
}

TEST_F(PreviewPassTest, SendsWhatTheServerLacksThumbnailsFirst) {
  const Photo a = here(1);
  const Photo b = here(2, false);
  const Photo marked = here(3);
  const std::vector<std::string> keys{remote(marked.blake3, PreviewSize::Thumb),
                                      remote(marked.blake3, PreviewSize::Large)};
  // Both previews of this photo are cached, but a fresh "absent" mark keeps them out of the pass,
  // so they must not turn up among the uploads.
  ASSERT_TRUE(cat.media_mark("preview", keys, "absent"));
  store.put(lib, "preview", remote(a.blake3, PreviewSize::Large), "already there");
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // Only thumbnails went: the server held the one large preview.
  auto sent_keys = uploaded();
  std::sort(sent_keys.begin(), sent_keys.end());
  std::vector<std::string> want{remote(a.blake3, PreviewSize::Thumb), remote(b.blake3, PreviewSize::Thumb)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent_keys, want);
  EXPECT_EQ(state(remote(a.blake3, PreviewSize::Large)), "sent");
  EXPECT_EQ(state(remote(a.blake3, PreviewSize::Thumb)), "sent");
  EXPECT_EQ(state(remote(b.blake3, PreviewSize::Thumb)), "sent");
  EXPECT_EQ(*store.get(lib, "preview", remote(b.blake3, PreviewSize::Thumb)), "thumb " + b.blake3);
  // While sending, progress starts at 0 of 2 and its last report is 1 of 2; it does not end on the
  // full count as fetching does.
  const auto progress = all<MediaEvent::Progress>();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].done, 0u);
  EXPECT_EQ(progress[1].done, 1u);
  EXPECT_EQ(progress[1].total, 2u);
  EXPECT_EQ(progress[1].label, kSendingPreviews);
  EXPECT_EQ(all<MediaEvent::PreviewSent>().size(), 2u);
  // One total comes before the sending and one after. Photo a ends with two keys marked "sent" and
  // b with one, yet the count is 2, so it goes by photo and not by key.
  const auto totals = all<MediaEvent::PreviewTotals>();
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].photos, 3u);
  EXPECT_EQ(totals[0].previews, 0u);
  EXPECT_EQ(totals[1].previews, 2u);  // a and b; the "absent" mark does not count
  EXPECT_EQ(fetches(), 0u);

  // Nothing left to send: no upload, no question.
  server.clear_log();
  ASSERT_TRUE(run());
  EXPECT_TRUE(uploaded().empty());
}

TEST_F(PreviewPassTest, NoRoomStopsSendingButNotFetching) {
  const Photo a = here(1, false), b = here(2, false), c = here(3, false);
  const Photo far = elsewhere(4);
  int puts = 0;
  // The first two uploads are stored and accepted, the third gets 507. That ends the sending
  // without failing the pass, so the far photo's previews still arrive.
  server.route("PUT", "/v1/libraries/{lib}/media/{kind}/{key}", [&](const testing::server::Request& r) {
    if (++puts > 2) return Response::error(507, "full");
    store.put(lib, "preview", r.path.substr(r.path.rfind('/') + 1), r.body);
    return Response{204, {}, {}};
  });
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(puts, 3);
  size_t sent = 0;
  // Counts the marks instead of naming photos, because the test does not fix which of the three is
  // refused.
  for (const Photo& p : {a, b, c}) sent += state(remote(p.blake3, PreviewSize::Thumb)) == "sent" ? 1 : 0;
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(state(remote(far.blake3, PreviewSize::Thumb)), "got");
  EXPECT_TRUE(cache.get(far.blake3, PreviewSize::Large));

  // Any other refusal ends the pass before fetching.
  server.route("PUT", "/v1/libraries/{lib}/media/{kind}/{key}",
               [](const testing::server::Request&) { return Response::error(403, "forbidden"); });
  const Photo d = here(5, false);
  const Photo far2 = elsewhere(6);
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "server refused: 403 forbidden");
  // The far photo's previews are on the server, so their absence from the cache shows that the
  // error returned before the fetching began.
  EXPECT_FALSE(cache.get(far2.blake3, PreviewSize::Thumb));
  EXPECT_EQ(state(remote(d.blake3, PreviewSize::Thumb)), "");
}

TEST_F(PreviewPassTest, FetchesThirtyAndSaysSoTwice) {
  std::vector<Photo> far;
  for (int i = 0; i < 15; ++i) far.push_back(elsewhere(i));
  const Photo missing = elsewhere(99, false);
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // 15 photos with two previews each give 30 fetches. The photo the server lacks adds neither to
  // this count nor to the progress total, and no GET is made for it, since its keys are marked
  // "absent" instead.
  EXPECT_EQ(all<MediaEvent::PreviewFetched>().size(), 30u);
  EXPECT_EQ(all<MediaEvent::PreviewsArrived>().size(), 2u);
  auto progress = all<MediaEvent::Progress>();
  ASSERT_EQ(progress.size(), 30u);
  EXPECT_EQ(progress.back().done, 30u);
  EXPECT_EQ(progress.back().total, 30u);
  EXPECT_EQ(progress.back().label, kFetchingPreviews);
  for (const Photo& p : far)
    for (PreviewSize size : {PreviewSize::Thumb, PreviewSize::Large}) {
      EXPECT_EQ(state(remote(p.blake3, size)), "got");
      EXPECT_TRUE(cache.get(p.blake3, size));
    }
  EXPECT_EQ(state(remote(missing.blake3, PreviewSize::Thumb)), "absent");
  EXPECT_EQ(fetches(), 30u);
}

TEST_F(PreviewPassTest, AnAbsentMarkHoldsForHalfAnHour) {
  struct Case {
    const char* name;
    int64_t minutes_ago;
    bool asked;
  };
  // The limit is inclusive: at 29 minutes (1740 seconds) the mark still holds, at exactly 30 (1800
  // seconds) the key is asked about again.
  const Case cases[] = {{"29 minutes", 29, false}, {"30 minutes", 30, true}, {"31 minutes", 31, true}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Photo p = elsewhere(i++);
    // The clock is set back just for the marking, so that the row is stamped in the past, and
    // returned to the fixed time before the pass reads it. The server does hold these previews, so
    // "got" shows that the old mark was passed over.
    base::set_wall_clock([&] { return base::WallTime{kPreviewsNow - c.minutes_ago * 60, 0}; });
    const std::vector<std::string> keys{remote(p.blake3, PreviewSize::Thumb), remote(p.blake3, PreviewSize::Large)};
    ASSERT_TRUE(cat.media_mark("preview", keys, "absent"));
    base::set_wall_clock([] { return base::WallTime{kPreviewsNow, 0}; });
    ASSERT_TRUE(run());
    EXPECT_EQ(cache.get(p.blake3, PreviewSize::Thumb).has_value(), c.asked);
    EXPECT_EQ(state(keys[0]), c.asked ? "got" : "absent");
  }
}

TEST_F(PreviewPassTest, WorkersWaitWhileAnOriginalIsBroughtBack) {
  struct Case {
    int photos;  // two previews each
    size_t workers;
    bool stop;
  };
  // Runs on across the cases so that each adds new photos. A repeated number would make the same
  // bytes again, and the previews would already be fetched.
  int next = 0;
  // The worker counts fit the smaller of 8 and the number of previews: 1 photo gives 2, 2 photos
  // give 4, and 10 photos, with 20 previews, give 8.
  for (const Case c : {Case{1, 2, true}, Case{10, 8, false}, Case{2, 4, false}}) {
    SCOPED_TRACE(c.photos);
    for (int i = 0; i < c.photos; ++i) elsewhere(next++);
    server.clear_log();
    media->paused = true;
    auto running = std::async(std::launch::async, [&] {
      // The pass runs on another thread, so it opens its own catalog on the same file instead of
      // sharing the fixture's.
      catalog::Catalog own = open("catalog.db");
      return preview_pass(own, *media, cache, stop, report());
    });
    // Blocks until the expected number of workers is waiting on the test clock, which makes the
    // zero fetches below a settled result and not a matter of timing.
    clock.await_waiters(c.workers);
    EXPECT_EQ(clock.waiters(), c.workers);
    EXPECT_EQ(fetches(), 0u);
    // The flag has to change before the clock moves, or the woken workers could find the pause
    // still on and wait again with nothing left to advance the clock.
    if (c.stop) stop = true;
    else media->paused = false;
    clock.advance(100ms);
    auto r = running.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fetches(), c.stop ? 0u : 2u * c.photos);
    stop = false;
    media->paused = false;
    if (c.stop) {
      ASSERT_TRUE(run());  // fetched now, for the next case's count
    }
  }
}

TEST_F(PreviewPassTest, AFailedFetchEndsOneWorkerAndThePass) {
  for (int i = 0; i < 5; ++i) elsewhere(i);
  server.fault("GET", "/v1/libraries/{lib}/media/{kind}/{key}", testing::server::Fault::reply(500, "down").once());
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "server refused: 500 down");
  // 5 photos give 10 keys and so 10 requests. One is answered with 500, which leaves 9 previews
  // fetched although the pass as a whole returns the error.
  EXPECT_EQ(fetches(), 10u);  // the other workers went on
  EXPECT_EQ(all<MediaEvent::PreviewFetched>().size(), 9u);
  // The one that failed is fetched by the next pass.
  ASSERT_TRUE(run());
  // The events are not cleared between passes, so 10 is the 9 from before plus the one fetched
  // now.
  EXPECT_EQ(all<MediaEvent::PreviewFetched>().size(), 10u);
}

TEST_F(PreviewPassTest, StopWhileSending) {
  here(1);
  elsewhere(2);
  // Set before the pass starts, with one photo to send and one to fetch, so both halves have work
  // to skip. Stopping counts as success, and one PreviewTotals event is still reported.
  stop = true;
  ASSERT_TRUE(run());
  EXPECT_TRUE(uploaded().empty());
  EXPECT_EQ(all<MediaEvent::PreviewTotals>().size(), 1u);
  EXPECT_EQ(fetches(), 0u);
}

}  // namespace
}  // namespace brisolt::sync
