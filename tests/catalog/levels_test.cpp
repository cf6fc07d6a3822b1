/*
 * Checks what the catalog keeps from photo analysis: level findings and visual hashes, both stored
 * by key. The first tests write batches with put_levels and put_visual_hashes and read them back,
 * including odd column values, refused inserts and numbers that are not finite. The last two build
 * small libraries out of ops and check the queries that combine assets with their files. Where ops
 * would not produce the wanted state, such as a malformed column or a photo of another library,
 * the tests write it with plain SQL.
 */
#include "catalog/levels.h"

#include <gtest/gtest.h>

#include <limits>

#include "catalog/catalog.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::nth_id;
using testing::rows;
using testing::scalar;

class LevelsTest : public testing::CatalogFixture {
 protected:
  // The blake3 value doubles as the key of the level rows, so tests give each file its own.
  // Passing an id fixes the order between files of the same role; without one the default of
  // FileMeta stays.
  model::FileMeta file(model::FileRole role, const std::string& blake3, const std::string& name = "f.jpg",
                       std::optional<FileId> id = std::nullopt) {
    model::FileMeta f;
    if (id) f.file = *id;
    f.role = role;
    f.blake3 = blake3;
    f.sha256 = "s-" + blake3;
    f.size = 1;
    f.format = "jpeg";
    f.name = name;
    return f;
  }
};

// Values like 0.8f have no exact binary form, yet the tests compare with ==. That works because
// widening a float to SQLite's 64-bit REAL and narrowing it again gives back the same float.
const LevelFound kFound{1.25f, 0.8f, LevelKind::verticals, 0.1f, 0.2f, 0.9f, 0.7f};

TEST_F(LevelsTest, PutReadAndDismiss) {
  // k2 was analysed and nothing was found, while k3 has a finding whose fields are all defaults.
  // The two must stay distinguishable after a round trip.
  std::vector<LevelEntry> entries{{"k1", 2, kFound}, {"k2", 2, std::nullopt}, {"k3", 1, LevelFound{}}};
  ASSERT_TRUE(cat().put_levels(entries));
  auto got = cat().levels();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("k1"), (LevelRow{2, kFound, false}));
  EXPECT_EQ(got->at("k2"), (LevelRow{2, std::nullopt, false}));
  EXPECT_EQ(got->at("k3"), (LevelRow{1, LevelFound{}, false}));
  // With no finding, the seven columns for angle, confidence, kind and the two end points are
  // NULL, shown as ∅. The version is still stored, so the photo counts as analysed.
  EXPECT_EQ(rows(cat().conn, "SELECT * FROM levels WHERE key = 'k2'"),
            (std::vector<std::string>{"k2|2|∅|∅|∅|∅|∅|∅|∅|0"}));
  EXPECT_EQ(scalar(cat().conn, "SELECT kind FROM levels WHERE key = 'k1'"), "verticals");

  // A dismissed photo stays dismissed when it is analysed again.
  ASSERT_TRUE(cat().dismiss_level("k1"));
  // Dismissing an unknown key succeeds without adding a row; the size is still 3 at the end.
  ASSERT_TRUE(cat().dismiss_level("no such key"));
  LevelFound newer{-3.5f, 0.5f, LevelKind::horizon, 0, 0.5f, 1, 0.5f};
  std::vector<LevelEntry> again{{"k1", 3, newer}};
  // The update has to replace version and finding but keep the dismissed flag, so rewriting the
  // whole row from the entry would break this.
  ASSERT_TRUE(cat().put_levels(again));
  got = cat().levels();
  EXPECT_EQ(got->at("k1"), (LevelRow{3, newer, true}));
  EXPECT_EQ(got->size(), 3u);
}

TEST_F(LevelsTest, StoredColumnsReadAsTheyMust) {
  struct Case {
    const char* name;
    const char* values;                  // angle, confidence, kind
    std::optional<LevelKind> want_kind;  // none: the read fails
  };
  // Only the exact text 'horizon' reads as horizon; other text and NULL fall back to verticals.
  // Numbers are stricter: an integer is accepted where a real is expected, but a NULL confidence
  // beside a set angle fails the read.
  const Case cases[] = {
      {"horizon", "1, 1, 'horizon'", LevelKind::horizon},
      {"capital H reads as verticals", "1, 1, 'Horizon'", LevelKind::verticals},
      {"NULL kind reads as verticals", "1, 1, NULL", LevelKind::verticals},
      {"integer numbers are numbers", "1, 2, 'horizon'", LevelKind::horizon},
      {"NULL confidence fails", "1, NULL, 'horizon'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The version 4294967298 is 2^32 + 2, so keeping the low 32 bits leaves 2.
    ASSERT_TRUE(cat().conn.exec(
        fmt::format("DELETE FROM levels; INSERT INTO levels (key, version, angle, confidence, kind, x0, y0, x1, y1) "
                    "VALUES ('k', 4294967298, {}, 0, 0, 0, 0)",
                    c.values)));
    auto got = cat().levels();
    if (!c.want_kind) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Error::Kind::Sqlite);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->at("k").found->kind, *c.want_kind);
    EXPECT_EQ(got->at("k").version, 2u);  // the low 32 bits
  }
}

// A batch is stored whole or not at all, unlike media_mark, which keeps the keys before a failure.
TEST_F(LevelsTest, AFailingEntryLeavesTheTableAsItWas) {
  std::vector<LevelEntry> first{{"a", 2, kFound}};
  ASSERT_TRUE(cat().put_levels(first));
  ASSERT_TRUE(
      cat().conn.exec("CREATE TRIGGER no_b BEFORE INSERT ON levels WHEN NEW.key = 'b' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // "a" comes before the refused "b" and would move to version 9 with no finding, so an unchanged
  // table shows that this earlier write was rolled back too.
  std::vector<LevelEntry> batch{{"a", 9, std::nullopt}, {"b", 2, kFound}, {"c", 2, kFound}};
  auto before = rows(cat().conn, "SELECT * FROM levels ORDER BY key");
  EXPECT_FALSE(cat().put_levels(batch));
  EXPECT_EQ(rows(cat().conn, "SELECT * FROM levels ORDER BY key"), before);

  ASSERT_TRUE(
      cat().conn.exec("CREATE TRIGGER no_vb BEFORE INSERT ON visual_hashes WHEN NEW.key = 'b' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The same rule for hashes: "a" is accepted first, and the table must still be empty once "b" is
  // refused.
  std::vector<VisualHashEntry> hashes{{"a", {1, 0, 0, true}}, {"b", {2, 0, 0, true}}};
  EXPECT_FALSE(cat().put_visual_hashes(hashes));
  EXPECT_TRUE(cat().visual_hashes()->empty());
}

// An analysis pass may hand over NaN or infinity (SQLite would store NaN as NULL): that entry is
// left out with a logged reason, and the rest of its batch is stored and reads back.
TEST_F(LevelsTest, NonFiniteValuesAreLeftOutPerEntry) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    LevelFound found;
  };
  // Each case spoils a single field, so a check that left out the confidence or one of the end
  // points would show up by name.
  const Case level_cases[] = {
      {"NaN angle", {nan, 0.8f, LevelKind::horizon, 0, 0, 1, 1}},
      {"NaN confidence", {1, nan, LevelKind::horizon, 0, 0, 1, 1}},
      {"infinite end point", {1, 0.8f, LevelKind::verticals, 0, 0, inf, 1}},
      {"NaN end point", {1, 0.8f, LevelKind::verticals, 0, nan, 1, 1}},
  };
  for (const Case& c : level_cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    // The odd entry sits between two good ones, which shows that skipping it neither ends the
    // batch nor undoes what was written before it.
    std::vector<LevelEntry> batch{{"before", 2, kFound}, {"odd", 2, c.found}, {"after", 2, std::nullopt}};
    ASSERT_TRUE(cat().put_levels(batch));
    auto got = cat().levels();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->count("odd"), 0u);
    EXPECT_EQ(got->at("before"), (LevelRow{2, kFound, false}));
    EXPECT_EQ(got->at("after"), (LevelRow{2, std::nullopt, false}));
    // Exactly one message names the key that was left out, since the call itself reports success.
    EXPECT_EQ(logs.matching("level finding for odd left out").size(), 1u);
    // Emptied so that the next case cannot pass on rows left over from this one.
    ASSERT_TRUE(cat().conn.exec("DELETE FROM levels"));
  }

  struct HashCase {
    const char* name;
    VisualHash hash;
  };
  // Luma and detail are both checked, and negative infinity is refused just like NaN.
  const HashCase hash_cases[] = {
      {"NaN luma", {7, nan, 0.5f, true}},
      {"NaN detail", {7, 0.5f, nan, true}},
      {"infinite luma", {7, -inf, 0.5f, false}},
  };
  for (const HashCase& c : hash_cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::vector<VisualHashEntry> batch{
        {"before", {1, 0.25f, 0.5f, true}}, {"odd", c.hash}, {"after", {2, 1, 2, false}}};
    ASSERT_TRUE(cat().put_visual_hashes(batch));
    auto got = cat().visual_hashes();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size(), 2u);
    EXPECT_EQ(got->at("before"), (VisualHash{1, 0.25f, 0.5f, true}));
    EXPECT_EQ(got->at("after"), (VisualHash{2, 1, 2, false}));
    EXPECT_EQ(logs.matching("visual hash for odd left out").size(), 1u);
    ASSERT_TRUE(cat().conn.exec("DELETE FROM visual_hashes"));
  }
}

TEST_F(LevelsTest, VisualHashesRoundTrip) {
  const uint64_t all_ones = std::numeric_limits<uint64_t>::max();
  // The key "twice" appears two times in one batch; the later entry wins, so five entries give
  // four rows.
  std::vector<VisualHashEntry> entries{
      {"ones", {all_ones, 0.5f, 0.25f, true}}, {"top", {uint64_t{1} << 63, 0.1f, 3.3f, false}},
      {"small", {42, 1e-7f, 1e7f, true}},      {"twice", {1, 0, 0, false}},
      {"twice", {2, 0.75f, 0.5f, true}},
  };
  ASSERT_TRUE(cat().put_visual_hashes(entries));
  // SQLite integers are signed, so the 64 hash bits are stored as they are and read as two's
  // complement: all ones becomes -1, and the top bit alone becomes the smallest 64-bit integer.
  // Reading back has to restore the unsigned value.
  EXPECT_EQ(scalar(cat().conn, "SELECT dhash FROM visual_hashes WHERE key = 'ones'"), "-1");
  EXPECT_EQ(scalar(cat().conn, "SELECT dhash FROM visual_hashes WHERE key = 'top'"), "-9223372036854775808");
  auto got = cat().visual_hashes();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 4u);
  EXPECT_EQ(got->at("ones"), (VisualHash{all_ones, 0.5f, 0.25f, true}));
  EXPECT_EQ(got->at("top"), (VisualHash{uint64_t{1} << 63, 0.1f, 3.3f, false}));
  EXPECT_EQ(got->at("small"), (VisualHash{42, 1e-7f, 1e7f, true}));
  EXPECT_EQ(got->at("twice"), (VisualHash{2, 0.75f, 0.5f, true}));
}

// An asset is listed through the key of its primary file, and only if that key has a level row. Of
// the six assets made here three remain: the trashed one, the one with just a sidecar and the one
// without a level row drop out.
TEST_F(LevelsTest, LevelAssetsFollowThePrimaryFile) {
  AssetId plain = AssetId::generate(), trashed = AssetId::generate(), bad_develop = AssetId::generate(),
          sidecar_only = AssetId::generate(), two_proxies = AssetId::generate(), no_level = AssetId::generate();
  FileId older_proxy = nth_id<FileId>(1), newer_proxy = nth_id<FileId>(2);
  model::Develop dev;
  dev.exposure = 0.5f;
  // The first asset gets its original last, after a sidecar and an alternate, so picking the first
  // file added would give the wrong key. The two proxies share a role, and the later one, with the
  // higher id, is expected to win.
  std::vector<model::OpBody> bodies{
      model::AssetCreate{plain, {}},
      model::FileAdd{plain, file(model::FileRole::sidecar, "p-xmp")},
      model::FileAdd{plain, file(model::FileRole::alternate, "p-alt")},
      model::FileAdd{plain, file(model::FileRole::original, "p-orig")},
      model::AssetSet{plain, model::DevelopValue{dev}},
      model::AssetCreate{trashed, {}},
      model::FileAdd{trashed, file(model::FileRole::original, "t-orig")},
      model::AssetSet{trashed, model::TrashedValue{true}},
      model::AssetCreate{bad_develop, {}},
      model::FileAdd{bad_develop, file(model::FileRole::original, "b-orig")},
      model::AssetCreate{sidecar_only, {}},
      model::FileAdd{sidecar_only, file(model::FileRole::sidecar, "s-xmp")},
      model::AssetCreate{two_proxies, {}},
      model::FileAdd{two_proxies, file(model::FileRole::proxy, "x-old", "f.jpg", older_proxy)},
      model::FileAdd{two_proxies, file(model::FileRole::proxy, "x-new", "f.jpg", newer_proxy)},
      model::AssetCreate{no_level, {}},
      model::FileAdd{no_level, file(model::FileRole::original, "n-orig")},
  };
  ASSERT_TRUE(cat().commit_all(std::move(bodies)));
  // Unreadable develop settings must not cost the asset its place in the list; it comes back with
  // no settings.
  ASSERT_TRUE(cat().conn.exec("UPDATE assets SET develop = '{not json' WHERE id = '" + bad_develop.to_string() + "'"));
  std::vector<LevelEntry> entries;
  // Each file has a level row except "n-orig". Because "s-xmp" has one too, the sidecar-only asset
  // is left out for its file's role and not for lack of a finding.
  for (const char* k : {"p-xmp", "p-alt", "p-orig", "t-orig", "b-orig", "s-xmp", "x-old", "x-new"})
    entries.push_back({k, 2, std::nullopt});
  ASSERT_TRUE(cat().put_levels(entries));
  // A photo of another library with a level row of its own.
  ASSERT_TRUE(
      cat().conn.exec(fmt::format("INSERT INTO assets (id, library, created_hlc) VALUES ('{0}', '{1}', 1);"
                                  "INSERT INTO files (id, asset, role, blake3, sha256, size, format, name) "
                                  "VALUES ('{2}', '{0}', 'original', 'o-orig', 's', 1, 'jpeg', 'x');"
                                  "INSERT INTO levels (key, version) VALUES ('o-orig', 2)",
                                  AssetId::generate(), nth_id<LibraryId>(0xeeee), FileId::generate())));

  auto got = cat().level_assets();
  ASSERT_TRUE(got) << got.error().display();
  std::map<std::string, std::pair<std::string, std::optional<model::Develop>>> by_asset;
  // A failed emplace means an asset was listed twice, as would happen if the query returned one
  // row per file.
  for (auto& a : *got) EXPECT_TRUE(by_asset.emplace(a.id.to_string(), std::pair{a.key, a.develop}).second);
  ASSERT_EQ(by_asset.size(), 3u);
  EXPECT_EQ(by_asset.at(plain.to_string()).first, "p-orig");
  ASSERT_TRUE(by_asset.at(plain.to_string()).second);
  EXPECT_EQ(by_asset.at(plain.to_string()).second->exposure, 0.5f);
  EXPECT_EQ(by_asset.at(bad_develop.to_string()),
            (std::pair<std::string, std::optional<model::Develop>>{"b-orig", {}}));
  EXPECT_EQ(by_asset.at(two_proxies.to_string()).first, "x-new");
}

// Five assets are created and four are returned, because the trashed one is left out. The others
// cover a photo with its original, one whose original is only expected, one without files, and one
// in a stack.
TEST_F(LevelsTest, SimilarityInputs) {
  AssetId with_file = AssetId::generate(), announced = AssetId::generate(), bare = AssetId::generate(),
          stacked = AssetId::generate(), trashed = AssetId::generate();
  StackId stack = StackId::generate();
  model::AssetMeta meta;
  meta.capture_time = model::CaptureTime::make(2024, 5, 1, 12, 0, 0, 250'000'000);
  meta.camera_model = "X-T5";
  std::vector<model::OpBody> bodies{
      model::AssetCreate{with_file, meta},
      model::FileAdd{with_file, file(model::FileRole::original, "h1", "DSCF1.RAF")},
      model::FileAdd{with_file, file(model::FileRole::sidecar, "h2", "DSCF1.xmp")},
      model::AssetSet{with_file, model::RatingValue{*model::Rating::try_from(4)}},
      model::AssetCreate{announced, {}},
      model::FileAdd{announced, file(model::FileRole::sidecar, "h3", "only.xmp")},
      model::AssetCreate{bare, {}},
      model::AssetCreate{stacked, meta},
      model::AssetSet{stacked, model::StackValue{stack}},
      model::AssetSet{bare, model::StackValue{stack}},
      model::AssetSet{bare, model::StackValue{std::nullopt}},
      model::AssetCreate{trashed, {}},
      model::AssetSet{trashed, model::TrashedValue{true}},
  };
  ASSERT_TRUE(cat().commit_all(std::move(bodies)));
  // No original has arrived for this asset, so its name comes from the expected file. The sidecar
  // it does have supplies neither the name nor the hash.
  ASSERT_TRUE(cat().expect_original("sha", announced, "LR_0001.NEF", 1, "lightroom"));
  ASSERT_TRUE(cat().conn.exec("UPDATE assets SET capture_time = 'yesterday' WHERE id = '" + stacked.to_string() + "'"));

  auto got = cat().similarity_inputs();
  ASSERT_TRUE(got) << got.error().display();
  std::map<std::string, SimilarityInput> by_id;
  for (auto& in : *got) by_id.emplace(in.id.to_string(), in);
  ASSERT_EQ(by_id.size(), 4u);
  const auto& w = by_id.at(with_file.to_string());
  EXPECT_EQ(w.capture_time, meta.capture_time);
  EXPECT_EQ(w.camera_model, "X-T5");
  EXPECT_EQ(w.rating, 4);
  EXPECT_EQ(w.blake3, "h1");
  EXPECT_EQ(w.name, "DSCF1.RAF");
  EXPECT_FALSE(w.in_stack);
  EXPECT_FALSE(w.stack_ever_set);
  const auto& a = by_id.at(announced.to_string());
  EXPECT_EQ(a.blake3, std::nullopt);
  EXPECT_EQ(a.name, "LR_0001.NEF");
  EXPECT_EQ(a.capture_time, std::nullopt);
  const auto& b = by_id.at(bare.to_string());
  EXPECT_EQ(b.name, "");
  EXPECT_FALSE(b.in_stack);
  EXPECT_TRUE(b.stack_ever_set);
  const auto& s = by_id.at(stacked.to_string());
  EXPECT_TRUE(s.in_stack);
  EXPECT_TRUE(s.stack_ever_set);
  EXPECT_EQ(s.capture_time, std::nullopt);  // text that does not parse

  // A rating of 300 fails the whole read with a Sqlite error. This is stricter than the unparsable
  // capture time above, which only becomes empty.
  ASSERT_TRUE(cat().conn.exec("UPDATE assets SET rating = 300 WHERE id = '" + bare.to_string() + "'"));
  auto out_of_range = cat().similarity_inputs();
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().kind, Error::Kind::Sqlite);
  // The rating goes back to a valid 0 in the same statement, so the malformed id is what causes
  // the second failure, and its error kind is Corrupt.
  ASSERT_TRUE(cat().conn.exec("UPDATE assets SET rating = 0, id = 'bad' WHERE id = '" + bare.to_string() + "'"));
  auto bad_id = cat().similarity_inputs();
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().kind, Error::Kind::Corrupt);
}

}  // namespace
}  // namespace brisolt::catalog
