/*
 * Checks how a photo catalog becomes the JSON parts of a web index, and how those parts reach the
 * server. build() gives a "meta" part, with albums, keywords and years, plus one part for each
 * year and one for undated photos. update() skips an unchanged catalog version and anything within
 * a minute of the last attempt; otherwise it asks the server what it holds, uploads the parts that
 * differ and then deletes those that are gone. Tests fill the catalog through commits and compare
 * exact bytes and the exact order of requests.
 */
#include "runners/web_index.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/query.h"
#include "runners/share_bed.h"
#include "support/log_capture.h"
#include "sync/shares.h"

namespace brisolt::desktop::web_index {
namespace {

using namespace std::chrono_literals;
using model::CollectionKind;
using testing::server::Fault;

// The defaults describe a photo with an original file but no time or size. Clearing file leaves a
// bare asset, which the index treats differently from one with an original.
struct PhotoSpec {
  std::string name = {};
  std::optional<model::CaptureTime> time = {};
  std::optional<uint32_t> width = {}, height = {};
  std::optional<uint8_t> orientation = {};
  bool file = true;
};

class WebIndexTest : public ::testing::Test, public testing::ShareBed {
 protected:
  // The asset and its original go into one commit, asset first, so the catalog version doesn't
  // move between them.
  model::AssetId add(const PhotoSpec& p) {
    const model::AssetId asset;
    model::AssetMeta meta;
    meta.capture_time = p.time;
    meta.width = p.width;
    meta.height = p.height;
    meta.orientation = p.orientation;
    std::vector<model::OpBody> ops{model::AssetCreate{asset, meta}};
    if (p.file) {
      model::FileMeta f;
      f.role = model::FileRole::original;
      // The key comes from the name alone, so a test can work out the expected "k" and "o" with
      // key_of(). Two photos of the same name would share a key.
      f.blake3 = key_of(p.name);
      f.sha256 = brisolt::testing::fake_key("sha" + p.name);
      f.size = 10;
      f.format = "jpg";
      f.name = p.name;
      ops.push_back(model::FileAdd{asset, f});
    }
    commit(std::move(ops));
    return asset;
  }
  static std::string key_of(const std::string& name) { return brisolt::testing::fake_key(name); }
  model::CollectionId album(std::string name, CollectionKind kind, std::optional<model::CollectionId> parent = {},
                            std::optional<json::Value> query = {}) {
    const model::CollectionId id;
    commit({model::CollectionCreate{id, parent, std::move(name), kind, std::move(query)}});
    return id;
  }
  // Expected texts take the name from the catalog's own listing, so they don't depend on how the
  // catalog derives it from the file.
  std::string name_of(const model::AssetId& id) {
    auto rows = cat.list_assets({});
    for (const auto& r : rows.value())
      if (r.id == id) return r.name;
    ADD_FAILURE() << "not listed";
    return {};
  }
  static model::CaptureTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, uint32_t ns = 0) {
    return *model::CaptureTime::make(y, mo, d, h, mi, s, ns);
  }
  // A failed build is recorded as a test failure and gives empty parts, so the caller's checks on
  // the size or content fail as well.
  Parts built() {
    auto p = build(cat);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : Parts{};
  }
};

TEST_F(WebIndexTest, LibraryWithoutPhotosGivesOnlyMeta) {
  const auto folder = album("Folder", CollectionKind::set);
  const auto trips = album("trips", CollectionKind::manual, folder);
  catalog::query::AssetFilter best_filter;
  // A smart album is listed even when nothing matches, with a count of 0.
  best_filter.min_rating = 4;
  const auto best = album("Best", CollectionKind::smart, std::nullopt, catalog::query::filter_to_json(best_filter));
  const Parts parts = built();
  ASSERT_EQ(parts.size(), 1u);
  // Only the folder has a null count, since it holds albums and not photos; the two albums show 0.
  // Doubled braces are fmt's escape for a single one, and the ids fill the places in text order,
  // the folder's a second time as the parent of "trips".
  EXPECT_EQ(parts.at("meta"),
            fmt::format(R"({{"albums":[)"
                        R"({{"count":0,"cover":null,"id":"{}","kind":"smart","name":"Best","parent":null}},)"
                        R"({{"count":null,"cover":null,"id":"{}","kind":"folder","name":"Folder","parent":null}},)"
                        R"({{"count":0,"cover":null,"id":"{}","kind":"album","name":"trips","parent":"{}"}}],)"
                        R"("keywords":[],"photos":0,"v":1,"years":[]}})",
                        best.to_string(), folder.to_string(), trips.to_string(), folder.to_string()));
}

TEST_F(WebIndexTest, ByteExactParts) {
  const auto trips = album("Trips", CollectionKind::manual);
  catalog::query::AssetFilter picks;
  picks.flag = model::Flag::pick;
  const auto best = album("Best", CollectionKind::smart, std::nullopt, catalog::query::filter_to_json(picks));
  const model::KeywordId cats, dogs;
  commit({model::KeywordCreate{cats, std::nullopt, "Cats"}, model::KeywordCreate{dogs, std::nullopt, "Dogs"}});

  // Shot in the last second of a year, turned on its side, with everything set.
  const auto p1 = add({"IMG_1.JPG", at(2024, 12, 31, 23, 59, 59, 500'000'000), 4000, 3000, 6});
  // Orientation 6 is a quarter turn, so the stored 4000 by 3000 comes out as "w" 3000 and "h"
  // 4000. The quotes in the title check the JSON escaping.
  commit({model::AssetSet{p1, model::RatingValue{*model::Rating::try_from(3)}},
          model::AssetSet{p1, model::FlagValue{model::Flag::reject}},
          model::AssetSet{p1, model::LabelValue{model::ColorLabel::red}},
          model::AssetSet{p1, model::TitleValue{"A \"title\""}}, model::AssetSet{p1, model::CaptionValue{"Cap"}},
          model::Membership{trips, p1, true}, model::Tag{p1, cats, true}});
  // Width without height, rating 0, a pick (so the smart album lists it).
  const auto p2 = add({"IMG_2.JPG", at(2019, 6, 1, 10, 0, 0), 4000, std::nullopt, 1});
  // The pick is what puts this photo in the smart album, so that album's id appears in its "a"
  // list without any membership.
  commit({model::AssetSet{p2, model::FlagValue{model::Flag::pick}}});
  const auto p3 = add({"IMG_3.JPG", std::nullopt});
  const auto p4 = add({"no file", at(2020, 1, 1, 0, 0, 0), std::nullopt, std::nullopt, std::nullopt, false});
  // A trashed photo: its keyword has no other photo.
  const auto p5 = add({"IMG_5.JPG", at(2021, 1, 1, 0, 0, 0)});
  // Trashing the only photo tagged "Dogs" has to remove that keyword from meta and keep 2021 from
  // getting a part.
  commit({model::Tag{p5, dogs, true}, model::AssetSet{p5, model::TrashedValue{true}}});
  (void)p4;
  // A deleted album still holding p1: named nowhere, not even in p1's albums.
  const auto gone = album("Gone", CollectionKind::manual);
  // The membership is set before the album is trashed and stays in the catalog, so the album has
  // to be left out by its own state.
  commit({model::Membership{gone, p1, true}, model::CollectionTrash{gone, true}});

  const Parts parts = built();
  ASSERT_EQ(parts.size(), 4u);
  const std::string k1 = key_of("IMG_1.JPG"), k2 = key_of("IMG_2.JPG"), k3 = key_of("IMG_3.JPG");
  // The half second is cut off, not rounded, which keeps the photo at 23:59:59 and in 2024. Keys
  // are in alphabetical order, and the reject flag is written as "x".
  EXPECT_EQ(parts.at("2024"),
            fmt::format(R"({{"photos":[{{"a":["{}"],"c":"Cap","f":"x","h":4000,"id":"{}","k":"{}","kw":["{}"],)"
                        R"("l":"red","n":"{}","o":"{}","r":3,"t":"2024-12-31T23:59:59","ti":"A \"title\"","w":3000}}],)"
                        R"("v":1}})",
                        trips.to_string(), p1.to_string(), k1, cats.to_string(), name_of(p1), k1));
  // Unset values are left out instead of being written as null: there is no "h", and a rating of 0
  // gives no "r".
  EXPECT_EQ(parts.at("2019"), fmt::format(R"({{"photos":[{{"a":["{}"],"f":"p","id":"{}","k":"{}","n":"{}","o":"{}",)"
                                          R"("t":"2019-06-01T10:00:00","w":4000}}],"v":1}})",
                                          best.to_string(), p2.to_string(), k2, name_of(p2), k2));
  EXPECT_EQ(parts.at("undated"), fmt::format(R"({{"photos":[{{"id":"{}","k":"{}","n":"{}","o":"{}"}}],"v":1}})",
                                             p3.to_string(), k3, name_of(p3), k3));
  // The total is 4 because it counts the photo without a file, while the years add up to 3 because
  // that photo is in no part; hence there is no 2020. Undated comes first, then the newest year.
  // Covers are file keys, not asset ids.
  EXPECT_EQ(parts.at("meta"),
            fmt::format(R"({{"albums":[)"
                        R"({{"count":1,"cover":"{}","id":"{}","kind":"smart","name":"Best","parent":null}},)"
                        R"({{"count":1,"cover":"{}","id":"{}","kind":"album","name":"Trips","parent":null}}],)"
                        R"("keywords":[{{"count":1,"id":"{}","name":"Cats","parent":null}}],"photos":4,"v":1,)"
                        R"("years":[{{"n":1,"part":"undated"}},{{"n":1,"part":"2024"}},{{"n":1,"part":"2019"}}]}})",
                        k2, best.to_string(), k1, trips.to_string(), cats.to_string()));
  // Uploads depend on comparing content, so a build whose bytes varied would send unchanged parts
  // again.
  EXPECT_EQ(built(), parts) << "the same catalog gives the same bytes";
}

// The earlier photo is added first, so the expected order can't come from the order of insertion.
// Positions of the ids in the text stand for positions in the list.
TEST_F(WebIndexTest, PhotosOfAYearKeepTheListingOrder) {
  const auto early = add({"a.jpg", at(2024, 1, 1, 8, 0, 0)});
  const auto late = add({"b.jpg", at(2024, 7, 1, 8, 0, 0)});
  const Parts parts = built();
  const std::string& y = parts.at("2024");
  ASSERT_NE(y.find(late.to_string()), std::string::npos);
  EXPECT_LT(y.find(late.to_string()), y.find(early.to_string())) << "latest first";
  EXPECT_NE(parts.at("meta").find(R"("years":[{"n":2,"part":"2024"}])"), std::string::npos) << parts.at("meta");
}

class Update : public WebIndexTest {
 protected:
  // The one-minute limit is measured on this clock, so tests cross it by advancing time instead of
  // sleeping.
  WebIndex on_manual_clock() {
    WebIndex w;
    w.clock = clock.steady();
    return w;
  }
  WebIndex index = on_manual_clock();
  // Takes in the listing request and those for single parts, in the order they were made since the
  // log was last cleared.
  std::vector<std::string> index_calls() { return calls(lib_path("index")); }
  void update_ok() {
    auto r = index.update(cat, *media);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(Update, GatingOrderAndDeletions) {
  brisolt::testing::LogCapture log;
  const auto old = add({"old.jpg", at(2019, 5, 5, 5, 5, 5)});
  const auto recent = add({"new.jpg", at(2024, 5, 5, 5, 5, 5)});
  update_ok();
  // Parts go up in name order with meta last, so the list of years arrives after the years it
  // names.
  EXPECT_EQ(index_calls(),
            (std::vector<std::string>{"GET " + lib_path("index"), "PUT " + lib_path("index/2019"),
                                      "PUT " + lib_path("index/2024"), "PUT " + lib_path("index/meta")}));
  EXPECT_EQ(store.index(library), built());
  EXPECT_EQ(log.matching("library index updated for the web (parts=3)").size(), 1u);

  server.clear_log();
  clock.advance(1h);
  update_ok();
  EXPECT_TRUE(index_calls().empty()) << "an unchanged catalog version does nothing, however long ago";

  commit({model::AssetSet{recent, model::RatingValue{*model::Rating::try_from(5)}}});
  clock.advance(0s);
  update_ok();  // the first change after an hour builds at once
  // No album here filters by rating, so meta keeps its bytes and only the photo's year is sent.
  // The call an hour in, which found no change, did not restart the minute, or this one would have
  // been held back.
  EXPECT_EQ(index_calls(), (std::vector<std::string>{"GET " + lib_path("index"), "PUT " + lib_path("index/2024")}))
      << "only the part that changed";
  server.clear_log();

  commit({model::AssetSet{recent, model::RatingValue{*model::Rating::try_from(4)}}});
  clock.advance(59s);
  update_ok();
  EXPECT_TRUE(index_calls().empty()) << "less than a minute after the last build";
  // The minute runs from the last build, not from the call refused at 59 s, so one more second is
  // enough.
  clock.advance(1s);
  update_ok();
  EXPECT_EQ(index_calls(), (std::vector<std::string>{"GET " + lib_path("index"), "PUT " + lib_path("index/2024")}));
  server.clear_log();

  // Every photo of 2019 goes: its part is deleted after the uploads.
  commit({model::AssetSet{old, model::TrashedValue{true}}});
  clock.advance(60s);
  update_ok();
  // Losing 2019 changes the year list and the photo total, so meta is uploaded, while 2024 keeps
  // its bytes. Deleting last means the old meta never points at a part that is already gone.
  EXPECT_EQ(index_calls(), (std::vector<std::string>{"GET " + lib_path("index"), "PUT " + lib_path("index/meta"),
                                                     "DELETE " + lib_path("index/2019")}));
  EXPECT_EQ(store.index(library), built());
}

TEST_F(Update, MatchingHashesSendNothingAndRecordTheVersion) {
  add({"a.jpg", at(2024, 5, 5, 5, 5, 5)});
  update_ok();
  server.clear_log();
  brisolt::testing::LogCapture log;
  // A new object has no recorded version, as after a restart, so it has to ask the server although
  // nothing changed.
  WebIndex fresh = on_manual_clock();
  ASSERT_TRUE(fresh.update(cat, *media));
  EXPECT_EQ(index_calls(), (std::vector<std::string>{"GET " + lib_path("index")}));
  EXPECT_TRUE(log.matching("library index").empty());
  EXPECT_EQ(fresh.version, cat.version().value());
  // Two minutes get past the one-minute limit, so the silence that follows can only come from the
  // recorded version.
  clock.advance(2min);
  server.clear_log();
  ASSERT_TRUE(fresh.update(cat, *media));
  EXPECT_TRUE(index_calls().empty());
}

TEST_F(Update, AFailedUploadWaitsItsMinuteAndRecordsNoVersion) {
  add({"a.jpg", at(2024, 5, 5, 5, 5, 5)});
  add({"b.jpg", at(2023, 5, 5, 5, 5, 5)});
  // The fault applies to one request, so the retry a minute later gets through.
  server.fault("PUT", lib_path("index/2024"), Fault::reply(500, R"({"error":"disk full"})").once());
  auto failed = index.update(cat, *media);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "server refused: 500 disk full");
  EXPECT_EQ(index_calls(), (std::vector<std::string>{"GET " + lib_path("index"), "PUT " + lib_path("index/2023"),
                                                     "PUT " + lib_path("index/2024")}))
      << "the first failed upload ends the update";
  // Recording the version here would make later calls take the catalog for already sent, and 2024
  // and meta would stay missing.
  EXPECT_FALSE(index.version);
  server.clear_log();
  clock.advance(30s);
  update_ok();
  EXPECT_TRUE(index_calls().empty()) << "the failed attempt's start counts";
  // Thirty and thirty seconds make the full minute since the failed attempt began; the call in
  // between didn't extend it.
  clock.advance(30s);
  update_ok();
  EXPECT_EQ(index_calls(), (std::vector<std::string>{"GET " + lib_path("index"), "PUT " + lib_path("index/2024"),
                                                     "PUT " + lib_path("index/meta")}))
      << "2023 is held already";
  EXPECT_EQ(store.index(library), built());
  EXPECT_EQ(index.version, cat.version().value());

  server.fault("GET", lib_path("index"), Fault::reply(503).header("retry-after", "9").once());
  // A new photo and a full minute are both needed to get past the two checks; otherwise update()
  // would succeed without meeting the faulty listing.
  add({"c.jpg", at(2022, 5, 5, 5, 5, 5)});
  clock.advance(60s);
  auto waited = index.update(cat, *media);
  ASSERT_FALSE(waited);
  // A 503 with a retry-after header is reported as a wait and not as a refusal, which lets a
  // caller tell a busy server from a failed upload like the 500 above.
  EXPECT_EQ(waited.error().kind, brisolt::sync::Error::Kind::Wait);
}

}  // namespace
}  // namespace brisolt::desktop::web_index
