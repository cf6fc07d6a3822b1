// A photo library made as another device's pulled operations, for the sync, snapshot and
// device-local tests and the benchmarks.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/sync.h"
#include "model/op.h"

namespace brisolt::catalog::testing {

// Sizes of the generated library. The defaults give 145 operations: 40 keywords, 12 albums, 10
// photos with 8 each (one create, 2 files, 3 tags, 2 memberships), then 8 ratings, titles and
// flags and 5 for the stack and the trashed album.
struct LibraryShape {
  size_t photos = 10;
  size_t files_per_photo = 2;     // an original, then alternates
  size_t keywords_per_photo = 3;  // out of `keywords`
  size_t albums_per_photo = 2;    // out of `albums`
  size_t keywords = 40;
  size_t albums = 12;
  bool extras = true;  // ratings, titles, a stack, a smart album, a trashed album
};

// The operations along with the ids they create, in creation order, so files[i] belongs to
// assets[i]. The trashed album made by extras is not listed in albums.
struct PulledLibrary {
  std::vector<PulledOp> ops;
  std::vector<model::AssetId> assets;
  std::vector<std::vector<model::FileId>> files;  // per photo
  std::vector<model::KeywordId> keywords;
  std::vector<model::CollectionId> albums;
};

// Stamp values of another device, far below the wall clock (so local edits come after them).
inline constexpr uint64_t kPulledHlcBase = uint64_t{1'600'000'000'000} << 16;

template <class IdT>
IdT fixture_id(uint32_t group, uint64_t n) {
  // Builds a UUID from the two numbers: group 0x100 and n = 1 give
  // 0190a8c4-0100-7000-8000-000000000001. A group above 0xffff or an n of 2^48 or more would widen
  // its field and break the format, and the result is dereferenced without a check.
  auto id = IdT::from_str(fmt::format("0190a8c4-{:04x}-7000-8000-{:012x}", group, n));
  return *id;
}

// Deterministic for a given shape and library; server sequence numbers from `first_seq`.
inline PulledLibrary pulled_library(const model::LibraryId& library, const LibraryShape& shape, int64_t first_seq = 1,
                                    uint32_t id_group = 0x100) {
  PulledLibrary out;
  model::DeviceId other = fixture_id<model::DeviceId>(id_group, 0xdddd);
  uint64_t hlc = kPulledHlcBase;
  int64_t seq = first_seq;
  // Gives each operation the next stamp and the next server number, so the order of the pushes is
  // the order on both scales. Operation ids come from the server number, while the ids of photos,
  // albums and the rest depend on id_group. The groups used run from id_group to id_group + 6, so
  // two libraries with separate ids need values at least 7 apart.
  auto push = [&](model::OpBody body) {
    model::OpId id = fixture_id<model::OpId>(id_group + 1, static_cast<uint64_t>(seq));
    out.ops.push_back(PulledOp{model::Op{id, library, model::Stamp{++hlc, other}, std::move(body)}, seq++});
  };
  // Keywords and albums come first, so the tags and memberships below refer to things already
  // created.
  for (size_t k = 0; k < shape.keywords; ++k) {
    out.keywords.push_back(fixture_id<model::KeywordId>(id_group + 2, k + 1));
    push(model::KeywordCreate{out.keywords.back(), std::nullopt, fmt::format("keyword{}", k)});
  }
  for (size_t c = 0; c < shape.albums; ++c) {
    out.albums.push_back(fixture_id<model::CollectionId>(id_group + 3, c + 1));
    push(model::CollectionCreate{out.albums.back(), std::nullopt, fmt::format("Album {}", c),
                                 model::CollectionKind::manual, std::nullopt});
  }
  static const char* const kCameras[] = {"X-T5", "EOS R6", "Z 8", "A7 IV"};
  for (size_t i = 0; i < shape.photos; ++i) {
    model::AssetId asset = fixture_id<model::AssetId>(id_group + 4, i + 1);
    out.assets.push_back(asset);
    model::AssetMeta meta;
    // The remainders keep each part in range for any number of photos. Days stop at 28, which
    // exists in every month.
    meta.capture_time = model::CaptureTime::make(2020 + static_cast<int>(i % 5), 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                                                 (i / 60) % 60, static_cast<uint32_t>(i % 4) * 250'000'000);
    meta.camera_make = "Maker";
    meta.camera_model = kCameras[i % 4];
    meta.width = 6000;
    meta.height = 4000;
    meta.iso = 100 + static_cast<uint32_t>(i % 8) * 100;
    meta.aperture = 2.8f;
    push(model::AssetCreate{asset, meta});
    out.files.emplace_back();
    for (size_t f = 0; f < shape.files_per_photo; ++f) {
      model::FileMeta fm;
      // Each photo has room for 16 files. With 17, the last file of photo 0 would get number 17,
      // the same as the first file of photo 1.
      fm.file = fixture_id<model::FileId>(id_group + 5, i * 16 + f + 1);
      fm.role = f == 0 ? model::FileRole::original : model::FileRole::alternate;
      fm.blake3 = fmt::format("{:064x}", i * 16 + f + 1);
      fm.sha256 = fmt::format("{:064x}", (i * 16 + f + 1) * 7919);
      fm.size = 1'000'000 + i;
      fm.format = f == 0 ? "raf" : "jpeg";
      fm.name = fmt::format("DSCF{:05}.{}", i, f == 0 ? "RAF" : "JPG");
      out.files.back().push_back(fm.file);
      push(model::FileAdd{asset, fm});
    }
    // Spreads the tags with fixed strides: out of 40 keywords, photo 0 gets 0, 13 and 26, and
    // photo 1 gets 7, 20 and 33. Small or unlucky keyword counts can pick the same one twice; with
    // 13 keywords all of a photo's tags coincide.
    for (size_t k = 0; k < shape.keywords_per_photo && !out.keywords.empty(); ++k)
      push(model::Tag{asset, out.keywords[(i * 7 + k * 13) % out.keywords.size()], true});
    for (size_t c = 0; c < shape.albums_per_photo && !out.albums.empty(); ++c)
      push(model::Membership{out.albums[(i * 3 + c * 5) % out.albums.size()], asset, true});
    if (shape.extras) {
      // i is a multiple of 3 here, so the ratings are 0 and 3 in turn.
      if (i % 3 == 0) push(model::AssetSet{asset, model::RatingValue{*model::Rating::try_from(i % 6)}});
      if (i % 5 == 0) push(model::AssetSet{asset, model::TitleValue{fmt::format("harbour view {}", i)}});
      if (i % 7 == 0) push(model::AssetSet{asset, model::FlagValue{model::Flag::pick}});
    }
  }
  // The stack needs two photos, so smaller libraries go without it and without the trashed album.
  if (shape.extras && out.assets.size() >= 2) {
    model::StackId stack = fixture_id<model::StackId>(id_group + 6, 1);
    push(model::StackCreate{stack, model::StackKind::burst, out.assets[0]});
    push(model::AssetSet{out.assets[0], model::StackValue{stack}});
    push(model::AssetSet{out.assets[1], model::StackValue{stack}});
    // Shares the id group of the ordinary albums, so its number stays free only while there are
    // fewer than 4095 of them.
    model::CollectionId trashed = fixture_id<model::CollectionId>(id_group + 3, 0xfff);
    push(model::CollectionCreate{trashed, std::nullopt, "Old", model::CollectionKind::manual, std::nullopt});
    push(model::CollectionTrash{trashed, true});
  }
  return out;
}

}  // namespace brisolt::catalog::testing
