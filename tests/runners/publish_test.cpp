/*
 * Runs publish_all, serve_wanted and from_backup against a test server, catalog and preview cache,
 * then checks what reached the server, what the log says and what is left on disk. A typical test
 * commits an album and photos, puts a share on the server, publishes, and compares the uploaded
 * previews and the manifest byte for byte. The Shares fixture points TMPDIR at a folder of its
 * own, so leftover temporary copies can be counted. Backup builds on it to call from_backup
 * directly with a chosen root folder. The server's request log piles up within a test, so a test
 * that counts a second pass by itself clears it first.
 */
#include "runners/publish.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"
#include "imaging/decode.h"
#include "imaging/png_write.h"
#include "runners/share_bed.h"
#include "runners/source.h"
#include "support/log_capture.h"
#include "sync/shares.h"

namespace brisolt::desktop::shares {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::FileSpec;
using brisolt::testing::jpeg_of;
using brisolt::testing::scene;
using imaging::PreviewSize;
using testing::server::Fault;

// The server's store holds strings while files and encoders give byte vectors; a char-for-char
// copy lets the two be compared, zero bytes included.
std::string text_of(const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }

// Counts direct children, not what lies deeper, which is enough to show that a folder was emptied.
// The folder itself must exist, as the iterator throws otherwise.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class Shares : public ::testing::Test, public testing::ShareBed {
 protected:
  // The members are built before this body runs, so tmp already has its path here. The old value
  // is copied into a string first because setenv may invalidate the pointer that getenv gave.
  Shares() {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_tmpdir = old;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so it is put back for later tests. A variable
  // that was unset is unset again rather than left empty, and this happens before tmp is
  // destroyed.
  ~Shares() override {
    if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // The id is made here and returned, so a test can hold several albums at once, even under the
  // same name.
  model::CollectionId new_album(const std::string& name = "Trip") {
    const model::CollectionId id;
    commit({model::CollectionCreate{id, std::nullopt, name, model::CollectionKind::manual, std::nullopt}});
    return id;
  }
  // A photo of the album, shot on day `day` of May 2024, of the stored size when given.
  model::AssetId photo(const model::CollectionId& album, int day, std::vector<FileSpec> files,
                       std::optional<std::pair<uint32_t, uint32_t>> size = std::nullopt,
                       std::optional<uint8_t> orientation = std::nullopt) {
    // The catalog gets the photo first and its membership second, since the membership refers to
    // the id that lib.add returns. The result of make is used unchecked, so the day must be from 1
    // to 31; loops over many photos keep it there, as with 1 + i % 28, which never passes 28.
    brisolt::testing::PhotoSpec spec;
    spec.files = std::move(files);
    if (size) {
      spec.width = size->first;
      spec.height = size->second;
    }
    spec.orientation = orientation;
    spec.time = *model::CaptureTime::make(2024, 5, static_cast<unsigned>(day), 12, 0, 0);
    const auto id = lib.add(spec);
    commit({model::Membership{album, id, true}});
    return id;
  }
  std::string key(const std::string& name) { return brisolt::testing::fake_key(name); }
  // Puts a large preview straight into the cache under the given key, so a photo without a file
  // here can still be published. The bytes are returned for comparing with what the server
  // receives; another seed gives another picture.
  std::vector<uint8_t> cache_large(const std::string& k, uint32_t w, uint32_t h, uint32_t seed = 1) {
    auto bytes = jpeg_of(scene(w, h, seed), 80);
    EXPECT_TRUE(lib.cache().put(k, PreviewSize::Large, bytes));
    return {bytes.begin(), bytes.end()};
  }
  // Puts the share on the server's side, naming the album by its id as text. Nothing is published
  // until publish_all runs.
  void share(const std::string& id, const model::CollectionId& album, bool allow_originals = false,
             const std::string& title = "Trip") {
    shares.put(testing::server::ShareStore::share(id, library, album.to_string(), title, allow_originals));
  }
  // A failure of the whole call fails the test and yields an empty list. Trouble with a single
  // share doesn't come back this way: it is logged, and the call still succeeds.
  std::vector<brisolt::sync::shares::Share> publish_ok() {
    auto got = publish_all(cat, *session, *media, lib.cache());
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<brisolt::sync::shares::Share>{};
  }
  std::vector<std::string> bodies(std::string_view method, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.requests(method, path)) out.push_back(r.body);
    return out;
  }
  std::vector<catalog::query::AssetRow> rows() {
    auto r = cat.list_assets({});
    EXPECT_TRUE(r);
    return r ? *r : std::vector<catalog::query::AssetRow>{};
  }
  // Lists the catalog anew on each call, so a row taken after a commit shows the change. An
  // unknown id records a failure and gives a default row, so the caller keeps running.
  catalog::query::AssetRow row_of(const model::AssetId& id) {
    for (auto& r : rows())
      if (r.id == id) return r;
    ADD_FAILURE() << "not listed";
    return {};
  }

  brisolt::testing::TempDir tmp{"share-tmp"};
  std::optional<std::string> saved_tmpdir;
};

// Three photos cover three sources of a rendition: one already in the cache, one made from a local
// file, and one with neither. The third is missing from both the uploads and the manifest.
TEST_F(Shares, PublishesRenditionsAndTheManifestOnce) {
  brisolt::testing::LogCapture log;
  const auto album = new_album();
  const std::string k1 = key("cached"), k2 = key("local");
  const auto cached = cache_large(k1, 600, 400);
  // No path is given, so the cached preview is the one source for this photo and must go up
  // unchanged.
  photo(album, 1, {{model::FileRole::original, "IMG_1.JPG", std::nullopt, k1}}, std::pair{600u, 400u});
  const fs::path file = lib.write_image("IMG_2.JPG", scene(300, 200, 2));
  photo(album, 2, {{model::FileRole::original, "IMG_2.JPG", file, k2}}, std::pair{300u, 200u});
  photo(album, 3, {});  // no file: no cache key, left out
  share("s1", album);

  auto listed = publish_ok();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(store.count(library, "preview"), 2u);
  EXPECT_EQ(store.get(library, "preview", k1 + "-l"), std::string(cached.begin(), cached.end()))
      << "uploaded from the cache as it is";
  auto made = store.get(library, "preview", k2 + "-l");
  ASSERT_TRUE(made);
  ASSERT_TRUE(lib.cache().get(k2, PreviewSize::Large)) << "a rendition made here is kept in the cache";
  EXPECT_EQ(*made, text_of(brisolt::testing::read_file(*lib.cache().get(k2, PreviewSize::Large))));
  // Doubled braces are fmt's escape for single ones. The text is compared whole, so the
  // alphabetical order of the JSON keys, the photos in order of day and the lack of spaces all
  // count.
  const std::string want = fmt::format(R"({{"photos":[{{"h":400,"k":"{}","t":"2024-05-01","w":600}},)"
                                       R"({{"h":200,"k":"{}","t":"2024-05-02","w":300}}],"v":1}})",
                                       k1, k2);
  EXPECT_EQ(shares.manifest("s1"), want);
  EXPECT_EQ(log.matching("shared album updated (album=Trip, photos=2)").size(), 1u);
  for (const auto& body : bodies("POST", lib_path("media/have")))
    EXPECT_EQ(body.find("archive"), std::string::npos) << "no archive query without originals allowed";

  // With the log cleared, the counts below belong to the second pass alone. Had either manifest or
  // upload been repeated, it would show here.
  server.clear_log();
  publish_ok();
  EXPECT_TRUE(server.requests("PUT", "/v1/shares/s1/manifest").empty()) << "the hash matches the server's";
  EXPECT_EQ(store.count(library, "preview"), 2u);
  EXPECT_EQ(server.requests("POST", lib_path("media/have")).size(), 1u) << "one question per share";
}

// Two computers hold different previews of the same photos: each writes the manifest from the
// catalog alone, byte for byte the same, so neither republishes the other's.
TEST_F(Shares, TheManifestIsTheCatalogsWhateverPreviewsAreHere) {
  // Four photos cover the size rules: a large one, a large one turned on its side, a small one
  // turned upside down, and one whose size isn't known.
  const auto album = new_album();
  const std::string k1 = key("upright"), k2 = key("turned"), k3 = key("small"), k4 = key("unknown");
  photo(album, 1, {{model::FileRole::original, "A.CR3", std::nullopt, k1}}, std::pair{6000u, 4000u});
  // Stored 6000 x 4000, shown a quarter turn: 1365 x 2048 upright.
  photo(album, 2, {{model::FileRole::original, "B.CR3", std::nullopt, k2}}, std::pair{6000u, 4000u}, uint8_t{6});
  photo(album, 3, {{model::FileRole::original, "C.JPG", std::nullopt, k3}}, std::pair{640u, 480u}, uint8_t{3});
  photo(album, 4, {{model::FileRole::original, "D.JPG", std::nullopt, k4}});  // no size known
  share("s", album);
  // The long side is brought down to 2048 and the other follows: 4000 * 2048 / 6000 = 1365.33,
  // written as 1365. Orientation 6 swaps the sides, orientation 3 doesn't. 640 x 480 is below the
  // limit and isn't enlarged. Without a known size, h and w are left out instead of being written
  // as zero.
  const std::string want = fmt::format(R"({{"photos":[{{"h":1365,"k":"{}","t":"2024-05-01","w":2048}},)"
                                       R"({{"h":2048,"k":"{}","t":"2024-05-02","w":1365}},)"
                                       R"({{"h":480,"k":"{}","t":"2024-05-03","w":640}},)"
                                       R"({{"k":"{}","t":"2024-05-04"}}],"v":1}})",
                                       k1, k2, k3, k4);
  // Removes one size of preview for all four keys. The error_code overload keeps remove from
  // throwing.
  const auto drop = [&](PreviewSize size) {
    for (const auto& k : {k1, k2, k3, k4}) {
      std::error_code ec;
      if (auto p = lib.cache().path(k, size)) fs::remove(*p, ec);
    }
  };
  struct Row {
    const char* name;
    bool large, thumb;
  };
  for (const Row& r : {Row{"large only", true, false}, Row{"thumbnail only", false, true}, Row{"both", true, true},
                       Row{"none", false, false}}) {
    SCOPED_TRACE(r.name);
    // Clearing both sizes first makes each row start with just the previews it names, not those of
    // the row before.
    drop(PreviewSize::Large);
    drop(PreviewSize::Thumb);
    // Raised before each picture, so the previews differ from one another and none could pass for
    // the size the catalog records.
    uint32_t seed = 1;
    for (const auto& k : {k1, k2, k3, k4}) {
      // Previews of sizes of their own, as another computer's renderer could have made them.
      if (r.large) cache_large(k, 300, 200, ++seed);
      if (r.thumb) {
        ASSERT_TRUE(lib.cache().put(k, PreviewSize::Thumb, jpeg_of(scene(120, 90, ++seed), 80)));
      }
    }
    publish_ok();
    EXPECT_EQ(shares.manifest("s"), want);
    // The log isn't cleared between rows, so the count covers all passes so far: it must be 1
    // after the first row and still 1 after the fourth.
    EXPECT_EQ(server.requests("PUT", "/v1/shares/s/manifest").size(), 1u)
        << "sent at the first row and never again: it never changed";
  }
}

// One share is expired and the other names an album id that can't be read. Both come back in the
// list, yet neither gets a manifest or causes an upload.
TEST_F(Shares, ExpiredAndUnreadableSharesAreListedButLeftAlone) {
  const auto album = new_album();
  // The preview is ready in the cache, so the count of zero uploads below comes from skipping the
  // share and not from having nothing to send.
  cache_large(key("a"), 64, 48);
  photo(album, 1, {{model::FileRole::original, "A.JPG", std::nullopt, key("a")}});
  share("gone", album);
  shares.set_expired("gone", true);
  shares.put(testing::server::ShareStore::share("odd", library, "not an id", "Odd"));
  auto listed = publish_ok();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].expired);
  EXPECT_EQ(store.count(library, "preview"), 0u);
  EXPECT_FALSE(shares.manifest("gone"));
  EXPECT_FALSE(shares.manifest("odd"));

  // When the list of shares can't be had, the whole call fails, unlike an error within one share.
  // The message joins the reply's status with the error text from its JSON body.
  server.fault("GET", "/v1/shares", Fault::reply(500, R"({"error":"down"})"));
  auto failed = publish_all(cat, *session, *media, lib.cache());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "server refused: 500 down");
}

// Two shares of the same album differ in one flag, and one of the two photos has its original in
// the archive. An original is offered where both conditions hold: a single entry in a single
// manifest.
TEST_F(Shares, OriginalsOnlyWhereAllowedAndArchived) {
  const auto album = new_album();
  const std::string k1 = key("one"), k2 = key("two");
  cache_large(k1, 64, 48);
  cache_large(k2, 64, 48);
  photo(album, 1, {{model::FileRole::original, "ONE.CR3", std::nullopt, k1}}, std::pair{64u, 48u});
  photo(album, 2, {{model::FileRole::original, "TWO.CR3", std::nullopt, k2}}, std::pair{64u, 48u});
  // Any bytes will do here, as publishing needs to know that the archive has this key and doesn't
  // read the content: the preview is already cached.
  store.put(library, "archive", k1, "raw bytes");
  share("closed", album);
  share("open", album, true);
  publish_ok();
  EXPECT_EQ(shares.manifest("closed"), fmt::format(R"({{"photos":[{{"h":48,"k":"{}","t":"2024-05-01","w":64}},)"
                                                   R"({{"h":48,"k":"{}","t":"2024-05-02","w":64}}],"v":1}})",
                                                   k1, k2));
  // The archived photo gains n, its file name, and o, its archive key. The second photo has
  // neither, even though this share allows originals.
  EXPECT_EQ(shares.manifest("open"),
            fmt::format(R"({{"photos":[{{"h":48,"k":"{}","n":"ONE.CR3","o":"{}","t":"2024-05-01","w":64}},)"
                        R"({{"h":48,"k":"{}","t":"2024-05-02","w":64}}],"v":1}})",
                        k1, k1, k2));
  // Both shares ask about previews at the same path, so the bodies are searched for the kind. One
  // match means that the closed share never asked about the archive.
  size_t archive_questions = 0;
  for (const auto& body : bodies("POST", lib_path("media/have")))
    if (body.find("\"archive\"") != std::string::npos) ++archive_questions;
  EXPECT_EQ(archive_questions, 1u);
}

// JSON has to be valid UTF-8, so a damaged name must not stop the manifest from being written.
TEST_F(Shares, ANameThatIsNotUtf8StillPublishes) {
  const auto album = new_album();
  const std::string k = key("bad");
  cache_large(k, 64, 48);
  photo(album, 1, {{model::FileRole::original, "IMG_1.CR3", std::nullopt, k}}, std::pair{64u, 48u});
  // Only a damaged catalog holds such a name: the catalog refuses it on the way in.
  ASSERT_TRUE(cat.conn.exec("UPDATE files SET name = CAST(X'494D475FFFFE2E435233' AS TEXT)"));
  store.put(library, "archive", k, "raw bytes");
  share("s", album, true);
  publish_ok();
  // Each of the two bad bytes turns into one replacement character, EF BF BD in UTF-8, while the
  // rest of the name stays.
  EXPECT_EQ(shares.manifest("s"),
            fmt::format("{{\"photos\":[{{\"h\":48,\"k\":\"{}\",\"n\":\"IMG_\xEF\xBF\xBD\xEF\xBF\xBD.CR3\",\"o\":\"{}\","
                        "\"t\":\"2024-05-01\",\"w\":64}}],\"v\":1}}",
                        k, k));
  // The replacement must come out the same each time: the manifest's hash would otherwise differ
  // and the share would be sent again on each pass.
  server.clear_log();
  publish_ok();
  EXPECT_TRUE(server.requests("PUT", "/v1/shares/s/manifest").empty()) << "and is not sent again";
}

// Both shares allow originals but have none to ask about: one album is empty, the other holds a
// proxy file, which doesn't count as an original.
TEST_F(Shares, NoArchiveQuestionWithoutOriginals) {
  const auto empty = new_album("Empty");
  const auto previews_only = new_album("Previews");
  cache_large(key("v"), 32, 24);
  photo(previews_only, 1, {{model::FileRole::proxy, "V.DNG", std::nullopt, key("v")}});
  share("e", empty, true, "Empty");
  share("p", previews_only, true, "Previews");
  publish_ok();
  // An empty album still gets a manifest, with an empty list of photos.
  EXPECT_EQ(shares.manifest("e"), R"({"photos":[],"v":1})");
  ASSERT_TRUE(shares.manifest("p"));
  EXPECT_EQ(shares.manifest("p")->find("\"o\""), std::string::npos);
  for (const auto& body : bodies("POST", lib_path("media/have")))
    EXPECT_EQ(body.find("archive"), std::string::npos) << "no question with an empty list of keys: " << body;
}

// A call sends at most 40 previews, so 50 photos take two: 40 go up first and the remaining 10 in
// the next call.
TEST_F(Shares, FortyUploadsPerCall) {
  const auto album = new_album();
  for (int i = 0; i < 50; ++i) {
    const std::string k = key("p" + std::to_string(i));
    cache_large(k, 32, 24, static_cast<uint32_t>(i));
    photo(album, 1 + i % 28, {{model::FileRole::original, fmt::format("P{}.JPG", i), std::nullopt, k}});
  }
  share("s", album);
  publish_ok();
  EXPECT_EQ(store.count(library, "preview"), 40u);
  const std::string manifest = shares.manifest("s").value_or("");
  // Counts opening braces: 50 for the photos and 1 for the object around them. The manifest
  // therefore goes out in the first call, ahead of the 10 previews still to come.
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '{'), 51) << "the manifest names every photo";
  publish_ok();
  EXPECT_EQ(store.count(library, "preview"), 50u);
}

// These photos are in no album and there is no share, so the limit seen here is that of
// serve_wanted itself: 40 of 45 in the first call and the last 5 in the second.
TEST_F(Shares, WantedRenditionsHaveABudgetOfTheirOwn) {
  std::vector<std::string> wanted;
  for (int i = 0; i < 45; ++i) {
    const std::string k = key("w" + std::to_string(i));
    cache_large(k, 32, 24, static_cast<uint32_t>(i));
    brisolt::testing::PhotoSpec spec;
    spec.files = {{model::FileRole::original, fmt::format("W{}.JPG", i), std::nullopt, k}};
    lib.add(spec);
    wanted.push_back(k);
  }
  store.set_wanted(wanted);
  ASSERT_TRUE(serve_wanted(cat, *media, lib.cache()));
  EXPECT_EQ(store.count(library, "preview"), 40u);
  ASSERT_TRUE(serve_wanted(cat, *media, lib.cache()));
  EXPECT_EQ(store.count(library, "preview"), 45u);
}

// With neither a file nor a cached preview, each photo needs its original fetched from the archive
// and rendered. That has a lower limit than uploads: 20 of 25 in the first call, then 5.
TEST_F(Shares, TwentyBackupFetchesPerCall) {
  const auto album = new_album();
  for (int i = 0; i < 25; ++i) {
    const std::string k = key("b" + std::to_string(i));
    store.put(library, "archive", k, text_of(jpeg_of(scene(40, 30, static_cast<uint32_t>(i)), 80)));
    photo(album, 1 + i, {{model::FileRole::original, fmt::format("B{}.JPG", i), std::nullopt, k}});
  }
  share("s", album);
  publish_ok();
  EXPECT_EQ(store.count(library, "preview"), 20u);
  // TMPDIR points at this folder, so a copy left behind after rendering would be counted here.
  EXPECT_EQ(entries(tmp.path()), 0u) << "every temporary copy is gone";
  publish_ok();
  EXPECT_EQ(store.count(library, "preview"), 25u);
  EXPECT_EQ(entries(tmp.path()), 0u);
}

// A pause isn't an error: publishing succeeds, but the archive copy is not requested, so there is
// nothing to render or upload.
TEST_F(Shares, PausedMediaFetchesNoBackupCopy) {
  const auto album = new_album();
  store.put(library, "archive", key("p"), text_of(jpeg_of(scene(40, 30, 1), 80)));
  photo(album, 1, {{model::FileRole::original, "P.JPG", std::nullopt, key("p")}});
  share("s", album);
  media->paused = true;
  publish_ok();
  media->paused = false;
  EXPECT_EQ(store.count(library, "preview"), 0u);
  EXPECT_TRUE(server.requests("GET", lib_path("media/archive/" + key("p"))).empty());
}

// The first album has two photos so that one can fail while another is still waiting; the second
// album shows that the call carries on with the next share.
TEST_F(Shares, AnUploadErrorEndsOnlyThatShare) {
  brisolt::testing::LogCapture log;
  const auto first = new_album("First"), second = new_album("Second");
  cache_large(key("f1"), 32, 24);
  cache_large(key("f2"), 32, 24);
  cache_large(key("s1"), 32, 24);
  photo(first, 1, {{model::FileRole::original, "F1.JPG", std::nullopt, key("f1")}});
  photo(first, 2, {{model::FileRole::original, "F2.JPG", std::nullopt, key("f2")}});
  photo(second, 3, {{model::FileRole::original, "S1.JPG", std::nullopt, key("s1")}});
  share("a", first, false, "First");
  share("b", second, false, "Second");
  // The fault hits the photo of day 1, which is taken before that of day 2. Were the order
  // reversed, f2 would already be on the server and the check below would fail.
  server.fault("PUT", lib_path("media/preview/" + key("f1") + "-l"), Fault::reply(507, R"({"error":"full"})"));
  publish_ok();
  EXPECT_FALSE(store.get(library, "preview", key("f2") + "-l")) << "the rest of that share is not tried";
  // No manifest is written for a share whose uploads broke off. The error reaches the log with the
  // album's name, and publish_ok still sees success.
  EXPECT_FALSE(shares.manifest("a"));
  EXPECT_TRUE(store.get(library, "preview", key("s1") + "-l"));
  EXPECT_TRUE(shares.manifest("b"));
  EXPECT_EQ(log.matching("couldn't update a shared album: server refused: 507 full (album=First)").size(), 1u);
}

// A rendition goes up when the server wants it and the catalog knows the key. k2 is cached but not
// wanted, and so stays here.
TEST_F(Shares, ServeWanted) {
  const auto album = new_album();
  const std::string k1 = key("w1"), k2 = key("w2"), k3 = key("w3");
  cache_large(k1, 32, 24);
  cache_large(k2, 32, 24);
  cache_large(k3, 32, 24);
  photo(album, 1, {{model::FileRole::original, "W1.JPG", std::nullopt, k1}});
  photo(album, 2, {{model::FileRole::original, "W2.JPG", std::nullopt, k2}});
  photo(album, 3, {{model::FileRole::original, "W3.JPG", std::nullopt, k3}});

  ASSERT_TRUE(serve_wanted(cat, *media, lib.cache()));
  EXPECT_EQ(calls(lib_path("media")), (std::vector<std::string>{"GET " + lib_path("media/wanted")}))
      << "no wanted keys: nothing listed, nothing asked";

  // A developed photo is wanted by its file's BLAKE3; its rendition goes under its cache key.
  const std::string k4 = key("w4");
  const auto developed = photo(album, 4, {{model::FileRole::original, "W4.JPG", std::nullopt, k4}});
  model::Develop d;
  d.exposure = 1.0f;
  commit({model::AssetSet{developed, model::DevelopValue{d}}});
  // Read after the commit, because developing changes the cache key: it no longer equals the
  // file's own key, as the next check makes sure.
  const std::string dev_key = *row_of(developed).cache_key();
  ASSERT_NE(dev_key, k4);
  cache_large(dev_key, 32, 24);

  // k4 is the developed photo's file key, so its rendition must be found through the file and
  // stored under dev_key. The last entry matches no photo and is passed over without an error.
  // Three uploads remain: k1, k3 and dev_key.
  store.set_wanted({k1, k3, k4, "someone-else"});
  ASSERT_TRUE(serve_wanted(cat, *media, lib.cache()));
  EXPECT_TRUE(store.get(library, "preview", k1 + "-l"));
  EXPECT_FALSE(store.get(library, "preview", k2 + "-l"));
  EXPECT_TRUE(store.get(library, "preview", k3 + "-l"));
  EXPECT_TRUE(store.get(library, "preview", dev_key + "-l"));
  EXPECT_EQ(store.count(library, "preview"), 3u);

  // The fault answers a single request. Failing to get the wanted list is returned as an error,
  // not just logged.
  server.fault("GET", lib_path("media/wanted"), Fault::reply(500, R"({"error":"no"})").once());
  EXPECT_EQ(serve_wanted(cat, *media, lib.cache()).error().display(), "server refused: 500 no");
}

// An extension is the lower-cased part after the last dot of the last path component, and it must
// consist of plain ASCII letters and digits. It becomes part of a temporary file's name, so
// separators, spaces, percent signs and other bytes give no extension at all. A name that starts
// with its sole dot has none either.
TEST(Names, ExtensionsAndKeys) {
  struct Row {
    const char* name;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {"IMG_1.JPG", "jpg"},
      {"a.b.Jpeg", "jpeg"},
      {"raw.CR3", "cr3"},
      {"noext", std::nullopt},
      {".jpg", std::nullopt},
      {"x.", std::nullopt},
      {"a.jp g", std::nullopt},
      {"a.j/pg", std::nullopt},
      {"dir.jpg/file", std::nullopt},
      {"a.jpg/../../etc", std::nullopt},
      {"a.%2e", std::nullopt},
      {"dir/x.Tif", "tif"},
      {"a.\xC3\xA9", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(extension_of(r.name), r.want);
  }
  // A key is exactly 64 lower-case hex digits. The last case is 3 + 61 = 64 characters long, so it
  // fails on its characters and not on its length.
  EXPECT_TRUE(is_blake3_hex(std::string(64, 'a')));
  EXPECT_FALSE(is_blake3_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_blake3_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_blake3_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_blake3_hex("../" + std::string(61, 'a')));
}

// Calls from_backup on photos whose files exist nowhere but in the archive, without a share or an
// upload around it.
class Backup : public Shares {
 protected:
  // A photo with no file here; its files' keys and names as given.
  model::AssetId remote_photo(std::vector<FileSpec> files) {
    brisolt::testing::PhotoSpec spec;
    spec.files = std::move(files);
    return lib.add(spec);
  }
  // from_backup takes the source found for the row, so source_for runs first, and it must report
  // the original as missing. An empty result means that no file of the photo could be fetched and
  // rendered.
  std::optional<std::vector<uint8_t>> render(const model::AssetId& id, const fs::path& root) {
    const auto row = row_of(id);
    auto source = previews::source_for(cat, row);
    EXPECT_TRUE(source && source->original_missing);
    return from_backup(cat, *media, row, *source, root);
  }
  // Strips the path down to the key, leaving the keys in the order they were asked for. Tests use
  // this to check which files were tried and in what order.
  std::vector<std::string> archive_gets() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path.starts_with(lib_path("media/archive/")))
        out.push_back(r.path.substr(lib_path("media/archive/").size()));
    return out;
  }
  // Kept apart from tmp, so that what is counted here is what from_backup put under the root it
  // was given.
  brisolt::testing::TempDir root{"share-root"};
};

// The raw file is listed first and is the original, yet the JPEG is fetched before it. As the JPEG
// renders, the raw file is never requested.
TEST_F(Backup, JpegFirstInAPrivateFolderRemovedAfterwards) {
  // The copy is gone by the time render returns, and its path appears just in a debug line, so
  // brisolt's log level is lowered to debug.
  brisolt::testing::LogCapture log("warn,brisolt=debug");
  const std::string raw = key("raw"), jpg = key("jpg");
  store.put(library, "archive", raw, "not really a raw file");
  store.put(library, "archive", jpg, text_of(jpeg_of(scene(300, 200, 5), 85)));
  const auto id = remote_photo({{model::FileRole::original, "IMG.CR3", std::nullopt, raw},
                                {model::FileRole::alternate, "IMG.jpeg", std::nullopt, jpg}});
  auto got = render(id, root.path());
  ASSERT_TRUE(got);
  auto image = imaging::decode(*got);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 300u);
  EXPECT_EQ(archive_gets(), (std::vector<std::string>{jpg})) << "the JPEG is fetched first and renders";
  const auto lines = log.matching("rendering a backup copy");
  ASSERT_EQ(lines.size(), 1u);
  // Skips the 5 characters of "path=" and then cuts at the closing bracket that ends the line's
  // fields.
  const std::string temp = lines[0].substr(lines[0].find("path=") + 5);
  const fs::path path(temp.substr(0, temp.find(')')));
  // The copy's name is a prefix, the first 16 characters of the key and the file's own extension.
  // It lies in a folder of its own, one level below root.
  EXPECT_EQ(path.filename(), "brisolt-share-" + jpg.substr(0, 16) + ".jpeg");
  EXPECT_EQ(path.parent_path().parent_path(), root.path());
  EXPECT_TRUE(path.parent_path().filename().string().starts_with("brisolt-share-"));
  EXPECT_EQ(entries(root.path()), 0u) << "the copy and its folder are gone";
}

// Looks at the temporary copy at the moment it is rendered, from the debug line written then.
class Watch final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Unset until the awaited line arrives, so a test can tell that it never came from permissions
  // that were wrong.
  std::optional<fs::perms> dir, file;
  std::optional<std::string> bytes;

 protected:
  // Must run within the logging call itself: from_backup removes the copy soon after, and a sink
  // called later would find nothing to look at. Other lines are ignored.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text(msg.payload.data(), msg.payload.size());
    const auto at = text.find("path=");
    if (text.find("rendering a backup copy") == std::string::npos || at == std::string::npos) return;
    const fs::path path(text.substr(at + 5, text.rfind(')') - at - 5));
    dir = fs::status(path.parent_path()).permissions();
    // symlink_status doesn't follow links, so this describes the entry itself and not something it
    // might point to.
    file = fs::symlink_status(path).permissions();
    bytes = text_of(brisolt::testing::read_file(path));
  }
  void flush_() override {}
};

TEST_F(Backup, TheCopyIsPrivateWhileItExists) {
  const std::string jpg = key("private");
  const std::string bytes = text_of(jpeg_of(scene(64, 48, 5), 85));
  store.put(library, "archive", jpg, bytes);
  const auto id = remote_photo({{model::FileRole::original, "P.JPG", std::nullopt, jpg}});
  auto watch = std::make_shared<Watch>();
  // Without the debug level the awaited line would not reach the sink. Both sink and level are put
  // back before the first ASSERT, which leaves the test at once when it fails.
  base::set_log_filter("warn,brisolt=debug");
  base::add_log_sink(watch);
  auto got = render(id, root.path());
  base::remove_log_sink(watch);
  base::set_log_filter("");
  ASSERT_TRUE(got);
  ASSERT_TRUE(watch->dir && watch->file);
  // Mode 0700 for the folder and 0600 for the file: the owner alone can get at the copy while it
  // exists.
  EXPECT_EQ(*watch->dir, fs::perms::owner_all);
  EXPECT_EQ(*watch->file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(watch->bytes, bytes);
  EXPECT_EQ(entries(root.path()), 0u);
}

TEST_F(Backup, FailuresTryTheNextFileAndLeaveNothingBehind) {
  brisolt::testing::LogCapture log("warn,brisolt=debug");
  const std::string missing = key("missing"), huge = key("huge"), junk = key("junk"), good = key("good");
  // Recorded sizes are 1 byte: the margin lets a small JPEG through but not a copy past it.
  store.put(library, "archive", huge, std::string(kCopyMargin + 2, 'x'));
  // Begins like a JPEG but can't be decoded, so it passes the fetch and fails at rendering.
  store.put(library, "archive", junk, "\xff\xd8\xff\xe0 not a jpeg");
  store.put(library, "archive", good, text_of(jpeg_of(scene(64, 48, 7), 85)));
  const std::string png = key("png");
  std::vector<std::uint8_t> rgba(16 * 16 * 4, 200);
  auto encoded = imaging::encode_png_rgba(16, 16, rgba);
  ASSERT_TRUE(encoded);
  store.put(library, "archive", png, std::string(reinterpret_cast<const char*>(encoded->data()), encoded->size()));
  // Each file but the last fails for a reason of its own: not in the archive, too large, not
  // decodable, no extension, a malformed key of the right length, and a sidecar. D and F carry the
  // key of a good JPEG, so fetching either would have given a picture.
  const auto id = remote_photo({{model::FileRole::original, "A.JPG", std::nullopt, missing},
                                {model::FileRole::alternate, "B.JPG", std::nullopt, huge},
                                {model::FileRole::alternate, "C.JPG", std::nullopt, junk},
                                {model::FileRole::alternate, "D", std::nullopt, good},
                                {model::FileRole::alternate, "E.JPG", std::nullopt, "../" + good.substr(3)},
                                {model::FileRole::sidecar, "F.JPG", std::nullopt, good},
                                {model::FileRole::alternate, "G.PNG", std::nullopt, png}});
  auto got = render(id, root.path());
  ASSERT_TRUE(got) << "the PNG renders";
  auto image = imaging::decode(*got);
  ASSERT_TRUE(image);
  // The PNG is 16 pixels wide and the good JPEG 64, so the width tells which of them was rendered.
  EXPECT_EQ(image->width, 16u);
  EXPECT_EQ(archive_gets(), (std::vector<std::string>{missing, huge, junk, png}))
      << "no extension, a key not of the catalog's form, and a sidecar are never fetched";
  EXPECT_EQ(log.matching("not in the backup (file=A.JPG)").size(), 1u);
  // Its reply announces more than the record and the margin allow: refused on its head.
  EXPECT_EQ(log.matching("couldn't fetch from the backup: bad reply: the server announces 1048578 bytes for 1048577 "
                         "bytes recorded (file=B.JPG)")
                .size(),
            1u);
  EXPECT_EQ(log.matching("couldn't render it (file=C.JPG)").size(), 1u);
  EXPECT_EQ(entries(root.path()), 0u);
}

TEST_F(Backup, AnUnwritableFolderLogsAndTriesTheNext) {
  brisolt::testing::LogCapture log;
  const std::string a = key("a"), b = key("b");
  store.put(library, "archive", a, text_of(jpeg_of(scene(64, 48, 1), 85)));
  store.put(library, "archive", b, text_of(jpeg_of(scene(64, 48, 2), 85)));
  const auto id = remote_photo(
      {{model::FileRole::original, "A.JPG", std::nullopt, a}, {model::FileRole::alternate, "B.JPG", std::nullopt, b}});
  // The root doesn't exist, so no copy can be saved. Both files are still fetched, one after the
  // other, and the result is empty.
  EXPECT_FALSE(render(id, root.path() / "not there"));
  EXPECT_EQ(log.matching("couldn't save it for a moment: No such file or directory (file=A.JPG)").size(), 1u);
  EXPECT_EQ(log.matching("couldn't render it (file=A.JPG)").size(), 1u);
  EXPECT_EQ(log.matching("couldn't render it (file=B.JPG)").size(), 1u);
  EXPECT_EQ(archive_gets(), (std::vector<std::string>{a, b}));

  // Now the folder is fine but the first fetch is refused. The second file gives the picture, so a
  // server error on one file doesn't end the search.
  server.fault("GET", lib_path("media/archive/" + a), Fault::reply(500, R"({"error":"oops"})"));
  EXPECT_TRUE(render(id, root.path()));
  EXPECT_EQ(log.matching("couldn't fetch from the backup: server refused: 500 oops (file=A.JPG)").size(), 1u);
  EXPECT_EQ(entries(root.path()), 0u);
}

}  // namespace
}  // namespace brisolt::desktop::shares
