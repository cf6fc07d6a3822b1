// Every Mac applies the same operations in whatever order they reach it and must end with the
// same state.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "catalog/catalog.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"
#include "support/random_edits.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::make_universe;
using brisolt::testing::random_creates;
using brisolt::testing::random_edit;
using brisolt::testing::TempDir;
using brisolt::testing::Universe;
using testing::dump_synced;
using testing::ingest;
using testing::make_op;

// Operations from three devices. Each device's clock values rise in small steps from a shared
// start, so equal values across devices are common; every keyword, collection and stack has
// exactly one create, each file one file_add, and photos may have several creates.
std::vector<model::Op> random_ops(uint64_t seed, const Universe& u, size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> clock(u.devices.size(), 100);
  std::vector<model::Op> ops;
  auto stamp = [&](size_t d) {
    clock[d] += rng() % 3 == 0 ? 0 : 1 + rng() % 2;
    return ++clock[d];
  };
  auto add = [&](model::OpBody body) {
    size_t d = rng() % u.devices.size();
    ops.push_back(make_op(u.library, stamp(d), u.devices[d], std::move(body)));
  };
  // Creates happen somewhere in the stream, so other devices' edits may come first.
  for (auto& body : random_creates(rng, u)) add(std::move(body));
  uint64_t file_no = 0;
  while (ops.size() < count) add(random_edit(rng, u, file_no));
  return ops;
}

Catalog fresh(const TempDir& dir, const std::string& name, const Universe& u) {
  auto conn = Connection::open((dir / name).string());
  EXPECT_TRUE(conn);
  auto cat = Catalog::init(std::move(*conn), u.library);
  EXPECT_TRUE(cat) << cat.error().display();
  return std::move(*cat);
}

// Applies the operations in batches of random sizes.
void apply_in_batches(Catalog& cat, const std::vector<model::Op>& ops, std::mt19937_64& rng) {
  size_t i = 0;
  while (i < ops.size()) {
    size_t n = std::min(ops.size() - i, size_t{1} + rng() % 40);
    std::vector<model::Op> batch(ops.begin() + i, ops.begin() + i + n);
    auto r = ingest(cat, batch);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, n);
    i += n;
  }
}

TEST(Convergence, AnyOrderGivesTheSameTablesAndSearchRows) {
  Universe u = make_universe();
  for (uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    auto ops = random_ops(seed, u, 260);
    TempDir dir;
    std::mt19937_64 rng(seed * 977);

    Catalog reference = fresh(dir, "ref.db", u);
    apply_in_batches(reference, ops, rng);
    auto expected = dump_synced(reference.conn);
    ASSERT_FALSE(expected.empty());

    std::vector<std::vector<model::Op>> orders;
    orders.emplace_back(ops.rbegin(), ops.rend());
    for (int k = 0; k < 3; ++k) {
      auto shuffled = ops;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      orders.push_back(std::move(shuffled));
    }
    // Every update before every create: the placeholders do all the work first.
    auto creates_last = ops;
    std::stable_partition(creates_last.begin(), creates_last.end(), [](const model::Op& op) {
      switch (model::kind_of(op.body)) {
        case model::OpKind::asset_create:
        case model::OpKind::keyword_create:
        case model::OpKind::collection_create:
        case model::OpKind::stack_create: return false;
        case model::OpKind::asset_set:
        case model::OpKind::file_add:
        case model::OpKind::keyword_rename:
        case model::OpKind::tag:
        case model::OpKind::collection_rename:
        case model::OpKind::collection_trash:
        case model::OpKind::membership:
        case model::OpKind::stack_cover: return true;
      }
      return true;
    });
    orders.push_back(std::move(creates_last));

    for (size_t o = 0; o < orders.size(); ++o) {
      SCOPED_TRACE("order " + std::to_string(o));
      Catalog other = fresh(dir, "o" + std::to_string(o) + ".db", u);
      apply_in_batches(other, orders[o], rng);
      EXPECT_EQ(dump_synced(other.conn), expected);
    }

    // Idempotence: the whole log again adds and changes nothing.
    auto again = ingest(reference, ops);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(dump_synced(reference.conn), expected);
    // The same operations under new identifiers are applied but stale: still nothing changes.
    auto renewed = ops;
    for (auto& op : renewed) op.id = model::OpId::generate();
    ASSERT_TRUE(ingest(reference, renewed));
    EXPECT_EQ(dump_synced(reference.conn), expected);
  }
}

TEST(Convergence, CreatedHlcIsTheEarliestCreateWhateverTheOrder) {
  Universe u = make_universe();
  AssetId a = u.assets[0];
  model::AssetMeta m1, m2, m3;
  m1.camera_model = "one";
  m2.camera_model = "two";
  m3.camera_model = "three";
  std::vector<model::Op> ops{make_op(u.library, 300, u.devices[0], model::AssetCreate{a, m1}),
                             make_op(u.library, 200, u.devices[1], model::AssetCreate{a, m2}),
                             make_op(u.library, 300, u.devices[2], model::AssetCreate{a, m3}),
                             make_op(u.library, 250, u.devices[0], model::AssetSet{a, model::TitleValue{"t"}})};
  std::vector<size_t> perm{0, 1, 2, 3};
  TempDir dir;
  int n = 0;
  do {
    Catalog cat = fresh(dir, "c" + std::to_string(n++) + ".db", u);
    for (size_t i : perm) {
      std::vector<model::Op> one{ops[i]};
      ASSERT_TRUE(ingest(cat, one));
    }
    EXPECT_EQ(testing::rows(cat.conn, "SELECT created_hlc, meta_hlc, meta_dev, camera_model, title FROM assets"),
              std::vector<std::string>{"200|300|" + u.devices[2].to_string() + "|three|t"});
    EXPECT_EQ(testing::scalar(cat.conn, "SELECT body FROM assets_fts"), "t  three");
  } while (std::next_permutation(perm.begin(), perm.end()));
}

}  // namespace
}  // namespace brisolt::catalog
