/*
 * Checks how single operations are merged into the catalog tables when they arrive in an arbitrary
 * order. Each test hands operations with chosen clock stamps and devices to apply, then reads the
 * rows back as text. The rule under test is a last-writer register per field: the higher stamp
 * wins, and the device id settles a tie. A change may arrive before the create it depends on, and
 * the result must be the same as in the natural order. The tests also check which assets an
 * operation reports as touched.
 */
#include "catalog/apply.h"

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::make_op;
using testing::nth_id;
using testing::rows;
using testing::scalar;
using testing::scalar_int;

// The catalog comes from the base fixture, and the operations are built for that catalog's own
// library id.
class ApplyTest : public testing::CatalogFixture {
 protected:
  Connection& conn() { return cat_->conn; }
  // Applies one operation with the given stamp; returns the touched set.
  apply::Touched put(uint64_t hlc, const DeviceId& dev, model::OpBody body) {
    // Starts empty on each call, so the returned set describes this one operation and not earlier
    // ones.
    apply::Touched touched;
    auto op = make_op(cat_->library, hlc, dev, std::move(body));
    auto r = apply::apply(conn(), op, touched);
    EXPECT_TRUE(r) << r.error().display();
    return touched;
  }
  std::string asset_col(const AssetId& a, const std::string& cols) {
    auto r = rows(conn(), "SELECT " + cols + " FROM assets WHERE id = '" + a.to_string() + "'");
    return r.empty() ? "<none>" : r[0];
  }

  // B sorts after A, so B wins when two stamps are equal. Several expectations below rest on this
  // order.
  DeviceId A = nth_id<DeviceId>(0xa);
  DeviceId B = nth_id<DeviceId>(0xb);
  AssetId asset = nth_id<AssetId>(1);
};

TEST_F(ApplyTest, SetBeforeCreateMakesAHiddenPlaceholder) {
  // The rating creates the row, but created_hlc stays NULL, and that marks the asset as not yet
  // created.
  put(100, B, model::AssetSet{asset, model::RatingValue{*model::Rating::try_from(3)}});
  EXPECT_EQ(asset_col(asset, "created_hlc, rating, rating_hlc, rating_dev"), "∅|3|100|" + B.to_string());
  model::AssetMeta meta;
  meta.camera_make = "Nikon";
  // The create is older than the rating, yet it must still fill in the metadata and creation
  // stamp. The rating keeps its stamp of 100 because the create does not carry one.
  put(90, A, model::AssetCreate{asset, meta});
  EXPECT_EQ(asset_col(asset, "created_hlc, camera_make, rating, library"), "90|Nikon|3|" + cat_->library.to_string());
}

TEST_F(ApplyTest, EqualClockValuesAreDecidedByDeviceInEitherOrder) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A first" : "B first");
    // A fresh id for each pass, so the second order does not start from the row left by the first.
    AssetId x = AssetId::generate();
    auto r2 = model::AssetSet{x, model::RatingValue{*model::Rating::try_from(2)}};
    auto r3 = model::AssetSet{x, model::RatingValue{*model::Rating::try_from(3)}};
    if (a_first) {
      put(100, A, r2);
      put(100, B, r3);
    } else {
      put(100, B, r3);
      put(100, A, r2);
    }
    EXPECT_EQ(asset_col(x, "rating, rating_dev"), "3|" + B.to_string());
  }
}

TEST_F(ApplyTest, SameOperationTwiceChangesNothingMore) {
  put(100, A, model::AssetSet{asset, model::TitleValue{"one"}});
  // Comparing a dump of the synced tables also catches side effects outside the title column.
  auto before = testing::dump_synced(conn());
  put(100, A, model::AssetSet{asset, model::TitleValue{"one"}});
  EXPECT_EQ(testing::dump_synced(conn()), before);
}

TEST_F(ApplyTest, EarliestCreateWinsCreatedHlcLatestWinsMetadata) {
  model::AssetMeta newer, older;
  newer.lens = std::nullopt;
  newer.camera_model = "Z8";
  older.lens = "50mm";
  older.camera_model = "D850";
  put(200, A, model::AssetCreate{asset, newer});
  // Creation keeps the smallest stamp and metadata the largest, so the older create moves
  // created_hlc from 200 down to 150 and changes nothing else. Its lens is not borrowed to fill
  // the gap, because metadata is replaced as a whole.
  put(150, A, model::AssetCreate{asset, older});
  EXPECT_EQ(asset_col(asset, "created_hlc, meta_hlc, camera_model, lens"), "150|200|Z8|∅");
}

TEST_F(ApplyTest, NewerMetadataWithoutLensClearsIt) {
  model::AssetMeta with_lens, without;
  with_lens.lens = "35mm";
  put(100, A, model::AssetCreate{asset, with_lens});
  // An absent lens is a value in its own right here: the newer metadata overwrites 35mm with NULL.
  put(101, A, model::AssetCreate{asset, without});
  EXPECT_EQ(asset_col(asset, "lens, created_hlc"), "∅|100");
}

TEST_F(ApplyTest, MetadataColumnEncodings) {
  model::AssetMeta m;
  m.capture_time = model::CaptureTime::make(2024, 5, 1, 12, 0, 0, 250'000'000);
  m.capture_offset_minutes = -330;
  m.camera_make = "Canon";
  m.camera_model = "R5";
  m.lens = "RF 50";
  // Larger than a signed 32-bit integer can hold, so a narrower binding would turn it negative.
  m.width = 4000000000u;
  m.height = 3000;
  m.orientation = 6;
  m.gps = model::GpsPosition{48.8584, -2.2945};
  m.iso = 100;
  m.exposure = "1/250";
  // The float is widened to a double when stored, and 2.8f becomes 2.799999952316284. The query
  // prints 15 decimals to make that exact widening visible.
  m.aperture = 2.8f;
  m.focal_length = 50.0f;
  put(100, A, model::AssetCreate{asset, m});
  EXPECT_EQ(asset_col(asset,
                      "capture_time, capture_offset, camera_make, camera_model, lens, width, height, orientation,"
                      " gps_lat, gps_lon, iso, exposure, printf('%.15f', aperture), focal_length"),
            "2024-05-01T12:00:00.250|-330|Canon|R5|RF 50|4000000000|3000|6|48.8584|-2.2945|100|1/250|"
            "2.799999952316284|50.0");
}

TEST_F(ApplyTest, DevelopIsClampedOrNullAndNeutralStillWins) {
  model::Develop bright;
  // Beyond the permitted range; it must be stored as 5.0.
  bright.exposure = 9.0f;
  put(100, A, model::AssetSet{asset, model::DevelopValue{bright}});
  model::Develop clamped;
  clamped.exposure = 5.0f;
  EXPECT_EQ(asset_col(asset, "develop"), model::to_json(clamped));
  // Neutral settings are stored as NULL, but the stamp still advances to 200. Without it the older
  // edit at 150 below would bring the bright version back.
  put(200, A, model::AssetSet{asset, model::DevelopValue{model::Develop{}}});
  EXPECT_EQ(asset_col(asset, "develop, develop_hlc"), "∅|200");
  put(150, B, model::AssetSet{asset, model::DevelopValue{bright}});
  EXPECT_EQ(asset_col(asset, "develop, develop_hlc"), "∅|200");
  // Not neutral as sent, neutral once clamped: stored as the clamped text, not NULL.
  model::Develop nan_only;
  // NaN compares unequal to the neutral value, so the settings do not count as neutral until
  // clamping has replaced it.
  nan_only.exposure = std::numeric_limits<float>::quiet_NaN();
  put(300, A, model::AssetSet{asset, model::DevelopValue{nan_only}});
  EXPECT_EQ(asset_col(asset, "develop"), model::to_json(model::Develop{}));
}

TEST_F(ApplyTest, EveryFieldGoesToItsColumn) {
  StackId stack = nth_id<StackId>(5);
  // Each field gets its own stamp from 1 to 7, which shows that the registers are independent.
  put(1, A, model::AssetSet{asset, model::RatingValue{*model::Rating::try_from(5)}});
  put(2, A, model::AssetSet{asset, model::FlagValue{model::Flag::reject}});
  put(3, A, model::AssetSet{asset, model::LabelValue{model::ColorLabel::purple}});
  put(4, A, model::AssetSet{asset, model::TitleValue{"t"}});
  put(5, A, model::AssetSet{asset, model::CaptionValue{"c"}});
  put(6, A, model::AssetSet{asset, model::TrashedValue{true}});
  put(7, A, model::AssetSet{asset, model::StackValue{stack}});
  EXPECT_EQ(asset_col(asset, "rating, flag, label, title, caption, trashed, stack, stack_hlc"),
            "5|reject|purple|t|c|1|" + stack.to_string() + "|7");
  // Clearing a field is a write like any other: the value becomes NULL and the stamp moves on, so
  // an older label cannot return.
  put(8, A, model::AssetSet{asset, model::LabelValue{std::nullopt}});
  put(9, A, model::AssetSet{asset, model::StackValue{std::nullopt}});
  EXPECT_EQ(asset_col(asset, "label, label_hlc, stack, stack_hlc"), "∅|8|∅|9");
}

TEST_F(ApplyTest, TouchedSetRules) {
  // The title is set at 100, so the cases below, sent at 60, include one that loses.
  put(50, A, model::AssetCreate{asset, {}});
  put(100, A, model::AssetSet{asset, model::TitleValue{"new"}});
  struct Case {
    const char* name;
    model::OpBody body;
    // Touching follows the kind of operation and not its outcome. The stale title loses against
    // the stamp 100 and still reports the asset.
    bool touches;
  };
  KeywordId k = nth_id<KeywordId>(1);
  const Case cases[] = {
      {"stale title still touches", model::AssetSet{asset, model::TitleValue{"old"}}, true},
      {"caption", model::AssetSet{asset, model::CaptionValue{"c"}}, true},
      {"rating never", model::AssetSet{asset, model::RatingValue{*model::Rating::try_from(1)}}, false},
      {"develop never", model::AssetSet{asset, model::DevelopValue{}}, false},
      {"create", model::AssetCreate{asset, {}}, true},
      {"tag", model::Tag{asset, k, false}, true},
      {"membership never", model::Membership{nth_id<CollectionId>(1), asset, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one catalog and run in order, all with stamp 60, so an added row sees what
    // the earlier ones left.
    auto touched = put(60, A, c.body);
    EXPECT_EQ(touched.count(asset), c.touches ? 1u : 0u);
  }
}

TEST_F(ApplyTest, FileAddWritesOnceAndNeedsNoAssetRow) {
  model::FileMeta f;
  f.file = nth_id<FileId>(1);
  f.role = model::FileRole::proxy;
  f.blake3 = "aa";
  f.sha256 = "bb";
  // The largest unsigned 64-bit value. SQLite integers are signed, so the same bits read back as
  // -1.
  f.size = 18446744073709551615ull;
  f.format = "jpg";
  f.name = "p.jpg";
  auto touched = put(10, A, model::FileAdd{asset, f});
  EXPECT_EQ(touched.count(asset), 1u);
  // The file row stands alone: no placeholder asset is made, unlike for a field set before its
  // create.
  EXPECT_EQ(scalar_int(conn(), "SELECT count(*) FROM assets"), 0);
  auto again = f;
  again.name = "other.jpg";
  // A file row has no register. The second add has a higher stamp and another device, and still
  // the first row stays as it was.
  put(20, B, model::FileAdd{asset, again});
  EXPECT_EQ(rows(conn(), "SELECT * FROM files"),
            std::vector<std::string>{f.file.to_string() + "|" + asset.to_string() + "|proxy|aa|bb|-1|jpg|p.jpg"});
}

TEST_F(ApplyTest, KeywordRenameBeforeCreate) {
  KeywordId k = nth_id<KeywordId>(1), parent = nth_id<KeywordId>(2);
  put(100, A, model::KeywordRename{k, "renamed"});
  EXPECT_EQ(rows(conn(), "SELECT parent, name, name_hlc FROM keywords"), std::vector<std::string>{"∅|renamed|100"});
  // The older create supplies the parent, which the placeholder lacked, while its name loses to
  // the rename at 100.
  put(50, A, model::KeywordCreate{k, parent, "first"});
  EXPECT_EQ(rows(conn(), "SELECT parent, name, name_hlc FROM keywords"),
            std::vector<std::string>{parent.to_string() + "|renamed|100"});
}

TEST_F(ApplyTest, RenameTouchesCurrentHoldersOnly) {
  KeywordId k = nth_id<KeywordId>(1);
  AssetId on = nth_id<AssetId>(10), off = nth_id<AssetId>(11);
  put(10, A, model::KeywordCreate{k, std::nullopt, "k"});
  put(11, A, model::Tag{on, k, true});
  put(12, A, model::Tag{off, k, false});
  // The removed tag still has a row, with present set to 0, so the holder lookup has to filter on
  // that column and report one asset.
  auto touched = put(20, A, model::KeywordRename{k, "k2"});
  EXPECT_EQ(touched, (apply::Touched{on}));
  // A rename that loses reports nobody, in contrast to a stale title, which still touches its
  // asset.
  EXPECT_TRUE(put(15, B, model::KeywordRename{k, "stale"}).empty());
}

TEST_F(ApplyTest, RenameWithUnreadableHolderIsCorrupt) {
  KeywordId k = nth_id<KeywordId>(1);
  put(10, A, model::KeywordCreate{k, std::nullopt, "k"});
  // Written around apply, because an operation could not carry such an id. The row counts as a
  // present tag, so the rename has to read it as a holder and must report the damage instead of
  // skipping it.
  ASSERT_TRUE(conn().exec("INSERT INTO asset_keywords VALUES ('garbage', '" + k.to_string() + "', 1, 1, 'd')"));
  apply::Touched touched;
  auto r = apply::apply(conn(), make_op(cat_->library, 20, A, model::KeywordRename{k, "k2"}), touched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "corrupt catalog: bad id \"garbage\"");
}

TEST_F(ApplyTest, TagAndMembershipRegisters) {
  KeywordId k = nth_id<KeywordId>(1);
  CollectionId c = nth_id<CollectionId>(1);
  // A removal before any tag is kept as a row with present 0, since later operations need its
  // stamp to compare with.
  put(10, A, model::Tag{asset, k, false});
  EXPECT_EQ(rows(conn(), "SELECT present, hlc FROM asset_keywords"), std::vector<std::string>{"0|10"});
  put(20, A, model::Tag{asset, k, true});
  // Stamp 15 is older than 20, so this removal arrives too late.
  put(15, B, model::Tag{asset, k, false});
  EXPECT_EQ(rows(conn(), "SELECT present, hlc FROM asset_keywords"), std::vector<std::string>{"1|20"});
  put(20, B, model::Membership{c, asset, true});
  // Both memberships carry stamp 20, so B's addition holds although A's removal was applied last.
  put(20, A, model::Membership{c, asset, false});
  EXPECT_EQ(rows(conn(), "SELECT present, dev FROM collection_assets"), std::vector<std::string>{"1|" + B.to_string()});
  // Links may exist before their keyword or collection, and no placeholder is made for either.
  EXPECT_EQ(scalar_int(conn(), "SELECT count(*) FROM keywords"), 0);
  EXPECT_EQ(scalar_int(conn(), "SELECT count(*) FROM collections"), 0);
}

TEST_F(ApplyTest, StackCoverBeforeCreate) {
  StackId s = nth_id<StackId>(1);
  AssetId cover1 = nth_id<AssetId>(1), cover2 = nth_id<AssetId>(2);
  put(100, A, model::StackCover{s, cover2});
  // Until the create arrives the kind is the default, manual. The create then sets burst, but its
  // cover, stamped 50, loses to the cover set at 100.
  EXPECT_EQ(rows(conn(), "SELECT kind, cover, cover_hlc FROM stacks"),
            std::vector<std::string>{"manual|" + cover2.to_string() + "|100"});
  put(50, A, model::StackCreate{s, model::StackKind::burst, cover1});
  EXPECT_EQ(rows(conn(), "SELECT kind, cover, cover_hlc FROM stacks"),
            std::vector<std::string>{"burst|" + cover2.to_string() + "|100"});
}

TEST_F(ApplyTest, CollectionTrashBeforeCreate) {
  CollectionId c = nth_id<CollectionId>(1), parent = nth_id<CollectionId>(2);
  put(100, A, model::CollectionTrash{c, true});
  // The placeholder is a manual collection with an empty name, so those columns do not read as
  // NULL.
  EXPECT_EQ(rows(conn(), "SELECT kind, name, trashed, parent FROM collections"),
            std::vector<std::string>{"manual||1|∅"});
  // Built with min_rating first, but the stored text has its keys sorted, so equal queries give
  // equal text.
  json::Value query(json::Object{{"min_rating", json::Value(uint64_t{3})}, {"flag", json::Value("pick")}});
  put(50, A, model::CollectionCreate{c, parent, "Best", model::CollectionKind::smart, query});
  EXPECT_EQ(rows(conn(), "SELECT kind, name, trashed, parent, query FROM collections"),
            std::vector<std::string>{"smart|Best|1|" + parent.to_string() + "|{\"flag\":\"pick\",\"min_rating\":3}"});
  put(120, B, model::CollectionRename{c, "Better"});
  // A second create at 60 beats the one at 50 and replaces kind, parent and query, turning the
  // last two into NULL. The name was renamed at 120 and keeps that value.
  put(60, A, model::CollectionCreate{c, std::nullopt, "Again", model::CollectionKind::manual, std::nullopt});
  EXPECT_EQ(rows(conn(), "SELECT kind, name, parent, query FROM collections"),
            std::vector<std::string>{"manual|Better|∅|∅"});
}

}  // namespace
}  // namespace brisolt::catalog
