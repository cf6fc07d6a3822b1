#include "lightroom/apply.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/hash.h"
#include "support/fixtures.h"

namespace brisolt::lightroom {
namespace {

namespace fs = std::filesystem;
using apply::Report;
using lrcat::LrAlbum;
using lrcat::LrAsset;
using model::AssetId;
using testing::TempDir;

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(LrApplyIds, CollectionIdsMatchAnIndependentBlake3) {
  if (run_command("command -v b3sum").empty()) GTEST_SKIP() << "b3sum is not installed";
  TempDir tmp("lr-b3");
  const std::string ids[] = {"", "3f2a9c0b1e", "album/with spaces and ünïcode", std::string(300, 'z')};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto file = tmp / "input";
    {
      std::ofstream out(file, std::ios::binary);
      out << "tormelin:lightroom-album:" << id;
    }
    std::string hex = run_command("b3sum --no-names '" + file.string() + "'").substr(0, 32);
    ASSERT_EQ(hex.size(), 32u);
    model::UuidBytes bytes{};
    for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x80);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    auto got = apply::collection_id_for(id);
    EXPECT_EQ(got, model::CollectionId::from_bytes(bytes));
    EXPECT_EQ(got, apply::collection_id_for(id));
    EXPECT_EQ(got.bytes()[6] >> 4, 8);
    EXPECT_EQ(got.bytes()[8] >> 6, 2);
    EXPECT_EQ(got.to_string()[14], '8');
  }
}

TEST(LrApplyIds, DepthFollowsParentsAndStopsLoops) {
  std::map<std::string, LrAlbum> albums;
  for (auto a :
       {LrAlbum{"top", "", std::nullopt, true}, LrAlbum{"mid", "", "top", true}, LrAlbum{"leaf", "", "mid", false},
        LrAlbum{"orphan", "", "gone", false}, LrAlbum{"x", "", "y", false}, LrAlbum{"y", "", "x", false}})
    albums.emplace(a.id, a);
  struct Row {
    const char* id;
    uint32_t want;
  };
  for (auto row : {Row{"top", 0}, Row{"mid", 1}, Row{"leaf", 2}, Row{"orphan", 1}, Row{"x", 33}, Row{"y", 33}}) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(apply::depth(albums.at(row.id), albums), row.want);
  }
}

TEST(LrApplyIds, CaptureFromTheFirst19Characters) {
  struct Row {
    std::optional<std::string> text;
    std::optional<model::CaptureTime> want;
  };
  const Row rows[] = {
      {"2019-06-01T10:22:33.120+02:00", model::CaptureTime::make(2019, 6, 1, 10, 22, 33)},
      {"2019-06-01T10:22:33", model::CaptureTime::make(2019, 6, 1, 10, 22, 33)},
      {"2019-06-01", std::nullopt},
      {"2019-06-01 10:22:33", std::nullopt},
      {"2019-02-30T10:22:33", std::nullopt},
      {"2019-06-01T1a:22:33", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.value_or("(absent)"));
    EXPECT_EQ(apply::capture_from(row.text), row.want);
  }
}

// A real catalog with photos whose files carry the given SHA-256 values.
class LrApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = catalog::Catalog::open(tmp_ / "catalog.db");
    ASSERT_TRUE(opened) << opened.error();
    cat_.emplace(std::move(*opened));
  }
  catalog::Catalog& cat() { return *cat_; }

  AssetId photo(const std::string& sha256, model::FileRole role = model::FileRole::original) {
    AssetId asset = AssetId::generate();
    model::FileMeta file;
    file.role = role;
    file.blake3 = base::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(sha256.data()), sha256.size()));
    file.sha256 = sha256;
    file.size = 10;
    file.format = "jpg";
    file.name = sha256 + ".jpg";
    auto done = cat().commit_all({model::AssetCreate{asset, {}}, model::FileAdd{asset, file}});
    EXPECT_TRUE(done) << done.error();
    return asset;
  }
  void commit(model::OpBody body) {
    auto done = cat().commit(std::move(body));
    ASSERT_TRUE(done) << done.error();
  }
  int64_t op_count() {
    auto stmt = cat().conn.prepare("SELECT count(*) FROM ops");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->int64(0);
  }
  Report apply_ok(const lrcat::LrCatalog& lr, bool commit) {
    auto report = apply::run(cat(), lr, commit);
    EXPECT_TRUE(report) << report.error();
    return report.value_or(Report{});
  }

  TempDir tmp_{"lr-apply"};
  std::optional<catalog::Catalog> cat_;
};

LrAsset lr_asset(std::string id, std::string sha) {
  LrAsset a;
  a.id = std::move(id);
  a.sha256 = std::move(sha);
  a.file_name = a.id + ".CR3";
  return a;
}

TEST_F(LrApplyTest, AlbumsAndFoldersParentsFirstWithoutOverridingTheUser) {
  lrcat::LrCatalog lr;
  lr.albums = {LrAlbum{"a-in-folder", "Summer", "f-folder", false},
               LrAlbum{"b-orphan", "Lost", "gone", false},
               LrAlbum{"c-blank", "   ", std::nullopt, false},
               LrAlbum{"d-lead", " Lead", std::nullopt, false},
               LrAlbum{"e-trashed", "Old", std::nullopt, false},
               LrAlbum{"f-folder", "Years", std::nullopt, true},
               LrAlbum{"x-loop", "X", "y-loop", false},
               LrAlbum{"y-loop", "Y", "x-loop", false}};
  // The user already has this album's collection, in the trash.
  commit(model::CollectionCreate{apply::collection_id_for("e-trashed"), std::nullopt, "Mine",
                                 model::CollectionKind::manual, std::nullopt});
  commit(model::CollectionTrash{apply::collection_id_for("e-trashed"), true});

  auto planned = apply_ok(lr, false);
  EXPECT_EQ(planned.albums_created, 6u);
  EXPECT_EQ(planned.folders_created, 1u);
  auto ops_before = op_count();
  auto applied = apply_ok(lr, true);
  EXPECT_EQ(applied, planned);
  EXPECT_EQ(op_count(), ops_before + 7);

  struct Row {
    const char* id;
    std::string name;
    std::optional<std::string> parent;
    model::CollectionKind kind;
  };
  const Row rows[] = {
      {"a-in-folder", "Summer", "f-folder", model::CollectionKind::manual},
      {"b-orphan", "Lost", std::nullopt, model::CollectionKind::manual},
      {"c-blank", "Untitled album", std::nullopt, model::CollectionKind::manual},
      {"d-lead", " Lead", std::nullopt, model::CollectionKind::manual},
      {"e-trashed", "Mine", std::nullopt, model::CollectionKind::manual},
      {"f-folder", "Years", std::nullopt, model::CollectionKind::set},
      {"x-loop", "X", "y-loop", model::CollectionKind::manual},
      {"y-loop", "Y", "x-loop", model::CollectionKind::manual},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto c = cat().collection(apply::collection_id_for(row.id));
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->name, row.name);
    EXPECT_EQ((*c)->kind, row.kind);
    std::optional<model::CollectionId> parent;
    if (row.parent) parent = apply::collection_id_for(*row.parent);
    EXPECT_EQ((*c)->parent, parent);
  }
  // The folder's create comes before the album inside it in the op log.
  auto stmt = cat().conn.prepare("SELECT body FROM ops ORDER BY hlc");
  ASSERT_TRUE(stmt);
  std::vector<std::string> names;
  while (stmt->step().value_or(false)) {
    std::string body(stmt->text(0));
    for (const char* n : {"\"Years\"", "\"Summer\""})
      if (body.find(n) != std::string::npos) names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"\"Years\"", "\"Summer\""}));

  auto again = apply_ok(lr, true);
  EXPECT_EQ(again, Report{});
  EXPECT_EQ(op_count(), ops_before + 7);
}

TEST_F(LrApplyTest, ValuesCarryOverOnlyWhereTheUserHasNotChosen) {
  auto rated_here = photo("sha-rated");
  auto fresh = photo("sha-fresh");
  auto zero = photo("sha-zero");
  auto untag = photo("sha-untag");
  photo("sha-proxy", model::FileRole::proxy);
  auto stand_in = photo("sha-standin-proxy", model::FileRole::proxy);
  ASSERT_TRUE(cat().expect_original("sha-expected", stand_in, "E.CR3", 99, "lightroom"));
  auto aliased = photo("sha-other");
  ASSERT_TRUE(cat().note_original_alias("sha-alias", aliased));

  commit(model::AssetSet{rated_here, model::RatingValue{*model::Rating::try_from(3)}});
  auto kw = cat().ensure_keyword_path("beach");
  ASSERT_TRUE(kw);
  commit(model::Tag{untag, *kw, true});
  commit(model::Tag{untag, *kw, false});
  commit(model::CollectionCreate{apply::collection_id_for("album-1"), std::nullopt, "Trip",
                                 model::CollectionKind::manual, std::nullopt});
  commit(model::Membership{apply::collection_id_for("album-1"), untag, true});
  commit(model::Membership{apply::collection_id_for("album-1"), untag, false});

  lrcat::LrCatalog lr;
  lr.albums = {LrAlbum{"album-1", "Trip", std::nullopt, false}, LrAlbum{"folder-1", "Years", std::nullopt, true}};
  auto five = *model::Rating::try_from(5);
  auto a1 = lr_asset("a1", "sha-rated");
  a1.rating = five;
  auto a2 = lr_asset("a2", "sha-fresh");
  a2.rating = five;
  a2.flag = model::Flag::pick;
  a2.keywords = {"sun/sea", "beach"};
  a2.albums = {"album-1", "folder-1", "no-such-album"};
  auto a3 = lr_asset("a3", "sha-zero");
  a3.rating = *model::Rating::try_from(0);
  a3.flag = model::Flag::none;
  auto a4 = lr_asset("a4", "sha-untag");
  a4.keywords = {"beach"};
  a4.albums = {"album-1"};
  auto a5 = lr_asset("a5", "sha-proxy");
  a5.rating = five;
  a5.capture_date = "2020-02-03T04:05:06.7Z";
  a5.albums = {"album-1", "no-such-album", "folder-1"};
  a5.file_size = 1234;
  a5.content_type = "image/x-canon-cr3";
  auto a6 = lr_asset("a6", "sha-expected");
  a6.flag = model::Flag::reject;
  auto a7 = lr_asset("a7", "sha-alias");
  a7.rating = five;
  lr.assets = {a1, a2, a3, a4, a5, a6, a7};
  lr.shares = {lrcat::LrShare{"album-1", true, false, true}, lrcat::LrShare{"gone", true, true, true}};

  auto planned = apply_ok(lr, false);
  auto ops_before = op_count();
  auto applied = apply_ok(lr, true);
  EXPECT_EQ(applied, planned);
  EXPECT_EQ(applied.assets, 7u);
  EXPECT_EQ(applied.matched, 5u);       // rated, fresh, zero, untag, alias
  EXPECT_EQ(applied.via_expected, 1u);  // the stand-in
  EXPECT_EQ(applied.ratings, 2u);       // fresh, alias
  EXPECT_EQ(applied.flags, 2u);         // fresh, stand-in
  EXPECT_EQ(applied.tags, 2u);          // fresh: "sun-sea" and "beach"
  EXPECT_EQ(applied.memberships, 1u);   // fresh in album-1
  EXPECT_EQ(applied.kept_local, 3u);    // rating 3, removed tag, removed membership
  ASSERT_EQ(applied.missing.size(), 2u);
  EXPECT_EQ(applied.missing[0], (apply::Missing{"a5.CR3",
                                                "image/x-canon-cr3",
                                                1234,
                                                model::CaptureTime::make(2020, 2, 3, 4, 5, 6),
                                                {"Trip", "Years"},
                                                {"album-1", "folder-1"}}));
  EXPECT_EQ(applied.missing[1].file_name, "a6.CR3");
  EXPECT_EQ(applied.shared, (std::vector<apply::SharedAlbum>{{"Trip", 3, true, false, true}}));

  auto rated = cat().asset(rated_here);
  EXPECT_EQ((*rated)->row.rating.value(), 3);
  auto got = cat().asset(fresh);
  EXPECT_EQ((*got)->row.rating.value(), 5);
  EXPECT_EQ((*got)->row.flag, model::Flag::pick);
  EXPECT_EQ((*got)->collections, (std::vector<model::CollectionId>{apply::collection_id_for("album-1")}));
  EXPECT_TRUE(cat().keyword_by_path("sun-sea").value_or(std::nullopt));
  EXPECT_FALSE(cat().keyword_by_path("sun").value_or(std::nullopt));
  EXPECT_EQ((*cat().asset(zero))->row.rating.value(), 0);
  EXPECT_FALSE(cat().field_is_set(zero, model::AssetField::flag).value_or(true));
  EXPECT_EQ(cat().tag_state(untag, *kw).value_or(std::nullopt), false);
  EXPECT_EQ((*cat().asset(stand_in))->row.flag, model::Flag::reject);
  EXPECT_EQ((*cat().asset(aliased))->row.rating.value(), 5);
  // The proxy-only photo changed nothing.
  auto proxy_files = cat().files_by_sha256("sha-proxy");
  ASSERT_TRUE(proxy_files && proxy_files->size() == 1);
  EXPECT_FALSE(cat().field_is_set(proxy_files->front().asset, model::AssetField::rating).value_or(true));

  // A second run adds nothing, and a plan now counts nothing new.
  auto ops_after = op_count();
  EXPECT_GT(ops_after, ops_before);
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "apply again" : "plan after apply");
    auto again = apply_ok(lr, commit);
    EXPECT_EQ(
        again.albums_created + again.folders_created + again.ratings + again.flags + again.tags + again.memberships,
        0u);
    EXPECT_EQ(again.kept_local, 3u);
    EXPECT_EQ(again.missing.size(), 2u);
    EXPECT_EQ(op_count(), ops_after);
  }
}

TEST_F(LrApplyTest, APhotoInManyAlbumsIsCommittedWhole) {
  auto p = photo("sha-many");
  lrcat::LrCatalog lr;
  auto a = lr_asset("a", "sha-many");
  for (int i = 0; i < 600; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "album-%03d", i);
    lr.albums.push_back(LrAlbum{id, id, std::nullopt, false});
    a.albums.push_back(id);
  }
  lr.assets = {a};
  auto report = apply_ok(lr, true);
  EXPECT_EQ(report.albums_created, 600u);
  EXPECT_EQ(report.memberships, 600u);
  auto detail = cat().asset(p);
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->collections.size(), 600u);
}

}  // namespace
}  // namespace brisolt::lightroom
