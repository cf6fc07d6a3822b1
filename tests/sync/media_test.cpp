/*
 * Checks the media client from the inside out: first the functions that read the server's JSON and
 * build path segments, then whole requests against the loopback server. The readers must turn odd
 * input into defaults, while the client must report failed or garbled replies as errors. Requests
 * are counted in the server's log, which shows caching, batching and retries that the results
 * alone would hide. Time comes from the bed's clock, so minutes of waiting pass by advancing it.
 */
#include "sync/media.h"

#include <gtest/gtest.h>

#include <array>
#include <future>

#include "sync/media_bed.h"

namespace brisolt::sync {
namespace {

using testing::server::Fault;
using namespace std::chrono_literals;

std::string media_sha256(std::string_view s) {
  return base::sha256_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The failed expectation names the text, and the test goes on with a default value instead of
// reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(MediaReadersTest, Fallbacks) {
  struct Case {
    const char* text;
    Account account;
  };
  // A missing or mistyped device list counts as one device, but an empty list really is 0. An
  // `archive_gb` that isn't a whole, non-negative number reads as 0 and doesn't spoil the device
  // count beside it.
  const Case accounts[] = {
      {R"({"devices":[{},{}],"archive_gb":50})", {2, 50}},
      {R"({})", {1, 0}},
      {R"({"devices":[]})", {0, 0}},
      {R"({"devices":{"a":1}})", {1, 0}},
      {R"({"devices":[1],"archive_gb":-5})", {1, 0}},
      {R"({"devices":[1],"archive_gb":2.5})", {1, 0}},
      {R"({"devices":[1],"archive_gb":"10"})", {1, 0}},
      {R"({"devices":[1],"archive_gb":null})", {1, 0}},
      {R"({"archive_gb":0})", {1, 0}},
      {R"([1,2])", {1, 0}},
  };
  for (const auto& c : accounts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_account(parse(c.text)), c.account);
  }

  struct HaveCase {
    const char* text;
    std::unordered_set<std::string> have;
  };
  const HaveCase haves[] = {
      {R"({"have":["a","b",3,null]})", {"a", "b"}},
      {R"({"have":"a"})", {}},
      {R"({})", {}},
      {R"(null)", {}},
  };
  for (const auto& c : haves) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_have(parse(c.text)), c.have);
  }

  // Entries of the wrong type are dropped one by one, and the order of the others is kept: "b"
  // stays before "a".
  EXPECT_EQ(read_wanted(parse(R"({"keys":["b","a",7,"c"]})")), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(read_wanted(parse(R"({"keys":{}})")).empty());

  // A part whose value isn't a string keeps its name with an empty hash, so it is still known to
  // exist.
  EXPECT_EQ(read_index_parts(parse(R"({"parts":{"albums":"x","site":5}})")),
            (std::map<std::string, std::string>{{"albums", "x"}, {"site", ""}}));
  EXPECT_TRUE(read_index_parts(parse(R"({"parts":["albums"]})")).empty());

  struct UsageCase {
    const char* text;
    uint64_t bytes;
  };
  // Only rows of kind "archive" add up, 10 + 5 = 15 in the first case. A negative or fractional
  // size counts as nothing, and the valid 7 next to it still does.
  const UsageCase usages[] = {
      {R"({"media":[{"kind":"archive","bytes":10},{"kind":"archive","bytes":5},{"kind":"preview","bytes":100}]})", 15},
      {R"({"media":[{"kind":"archive","bytes":-3},{"kind":"archive","bytes":1.5},{"kind":"archive","bytes":7}]})", 7},
      {R"({"media":[{"kind":"ARCHIVE","bytes":10},{"bytes":10},"archive"]})", 0},
      {R"({"media":{}})", 0},
      {R"({})", 0},
  };
  for (const auto& c : usages) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_usage(parse(c.text)), c.bytes);
  }

  EXPECT_EQ(remote("abc-e0011223344556677", imaging::cache::PreviewSize::Thumb), "abc-e0011223344556677-t");
  EXPECT_EQ(remote("abc", imaging::cache::PreviewSize::Large), "abc-l");
}

TEST(MediaReadersTest, PathSegments) {
  // A segment of nothing but one or two dots would be resolved away as a path step, so its dots
  // are encoded. Inside a longer name, as in "a..b", they stay.
  const std::pair<std::string, std::string> cases[] = {
      {"0123abcdef", "0123abcdef"},
      {"key-t", "key-t"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
      {"x y%?#", "x%20y%25%3F%23"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(path_segment(in), out);
    EXPECT_EQ(testing::server::percent_decode(out), in);
  }
}

class MediaTest : public ::testing::Test, public MediaBed {};

TEST_F(MediaTest, AccountIsCachedFor600Seconds) {
  store.set_account(3, 50);
  auto a = media->account();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (Account{3, 50}));
  const auto& sent = server.requests("GET", "/v1/me");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].header("x-device"), cat.device.to_string());
  EXPECT_EQ(*sent[0].header("x-brisolt-build"), "126");

  store.set_account(4, 0);
  // The server already has the new numbers, so getting 3 and 50 proves that the answer came from
  // the cache.
  clock.advance(599s);
  EXPECT_EQ(*media->devices(), 3u);
  EXPECT_EQ(*media->archive_gb(), 50u);
  EXPECT_EQ(server.requests("GET", "/v1/me").size(), 1u);

  // Now exactly 600 s old, the entry has expired: the limit itself no longer counts as fresh.
  clock.advance(1s);
  EXPECT_EQ(*media->devices(), 4u);
  EXPECT_EQ(server.requests("GET", "/v1/me").size(), 2u);

  // A failure is not cached: the aged entry is not used either.
  clock.advance(600s);
  server.fault("GET", "/v1/me", Fault::reply(500, R"({"error":"down"})").once());
  auto failed = media->account();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "server refused: 500 down");
  server.fault("GET", "/v1/me", Fault::reply(200, "not json").once());
  auto garbled = media->account();
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, Error::Kind::Network);
  EXPECT_EQ(*media->devices(), 4u);
  // Two earlier requests, the 500, the reply that wasn't JSON and the good one make five. Neither
  // failure was stored, or the last call would not have asked.
  EXPECT_EQ(server.requests("GET", "/v1/me").size(), 5u);
}

TEST_F(MediaTest, HaveAsksFiveHundredKeysAtATime) {
  EXPECT_TRUE(media->have(MediaKind::Archive, {})->empty());
  EXPECT_TRUE(server.requests("POST", media_path("media/have")).empty());

  std::vector<std::string> keys;
  for (int i = 0; i < 1001; ++i) keys.push_back(fmt::format("{:064x}", i));
  // The held keys sit at the edges of the slices, 0 and 499 in the first, 500 in the second and
  // 1000 alone in the third, so a slice that is off by one would lose or repeat one.
  for (int i : {0, 499, 500, 1000}) store.put(lib, "archive", keys[static_cast<size_t>(i)], "x");
  // Held as a preview only, so it must not appear in the answer about the archive.
  store.put(lib, "preview", keys[1], "x");
  auto held = media->have(MediaKind::Archive, keys);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, (std::unordered_set<std::string>{keys[0], keys[499], keys[500], keys[1000]}));
  const auto sent = server.requests("POST", media_path("media/have"));
  ASSERT_EQ(sent.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : sent) {
    auto body = parse(r.body);
    EXPECT_EQ(body.find("kind")->as_string(), "archive");
    sizes.push_back(body.find("keys")->as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 1}));

  // A failing slice fails the whole question.
  server.clear_log();
  server.fault("POST", media_path("media/have"), Fault::reply(503, "busy").header("retry-after", "7").count(1));
  auto failed = media->have(MediaKind::Archive, keys);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "server says wait 7s: busy");
  // The first slice fails and the other two are not sent.
  EXPECT_EQ(server.requests("POST", media_path("media/have")).size(), 1u);
}

// The buffer is much smaller than the bodies, so the loop covers many reads. 0 bytes mark the end,
// and an error fails the test and returns what came before it.
std::string read_all(Download& d) {
  std::string out;
  std::array<uint8_t, 1000> buf;
  for (;;) {
    auto n = d.read(buf);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST_F(MediaTest, GetStreamsOrSaysAbsent) {
  const std::string bytes = random_bytes(300'000, 9);
  store.put(lib, "archive", "k1", bytes);
  auto got = media->get(MediaKind::Archive, "k1");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(read_all(**got), bytes);

  struct Case {
    const char* label;
    std::optional<Fault> fault;
    std::string display;  // empty: absent
    size_t requests;
  };
  // Not stored and 410 are answers, a success with nothing in it, while other refusals are errors.
  // A 401 is tried once more, hence two requests, and a 429 that names no delay is taken as 60 s.
  const Case cases[] = {
      {"not stored", std::nullopt, "", 1},
      {"gone", Fault::reply(410, "gone"), "", 1},
      {"forbidden", Fault::reply(403, R"({"error":"not yours"})"), "server refused: 403 not yours", 1},
      {"token refused twice", Fault::reply(401, "no").count(2), "server refused: 401 no", 2},
      {"busy", Fault::reply(429, "slow down"), "server says wait 60s: slow down", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clear_log();
    server.clear_faults();
    if (c.fault) server.fault("GET", "/v1/libraries/{lib}/media/{kind}/{key}", *c.fault);
    auto r = media->get(MediaKind::Archive, "k2");
    if (c.display.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.display);
    }
    EXPECT_EQ(server.requests("GET", media_path("media/archive/k2")).size(), c.requests);
  }
}

TEST_F(MediaTest, KeysAndNamesArePercentEncoded) {
  // The dots stay plain in this key because the slash after them is encoded and the segment is
  // more than dots. The index part named ".." below is dots alone and becomes %2E%2E.
  const std::string key = "../x y/%";
  ASSERT_TRUE(media->put_bytes(MediaKind::Preview, key, "jpeg bytes", "image/jpeg"));
  EXPECT_EQ(store.get(lib, "preview", key), "jpeg bytes");
  const auto put = server.requests("PUT", media_path("media/preview/..%2Fx%20y%2F%25"));
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(*put[0].header("content-type"), "image/jpeg");
  auto got = media->get(MediaKind::Preview, key);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(read_all(**got), "jpeg bytes");

  ASSERT_TRUE(media->put_index("..", "{\"a\":1}"));
  ASSERT_TRUE(media->put_index("albums", "[]"));
  EXPECT_EQ(server.requests("PUT", media_path("index/%2E%2E")).size(), 1u);
  EXPECT_EQ(store.index(lib), (std::map<std::string, std::string>{{"..", "{\"a\":1}"}, {"albums", "[]"}}));
  // The server lists parts by the SHA-256 of their content, not by the content.
  EXPECT_EQ(*media->index_parts(),
            (std::map<std::string, std::string>{{"..", media_sha256("{\"a\":1}")}, {"albums", media_sha256("[]")}}));
  ASSERT_TRUE(media->delete_index(".."));
  EXPECT_EQ(store.index(lib), (std::map<std::string, std::string>{{"albums", "[]"}}));
}

TEST_F(MediaTest, WantedAndUsage) {
  store.set_wanted({"b", "a"});
  EXPECT_EQ(*media->wanted(), (std::vector<std::string>{"b", "a"}));
  store.put(lib, "archive", "k1", std::string(10, 'x'));
  store.put(lib, "archive", "k2", std::string(5, 'x'));
  store.put(lib, "preview", "p", std::string(100, 'x'));
  EXPECT_EQ(*media->backed_up_bytes(), 15u);
  // A success status with JSON cut short is an error of the network kind, not a usage of 0.
  server.fault("GET", media_path("usage"), Fault::reply(200, "{\"media\": 3").once());
  auto bad = media->backed_up_bytes();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::Network);
}

TEST_F(MediaTest, AStalledDownloadIsGivenUp) {
  const std::string bytes = random_bytes(100'000, 10);
  store.put(lib, "archive", "k", bytes);
  server.fault("GET", media_path("media/archive/k"), Fault::stall(1000).once());
  auto got = media->get(MediaKind::Archive, "k");
  ASSERT_TRUE(got && *got);
  // The read blocks until data or the time limit comes, so it runs on its own thread while this
  // one advances the clock.
  auto reading = std::async(std::launch::async, [&] {
    std::string out;
    std::array<uint8_t, 4096> buf;
    for (;;) {
      auto n = (*got)->read(buf);
      if (!n) return std::make_pair(out, n.error().display());
      if (*n == 0) return std::make_pair(out, std::string());
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });
  // The reader polls the network every 50 ms; the clock tells it how long nothing came.
  for (int i = 0; i < 200 && reading.wait_for(20ms) != std::future_status::ready; ++i) clock.advance(16s);
  ASSERT_EQ(reading.wait_for(0s), std::future_status::ready);
  auto [read, error] = reading.get();
  // The 1000 bytes sent before the stall still reach the reader, and the error comes only after
  // them.
  EXPECT_EQ(read, bytes.substr(0, 1000));
  EXPECT_EQ(error, "network: no data for 15 s; gave up");
  server.release_stalls();
}

}  // namespace
}  // namespace brisolt::sync
