/*
 * Imports a decoded Lightroom catalog into the local one through a single routine, which a flag
 * turns into a dry run. Albums go first, sorted so that parents precede children, then each photo
 * is matched by content hash and its rating, flag, keywords and memberships are queued as
 * operations. A value goes in only where the local catalog has no state of its own; a differing
 * local state is counted as kept. Collection ids are derived from album ids, so later steps can
 * name a collection without looking it up.
 */
#include "lightroom/apply.h"

#include <algorithm>
#include <unordered_map>

#include "base/hash.h"
#include "base/text.h"

namespace brisolt::lightroom::apply {

namespace {

// Threshold for a commit, tested after each photo is done, so a batch may exceed it but never
// splits one photo's operations.
constexpr size_t kBatch = 500;

// Moves the error out of `r`, so `r` must hold an error and must not be read afterwards.
template <class T>
std::unexpected<Error> fail(catalog::Result<T>& r) {
  return std::unexpected(Error::from_catalog(std::move(r.error())));
}

// Rejects signs and spaces as well as letters. Callers pass at most four characters, so `v` cannot
// overflow.
std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<model::CaptureTime> capture_from(const std::optional<std::string>& text) {
  if (!text || text->size() < 19) return std::nullopt;
  std::string_view s(text->data(), 19);
  // Fixes the separators by position, so "2024-05-01T10:20:30.5Z" is read as 2024-05-01 10:20:30
  // and the fraction and zone are dropped.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto y = digits(s.substr(0, 4)), mo = digits(s.substr(5, 2)), d = digits(s.substr(8, 2)), h = digits(s.substr(11, 2)),
       mi = digits(s.substr(14, 2)), se = digits(s.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Only the digits were checked so far; a month of 13 still reaches `make`.
  return model::CaptureTime::make(static_cast<int32_t>(*y), *mo, *d, *h, *mi, *se);
}

model::CollectionId collection_id_for(std::string_view album_id) {
  base::Blake3 hasher;
  // The prefix is part of the identity: changing it gives every album a new id, and a repeated
  // import would no longer find the collections it made before.
  std::string text = "tormelin:lightroom-album:" + std::string(album_id);
  hasher.update(text.data(), text.size());
  auto digest = hasher.finish();
  model::UuidBytes bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  // The high four bits become the version, 8, and the top two bits of byte 8 become the variant,
  // binary 10. For example 0xF3 turns into 0x83 here, and 0xFF into 0xBF below.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x80);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return model::CollectionId::from_bytes(bytes);
}

uint32_t depth(const lrcat::LrAlbum& album, const std::map<std::string, lrcat::LrAlbum>& albums) {
  if (!album.parent) return 0;
  uint32_t count = 0;
  const lrcat::LrAlbum* current = &album;
  // For C inside B inside A, the first round finds B, which has a parent, and the second finds A,
  // which has none, giving 2. A parent id that is not in the map still counts as one level.
  while (count < 33) {
    ++count;
    auto it = albums.find(*current->parent);
    if (it == albums.end() || !it->second.parent) return count;
    current = &it->second;
  }
  return 33;
}

Result<Report> plan(catalog::Catalog& cat, const lrcat::LrCatalog& lr) { return run(cat, lr, false); }
Result<Report> apply(catalog::Catalog& cat, const lrcat::LrCatalog& lr) { return run(cat, lr, true); }

// Errors return at once and nothing is rolled back here: batches committed before the error stay.
// A repeated run skips what already has a state.
Result<Report> run(catalog::Catalog& cat, const lrcat::LrCatalog& lr, bool commit) {
  Report report;
  report.assets = lr.assets.size();
  std::map<std::string, lrcat::LrAlbum> albums;
  for (const auto& a : lr.albums) albums.insert_or_assign(a.id, a);

  // Parents first, so a folder exists before what it holds.
  std::vector<const lrcat::LrAlbum*> ordered;
  for (const auto& a : lr.albums) ordered.push_back(&a);
  std::unordered_map<const lrcat::LrAlbum*, uint32_t> depth_of;
  for (const auto* a : ordered) depth_of[a] = depth(*a, albums);
  // Depths are computed beforehand so the comparison only looks them up; albums of equal depth
  // keep their order from the catalog.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const auto* x, const auto* y) { return depth_of[x] < depth_of[y]; });
  std::vector<model::OpBody> batch;
  for (const auto* album : ordered) {
    auto id = collection_id_for(album->id);
    auto existing = cat.collection(id);
    if (!existing) return fail(existing);
    // An existing collection is left alone, including its name and parent, even if the album has
    // changed in Lightroom.
    if (*existing) continue;
    (album->is_set ? report.folders_created : report.albums_created)++;
    model::CollectionCreate create;
    create.collection = id;
    // A parent that was not read from the catalog is dropped, and the collection is created
    // without one.
    if (album->parent && albums.contains(*album->parent)) create.parent = collection_id_for(*album->parent);
    create.name = base::trim_unicode(album->name).empty() ? "Untitled album" : album->name;
    create.kind = album->is_set ? model::CollectionKind::set : model::CollectionKind::manual;
    batch.emplace_back(std::move(create));
  }
  // Collections are committed before any photo, because the memberships queued below refer to
  // them.
  if (commit) {
    auto done = cat.commit_all(std::move(batch));
    if (!done) return fail(done);
  }
  batch.clear();

  std::unordered_map<std::string, model::KeywordId> keyword_cache;
  for (const auto& asset : lr.assets) {
    std::optional<model::AssetId> photo;
    auto files = cat.files_by_sha256(asset.sha256);
    if (!files) return fail(files);
    // A hash that matches only a proxy does not identify the photo; the alias lookup below is then
    // tried.
    for (const auto& f : *files) {
      if (f.role != model::FileRole::proxy) {
        photo = f.asset;
        break;
      }
    }
    if (!photo) {
      auto alias = cat.original_alias(asset.sha256);
      if (!alias) return fail(alias);
      photo = *alias;
    }
    if (photo) {
      ++report.matched;
    } else {
      // Recorded before the expected-original lookup, so a photo found that way appears both in
      // `missing` and in `via_expected`, and still receives its metadata below.
      Missing m{asset.file_name, asset.content_type, asset.file_size, capture_from(asset.capture_date), {}, {}};
      for (const auto& id : asset.albums) {
        auto it = albums.find(id);
        if (it == albums.end()) continue;
        m.album_names.push_back(it->second.name);
        m.album_ids.push_back(id);
      }
      report.missing.push_back(std::move(m));
      auto expected = cat.expected_original(asset.sha256);
      if (!expected) return fail(expected);
      if (!*expected) continue;
      ++report.via_expected;
      photo = *expected;
    }
    auto detail = cat.asset(*photo);
    if (!detail) return fail(detail);
    if (!*detail) continue;
    const auto& row = (*detail)->row;

    // A rating of 0 counts as no rating, so it neither overwrites nor adds to `kept_local`.
    if (asset.rating && asset.rating->value() >= 1) {
      auto set = cat.field_is_set(*photo, model::AssetField::rating);
      if (!set) return fail(set);
      if (!*set) {
        batch.emplace_back(model::AssetSet{*photo, model::RatingValue{*asset.rating}});
        ++report.ratings;
      } else if (row.rating != *asset.rating) {
        ++report.kept_local;
      }
    }
    if (asset.flag && *asset.flag != model::Flag::none) {
      auto set = cat.field_is_set(*photo, model::AssetField::flag);
      if (!set) return fail(set);
      if (!*set) {
        batch.emplace_back(model::AssetSet{*photo, model::FlagValue{*asset.flag}});
        ++report.flags;
      } else if (row.flag != *asset.flag) {
        ++report.kept_local;
      }
    }
    for (const auto& keyword : asset.keywords) {
      std::string path = keyword;
      // The keyword is handed over as a path, so a slash inside it is replaced: "Black/White"
      // becomes "Black-White".
      std::replace(path.begin(), path.end(), '/', '-');
      model::KeywordId id;
      // A tag needs the keyword's id, so a real run creates the keyword right away, outside the
      // batch. A dry run may only look it up, and counts an unknown keyword as one tag to add.
      if (commit) {
        if (auto it = keyword_cache.find(keyword); it != keyword_cache.end()) {
          id = it->second;
        } else {
          auto made = cat.ensure_keyword_path(path);
          if (!made) return fail(made);
          id = *made;
          keyword_cache.emplace(keyword, id);
        }
      } else {
        auto found = cat.keyword_by_path(path);
        if (!found) return fail(found);
        if (!*found) {
          ++report.tags;
          continue;
        }
        id = **found;
      }
      auto state = cat.tag_state(*photo, id);
      if (!state) return fail(state);
      // Three cases: no state adds the tag, a stored false means it is off locally and stays off,
      // and a stored true needs nothing.
      if (!*state) {
        batch.emplace_back(model::Tag{*photo, id, true});
        ++report.tags;
      } else if (!**state) {
        ++report.kept_local;
      }
    }
    for (const auto& album_id : asset.albums) {
      auto it = albums.find(album_id);
      if (it == albums.end() || it->second.is_set) continue;
      auto collection = collection_id_for(album_id);
      auto state = cat.membership_state(collection, *photo);
      if (!state) return fail(state);
      if (!*state) {
        batch.emplace_back(model::Membership{collection, *photo, true});
        ++report.memberships;
      } else if (!**state) {
        ++report.kept_local;
      }
    }
    if (!commit) batch.clear();
    if (commit && batch.size() >= kBatch) {
      auto done = cat.commit_all(std::move(batch));
      if (!done) return fail(done);
      // Puts the moved-from vector back into a known empty state before it is reused.
      batch.clear();
    }
  }
  if (commit && !batch.empty()) {
    auto done = cat.commit_all(std::move(batch));
    if (!done) return fail(done);
  }

  for (const auto& share : lr.shares) {
    auto it = albums.find(share.album);
    if (it == albums.end()) continue;
    uint64_t photos = 0;
    for (const auto& a : lr.assets)
      photos += std::find(a.albums.begin(), a.albums.end(), share.album) != a.albums.end();
    report.shared.push_back(SharedAlbum{it->second.name, photos, share.download, share.location, share.metadata});
  }
  return report;
}

}  // namespace brisolt::lightroom::apply
