// list_assets computes its rows another way than the single statement of list_assets_plain;
// on random catalogs both must give the same rows in an order that agrees on the sort keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/hash.h"
#include "catalog/catalog.h"
#include "catalog/internal/listing_index.h"
#include "catalog/query.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using query::AssetFilter;
using query::AssetRow;
using testing::nth_id;

// Each listed photo's sort keys as SQLite quotes them, so that values of any stored type compare
// as themselves: capture time, then creation stamp.
std::map<std::string, std::pair<std::string, std::string>> sort_keys(Connection& conn) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto s = conn.prepare("SELECT id, quote(capture_time), quote(created_hlc) FROM assets WHERE created_hlc IS NOT NULL");
  EXPECT_TRUE(s);
  while (s && s->step().value_or(false))
    out[std::string(s->text(0))] = {std::string(s->text(1)), std::string(s->text(2))};
  return out;
}

// The same rows as a multiset, and at each position the same sort keys as the single statement:
// rows that tie on every key may trade places, nothing else may.
void expect_same(Catalog& cat, const AssetFilter& f) {
  auto fast = cat.list_assets(f);
  auto plain = cat.list_assets_plain(f);
  ASSERT_EQ(fast.has_value(), plain.has_value());
  if (!fast) {
    EXPECT_EQ(fast.error().display(), plain.error().display());
    return;
  }
  ASSERT_EQ(fast->size(), plain->size());
  auto keys = sort_keys(cat.conn);
  auto key = [&](const AssetRow& r) {
    auto k = keys[r.id.to_string()];
    if (f.sort == query::Sort::import_desc) k.first.clear();
    return k;
  };
  for (size_t i = 0; i < fast->size(); ++i) ASSERT_EQ(key((*fast)[i]), key((*plain)[i])) << i;
  // The listing handed out in place gives the same rows in the same order, also when its buffers
  // held an earlier listing of the same connection.
  static std::map<const Catalog*, query::Listing> listings;
  query::Listing& listing = listings[&cat];
  ASSERT_TRUE(cat.list_assets(f, listing));
  ASSERT_EQ(listing.size(), fast->size());
  for (size_t i = 0; i < fast->size(); ++i) {
    ASSERT_EQ(listing.row(i), (*fast)[i]) << i;
    ASSERT_EQ(listing.ids[i], (*fast)[i].id) << i;
    ASSERT_EQ(listing.cache_key(i), (*fast)[i].cache_key()) << i;
  }
  // And so do long listings, which take the index's texts whole and are filled by several threads.
  const size_t whole_from = internal::listing_whole_from.exchange(0);
  const size_t apart_from = internal::listing_fill_apart_from.exchange(2);
  query::Listing whole;
  auto listed = cat.list_assets(f, whole);
  internal::listing_whole_from = whole_from;
  internal::listing_fill_apart_from = apart_from;
  ASSERT_TRUE(listed);
  ASSERT_EQ(whole.size(), fast->size());
  for (size_t i = 0; i < fast->size(); ++i) ASSERT_EQ(whole.row(i), (*fast)[i]) << i;
  auto by_id = [](const AssetRow& a, const AssetRow& b) { return a.id < b.id; };
  auto x = *fast, y = *plain;
  std::sort(x.begin(), x.end(), by_id);
  std::sort(y.begin(), y.end(), by_id);
  EXPECT_EQ(x, y);
}

void expect_same_sidebar(Catalog& cat);

TEST(ListingDifferential, SameRowsAsTheSingleStatement) {
  std::mt19937_64 rng(11);
  TempDir dir;
  auto opened = Catalog::open(dir / "catalog.db");
  ASSERT_TRUE(opened);
  Catalog cat = std::move(*opened);

  std::vector<AssetId> assets;
  for (int i = 0; i < 300; ++i) assets.push_back(nth_id<AssetId>(i, 1));
  std::vector<KeywordId> keywords{nth_id<KeywordId>(1), nth_id<KeywordId>(2)};
  std::vector<CollectionId> albums{nth_id<CollectionId>(1), nth_id<CollectionId>(2), nth_id<CollectionId>(3)};
  std::vector<StackId> stacks{nth_id<StackId>(1), nth_id<StackId>(2)};
  std::vector<model::OpBody> bodies;
  AssetFilter stored;
  stored.min_rating = 2;
  bodies.push_back(model::CollectionCreate{albums[0], std::nullopt, "m", model::CollectionKind::manual, std::nullopt});
  bodies.push_back(model::CollectionCreate{albums[1], std::nullopt, "s", model::CollectionKind::smart,
                                           *json::parse(query::filter_text(stored))});
  bodies.push_back(model::CollectionCreate{albums[2], std::nullopt, "f", model::CollectionKind::set, std::nullopt});
  for (auto& k : keywords) bodies.push_back(model::KeywordCreate{k, std::nullopt, "kw"});
  for (auto& s : stacks) bodies.push_back(model::StackCreate{s, model::StackKind::burst, assets[rng() % 20]});
  const model::FileRole roles[] = {model::FileRole::original, model::FileRole::alternate, model::FileRole::sidecar,
                                   model::FileRole::proxy, model::FileRole::motion};
  int file_no = 0;
  for (size_t i = 0; i < assets.size(); ++i) {
    AssetId a = assets[i];
    model::AssetMeta m;
    // Few distinct times: many ties, some photos without one.
    if (rng() % 5) m.capture_time = model::CaptureTime::make(2024, 1, 1 + rng() % 4, 0, 0, 0);
    if (rng() % 10) bodies.push_back(model::AssetCreate{a, m});  // the rest stay placeholders
    int files = static_cast<int>(rng() % 4);
    for (int k = 0; k < files; ++k) {
      ++file_no;
      // Ids out of creation order so that "newest proxy" and "oldest original" both matter.
      model::FileMeta f{nth_id<FileId>(static_cast<uint64_t>(rng() % 100000), 2),
                        roles[rng() % 5],
                        "b3-" + std::to_string(file_no),
                        "s",
                        1,
                        "x",
                        "name" + std::to_string(file_no)};
      bodies.push_back(model::FileAdd{a, f});
    }
    bodies.push_back(model::AssetSet{a, model::RatingValue{*model::Rating::try_from(rng() % 6)}});
    if (rng() % 3 == 0) bodies.push_back(model::AssetSet{a, model::FlagValue{static_cast<model::Flag>(rng() % 3)}});
    if (rng() % 3 == 0)
      bodies.push_back(model::AssetSet{a, model::LabelValue{static_cast<model::ColorLabel>(rng() % 5)}});
    if (rng() % 8 == 0) bodies.push_back(model::AssetSet{a, model::TrashedValue{true}});
    if (rng() % 4 == 0) bodies.push_back(model::AssetSet{a, model::StackValue{stacks[rng() % 2]}});
    if (rng() % 4 == 0) {
      model::Develop d;
      d.exposure = static_cast<float>(rng() % 3);
      bodies.push_back(model::AssetSet{a, model::DevelopValue{d}});
    }
    if (rng() % 3 == 0) bodies.push_back(model::AssetSet{a, model::TitleValue{rng() % 2 ? "harbour" : "dune"}});
    if (rng() % 3 == 0) bodies.push_back(model::Tag{a, keywords[rng() % 2], rng() % 4 != 0});
    if (rng() % 3 == 0) bodies.push_back(model::Membership{albums[rng() % 3], a, rng() % 4 != 0});
  }
  auto committed = cat.commit_all(std::move(bodies));
  ASSERT_TRUE(committed) << committed.error().display();
  // Expected originals, some for photos that have a primary file and some twice for one photo.
  for (int i = 0; i < 60; ++i) {
    auto s = cat.conn.prepare("INSERT INTO expected_originals VALUES (?1, ?2, ?3, 1, 'src')");
    ASSERT_TRUE(s->bind_all("sha" + std::to_string(i), assets[rng() % assets.size()].to_string(),
                            "expected" + std::to_string(i)));
    ASSERT_TRUE(s->run());
  }
  // Rows the schema allows but the operations never write: an unknown role, an upper-case id.
  ASSERT_TRUE(cat.conn.exec("INSERT INTO files VALUES ('0190a8c4-0000-7000-8000-ffffffffffff', '" +
                            assets[3].to_string() + "', 'Original', 'odd', 's', 1, 'x', 'odd-role')"));
  std::string upper = assets[4].to_string();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(cat.conn.exec("INSERT INTO files VALUES ('0190a8c4-0000-7000-8000-fffffffffffe', '" + upper +
                            "', 'original', 'upper', 's', 1, 'x', 'upper-id')"));

  std::vector<AssetFilter> filters(1);
  for (int i = 0; i < 40; ++i) {
    AssetFilter f;
    if (rng() % 3 == 0) f.min_rating = static_cast<uint8_t>(rng() % 6);
    if (rng() % 4 == 0) f.flag = static_cast<model::Flag>(rng() % 3);
    if (rng() % 4 == 0)
      f.labels = {static_cast<model::ColorLabel>(rng() % 5), static_cast<model::ColorLabel>(rng() % 5)};
    if (rng() % 4 == 0) f.keyword = keywords[rng() % 2];
    if (rng() % 4 == 0) f.collection = albums[rng() % 3];
    if (rng() % 4 == 0) f.text = rng() % 2 ? "harb" : "name1";
    f.trashed = rng() % 5 == 0;
    f.sort = static_cast<query::Sort>(rng() % 3);
    filters.push_back(f);
  }
  size_t saved = query::listing_lookup_limit.load();
  for (size_t limit : {size_t{0}, size_t{1'000'000}}) {
    SCOPED_TRACE(limit ? "lookup per photo" : "one scan of the files");
    query::listing_lookup_limit = limit;
    for (size_t i = 0; i < filters.size(); ++i) {
      SCOPED_TRACE("filter " + query::filter_text(filters[i]));
      expect_same(cat, filters[i]);
    }
  }
  query::listing_lookup_limit = saved;

  // Counts: a seek per selected photo, or one pass over all pairs.
  ASSERT_TRUE(cat.conn.exec("INSERT INTO asset_keywords VALUES ('" + upper + "', '" + keywords[0].to_string() +
                            "', 1, 1, 'd')"));
  ASSERT_TRUE(cat.commit(model::CollectionTrash{albums[2], true}));
  size_t saved_threshold = query::counts_scan_threshold.load();
  for (int round = 0; round < 8; ++round) {
    std::vector<AssetId> selection;
    size_t n = round == 0 ? 0 : rng() % (assets.size() + 20);
    for (size_t i = 0; i < n; ++i) selection.push_back(assets[rng() % assets.size()]);
    if (round % 2) selection.push_back(nth_id<AssetId>(999'999));  // not in the catalog
    auto sorted = [](auto v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    query::counts_scan_threshold = 1'000'000;
    auto k_seek = cat.keyword_counts(selection);
    auto c_seek = cat.collection_counts(selection);
    query::counts_scan_threshold = 0;
    auto k_scan = cat.keyword_counts(selection);
    auto c_scan = cat.collection_counts(selection);
    ASSERT_TRUE(k_seek && c_seek && k_scan && c_scan);
    EXPECT_EQ(sorted(*k_seek), sorted(*k_scan)) << n;
    EXPECT_EQ(sorted(*c_seek), sorted(*c_scan)) << n;
  }
  query::counts_scan_threshold = saved_threshold;
}

// File hashes in every byte value, as the index keeps the catalog's own hex form in 32 bytes and
// writes the text back, beside hashes in other forms kept as text; photos without a file take
// their names from expected originals, a few rows apart and in runs. Long enough that the rows
// read ahead while listing cross many photos of each kind.
TEST(ListingDifferential, EveryByteOfTheFileHash) {
  std::mt19937_64 rng(29);
  TempDir dir;
  auto opened = Catalog::open(dir / "catalog.db");
  ASSERT_TRUE(opened);
  Catalog cat = std::move(*opened);

  std::vector<AssetId> assets;
  std::vector<model::OpBody> bodies;
  std::vector<AssetId> nameless;
  for (int i = 0; i < 400; ++i) {
    AssetId a = nth_id<AssetId>(static_cast<uint64_t>(i), 1);
    assets.push_back(a);
    model::AssetMeta m;
    if (rng() % 6) m.capture_time = model::CaptureTime::make(2023, 1 + rng() % 3, 1 + rng() % 3, 0, 0, 0);
    bodies.push_back(model::AssetCreate{a, m});
    bodies.push_back(model::AssetSet{a, model::RatingValue{*model::Rating::try_from(rng() % 6)}});
    if (rng() % 9 == 0) bodies.push_back(model::AssetSet{a, model::TrashedValue{true}});
    if (i % 7 == 3 || (i >= 200 && i < 230)) {
      nameless.push_back(a);
      continue;
    }
    std::string hash;
    for (int k = 0; k < 32; ++k) hash += fmt::format("{:02x}", (i * 32 + k * 7) % 256);
    if (i % 11 == 5) std::transform(hash.begin(), hash.end(), hash.begin(), ::toupper);
    if (i % 13 == 6) hash.pop_back();
    if (i % 17 == 8) hash[10] = 'g';
    bodies.push_back(
        model::FileAdd{a, model::FileMeta{nth_id<FileId>(static_cast<uint64_t>(i), 2), model::FileRole::original, hash,
                                          "s", 1, "x", "IMG_" + std::to_string(i) + std::string(i % 3 * 9, 'n')}});
  }
  // Albums whose only photo has no file: one such photo covers two albums.
  std::vector<CollectionId> albums;
  for (uint64_t k = 1; k <= 4; ++k) {
    albums.push_back(nth_id<CollectionId>(k));
    bodies.push_back(
        model::CollectionCreate{albums.back(), std::nullopt, "a", model::CollectionKind::manual, std::nullopt});
  }
  bodies.push_back(model::Membership{albums[0], nameless[0], true});
  bodies.push_back(model::Membership{albums[1], nameless[0], true});
  bodies.push_back(model::Membership{albums[2], nameless[1], true});
  bodies.push_back(model::Membership{albums[3], nameless[2], true});
  auto committed = cat.commit_all(std::move(bodies));
  ASSERT_TRUE(committed) << committed.error().display();
  for (size_t i = 0; i < nameless.size(); ++i) {
    if (i % 4 == 1) continue;  // no expected original either
    auto s = cat.conn.prepare("INSERT INTO expected_originals VALUES (?1, ?2, ?3, 1, 'src')");
    ASSERT_TRUE(s->bind_all("sha" + std::to_string(i), nameless[i].to_string(), "expected" + std::to_string(i)));
    ASSERT_TRUE(s->run());
  }

  size_t saved = query::listing_lookup_limit.load();
  for (size_t limit : {size_t{0}, size_t{1'000'000}}) {
    SCOPED_TRACE(limit ? "lookup per photo" : "one scan of the files");
    query::listing_lookup_limit = limit;
    for (auto sort : {query::Sort::capture_desc, query::Sort::capture_asc, query::Sort::import_desc})
      for (uint8_t rating : {0, 1, 3, 5})
        for (bool trashed : {false, true}) {
          AssetFilter f;
          f.sort = sort;
          if (rating) f.min_rating = rating;
          f.trashed = trashed;
          SCOPED_TRACE("filter " + query::filter_text(f));
          expect_same(cat, f);
        }
    expect_same_sidebar(cat);
    auto covers = cat.collection_covers();
    ASSERT_TRUE(covers);
    ASSERT_EQ(covers->count(albums[1]), 1u);
    EXPECT_EQ(covers->at(albums[1]).name, "expected0");
  }
  query::listing_lookup_limit = saved;
  auto all = cat.list_assets({});
  ASSERT_TRUE(all);
  size_t hex = 0;
  for (const AssetRow& r : *all)
    hex += r.blake3 && r.blake3->size() == 64 && r.blake3->find_first_not_of("0123456789abcdef") == std::string::npos;
  EXPECT_GT(hex, 200u);  // most hashes took the compact form
}

// Stored values that the operations never write: capture texts that sort apart in their first
// bytes or only later, creation stamps that are not integers (SQLite orders those its own way),
// photo ids in other forms than the catalog writes, file and expected-original columns of other
// types, and ratings that do not read (the reported error is the first failing row's in list
// order).
TEST(ListingDifferential, OddStoredValues) {
  TempDir dir;
  auto opened = Catalog::open(dir / "catalog.db");
  ASSERT_TRUE(opened);
  Catalog cat = std::move(*opened);
  std::vector<model::OpBody> bodies;
  for (int i = 0; i < 40; ++i) {
    model::AssetMeta m;
    if (i % 7) m.capture_time = model::CaptureTime::make(2020 + i % 3, 1 + i % 2, 1, 0, 0, i % 4);
    bodies.push_back(model::AssetCreate{nth_id<AssetId>(i, 1), m});
    bodies.push_back(model::FileAdd{
        nth_id<AssetId>(i, 1),
        model::FileMeta{nth_id<FileId>(i, 2), model::FileRole::original, "b3", "s", 1, "x", "n" + std::to_string(i)}});
  }
  ASSERT_TRUE(cat.commit_all(std::move(bodies)));
  auto set = [&](int i, const std::string& assignment) {
    ASSERT_TRUE(
        cat.conn.exec("UPDATE assets SET " + assignment + " WHERE id = '" + nth_id<AssetId>(i, 1).to_string() + "'"));
  };
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> changes;
    std::vector<std::pair<int, std::string>> undo;  // afterwards, so that later cases list again
    std::vector<std::string> sql = {};              // further changes, {n} standing for photo n's id
    std::vector<std::string> undo_sql = {};
  };
  auto fill = [](std::string sql) {
    for (size_t at; (at = sql.find('{')) != std::string::npos;) {
      size_t end = sql.find('}', at);
      sql.replace(at, end - at + 1, nth_id<AssetId>(std::stoi(sql.substr(at + 1, end - at - 1)), 1).to_string());
    }
    return sql;
  };
  auto run = [&](const std::vector<std::string>& statements) {
    for (const auto& sql : statements) ASSERT_TRUE(cat.conn.exec(fill(sql))) << fill(sql);
  };
  const std::vector<Case> cases = {
      {"capture texts",
       {{1, "capture_time = '2021'"},
        {2, "capture_time = ''"},
        {3, "capture_time = 'zz'"},
        {4, "capture_time = '2021-01-01T00:00:00.5'"},
        {5, "capture_time = 'é'"},
        {6, "capture_time = '2021-01-01T00:00:00'"},
        {8, "capture_time = '2021-01-01T00:00:00.25'"}},
       {}},
      {"text stamp", {{9, "capture_time = '1999-01-01T00:00:00', created_hlc = '12x'"}}, {}},
      {"real stamp", {{10, "created_hlc = created_hlc + 0.5"}}, {}},
      {"bad flag and bad id",
       {{13, "flag = 'odd'"}, {14, "stack = 'not an id'"}},
       {{13, "flag = 'none'"}, {14, "stack = NULL"}}},
      {"upper-case photo id",
       {},
       {},
       {"UPDATE files SET asset = upper(asset) WHERE asset = '{15}'",
        "UPDATE assets SET id = upper(id) WHERE id = '{15}'"},
       {"UPDATE files SET asset = lower(asset) WHERE asset = upper('{15}')",
        "UPDATE assets SET id = lower(id) WHERE id = upper('{15}')"}},
      {"photo id of 32 hex digits",
       {},
       {},
       {"UPDATE files SET asset = replace(asset, '-', '') WHERE asset = '{16}'",
        "UPDATE assets SET id = replace(id, '-', '') WHERE id = '{16}'"},
       {"UPDATE files SET asset = '{16}' WHERE asset = replace('{16}', '-', '')",
        "UPDATE assets SET id = '{16}' WHERE id = replace('{16}', '-', '')"}},
      {"file role as a blob",
       {},
       {},
       {"UPDATE files SET role = CAST(role AS BLOB) WHERE asset IN ('{17}', '{18}')",
        "INSERT INTO files VALUES ('0190a8c4-0000-7000-8000-00000000aaaa', '{18}', 'proxy', 'p', 's', 1, 'x', 'p')"},
       {"UPDATE files SET role = CAST(role AS TEXT) WHERE asset IN ('{17}', '{18}')",
        "DELETE FROM files WHERE id = '0190a8c4-0000-7000-8000-00000000aaaa'"}},
      {"file photo as a blob",
       {},
       {},
       {"UPDATE files SET asset = CAST(asset AS BLOB) WHERE asset = '{19}'"},
       {"UPDATE files SET asset = CAST(asset AS TEXT) WHERE asset = CAST('{19}' AS BLOB)"}},
      {"file id as a blob",
       {},
       {},
       {"INSERT INTO files VALUES (CAST('0190a8c4-0000-7000-8000-00000000bbbb' AS BLOB), '{20}', 'original', 'b', "
        "'s', 1, 'x', 'b')"},
       {"DELETE FROM files WHERE id = CAST('0190a8c4-0000-7000-8000-00000000bbbb' AS BLOB)"}},
      {"expected-original name as a blob, not needed",
       {},
       {},
       {"INSERT INTO expected_originals VALUES ('sha-21', '{21}', CAST('e' AS BLOB), 1, 'src')"},
       {"DELETE FROM expected_originals WHERE sha256 = 'sha-21'"}},
      {"expected-original name as a blob, needed",
       {},
       {},
       {"INSERT INTO expected_originals VALUES ('sha-22', '{22}', CAST('e' AS BLOB), 1, 'src')",
        "UPDATE files SET asset = 'elsewhere' WHERE asset = '{22}'"},
       {"DELETE FROM expected_originals WHERE sha256 = 'sha-22'",
        "UPDATE files SET asset = '{22}' WHERE asset = 'elsewhere'"}},
      {"file hash as a blob",
       {},
       {},
       {"UPDATE files SET blake3 = CAST(blake3 AS BLOB) WHERE asset = '{23}'"},
       {"UPDATE files SET blake3 = CAST(blake3 AS TEXT) WHERE asset = '{23}'"}},
      {"file name as a blob",
       {},
       {},
       {"UPDATE files SET name = CAST(name AS BLOB) WHERE asset = '{24}'"},
       {"UPDATE files SET name = CAST(name AS TEXT) WHERE asset = '{24}'"}},
      {"two bad ratings", {{11, "rating = 7"}, {12, "rating = 9"}}, {}},
  };
  size_t saved = query::listing_lookup_limit.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [i, assignment] : c.changes) set(i, assignment);
    run(c.sql);
    for (size_t limit : {size_t{0}, size_t{1'000'000}}) {
      SCOPED_TRACE(limit ? "lookup per photo" : "one scan of the files");
      query::listing_lookup_limit = limit;
      for (auto sort : {query::Sort::capture_desc, query::Sort::capture_asc, query::Sort::import_desc}) {
        AssetFilter f;
        f.sort = sort;
        SCOPED_TRACE(query::filter_text(f));
        expect_same(cat, f);
      }
    }
    expect_same_sidebar(cat);
    for (const auto& [i, assignment] : c.undo) set(i, assignment);
    run(c.undo_sql);
  }
  query::listing_lookup_limit = saved;
}

// --- The listing index kept in step with a catalog that changes ---

// The pools a random history draws from: few photos, so that edits meet the same photos often.
struct Pools {
  std::vector<AssetId> assets;
  std::vector<KeywordId> keywords{nth_id<KeywordId>(1), nth_id<KeywordId>(2), nth_id<KeywordId>(3)};
  std::vector<CollectionId> albums{nth_id<CollectionId>(1), nth_id<CollectionId>(2), nth_id<CollectionId>(3),
                                   nth_id<CollectionId>(4)};
  std::vector<StackId> stacks{nth_id<StackId>(1), nth_id<StackId>(2)};
  Pools() {
    for (int i = 0; i < 60; ++i) assets.push_back(nth_id<AssetId>(i, 1));
  }
};

// One random body of any kind.
model::OpBody random_body(std::mt19937_64& rng, const Pools& p, uint64_t& file_no) {
  AssetId a = p.assets[rng() % p.assets.size()];
  switch (rng() % 16) {
    case 0:
    case 1: {
      model::AssetMeta m;
      if (rng() % 5)
        m.capture_time = model::CaptureTime::make(2024, 1, 1 + rng() % 3, 0, 0, 0, rng() % 2 ? 0 : 500'000);
      if (rng() % 2) m.orientation = static_cast<uint8_t>(1 + rng() % 8);
      return model::AssetCreate{a, m};
    }
    case 2:
    case 3: {
      const model::FileRole roles[] = {model::FileRole::original, model::FileRole::alternate, model::FileRole::sidecar,
                                       model::FileRole::proxy, model::FileRole::motion};
      ++file_no;
      std::string blake3 = rng() % 2 ? fmt::format("{:064x}", file_no) : "b3-" + std::to_string(file_no);
      return model::FileAdd{a, model::FileMeta{nth_id<FileId>(rng() % 100'000, 2), roles[rng() % 5], blake3, "s", 1,
                                               "x", "name" + std::to_string(file_no)}};
    }
    case 4: return model::AssetSet{a, model::RatingValue{*model::Rating::try_from(rng() % 6)}};
    case 5: return model::AssetSet{a, model::FlagValue{static_cast<model::Flag>(rng() % 3)}};
    case 6:
      if (rng() % 4 == 0) return model::AssetSet{a, model::LabelValue{std::nullopt}};
      return model::AssetSet{a, model::LabelValue{static_cast<model::ColorLabel>(rng() % 5)}};
    case 7: return model::AssetSet{a, model::TrashedValue{rng() % 3 == 0}};
    case 8:
      if (rng() % 3 == 0) return model::AssetSet{a, model::StackValue{std::nullopt}};
      return model::AssetSet{a, model::StackValue{p.stacks[rng() % p.stacks.size()]}};
    case 9: {
      model::Develop d;
      d.exposure = static_cast<float>(rng() % 3);
      return model::AssetSet{a, model::DevelopValue{d}};
    }
    case 10: return model::AssetSet{a, model::TitleValue{rng() % 2 ? "harbour" : "dune"}};
    case 11: return model::Tag{a, p.keywords[rng() % p.keywords.size()], rng() % 4 != 0};
    case 12: return model::Membership{p.albums[rng() % p.albums.size()], a, rng() % 4 != 0};
    case 13: return model::CollectionTrash{p.albums[rng() % p.albums.size()], rng() % 3 == 0};
    case 14: return model::StackCover{p.stacks[rng() % p.stacks.size()], a};
    default: return model::StackCreate{p.stacks[rng() % p.stacks.size()], model::StackKind::burst, a};
  }
}

std::vector<model::OpBody> random_bodies(std::mt19937_64& rng, const Pools& p, uint64_t& file_no, size_t n) {
  std::vector<model::OpBody> out;
  for (size_t i = 0; i < n; ++i) out.push_back(random_body(rng, p, file_no));
  return out;
}

// The albums, a smart album and the keywords every history starts with; names that differ only
// in case sort as ties.
std::vector<model::OpBody> album_bodies(const Pools& p) {
  AssetFilter stored;
  stored.min_rating = 2;
  return {model::CollectionCreate{p.albums[0], std::nullopt, "m", model::CollectionKind::manual, std::nullopt},
          model::CollectionCreate{p.albums[1], std::nullopt, "s", model::CollectionKind::smart,
                                  *json::parse(query::filter_text(stored))},
          model::CollectionCreate{p.albums[2], std::nullopt, "f", model::CollectionKind::set, std::nullopt},
          model::CollectionCreate{p.albums[3], p.albums[2], "M", model::CollectionKind::manual, std::nullopt},
          model::KeywordCreate{p.keywords[0], std::nullopt, "Dune"},
          model::KeywordCreate{p.keywords[1], p.keywords[0], "dune"},
          model::KeywordCreate{p.keywords[2], std::nullopt, "harbour"}};
}

std::vector<AssetFilter> random_filters(std::mt19937_64& rng, const Pools& p, size_t n) {
  std::vector<AssetFilter> filters;
  for (auto sort : {query::Sort::capture_desc, query::Sort::capture_asc, query::Sort::import_desc})
    for (bool trashed : {false, true}) {
      AssetFilter f;
      f.sort = sort;
      f.trashed = trashed;
      filters.push_back(f);
    }
  for (size_t i = 0; i < n; ++i) {
    AssetFilter f;
    if (rng() % 3 == 0) f.min_rating = static_cast<uint8_t>(rng() % 6);
    if (rng() % 4 == 0) f.flag = static_cast<model::Flag>(rng() % 3);
    if (rng() % 4 == 0)
      f.labels = {static_cast<model::ColorLabel>(rng() % 5), static_cast<model::ColorLabel>(rng() % 5)};
    if (rng() % 3 == 0) f.keyword = p.keywords[rng() % p.keywords.size()];
    if (rng() % 3 == 0) f.collection = p.albums[rng() % p.albums.size()];
    if (rng() % 5 == 0) f.text = rng() % 2 ? "harb" : "name1";
    f.trashed = rng() % 5 == 0;
    f.sort = static_cast<query::Sort>(rng() % 3);
    filters.push_back(f);
  }
  return filters;
}

// The count statements as the catalog documents them, for the counts the index gives.
std::vector<std::pair<std::string, int64_t>> reference_counts(Connection& conn, bool albums,
                                                              const std::vector<AssetId>& ids) {
  std::string array = "[";
  for (size_t i = 0; i < ids.size(); ++i) array += (i ? ",\"" : "\"") + ids[i].to_string() + "\"";
  array += "]";
  auto s = conn.prepare(albums ? "SELECT ca.collection, COUNT(*) FROM collection_assets ca\n"
                                 "JOIN collections c ON c.id = ca.collection AND c.trashed = 0\n"
                                 "WHERE ca.present = 1 AND ca.asset IN (SELECT value FROM json_each(?1))\n"
                                 "GROUP BY ca.collection"
                               : "SELECT keyword, COUNT(*) FROM asset_keywords\n"
                                 "WHERE present = 1 AND asset IN (SELECT value FROM json_each(?1))\n"
                                 "GROUP BY keyword");
  EXPECT_TRUE(s && s->bind(1, array));
  std::vector<std::pair<std::string, int64_t>> out;
  while (s && s->step().value_or(false)) out.emplace_back(std::string(s->text(0)), s->int64(1));
  std::sort(out.begin(), out.end());
  return out;
}

template <class IdT>
std::vector<std::pair<std::string, int64_t>> as_texts(const std::vector<std::pair<IdT, int64_t>>& counts) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [id, n] : counts) out.emplace_back(id.to_string(), n);
  std::sort(out.begin(), out.end());
  return out;
}

void expect_same_counts(Catalog& cat, std::mt19937_64& rng, const Pools& p) {
  std::vector<AssetId> selection;
  size_t n = rng() % (p.assets.size() + 10);
  for (size_t i = 0; i < n; ++i) selection.push_back(p.assets[rng() % p.assets.size()]);
  selection.push_back(nth_id<AssetId>(999'999));  // in no table
  auto k = cat.keyword_counts(selection);
  auto c = cat.collection_counts(selection);
  ASSERT_TRUE(k && c);
  EXPECT_EQ(as_texts(*k), reference_counts(cat.conn, false, selection));
  EXPECT_EQ(as_texts(*c), reference_counts(cat.conn, true, selection));
}

// The sidebar's reads (keywords and albums with their counts, album covers, the photo count)
// give exactly what their reference statements give. Covers of photos that tie on every key of
// the cover order may differ; the cover given must then be a photo that ties.
void expect_same_sidebar(Catalog& cat) {
  {
    auto fast = cat.keywords();
    auto plain = cat.keywords_plain();
    ASSERT_EQ(fast.has_value(), plain.has_value());
    if (fast) {
      ASSERT_EQ(fast->size(), plain->size());
      for (size_t i = 0; i < fast->size(); ++i) {
        const auto &x = (*fast)[i], &y = (*plain)[i];
        EXPECT_EQ(x.id, y.id) << i;
        EXPECT_EQ(x.parent, y.parent) << i;
        EXPECT_EQ(x.name, y.name) << i;
        EXPECT_EQ(x.count, y.count) << x.name;
      }
    } else {
      EXPECT_EQ(fast.error().display(), plain.error().display());
    }
  }
  {
    auto fast = cat.collections();
    auto plain = cat.collections_plain();
    ASSERT_EQ(fast.has_value(), plain.has_value());
    if (fast) EXPECT_EQ(*fast, *plain);
    else EXPECT_EQ(fast.error().display(), plain.error().display());
  }
  {
    auto fast = cat.stats();
    auto plain = cat.stats_plain();
    ASSERT_EQ(fast.has_value(), plain.has_value());
    if (fast) EXPECT_EQ(*fast, *plain);
    else EXPECT_EQ(fast.error().display(), plain.error().display());
    auto photos = cat.photo_count();
    ASSERT_EQ(photos.has_value(), plain.has_value());
    if (photos) {
      EXPECT_EQ(*photos, plain->assets);
    }
  }
  auto fast = cat.collection_covers();
  auto plain = cat.collection_covers_plain();
  ASSERT_EQ(fast.has_value(), plain.has_value());
  if (!fast) {
    EXPECT_EQ(fast.error().display(), plain.error().display());
    return;
  }
  ASSERT_EQ(fast->size(), plain->size());
  auto cover_key = [&](const AssetId& id) {
    auto s = cat.conn.prepare(
        "SELECT quote(flag = 'pick'), quote(rating), quote(capture_time), quote(created_hlc)"
        " FROM assets WHERE id = ?1");
    EXPECT_TRUE(s && s->bind(1, id.to_string()));
    std::string key;
    if (s && s->step().value_or(false))
      for (int i = 0; i < 4; ++i) key += std::string(s->text(i)) + "|";
    return key;
  };
  // Where the listing reads (its rows fail on some odd values), the row of a tied cover must be
  // the photo's listing row.
  std::map<std::string, AssetRow> listed;
  auto all = cat.list_assets_plain({});
  if (all)
    for (auto& r : *all) listed.emplace(r.id.to_string(), r);
  for (const auto& [album, row] : *plain) {
    SCOPED_TRACE("cover of " + album.to_string());
    auto it = fast->find(album);
    ASSERT_NE(it, fast->end());
    if (it->second == row) continue;
    EXPECT_EQ(cover_key(it->second.id), cover_key(row.id));
    ASSERT_EQ(cat.membership_state(album, it->second.id).value_or(std::nullopt), std::optional<bool>(true));
    ASSERT_TRUE(all) << "a tied cover where the listing does not read";
    auto l = listed.find(it->second.id.to_string());
    ASSERT_NE(l, listed.end());
    EXPECT_EQ(it->second, l->second);
  }
}

// A snapshot of this library holding a random history of its own, written by a catalog that
// pulled it from the server.
std::filesystem::path make_snapshot(const std::filesystem::path& dir, const model::LibraryId& library,
                                    std::mt19937_64& rng, const Pools& p, uint64_t& file_no, int n) {
  static int made = 0;
  auto path = dir / fmt::format("snapshot-{}.db", ++made);
  auto conn = Connection::open((dir / fmt::format("source-{}.db", made)).string());
  EXPECT_TRUE(conn);
  auto source = Catalog::init(std::move(*conn), library);
  EXPECT_TRUE(source) << source.error().display();
  model::DeviceId other = nth_id<model::DeviceId>(0x5eed);
  std::vector<model::Op> ops;
  uint64_t hlc = uint64_t{1'700'000'000'000} << 16;
  for (auto& body : album_bodies(p)) ops.push_back(testing::make_op(library, ++hlc, other, std::move(body)));
  for (auto& body : random_bodies(rng, p, file_no, static_cast<size_t>(n)))
    ops.push_back(testing::make_op(library, ++hlc, other, std::move(body)));
  std::vector<PulledOp> pulled;
  for (size_t i = 0; i < ops.size(); ++i) pulled.push_back(PulledOp{ops[i], static_cast<int64_t>(i + 1)});
  EXPECT_TRUE(source->ingest_synced(pulled));
  EXPECT_TRUE(source->set_pull_cursor(static_cast<int64_t>(pulled.size())));
  auto info = source->write_snapshot(path);
  EXPECT_TRUE(info) << info.error().display();
  return path;
}

// Random histories: local commits on two connections of one file, operations pulled from another
// device (applied in a shuffled order, some twice, some losing to newer stamps), a write inside a
// transaction that rolls back, and a snapshot that replaces the tables. After every step each
// connection's listing and counts are exactly what the statements over the tables give.
TEST(ListingDifferential, StaysExactThroughCommitsPullsAndSnapshots) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TempDir dir;
    Catalog ui = testing::open_ok(dir / "catalog.db");
    Catalog job = testing::open_ok(dir / "catalog.db");
    Pools p;
    uint64_t file_no = 0;
    ASSERT_TRUE(ui.commit_all(album_bodies(p)));
    const auto filters = random_filters(rng, p, 10);
    model::DeviceId other = nth_id<model::DeviceId>(0x0dd);
    uint64_t foreign_hlc = uint64_t{1'650'000'000'000} << 16;
    int64_t server_seq = 0;
    enum Step { ui_commit, job_commit, pull_ui, pull_job, rolled_back, pull_and_trim, snapshot };
    for (int round = 0; round < 16; ++round) {
      Step step = round == 9 ? snapshot : round == 5 || round == 13 ? pull_and_trim : static_cast<Step>(rng() % 5);
      SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
      switch (step) {
        case ui_commit: ASSERT_TRUE(ui.commit_all(random_bodies(rng, p, file_no, 1 + rng() % 40))); break;
        case job_commit: ASSERT_TRUE(job.commit_all(random_bodies(rng, p, file_no, 1 + rng() % 40))); break;
        case pull_ui:
        case pull_job: {
          // Stamps from before and after the local edits: some pulled edits lose.
          std::vector<PulledOp> pulled;
          for (auto& body : random_bodies(rng, p, file_no, 1 + rng() % 40)) {
            foreign_hlc += rng() % 2 ? 1 : uint64_t{1} << 40;
            pulled.push_back(PulledOp{testing::make_op(ui.library, foreign_hlc, other, std::move(body)), ++server_seq});
          }
          std::shuffle(pulled.begin(), pulled.end(), rng);
          Catalog& into = step == pull_ui ? ui : job;
          ASSERT_TRUE(into.ingest_synced(pulled));
          // The same operations again, in another order, on the other connection: nothing new.
          std::shuffle(pulled.begin(), pulled.end(), rng);
          auto again = (step == pull_ui ? job : ui).ingest_synced(pulled);
          ASSERT_TRUE(again);
          EXPECT_EQ(*again, 0u);
          break;
        }
        case pull_and_trim: {
          // Operations the other connection has not listed since are trimmed from the log.
          std::vector<PulledOp> pulled;
          for (auto& body : random_bodies(rng, p, file_no, 30)) {
            foreign_hlc += 1;
            pulled.push_back(PulledOp{testing::make_op(ui.library, foreign_hlc, other, std::move(body)), ++server_seq});
          }
          ASSERT_TRUE(job.ingest_synced(pulled));
          ASSERT_TRUE(job.set_pull_cursor(server_seq));
          auto trimmed = job.trim_ops(5);
          ASSERT_TRUE(trimmed) << trimmed.error().display();
          EXPECT_GT(*trimmed, 0u);
          break;
        }
        case rolled_back: {
          // Inside the caller's transaction the listing shows its writes; after the rollback
          // they are gone from every listing.
          auto txn = ui.conn.begin(Begin::Immediate);
          ASSERT_TRUE(txn);
          std::vector<model::Op> ops;
          for (auto& body : random_bodies(rng, p, file_no, 20))
            ops.push_back(testing::make_op(ui.library, ++foreign_hlc, other, std::move(body)));
          ASSERT_TRUE(write_ops(ui.conn, ops, {}));
          for (size_t i = 0; i < 3; ++i) expect_same(ui, filters[i]);
          txn->rollback();
          break;
        }
        case snapshot: {
          auto path = make_snapshot(dir.path(), ui.library, rng, p, file_no, 150);
          auto started = job.start_from(path);
          ASSERT_TRUE(started) << started.error().display();
          // New operations after the snapshot: the log alone would look merely longer.
          ASSERT_TRUE(job.commit_all(random_bodies(rng, p, file_no, 5)));
          break;
        }
      }
      for (Catalog* cat : {&ui, &job}) {
        SCOPED_TRACE(cat == &ui ? "ui connection" : "job connection");
        for (const auto& f : filters) {
          SCOPED_TRACE("filter " + query::filter_text(f));
          expect_same(*cat, f);
        }
        expect_same_counts(*cat, rng, p);
        expect_same_sidebar(*cat);
      }
      // A connection saves its index now and then; a new connection starts from the file
      // (followed from the log when it is older) and lists exactly what the statements give.
      if (round % 3 == 1) {
        Catalog& saver = rng() % 2 ? ui : job;
        auto saved = saver.save_listing_index(0);
        ASSERT_TRUE(saved) << saved.error().display();
        EXPECT_TRUE(*saved);
        Catalog fresh = testing::open_ok(dir / "catalog.db");
        auto mine = fresh.list_assets({});
        auto theirs = saver.list_assets({});
        ASSERT_TRUE(mine && theirs);
        EXPECT_EQ(fresh.listing_index->saved_note(), "used");
        EXPECT_EQ(*mine, *theirs);  // the very index that was saved, rows in the same order
      }
      {
        SCOPED_TRACE("new connection");
        Catalog fresh = testing::open_ok(dir / "catalog.db");
        for (const auto& f : filters) {
          SCOPED_TRACE("filter " + query::filter_text(f));
          expect_same(fresh, f);
        }
        expect_same_counts(fresh, rng, p);
        expect_same_sidebar(fresh);
        // A file of a history the log no longer holds (trimmed, or replaced by a snapshot) is
        // passed over; otherwise the new connection starts from it.
        const std::string& note = fresh.listing_index->saved_note();
        if (round == 0) {
          EXPECT_EQ(note, "missing");
        } else {
          EXPECT_TRUE(note == "used" || note == "another history's") << note;
        }
      }
    }
  }
}

// The saved index file is outside input: whatever is wrong with it, a new connection reads the
// library whole instead, and its listings are still exactly the statements'.
TEST(ListingDifferential, SavedIndexPassedOverWhenItCannotBeTrusted) {
  using Bytes = std::string;
  auto read_all = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  auto write_all = [](const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  // Puts a hash that matches after an edit, as a file made on purpose would have.
  auto rehash = [](Bytes& bytes) {
    base::Blake3 h;
    h.update(bytes.data(), bytes.size() - 32);
    auto sum = h.finish();
    std::memcpy(bytes.data() + bytes.size() - 32, sum.data(), 32);
  };
  auto put_u32 = [](Bytes& bytes, size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
  // Offsets in a file of a catalog that never loaded a snapshot.
  constexpr size_t kFormatAt = 8, kSchemaAt = 12, kPhotoCountAt = 74, kFirstRatingAt = 78 + 81;

  struct Case {
    std::string name;
    // Changes the saved file or the catalog once the file is saved.
    std::function<void(const std::filesystem::path& dir, Bytes& file)> change;
    std::string note;
  };
  std::mt19937_64 rng(31);
  Pools p;
  uint64_t file_no = 0;
  const std::vector<Case> cases = {
      {"as saved", [](auto&, Bytes&) {}, "used"},
      {"no file", [](auto& dir, Bytes&) { std::filesystem::remove(dir / "catalog.db.listing"); }, "missing"},
      {"a folder in its place",
       [](auto& dir, Bytes&) {
         std::filesystem::remove(dir / "catalog.db.listing");
         std::filesystem::create_directory(dir / "catalog.db.listing");
       },
       "not a file"},
      {"truncated", [](auto&, Bytes& f) { f.resize(f.size() / 2); }, "damaged: its hash does not match"},
      {"a few bytes left", [](auto&, Bytes& f) { f.resize(20); }, "cut short"},
      {"empty", [](auto&, Bytes& f) { f.clear(); }, "cut short"},
      {"a flipped byte", [](auto&, Bytes& f) { f[f.size() / 3] ^= 0x10; }, "damaged: its hash does not match"},
      {"another format",
       [&](auto&, Bytes& f) {
         put_u32(f, kFormatAt, 1);
         rehash(f);
       },
       "format 1"},
      {"another schema",
       [&](auto&, Bytes& f) {
         put_u32(f, kSchemaAt, 7);
         rehash(f);
       },
       "schema 7, the catalog's is 8"},
      {"a rating out of range",
       [&](auto&, Bytes& f) {
         f[kFirstRatingAt] = 9;
         rehash(f);
       },
       "damaged photo"},
      {"a photo count past the bytes present",
       [&](auto&, Bytes& f) {
         put_u32(f, kPhotoCountAt, 0xffffffff);
         rehash(f);
       },
       "damaged photos"},
      {"bytes after the end",
       [&](auto&, Bytes& f) {
         f.insert(f.size() - 32, "extra");
         rehash(f);
       },
       "damaged file"},
      {"another library's",
       [&](auto& dir, Bytes& f) {
         Catalog other = testing::open_ok(dir / "other.db");
         EXPECT_TRUE(other.commit_all(random_bodies(rng, p, file_no, 50)));
         EXPECT_TRUE(other.list_assets({}));
         EXPECT_TRUE(other.save_listing_index(0).value_or(false));
         f = read_all(dir / "other.db.listing");
       },
       "another library's"},
      {"edits by another connection since",
       [&](auto& dir, Bytes&) {
         Catalog other = testing::open_ok(dir / "catalog.db");
         EXPECT_TRUE(other.commit_all(random_bodies(rng, p, file_no, 60)));
         std::vector<PulledOp> pulled;
         int64_t seq = 0;
         for (auto& body : random_bodies(rng, p, file_no, 30))
           pulled.push_back(PulledOp{testing::make_op(other.library, uint64_t{1'650'000'000'000} << 16 | ++file_no,
                                                      nth_id<model::DeviceId>(0x0dd), std::move(body)),
                                     ++seq});
         EXPECT_TRUE(other.ingest_synced(pulled));
       },
       "used"},
      {"the catalog put back to an older copy, then edited",
       [&](auto& dir, Bytes&) {
         // The copy's log is shorter than the saved index's; new edits fill the same places of
         // the log with other operations.
         for (const char* suffix : {"", "-wal", "-shm"})
           std::filesystem::remove(dir / ("catalog.db" + std::string(suffix)));
         std::filesystem::copy_file(dir / "older.db", dir / "catalog.db");
         Catalog cat = testing::open_ok(dir / "catalog.db");
         EXPECT_TRUE(cat.commit_all(random_bodies(rng, p, file_no, 60)));
       },
       "another history's"},
      {"the log trimmed past it",
       [&](auto& dir, Bytes&) {
         Catalog cat = testing::open_ok(dir / "catalog.db");
         EXPECT_TRUE(cat.commit_all(random_bodies(rng, p, file_no, 20)));
         EXPECT_TRUE(cat.conn.exec("UPDATE ops SET server_seq = seq"));
         EXPECT_TRUE(cat.set_pull_cursor(1'000'000));
         auto trimmed = cat.trim_ops(5);
         EXPECT_TRUE(trimmed && *trimmed > 0);
       },
       "another history's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Catalog cat = testing::open_ok(dir / "catalog.db");
      ASSERT_TRUE(cat.commit_all(album_bodies(p)));
      ASSERT_TRUE(cat.commit_all(random_bodies(rng, p, file_no, 200)));
      ASSERT_TRUE(cat.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
      std::filesystem::copy_file(dir / "catalog.db", dir / "older.db");
      ASSERT_TRUE(cat.commit_all(random_bodies(rng, p, file_no, 30)));
      ASSERT_TRUE(cat.list_assets({}));
      auto saved = cat.save_listing_index(0);
      ASSERT_TRUE(saved && *saved);
    }
    Bytes file = read_all(dir / "catalog.db.listing");
    ASSERT_GT(file.size(), kFirstRatingAt);
    const Bytes before = file;
    c.change(dir.path(), file);
    if (file != before) write_all(dir / "catalog.db.listing", file);
    Catalog fresh = testing::open_ok(dir / "catalog.db");
    for (const auto& f : random_filters(rng, p, 6)) {
      SCOPED_TRACE("filter " + query::filter_text(f));
      expect_same(fresh, f);
    }
    EXPECT_EQ(fresh.listing_index->saved_note(), c.note);
    expect_same_counts(fresh, rng, p);
    expect_same_sidebar(fresh);
  }
}

// The save looks at the file, not only at what it wrote last: a removed or replaced file is
// written again even when nothing changed in the catalog. The file carries the keyword and album
// members though only a listing was asked for, so the next start's sidebar reads them from it.
TEST(ListingDifferential, SaveWritesAgainWhenTheFileIsGoneAndCarriesTheMembers) {
  std::mt19937_64 rng(47);
  Pools p;
  uint64_t file_no = 0;
  TempDir dir;
  const auto file = dir / "catalog.db.listing";
  constexpr size_t kGroupsAt = 73;  // the byte before the photo count, without a snapshot
  {
    Catalog cat = testing::open_ok(dir / "catalog.db");
    ASSERT_TRUE(cat.commit_all(album_bodies(p)));
    ASSERT_TRUE(cat.commit_all(random_bodies(rng, p, file_no, 200)));
    ASSERT_TRUE(cat.list_assets({}));
    struct Step {
      std::string name;
      std::function<void()> before;
      bool written;
    };
    const std::vector<Step> steps = {
        {"first save", [] {}, true},
        {"nothing changed", [] {}, false},
        {"file removed", [&] { std::filesystem::remove(file); }, true},
        {"nothing changed again", [] {}, false},
        {"file replaced by a copy",
         [&] {
           std::filesystem::copy_file(file, dir / "copy");
           std::filesystem::rename(dir / "copy", file);
         },
         true},
        {"a commit", [&] { ASSERT_TRUE(cat.commit_all(random_bodies(rng, p, file_no, 5))); }, true},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.before();
      auto saved = cat.save_listing_index(0);
      ASSERT_TRUE(saved);
      EXPECT_EQ(*saved, step.written);
      EXPECT_TRUE(std::filesystem::exists(file));
    }
  }
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), kGroupsAt);
  EXPECT_EQ(bytes[kGroupsAt], 1) << "the members are in the file";
  Catalog fresh = testing::open_ok(dir / "catalog.db");
  for (const auto& f : random_filters(rng, p, 6)) {
    SCOPED_TRACE("filter " + query::filter_text(f));
    expect_same(fresh, f);
  }
  EXPECT_EQ(fresh.listing_index->saved_note(), "used");
  expect_same_counts(fresh, rng, p);
  expect_same_sidebar(fresh);
}

// A save given a budget writes nothing once the budget is spent, at whichever step it is spent
// (reading the members, before the file), leaves the older file as it was, and the next save
// without a budget writes.
TEST(ListingDifferential, ASaveOutOfTimeWritesNothing) {
  std::mt19937_64 rng(53);
  Pools p;
  uint64_t file_no = 0;
  TempDir dir;
  const auto file = dir / "catalog.db.listing";
  Catalog cat = testing::open_ok(dir / "catalog.db");
  ASSERT_TRUE(cat.commit_all(album_bodies(p)));
  ASSERT_TRUE(cat.commit_all(random_bodies(rng, p, file_no, 200)));
  ASSERT_TRUE(cat.list_assets({}));
  struct Row {
    const char* name;
    int answers_before_spent;  // calls of the budget answered false before it is spent
  };
  for (const Row& row : {Row{"spent at once", 0}, Row{"spent before the file is written", 1}}) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file);
    int asked = 0;
    auto saved = cat.save_listing_index(0, [&] { return asked++ >= row.answers_before_spent; });
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_FALSE(*saved);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  auto saved = cat.save_listing_index(0, [] { return false; });
  ASSERT_TRUE(saved && *saved);
  EXPECT_TRUE(std::filesystem::exists(file));
  Catalog fresh = testing::open_ok(dir / "catalog.db");
  expect_same(fresh, {});
  EXPECT_EQ(fresh.listing_index->saved_note(), "used");
}

// A connection told to stop stops the connections that help it read the tables in parts: the
// listing ends with the interruption instead of being read by the helpers.
TEST(ListingDifferential, HelpersStopWithTheirConnection) {
  TempDir dir;
  {
    Catalog writer = testing::open_ok(dir / "catalog.db");
    std::vector<model::OpBody> bodies;
    // Enough rows for each helper to be asked whether to stop.
    for (int i = 0; i < 4000; ++i) {
      model::AssetMeta m;
      m.capture_time = model::CaptureTime::make(2020, 1, 1, 0, i / 60 % 60, i % 60);
      bodies.push_back(model::AssetCreate{nth_id<AssetId>(i, 1), m});
    }
    ASSERT_TRUE(writer.commit_all(std::move(bodies)));
  }
  const size_t knob = internal::parallel_read_min_rows.load();
  internal::parallel_read_min_rows = 0;
  Catalog cat = testing::open_ok(dir / "catalog.db");
  std::atomic<bool> stop{true};
  cat.conn.stop_when(&stop);
  auto listed = cat.list_assets({});
  EXPECT_FALSE(listed) << "listed " << (listed ? listed->size() : 0) << " photos while told to stop, in "
                       << (cat.listing_index ? cat.listing_index->read_parts() : 0) << " parts";
  cat.conn.stop_when(nullptr);
  listed = cat.list_assets({});
  internal::parallel_read_min_rows = knob;
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_FALSE(listed->empty());
  EXPECT_GT(cat.listing_index->read_parts(), 1u);
}

// A listing reads one state of the catalog: another connection commits before each of the
// listing's statements, and the rows are still exactly those of one state, the one before or
// after some of those commits.
TEST(ListingDifferential, OneStateWhileAnotherConnectionCommits) {
  std::mt19937_64 rng(23);
  TempDir dir;
  Catalog ui = testing::open_ok(dir / "catalog.db");
  Catalog writer = testing::open_ok(dir / "catalog.db");
  Catalog reader = testing::open_ok(dir / "catalog.db");
  Pools p;
  uint64_t file_no = 0;
  ASSERT_TRUE(ui.commit_all(album_bodies(p)));
  ASSERT_TRUE(ui.commit_all(random_bodies(rng, p, file_no, 300)));

  struct Interleave {
    std::vector<std::vector<AssetRow>> states;  // the reference rows before each commit
    int commits_left = 0;
    std::mt19937_64* rng;
    Pools* pools;
    uint64_t* file_no;
    Catalog* writer;
    Catalog* reader;
    AssetFilter filter;
  };
  auto by_id = [](std::vector<AssetRow> rows) {
    std::sort(rows.begin(), rows.end(), [](const AssetRow& a, const AssetRow& b) { return a.id < b.id; });
    return rows;
  };
  const std::vector<std::pair<std::string, AssetFilter>> cases = [&] {
    std::vector<std::pair<std::string, AssetFilter>> out{{"everything", {}}};
    AssetFilter album;
    album.collection = p.albums[0];
    out.emplace_back("album", album);
    AssetFilter rated;
    rated.min_rating = 3;
    rated.sort = query::Sort::import_desc;
    out.emplace_back("rated", rated);
    return out;
  }();
  for (const auto& [name, filter] : cases) {
    for (bool warm : {false, true}) {
      SCOPED_TRACE(name + (warm ? " (index caught up first)" : " (index built during the listing)"));
      if (warm) {
        ASSERT_TRUE(ui.list_assets(filter));
      }
      Interleave it{{}, 6, &rng, &p, &file_no, &writer, &reader, filter};
      sqlite3_trace_v2(
          ui.conn.handle(), SQLITE_TRACE_STMT,
          [](unsigned, void* ctx, void*, void*) -> int {
            auto* it = static_cast<Interleave*>(ctx);
            if (it->commits_left == 0) return 0;
            --it->commits_left;
            auto rows = it->reader->list_assets_plain(it->filter);
            if (rows) it->states.push_back(std::move(*rows));
            auto committed = it->writer->commit_all(random_bodies(*it->rng, *it->pools, *it->file_no, 25));
            if (!committed) it->states.clear();  // fails the test below
            return 0;
          },
          &it);
      auto listed = ui.list_assets(filter);
      sqlite3_trace_v2(ui.conn.handle(), 0, nullptr, nullptr);
      ASSERT_TRUE(listed) << listed.error().display();
      auto after = reader.list_assets_plain(filter);
      ASSERT_TRUE(after);
      it.states.push_back(std::move(*after));
      ASSERT_GT(it.states.size(), 2u);
      auto mine = by_id(*listed);
      bool matches = false;
      for (const auto& state : it.states) matches = matches || by_id(state) == mine;
      EXPECT_TRUE(matches);
      expect_same(ui, filter);
    }
  }
}

// A catalog and its index are moved and assigned over like any value: the connection owns
// what its change hook writes to, so nothing is left pointing at freed memory.
TEST(ListingDifferential, IndexFollowsItsCatalogThroughMoves) {
  std::mt19937_64 rng(5);
  TempDir dir;
  Pools p;
  uint64_t file_no = 0;
  Catalog a = testing::open_ok(dir / "a.db");
  ASSERT_TRUE(a.commit_all(random_bodies(rng, p, file_no, 50)));
  ASSERT_TRUE(a.list_assets({}));
  Catalog b = testing::open_ok(dir / "b.db");
  ASSERT_TRUE(b.commit_all(random_bodies(rng, p, file_no, 50)));
  ASSERT_TRUE(b.list_assets({}));
  a = std::move(b);                                          // a's old connection closes
  ASSERT_TRUE(a.conn.exec("UPDATE assets SET rating = 5"));  // outside the op log: read again
  expect_same(a, {});
  Catalog c = std::move(a);
  ASSERT_TRUE(c.commit_all(random_bodies(rng, p, file_no, 20)));
  expect_same(c, {});
  expect_same_counts(c, rng, p);
  expect_same_sidebar(c);
}

// Rows the operations never write, as far as the sidebar's reads go: photo rows of another
// library, placeholders and rows whose trash state is not the integer 0 still count where the
// statements join them; a photo row whose id is in another form (joined by member rows of that
// same text) sends the counts back to the statements. Each case is undone afterwards.
TEST(ListingDifferential, SidebarReadsOfOddRows) {
  std::mt19937_64 rng(47);
  TempDir dir;
  Catalog cat = testing::open_ok(dir / "catalog.db");
  Pools p;
  uint64_t file_no = 0;
  ASSERT_TRUE(cat.commit_all(album_bodies(p)));
  ASSERT_TRUE(cat.commit_all(random_bodies(rng, p, file_no, 400)));
  // Members for the photos that are still placeholders.
  std::vector<model::OpBody> tags;
  for (const auto& a : p.assets) {
    tags.push_back(model::Tag{a, p.keywords[rng() % 3], true});
    tags.push_back(model::Membership{p.albums[rng() % 2 ? 0 : 3], a, true});
  }
  ASSERT_TRUE(cat.commit_all(std::move(tags)));
  auto id = [&](int i) { return p.assets[static_cast<size_t>(i)].to_string(); };
  std::string upper = id(7);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string name;
    std::vector<std::string> sql, undo;
  };
  const std::vector<Case> cases = {
      {"as written", {}, {}},
      {"another library's photos",
       {"UPDATE assets SET library = 'elsewhere' WHERE id IN ('" + id(1) + "', '" + id(2) + "')"},
       {"UPDATE assets SET library = (SELECT library FROM assets WHERE id = '" + id(3) +
        "') WHERE library = "
        "'elsewhere'"}},
      {"a placeholder",
       {"UPDATE assets SET created_hlc = NULL WHERE id = '" + id(4) + "'"},
       {"UPDATE assets SET created_hlc = 1 WHERE id = '" + id(4) + "'"}},
      {"trash state of other types",
       {"UPDATE assets SET trashed = 'no' WHERE id = '" + id(5) + "'",
        "UPDATE assets SET trashed = 0.5, created_hlc = NULL WHERE id = '" + id(6) + "'"},
       {"UPDATE assets SET trashed = 0, created_hlc = 1 WHERE id IN ('" + id(5) + "', '" + id(6) + "')"}},
      {"a placeholder with an upper-case id and members of that text",
       {"INSERT INTO assets (id, library) VALUES ('" + upper + "', 'elsewhere')",
        "INSERT INTO asset_keywords VALUES ('" + upper + "', '" + p.keywords[0].to_string() + "', 1, 1, 'd')",
        "INSERT INTO collection_assets VALUES ('" + p.albums[0].to_string() + "', '" + upper + "', 1, 1, 'd')"},
       {"DELETE FROM asset_keywords WHERE asset = '" + upper + "'",
        "DELETE FROM collection_assets WHERE asset = '" + upper + "'",
        "DELETE FROM assets WHERE id = '" + upper + "'"}},
      {"an album and a keyword row with upper-case ids",
       {"UPDATE keywords SET id = upper(id) WHERE id = '" + p.keywords[2].to_string() + "'",
        "UPDATE collections SET id = upper(id) WHERE id = '" + p.albums[3].to_string() + "'"},
       {"UPDATE keywords SET id = lower(id) WHERE id = upper('" + p.keywords[2].to_string() + "')",
        "UPDATE collections SET id = lower(id) WHERE id = upper('" + p.albums[3].to_string() + "')"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& sql : c.sql) ASSERT_TRUE(cat.conn.exec(sql)) << sql;
    expect_same_sidebar(cat);
    // And on a connection that reads the tables afresh.
    Catalog fresh = testing::open_ok(dir / "catalog.db");
    expect_same_sidebar(fresh);
    for (const auto& sql : c.undo) ASSERT_TRUE(cat.conn.exec(sql)) << sql;
  }
}

}  // namespace
}  // namespace brisolt::catalog

namespace brisolt::catalog {
namespace {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The tables read on several connections at once, each a stretch of rowids, leave the index
// exactly as one pass does: the same listings and, byte for byte, the same saved index (photos
// in their order, texts, settings, stacks, members and both sort orders). Over photos with
// keywords, albums, stacks, develop settings, files of every role, rows deleted from the tables,
// and once with the state read from a snapshot of the WAL, once from a WAL with no commit.
TEST(ListingDifferential, ReadOnSeveralConnectionsAsInOnePass) {
  std::mt19937_64 rng(53);
  TempDir dir;
  const auto path = dir / "catalog.db";
  const auto saved_file = internal::ListingIndex::saved_path(path);
  std::optional<Catalog> writer(testing::open_ok(path));
  std::vector<AssetId> assets;
  for (int i = 0; i < 400; ++i) assets.push_back(nth_id<AssetId>(i, 1));
  std::vector<KeywordId> keywords{nth_id<KeywordId>(1), nth_id<KeywordId>(2), nth_id<KeywordId>(3)};
  std::vector<CollectionId> albums{nth_id<CollectionId>(1), nth_id<CollectionId>(2)};
  std::vector<StackId> stacks{nth_id<StackId>(1), nth_id<StackId>(2), nth_id<StackId>(3)};
  std::vector<model::OpBody> bodies;
  for (auto& k : keywords) bodies.push_back(model::KeywordCreate{k, std::nullopt, "kw"});
  for (auto& c : albums)
    bodies.push_back(model::CollectionCreate{c, std::nullopt, "a", model::CollectionKind::manual, std::nullopt});
  for (auto& s : stacks) bodies.push_back(model::StackCreate{s, model::StackKind::burst, assets[rng() % 400]});
  const model::FileRole roles[] = {model::FileRole::original, model::FileRole::alternate, model::FileRole::sidecar,
                                   model::FileRole::proxy, model::FileRole::motion};
  int file_no = 0;
  for (size_t i = 0; i < assets.size(); ++i) {
    const AssetId a = assets[i];
    model::AssetMeta m;
    // Few distinct times: many ties, settled the same way by both reads.
    if (rng() % 5) m.capture_time = model::CaptureTime::make(2024, 1, 1 + rng() % 3, 0, 0, 0);
    if (rng() % 10) bodies.push_back(model::AssetCreate{a, m});
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      ++file_no;
      // Hex hashes and others, ids out of creation order so that the pick among files matters.
      std::string b3 = rng() % 3 ? fmt::format("{:064x}", rng()) : "b3-" + std::to_string(file_no);
      bodies.push_back(model::FileAdd{a, model::FileMeta{nth_id<FileId>(rng() % 100000, 2), roles[rng() % 5], b3, "s",
                                                         1, "x", "name" + std::to_string(file_no)}});
    }
    bodies.push_back(model::AssetSet{a, model::RatingValue{*model::Rating::try_from(rng() % 6)}});
    if (rng() % 3 == 0) bodies.push_back(model::AssetSet{a, model::FlagValue{static_cast<model::Flag>(rng() % 3)}});
    if (rng() % 8 == 0) bodies.push_back(model::AssetSet{a, model::TrashedValue{true}});
    if (rng() % 4 == 0) bodies.push_back(model::AssetSet{a, model::StackValue{stacks[rng() % 3]}});
    if (rng() % 4 == 0) {
      model::Develop d;
      d.exposure = static_cast<float>(rng() % 3);
      bodies.push_back(model::AssetSet{a, model::DevelopValue{d}});
    }
    if (rng() % 2) bodies.push_back(model::Tag{a, keywords[rng() % 3], rng() % 4 != 0});
    if (rng() % 3 == 0) bodies.push_back(model::Membership{albums[rng() % 2], a, rng() % 4 != 0});
  }
  ASSERT_TRUE(writer->commit_all(std::move(bodies)));
  // A proxy after its photo's original, with a name longer than the index keeps: passed over
  // because the original ranks first, as one pass in rowid order passes it over.
  ASSERT_TRUE(writer->commit(model::FileAdd{
      assets[7], model::FileMeta{nth_id<FileId>(100, 2), model::FileRole::original, "o", "s", 1, "x", "orig"}}));
  ASSERT_TRUE(writer->commit(model::FileAdd{assets[7], model::FileMeta{nth_id<FileId>(101, 2), model::FileRole::proxy,
                                                                       "p", "s", 1, "x", std::string(70'000, 'n')}}));
  // Rows gone from the middle of both tables: stretches with holes and empty ones.
  ASSERT_TRUE(writer->conn.exec("DELETE FROM assets WHERE rowid % 7 = 3 OR rowid BETWEEN 150 AND 190"));
  ASSERT_TRUE(writer->conn.exec("DELETE FROM files WHERE rowid % 5 = 1"));
  ASSERT_TRUE(writer->commit(model::AssetSet{assets[1], model::RatingValue{*model::Rating::try_from(5)}}));

  struct Read {
    std::string saved;
    std::vector<query::AssetRow> listed, trashed;
  };
  auto read = [&](size_t min_rows) {
    internal::parallel_read_min_rows = min_rows;
    std::filesystem::remove(saved_file);
    Catalog cat = testing::open_ok(path);
    Read out;
    auto listed = cat.list_assets({});
    AssetFilter in_trash;
    in_trash.trashed = true;
    auto trashed = cat.list_assets(in_trash);
    EXPECT_TRUE(listed && trashed);
    if (!listed || !trashed) return out;
    out.listed = std::move(*listed);
    out.trashed = std::move(*trashed);
    EXPECT_EQ(cat.listing_index->read_parts() > 1, min_rows == 0);
    auto saved = cat.save_listing_index(0);
    EXPECT_TRUE(saved && *saved);
    out.saved = file_bytes(saved_file);
    return out;
  };
  const size_t knob = internal::parallel_read_min_rows.load();
  for (bool snapshot : {true, false}) {
    SCOPED_TRACE(snapshot ? "at the snapshot of a WAL with commits" : "a WAL with no commit");
    // Closing the last connection empties the WAL.
    if (!snapshot) writer.reset();
    Read one = read(SIZE_MAX), several = read(0);
    ASSERT_FALSE(one.listed.empty());
    EXPECT_FALSE(one.trashed.empty());
    auto same_rows = [](const std::vector<query::AssetRow>& a, const std::vector<query::AssetRow>& b) {
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(a[i] == b[i]) << "row " << i << " " << a[i].id.to_string();
    };
    same_rows(several.listed, one.listed);
    same_rows(several.trashed, one.trashed);
    EXPECT_FALSE(one.saved.empty());
    EXPECT_TRUE(several.saved == one.saved) << "the saved indexes differ";
    Catalog check = testing::open_ok(path);
    internal::parallel_read_min_rows = 0;
    std::filesystem::remove(saved_file);
    expect_same(check, {});
  }
  internal::parallel_read_min_rows = knob;
}

// A value only the statements read right, in a stretch another connection reads: the index
// built on several connections gives up as the one built in one pass does, and the statements
// answer.
TEST(ListingDifferential, ReadOnSeveralConnectionsGivesUpAsOnePassDoes) {
  TempDir dir;
  const auto path = dir / "catalog.db";
  Catalog cat = testing::open_ok(path);
  std::vector<model::OpBody> bodies;
  for (int i = 0; i < 200; ++i) {
    model::AssetMeta m;
    m.capture_time = model::CaptureTime::make(2020, 1, 1, 0, 0, i % 60);
    bodies.push_back(model::AssetCreate{nth_id<AssetId>(i, 1), m});
    bodies.push_back(model::FileAdd{
        nth_id<AssetId>(i, 1),
        model::FileMeta{nth_id<FileId>(i, 2), model::FileRole::original, "b3", "s", 1, "x", "n" + std::to_string(i)}});
  }
  ASSERT_TRUE(cat.commit_all(std::move(bodies)));
  const size_t knob = internal::parallel_read_min_rows.load();
  internal::parallel_read_min_rows = 0;
  struct Case {
    std::string name, sql, undo;
  };
  const std::vector<Case> cases = {
      {"capture text", "UPDATE assets SET capture_time = 'zz' WHERE rowid = 170",
       "UPDATE assets SET capture_time = '2020-01-01T00:00:00' WHERE rowid = 170"},
      {"file hash", "UPDATE files SET blake3 = x'00' WHERE rowid = 150",
       "UPDATE files SET blake3 = 'b3' WHERE rowid = 150"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cat.conn.exec(c.sql));
    Catalog fresh = testing::open_ok(path);
    expect_same(fresh, {});
    auto saved = fresh.save_listing_index(0);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved) << "an index that gave up is not saved";
    ASSERT_TRUE(cat.conn.exec(c.undo));
  }
  std::filesystem::remove(internal::ListingIndex::saved_path(path));
  Catalog fresh = testing::open_ok(path);
  expect_same(fresh, {});
  EXPECT_GT(fresh.listing_index->read_parts(), 1u);
  internal::parallel_read_min_rows = knob;
}

}  // namespace
}  // namespace brisolt::catalog
