// Every Mac applies the same operations in whatever order they reach it and must end with the
// same state.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "catalog/catalog.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::dump_synced;
using testing::ingest;
using testing::make_op;
using testing::nth_id;

struct Universe {
  std::vector<AssetId> assets;
  std::vector<KeywordId> keywords;
  std::vector<CollectionId> collections;
  std::vector<StackId> stacks;
  std::vector<DeviceId> devices;
  LibraryId library = nth_id<LibraryId>(1);
};

Universe make_universe() {
  Universe u;
  for (int i = 1; i <= 5; ++i) u.assets.push_back(nth_id<AssetId>(i, 1));
  for (int i = 1; i <= 4; ++i) u.keywords.push_back(nth_id<KeywordId>(i, 2));
  for (int i = 1; i <= 3; ++i) u.collections.push_back(nth_id<CollectionId>(i, 3));
  for (int i = 1; i <= 2; ++i) u.stacks.push_back(nth_id<StackId>(i, 4));
  for (int i = 1; i <= 3; ++i) u.devices.push_back(nth_id<DeviceId>(i, 5));
  return u;
}

template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[rng() % v.size()];
}

std::string word(std::mt19937_64& rng) {
  static const char* words[] = {"sea", "Sée", "harbour", "BOAT", "dune", "", "crème", "pier", "sea view"};
  return words[rng() % std::size(words)];
}

model::AssetValue random_value(std::mt19937_64& rng, const Universe& u) {
  switch (rng() % 8) {
    case 0: return model::RatingValue{*model::Rating::try_from(static_cast<uint8_t>(rng() % 6))};
    case 1: return model::FlagValue{static_cast<model::Flag>(rng() % 3)};
    case 2:
      if (rng() % 3 == 0) return model::LabelValue{std::nullopt};
      return model::LabelValue{static_cast<model::ColorLabel>(rng() % 5)};
    case 3: return model::TitleValue{word(rng)};
    case 4: return model::CaptionValue{word(rng)};
    case 5: return model::TrashedValue{rng() % 2 == 0};
    case 6: {
      model::Develop d;
      if (rng() % 3) {
        d.exposure = static_cast<float>(static_cast<int>(rng() % 21) - 10) * 0.75f;  // some beyond the clamp
        d.crop.w = 0.5f + static_cast<float>(rng() % 5) * 0.1f;
      }
      return model::DevelopValue{d};
    }
    default:
      if (rng() % 3 == 0) return model::StackValue{std::nullopt};
      return model::StackValue{pick(rng, u.stacks)};
  }
}

model::AssetMeta random_meta(std::mt19937_64& rng) {
  model::AssetMeta m;
  if (rng() % 2) m.camera_make = rng() % 2 ? "Fujifilm" : "Nikon";
  if (rng() % 2) m.lens = "XF " + std::to_string(rng() % 90) + "mm";
  if (rng() % 2) m.capture_time = model::CaptureTime::make(2024, 1 + rng() % 12, 1 + rng() % 28, rng() % 24, 0, 0);
  if (rng() % 2) m.aperture = 2.8f;
  if (rng() % 2) m.gps = model::GpsPosition{48.1, -2.5};
  return m;
}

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
  for (size_t i = 0; i < u.keywords.size(); ++i) {
    std::optional<KeywordId> parent;
    if (i > 0 && rng() % 2) parent = u.keywords[rng() % i];
    add(model::KeywordCreate{u.keywords[i], parent, word(rng)});
  }
  for (auto& c : u.collections) {
    std::optional<json::Value> query;
    auto kind = static_cast<model::CollectionKind>(rng() % 3);
    if (kind == model::CollectionKind::smart)
      query = json::Value(json::Object{{"text", json::Value(word(rng))}, {"min_rating", json::Value(uint64_t{2})}});
    add(model::CollectionCreate{c, std::nullopt, word(rng), kind, query});
  }
  for (auto& s : u.stacks) add(model::StackCreate{s, static_cast<model::StackKind>(rng() % 4), pick(rng, u.assets)});
  for (auto& a : u.assets) add(model::AssetCreate{a, random_meta(rng)});
  int file_no = 0;
  while (ops.size() < count) {
    switch (rng() % 11) {
      case 0: add(model::AssetCreate{pick(rng, u.assets), random_meta(rng)}); break;
      case 1:
      case 2:
      case 3: add(model::AssetSet{pick(rng, u.assets), random_value(rng, u)}); break;
      case 4: {
        model::FileMeta f{nth_id<FileId>(++file_no, 6),
                          static_cast<model::FileRole>(rng() % 5),
                          "b3",
                          "sha",
                          7,
                          "jpg",
                          "IMG_" + std::to_string(rng() % 1000) + ".JPG"};
        add(model::FileAdd{pick(rng, u.assets), f});
        break;
      }
      case 5: add(model::KeywordRename{pick(rng, u.keywords), word(rng)}); break;
      case 6: add(model::Tag{pick(rng, u.assets), pick(rng, u.keywords), rng() % 3 != 0}); break;
      case 7: add(model::CollectionRename{pick(rng, u.collections), word(rng)}); break;
      case 8: add(model::CollectionTrash{pick(rng, u.collections), rng() % 2 == 0}); break;
      case 9: add(model::Membership{pick(rng, u.collections), pick(rng, u.assets), rng() % 3 != 0}); break;
      default: add(model::StackCover{pick(rng, u.stacks), pick(rng, u.assets)}); break;
    }
  }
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
