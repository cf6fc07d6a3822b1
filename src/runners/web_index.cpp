/*
 * Turns the catalog into named JSON texts and brings the server's copies in line with them.
 * `build` reads the catalog's lists, joins them in memory by asset and album id, and writes one
 * text per year plus "meta". `WebIndex::update` decides whether a build is due, then compares
 * hashes with what the server holds, sends the year parts before "meta", and last deletes parts
 * that no longer exist. The catalog version is recorded at the very end, so a failure at any step
 * leads to another attempt.
 */
#include "runners/web_index.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "model/meta.h"
#include "model/values.h"
#include "sync/shares.h"

namespace brisolt::desktop::web_index {
namespace {

using catalog::query::AssetFilter;
using catalog::query::AssetRow;
using catalog::query::Sort;

auto log() { return base::logger("brisolt_desktop::web_index"); }

json::Value object(std::vector<json::Member> members) { return json::Value(json::Object(std::move(members))); }

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// The capture time without fraction or zone, "%Y-%m-%dT%H:%M:%S".
std::string seconds_text(model::CaptureTime t) {
  t.nanos = 0;
  return model::format_capture_time(t);
}

// "%Y": four digits, or a sign and at least four digits outside 0..9999.
std::string year_text(int32_t year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  // The width of 5 includes the sign: 12345 gives "+12345" and -5 gives "-0005".
  return fmt::format("{:+05}", year);
}

// The put rule: nothing empty, null or zero goes into a photo object.
void put(json::Object& o, std::string key, json::Value v) {
  switch (v.type()) {
    case json::Type::null: return;
    case json::Type::string:
      if (v.as_string().empty()) return;
      break;
    case json::Type::u64:
      if (v.as_u64() == 0) return;
      break;
    case json::Type::i64:
      if (v.as_i64() == 0) return;
      break;
    case json::Type::f64:
      if (v.as_f64() == 0) return;
      break;
    case json::Type::array:
      if (v.as_array().empty()) return;
      break;
    // Booleans and objects go in even when false or empty. For the other types a missing key
    // stands for the empty value, so a reader finds no "r" on a photo rated 0.
    case json::Type::boolean:
    case json::Type::object: break;
  }
  o.push_back(json::Member{std::move(key), std::move(v)});
}

std::string_view flag_text(model::Flag f) {
  switch (f) {
    case model::Flag::none: return "";
    case model::Flag::pick: return "p";
    case model::Flag::reject: return "x";
  }
  return "";
}

std::string_view kind_text(model::CollectionKind k) {
  switch (k) {
    case model::CollectionKind::manual: return "album";
    case model::CollectionKind::smart: return "smart";
    case model::CollectionKind::set: return "folder";
  }
  return "";
}

// The same content must give the same text each time, because `update` hashes it to decide whether
// a part has to be sent.
std::string compact(const json::Value& v) {
  std::string out;
  json::write_sorted(out, v);
  return out;
}

json::Value ids(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

brisolt::sync::Result<Parts> build(catalog::Catalog& catalog) {
  using brisolt::sync::Error;
  // The first failed query ends the build with its error, so a caller never gets a partial set of
  // parts.
  const auto fail = [](catalog::Error e) { return std::unexpected(Error::from_catalog(std::move(e))); };

  // The order asked for here carries through to the photo arrays: rows are appended to their year
  // as they come.
  AssetFilter everything;
  everything.sort = Sort::capture_desc;
  auto rows = catalog.list_assets(everything);
  if (!rows) return fail(std::move(rows.error()));
  auto details = catalog.web_details();
  if (!details) return fail(std::move(details.error()));
  auto pairs = catalog.memberships();
  if (!pairs) return fail(std::move(pairs.error()));
  auto albums = catalog.collections();
  if (!albums) return fail(std::move(albums.error()));

  // Only the albums listed below: a deleted album keeps its members' pairs in the catalog.
  std::unordered_set<model::CollectionId> listed;
  for (const auto& album : *albums) listed.insert(album.id);
  std::unordered_map<model::AssetId, std::vector<std::string>> albums_of;
  for (const auto& [asset, album] : pairs->collections)
    if (listed.contains(album)) albums_of[asset].push_back(album.to_string());
  std::unordered_map<model::CollectionId, int64_t> smart_count;
  std::unordered_map<model::CollectionId, std::string> smart_cover;
  // Each smart album costs one query, which gives its count, its cover and its members. The
  // members join the same map as the stored pairs, so a photo's "a" list doesn't tell the two
  // kinds apart.
  for (const auto& album : *albums) {
    if (album.kind != model::CollectionKind::smart) continue;
    AssetFilter in_album;
    in_album.collection = album.id;
    in_album.sort = Sort::capture_desc;
    // This `listed` holds rows and hides the id set of the same name outside the loop.
    auto listed = catalog.list_assets(in_album);
    if (!listed) return fail(std::move(listed.error()));
    smart_count[album.id] = static_cast<int64_t>(listed->size());
    // Just the first row is tried: if it has no cache key, the album gets no cover from here, even
    // when later rows have one.
    if (!listed->empty())
      if (auto key = listed->front().cache_key()) smart_cover[album.id] = std::move(*key);
    const std::string id = album.id.to_string();
    for (const auto& r : *listed) albums_of[r.id].push_back(id);
  }
  std::unordered_map<model::AssetId, std::vector<std::string>> keywords_of;
  for (const auto& [asset, keyword] : pairs->keywords) keywords_of[asset].push_back(keyword.to_string());

  std::map<std::string, json::Array> years;
  const catalog::query::WebDetails none;
  for (const AssetRow& row : *rows) {
    auto key = row.cache_key();
    // A photo without a cache key is left out of its year, but still counts in the "photos" total
    // of "meta", which can therefore exceed the sum of the years' "n".
    if (!key) continue;
    auto found = details->find(row.id);
    const catalog::query::WebDetails& d = found == details->end() ? none : found->second;
    std::optional<uint32_t> w = d.width, h = d.height;
    // Orientations 5 to 8 turn the picture by a quarter, so the stored sides are exchanged: 4000 x
    // 3000 with orientation 6 is described as 3000 x 4000. With one side unknown nothing is
    // swapped.
    if (w && h && row.orientation && *row.orientation >= 5 && *row.orientation <= 8) std::swap(w, h);

    json::Object o;
    // "id" and "k" bypass `put`, so each photo object has both.
    o.push_back(json::Member{"id", json::Value(row.id.to_string())});
    o.push_back(json::Member{"k", json::Value(std::move(*key))});
    put(o, "w", w ? json::Value(uint64_t{*w}) : json::Value(nullptr));
    put(o, "h", h ? json::Value(uint64_t{*h}) : json::Value(nullptr));
    put(o, "t", row.capture_time ? json::Value(seconds_text(*row.capture_time)) : json::Value(nullptr));
    put(o, "r", json::Value(uint64_t{row.rating.value()}));
    put(o, "f", json::Value(flag_text(row.flag)));
    put(o, "l", row.label ? json::Value(model::name(*row.label)) : json::Value(nullptr));
    put(o, "ti", json::Value(d.title));
    put(o, "c", json::Value(d.caption));
    put(o, "n", json::Value(row.name));
    put(o, "o", text_or_null(d.blake3));
    if (auto a = albums_of.find(row.id); a != albums_of.end()) put(o, "a", ids(a->second));
    if (auto k = keywords_of.find(row.id); k != keywords_of.end()) put(o, "kw", ids(k->second));
    const std::string part = row.capture_time ? year_text(row.capture_time->year) : "undated";
    years[part].emplace_back(std::move(o));
  }

  auto covers = catalog.collection_covers();
  if (!covers) return fail(std::move(covers.error()));
  auto keywords = catalog.keywords();
  if (!keywords) return fail(std::move(keywords.error()));

  json::Array album_list;
  for (const auto& album : *albums) {
    // Stays null for a set, which has no count of its own. These objects don't go through `put`,
    // so nulls and zeros remain visible in them.
    json::Value count(nullptr);
    switch (album.kind) {
      case model::CollectionKind::manual: count = json::Value(album.count.value_or(0)); break;
      case model::CollectionKind::smart: count = json::Value(smart_count[album.id]); break;
      case model::CollectionKind::set: break;
    }
    std::optional<std::string> cover;
    if (auto c = covers->find(album.id); c != covers->end()) cover = c->second.cache_key();
    // A cover from the catalog wins; the first photo of a smart album is the fallback. A manual
    // album has no entry in `smart_cover` and ends with null.
    if (!cover)
      if (auto s = smart_cover.find(album.id); s != smart_cover.end()) cover = s->second;
    album_list.push_back(object({
        {"count", std::move(count)},
        {"cover", text_or_null(cover)},
        {"id", json::Value(album.id.to_string())},
        {"kind", json::Value(kind_text(album.kind))},
        {"name", json::Value(album.name)},
        {"parent", album.parent ? json::Value(album.parent->to_string()) : json::Value(nullptr)},
    }));
  }
  json::Array keyword_list;
  for (const auto& k : *keywords) {
    if (k.count <= 0) continue;
    keyword_list.push_back(object({
        {"count", json::Value(k.count)},
        {"id", json::Value(k.id.to_string())},
        {"name", json::Value(k.name)},
        {"parent", k.parent ? json::Value(k.parent->to_string()) : json::Value(nullptr)},
    }));
  }

  Parts parts;
  json::Array year_list;
  for (auto& [name, photos] : years) {
    // The size has to be read before the next line moves the array away.
    year_list.push_back(object({{"n", json::Value(uint64_t{photos.size()})}, {"part", json::Value(name)}}));
    parts[name] = compact(object({{"photos", json::Value(std::move(photos))}, {"v", json::Value(uint64_t{1})}}));
  }
  // The map is in text order, so reversing it puts "undated" first, then the four-digit years from
  // the newest down. Years with a sign sort before digits and end up last.
  std::reverse(year_list.begin(), year_list.end());
  parts["meta"] = compact(object({
      {"albums", json::Value(std::move(album_list))},
      {"keywords", json::Value(std::move(keyword_list))},
      {"photos", json::Value(uint64_t{rows->size()})},
      {"v", json::Value(uint64_t{1})},
      {"years", json::Value(std::move(year_list))},
  }));
  return parts;
}

brisolt::sync::Result<void> WebIndex::update(catalog::Catalog& catalog, brisolt::sync::Media& media) {
  // Read before the build, so a change made while it runs leaves a version different from the one
  // recorded, and a later call builds again.
  auto now_version = catalog.version();
  if (!now_version) return std::unexpected(brisolt::sync::Error::from_catalog(std::move(now_version.error())));
  if (version && *version == *now_version) return {};
  const base::SteadyTime now = clock.now();
  // Returning success here loses nothing: `version` keeps its old value, so the change is still
  // noticed once 60 full seconds have passed since the last build began.
  if (built_at && std::chrono::duration_cast<std::chrono::seconds>(now - *built_at) < kSpacing) return {};
  // Recorded before building, so a failed attempt waits its minute like a successful one.
  built_at = now;

  auto parts = build(catalog);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto held = media.index_parts();
  if (!held) return std::unexpected(std::move(held.error()));

  uint64_t sent = 0;
  // Sends a part unless the server's hash matches the text. After an update that broke off, the
  // parts that already arrived are skipped this way. `sent` counts real uploads, so an update that
  // merely deletes logs nothing.
  auto send = [&](const std::string& name, const std::string& text) -> brisolt::sync::Result<void> {
    auto h = held->find(name);
    if (h != held->end() && h->second == base::sha256_hex(text)) return {};
    auto put = media.put_index(name, text);
    if (!put) return std::unexpected(std::move(put.error()));
    ++sent;
    return {};
  };
  // The years go ahead of "meta", so that a new "meta" doesn't name a year the server has yet to
  // receive.
  for (const auto& [name, text] : *parts) {
    if (name == "meta") continue;
    if (auto ok = send(name, text); !ok) return ok;
  }
  if (auto ok = send("meta", parts->at("meta")); !ok) return ok;
  // Deleting comes after the new "meta" is in place, because the old one may still name these
  // parts. `held` is the list from before the uploads, which is enough: a part just sent is in
  // `parts` and is skipped.
  for (const auto& [name, hash] : *held) {
    if (parts->contains(name)) continue;
    if (auto gone = media.delete_index(name); !gone) return gone;
  }
  if (sent > 0) log()->info("library index updated for the web (parts={})", sent);
  version = *now_version;
  return {};
}

}  // namespace brisolt::desktop::web_index
