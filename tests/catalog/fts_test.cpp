/*
 * Checks the full-text table assets_fts, which holds one searchable row per created asset. Most
 * tests commit or ingest ops through the catalog fixture, then either read the stored body or run
 * a user's search text through query::fts_query and compare the asset ids found. They pin down how
 * a rowid is derived from an asset id, which texts make up a body and in what order, and which
 * changes cause a row to be rewritten. The last two call the reindex functions directly on tables
 * that were first filled with stale or junk rows.
 */
#include <gtest/gtest.h>

#include "catalog/apply.h"
#include "catalog/catalog.h"
#include "catalog/query.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::id_of;
using testing::nth_id;
using testing::rows;
using testing::scalar;
using testing::scalar_int;
using testing::search;

// The rowid is the id's last sixteen hex digits read as a number, with the top bit cleared so that
// it fits a signed 64-bit SQLite rowid without going negative. For the worked example the digits
// are 9def0123456789ab; clearing the top bit turns the leading 9 into 1, and 0x1def0123456789ab is
// 2156943997533653419.
TEST(FtsRowid, LastSixteenHexDigitsWithTheTopBitCleared) {
  struct Case {
    const char* name;
    std::string_view text;
    int64_t rowid;
  };
  // Dashes are skipped and letter case does not matter, so three spellings of one id share a
  // rowid. Text without any hex digits gives 0 and not an error.
  const Case cases[] = {
      {"worked example", "0190a8c4-5e6f-7abc-9def-0123456789ab", 2156943997533653419},
      {"top bit cleared", "00000000-0000-7000-ffff-ffffffffffff", INT64_MAX},
      {"top bit only", "00000000-0000-7000-8000-000000000000", 0},
      {"upper case", "0190A8C4-5E6F-7ABC-9DEF-0123456789AB", 2156943997533653419},
      {"simple form", "0190a8c45e6f7abc9def0123456789ab", 2156943997533653419},
      {"no digits", "----", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply::fts_rowid(c.text), c.rowid);
  }
}

class FtsTest : public testing::CatalogFixture {
 protected:
  std::string body_of(const AssetId& a) {
    return scalar(cat().conn, "SELECT body FROM assets_fts WHERE asset = '" + a.to_string() + "'");
  }
  // Text that yields no query counts as finding nothing, so an empty result alone does not tell
  // whether a search was run.
  std::vector<std::string> find(std::string_view text) {
    auto q = query::fts_query(text);
    if (!q) return {};
    return search(cat().conn, *q);
  }
  // The hashes and size are fixed fillers; in these tests only the name and role differ in a way
  // that matters.
  model::FileMeta file(std::string name, model::FileRole role = model::FileRole::original) {
    model::FileMeta f;
    f.file = FileId::generate();
    f.role = role;
    f.blake3 = "b3";
    f.sha256 = "s2";
    f.size = 1;
    f.format = "jpg";
    f.name = std::move(name);
    return f;
  }
};

// The body is title, caption, make, model, lens, file names, then keywords. File names and
// keywords come out sorted, not in the order they were added: DSCF2.RAF was added first but
// follows DSCF2-proxy.jpg, because '-' sorts before '.', and "boat" precedes "sea".
TEST_F(FtsTest, BodyOrderAndRowid) {
  AssetId a = id_of<AssetId>("0190a8c4-5e6f-7abc-9def-0123456789ab");
  model::AssetMeta meta;
  meta.camera_make = "Fujifilm";
  meta.camera_model = "X-T5";
  meta.lens = "XF 23mm";
  KeywordId k1 = nth_id<KeywordId>(1), k2 = nth_id<KeywordId>(2);
  commit({model::AssetCreate{a, meta}, model::AssetSet{a, model::TitleValue{"Harbour"}},
          model::AssetSet{a, model::CaptionValue{"Boats at dawn"}}, model::FileAdd{a, file("DSCF2.RAF")},
          model::FileAdd{a, file("DSCF2.xmp", model::FileRole::sidecar)},
          model::FileAdd{a, file("DSCF2-proxy.jpg", model::FileRole::proxy)},
          model::KeywordCreate{k1, std::nullopt, "sea"}, model::KeywordCreate{k2, k1, "boat"}, model::Tag{a, k1, true},
          model::Tag{a, k2, true}});
  EXPECT_EQ(rows(cat().conn, "SELECT rowid, asset, body FROM assets_fts"),
            (std::vector<std::string>{"2156943997533653419|0190a8c4-5e6f-7abc-9def-0123456789ab|Harbour Boats at dawn "
                                      "Fujifilm X-T5 XF 23mm DSCF2-proxy.jpg DSCF2.RAF DSCF2.xmp boat sea"}));
  // Proxy and sidecar names are searchable like the original's.
  EXPECT_EQ(find("proxy"), std::vector<std::string>{a.to_string()});
  EXPECT_EQ(find("xmp"), std::vector<std::string>{a.to_string()});
}

TEST_F(FtsTest, EmptyTitleAndCaptionStillCountAndNullsAreSkipped) {
  AssetId a = nth_id<AssetId>(1);
  model::AssetMeta meta;
  meta.camera_make = "Leica";
  commit({model::AssetCreate{a, meta}});
  // Empty title, empty caption and "Leica" joined by single spaces give two leading spaces. The
  // model and lens are unset and add neither text nor a separator, so nothing trails.
  EXPECT_EQ(body_of(a), "  Leica");
  EXPECT_EQ(find("leica"), std::vector<std::string>{a.to_string()});
}

TEST_F(FtsTest, RemovedTagsAndRenamedKeywordsAreReindexed) {
  AssetId a = nth_id<AssetId>(1), b = nth_id<AssetId>(2);
  KeywordId k = nth_id<KeywordId>(1);
  commit({model::AssetCreate{a, {}}, model::AssetCreate{b, {}}, model::KeywordCreate{k, std::nullopt, "lighthouse"},
          model::Tag{a, k, true}, model::Tag{b, k, true}});
  EXPECT_EQ(find("lighthouse"), (std::vector<std::string>{a.to_string(), b.to_string()}));
  // Untagging must rewrite the asset's row; otherwise the old keyword would still find it.
  commit({model::Tag{a, k, false}});
  EXPECT_EQ(find("lighthouse"), std::vector<std::string>{b.to_string()});
  // A rename has to reach the rows of assets that carry the keyword. Only b is still tagged, so
  // the new name finds b and not a, and the old name finds neither.
  commit({model::KeywordRename{k, "beacon"}});
  EXPECT_TRUE(find("lighthouse").empty());
  EXPECT_EQ(find("beacon"), std::vector<std::string>{b.to_string()});
}

TEST_F(FtsTest, StaleRenameTouchesNothing) {
  AssetId a = nth_id<AssetId>(1);
  KeywordId k = nth_id<KeywordId>(1);
  commit({model::AssetCreate{a, {}}, model::KeywordCreate{k, std::nullopt, "old"}, model::Tag{a, k, true}});
  DeviceId dev = nth_id<DeviceId>(1);
  // A rename older than the create does not change the name, so nothing is reindexed.
  std::vector<model::Op> ops{testing::make_op(cat().library, 1, dev, model::KeywordRename{k, "ancient"})};
  // Ingesting an outdated op succeeds; it just loses to the newer name already stored.
  ASSERT_TRUE(testing::ingest(cat(), ops));
  EXPECT_EQ(scalar(cat().conn, "SELECT name FROM keywords"), "old");
  EXPECT_EQ(find("old"), std::vector<std::string>{a.to_string()});
}

TEST_F(FtsTest, DiacriticsAndCaseAreFolded) {
  AssetId a = nth_id<AssetId>(1);
  commit({model::AssetCreate{a, {}}, model::AssetSet{a, model::TitleValue{"Crème Brûlée at Ærø"}}});
  struct Case {
    const char* name;
    const char* text;
    bool found;
  };
  // Accents and case are dropped on both sides, and a word matches as a prefix, so "brû" finds
  // "Brûlée". A hyphen splits the text into two words, and each word has to match: "creme soup"
  // fails on its second.
  const Case cases[] = {
      {"plain", "creme", true},       {"accent kept in query", "Crème", true}, {"upper", "BRULEE", true},
      {"prefix", "brû", true},        {"two words", "creme  brulee", true},    {"phrase split", "crème-brû", true},
      {"other word", "cream", false}, {"quote stripped", "\"creme\"", true},   {"all must match", "creme soup", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!find(c.text).empty(), c.found);
  }
}

TEST_F(FtsTest, PlaceholdersHaveNoRowUntilCreated) {
  AssetId a = nth_id<AssetId>(1);
  DeviceId dev = nth_id<DeviceId>(1);
  // The title arrives before its asset has been created, which leaves a placeholder in the assets
  // table that must stay out of the search index.
  std::vector<model::Op> early{
      testing::make_op(cat().library, 100, dev, model::AssetSet{a, model::TitleValue{"Dune"}})};
  ASSERT_TRUE(testing::ingest(cat(), early));
  EXPECT_EQ(scalar_int(cat().conn, "SELECT count(*) FROM assets_fts"), 0);
  // This create arrives later but carries the older clock value, 90 against 100. It still turns
  // the placeholder into a real asset, and the title set at 100 survives.
  std::vector<model::Op> create{testing::make_op(cat().library, 90, dev, model::AssetCreate{a, {}})};
  ASSERT_TRUE(testing::ingest(cat(), create));
  // The trailing space is the separator before the empty caption.
  EXPECT_EQ(body_of(a), "Dune ");
}

TEST_F(FtsTest, ReindexOfMissingAndPlaceholderRowsDeletesThem) {
  AssetId a = nth_id<AssetId>(1), ghost = nth_id<AssetId>(2), hidden = nth_id<AssetId>(3);
  commit({model::AssetCreate{a, {}}});
  // A row without created_hlc is a placeholder. The id in ghost gets no assets row at all, so both
  // reasons for deleting an index row are covered.
  ASSERT_TRUE(cat().conn.exec("INSERT INTO assets (id, library) VALUES ('" + hidden.to_string() + "', 'l')"));
  // Stale rows under the other two rowids.
  auto ins = cat().conn.prepare("INSERT INTO assets_fts (rowid, asset, body) VALUES (?1, ?2, 'stale')");
  for (auto& id : {ghost, hidden}) {
    ASSERT_TRUE(ins->bind_all(apply::fts_rowid(id.to_string()), id.to_string()));
    ASSERT_TRUE(ins->run());
  }
  auto txn = cat().conn.begin();
  // An empty list means no assets, not all of them: the one real row and the two stale ones are
  // still there, which makes 3.
  ASSERT_TRUE(apply::reindex(cat().conn, {}));
  EXPECT_EQ(scalar_int(cat().conn, "SELECT count(*) FROM assets_fts"), 3);
  ASSERT_TRUE(apply::reindex(cat().conn, {a, ghost, hidden}));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(rows(cat().conn, "SELECT asset FROM assets_fts"), std::vector<std::string>{a.to_string()});
}

TEST_F(FtsTest, ReindexAllWritesOneRowPerCreatedAsset) {
  std::vector<model::OpBody> bodies;
  for (int i = 1; i <= 20; ++i) bodies.push_back(model::AssetCreate{nth_id<AssetId>(i), {}});
  commit(std::move(bodies));
  // None of these three may end up in the index: a placeholder, a created row whose id does not
  // parse, and an index entry that belongs to no asset. The unparsable id must not fail the whole
  // rebuild either.
  ASSERT_TRUE(cat().conn.exec(
      "INSERT INTO assets (id, library) VALUES ('0190a8c4-0000-7000-8000-0000000000ff', 'l');"  // placeholder
      "INSERT INTO assets (id, library, created_hlc) VALUES ('not an id', 'l', 1);"             // skipped
      "INSERT INTO assets_fts (rowid, asset, body) VALUES (42, 'junk', 'junk');"));
  auto txn = cat().conn.begin();
  ASSERT_TRUE(apply::reindex_all(cat().conn));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(scalar_int(cat().conn, "SELECT count(*) FROM assets_fts"), 20);
  // The count alone could hide a wrong row standing in for a missing one, so the join confirms
  // that the 20 rows belong to created assets.
  EXPECT_EQ(
      scalar_int(cat().conn,
                 "SELECT count(*) FROM assets_fts f JOIN assets a ON a.id = f.asset WHERE a.created_hlc IS NOT NULL"),
      20);
}

}  // namespace
}  // namespace brisolt::catalog
