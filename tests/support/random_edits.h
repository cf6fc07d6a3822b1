// Random edits over a small fixed set of photos, keywords, albums and stacks: the creates of
// each, then updates of every kind, with values that collide often (empty and accented words,
// develop settings beyond their clamps), for the convergence tests of the catalog and of sync.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/ids.h"
#include "model/meta.h"
#include "model/op.h"

namespace brisolt::testing {

// Identifiers with a chosen order: n fills the last digits, group the second field.
template <class IdT>
IdT edit_id(uint64_t n, uint32_t group) {
  return *IdT::from_str(fmt::format("0190a8c4-{:04x}-7000-8000-{:012x}", group, n));
}

struct Universe {
  std::vector<model::AssetId> assets;
  std::vector<model::KeywordId> keywords;
  std::vector<model::CollectionId> collections;
  std::vector<model::StackId> stacks;
  std::vector<model::DeviceId> devices;  // for stamping by hand
  model::LibraryId library = edit_id<model::LibraryId>(1, 0);
};

inline Universe make_universe(size_t assets = 5, size_t keywords = 4, size_t collections = 3, size_t stacks = 2) {
  Universe u;
  for (size_t i = 1; i <= assets; ++i) u.assets.push_back(edit_id<model::AssetId>(i, 1));
  for (size_t i = 1; i <= keywords; ++i) u.keywords.push_back(edit_id<model::KeywordId>(i, 2));
  for (size_t i = 1; i <= collections; ++i) u.collections.push_back(edit_id<model::CollectionId>(i, 3));
  for (size_t i = 1; i <= stacks; ++i) u.stacks.push_back(edit_id<model::StackId>(i, 4));
  for (size_t i = 1; i <= 3; ++i) u.devices.push_back(edit_id<model::DeviceId>(i, 5));
  return u;
}

template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[rng() % v.size()];
}

inline std::string word(std::mt19937_64& rng) {
  static const char* words[] = {"sea", "Sée", "harbour", "BOAT", "dune", "", "crème", "pier", "sea view"};
  return words[rng() % std::size(words)];
}

inline model::AssetValue random_value(std::mt19937_64& rng, const Universe& u) {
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

inline model::AssetMeta random_meta(std::mt19937_64& rng) {
  model::AssetMeta m;
  if (rng() % 2) m.camera_make = rng() % 2 ? "Fujifilm" : "Nikon";
  if (rng() % 2) m.lens = "XF " + std::to_string(rng() % 90) + "mm";
  if (rng() % 2) m.capture_time = model::CaptureTime::make(2024, 1 + rng() % 12, 1 + rng() % 28, rng() % 24, 0, 0);
  if (rng() % 2) m.aperture = 2.8f;
  if (rng() % 2) m.gps = model::GpsPosition{48.1, -2.5};
  return m;
}

// One create of every keyword (some under an earlier one), collection (some smart) and stack,
// then one of every photo.
inline std::vector<model::OpBody> random_creates(std::mt19937_64& rng, const Universe& u) {
  std::vector<model::OpBody> out;
  for (size_t i = 0; i < u.keywords.size(); ++i) {
    std::optional<model::KeywordId> parent;
    if (i > 0 && rng() % 2) parent = u.keywords[rng() % i];
    out.push_back(model::KeywordCreate{u.keywords[i], parent, word(rng)});
  }
  for (auto& c : u.collections) {
    std::optional<json::Value> query;
    auto kind = static_cast<model::CollectionKind>(rng() % 3);
    if (kind == model::CollectionKind::smart)
      query = json::Value(json::Object{{"text", json::Value(word(rng))}, {"min_rating", json::Value(uint64_t{2})}});
    out.push_back(model::CollectionCreate{c, std::nullopt, word(rng), kind, query});
  }
  for (auto& s : u.stacks)
    out.push_back(model::StackCreate{s, static_cast<model::StackKind>(rng() % 4), pick(rng, u.assets)});
  for (auto& a : u.assets) out.push_back(model::AssetCreate{a, random_meta(rng)});
  return out;
}

// One random edit: mostly photo fields, sometimes a second create of a photo; each file_add
// names a new file, numbered by `file_no`.
inline model::OpBody random_edit(std::mt19937_64& rng, const Universe& u, uint64_t& file_no) {
  switch (rng() % 11) {
    case 0: return model::AssetCreate{pick(rng, u.assets), random_meta(rng)};
    case 1:
    case 2:
    case 3: return model::AssetSet{pick(rng, u.assets), random_value(rng, u)};
    case 4: {
      model::FileMeta f{
          edit_id<model::FileId>(++file_no, 6),          static_cast<model::FileRole>(rng() % 5), "b3", "sha", 7, "jpg",
          "IMG_" + std::to_string(rng() % 1000) + ".JPG"};
      return model::FileAdd{pick(rng, u.assets), f};
    }
    case 5: return model::KeywordRename{pick(rng, u.keywords), word(rng)};
    case 6: return model::Tag{pick(rng, u.assets), pick(rng, u.keywords), rng() % 3 != 0};
    case 7: return model::CollectionRename{pick(rng, u.collections), word(rng)};
    case 8: return model::CollectionTrash{pick(rng, u.collections), rng() % 2 == 0};
    case 9: return model::Membership{pick(rng, u.collections), pick(rng, u.assets), rng() % 3 != 0};
    default: return model::StackCover{pick(rng, u.stacks), pick(rng, u.assets)};
  }
}

}  // namespace brisolt::testing
