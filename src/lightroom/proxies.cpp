/*
 * Turns the renditions of a Lightroom library into JPEG proxies and registers them for photos
 * whose original the catalog does not hold. create_proxies first sorts the photos into render
 * tasks and bare ones without renditions. Tasks run in batches: prepare makes proxy files and
 * thumbnails on pool threads without touching the catalog, then the calling thread commits the
 * results, notes the expected originals, clears away superseded proxies and marks the ledger, in
 * that order. Bare photos follow as assets without files. Both phases share one set of seen
 * hashes, so two Lightroom entries with the same bytes do not become two new assets.
 */
#include "lightroom/proxies.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "imaging/render.h"
#include "lightroom/apply.h"
#include "metadata/dng.h"

namespace brisolt::lightroom::proxies {

namespace fs = std::filesystem;
using model::AssetId;
using model::FileRole;

namespace {

// Each batch is committed before the next is rendered, so an error in a later batch leaves the
// earlier ones in the catalog.
constexpr size_t kRenderBatch = 64;
constexpr size_t kBareChunk = 500;
// Limits what is decoded and encoded here. A rendition that is already a JPEG is passed through at
// its own size, so a proxy can be larger than this.
constexpr uint32_t kProxyEdge = 2048;

auto proxies_log() {
  static auto logger = base::logger("brisolt_lightroom::proxies");
  return logger;
}

// Moves the error out of the result, which must not be read again afterwards.
template <class T>
std::unexpected<Error> fail(catalog::Result<T>& r) {
  return std::unexpected(Error::from_catalog(std::move(r.error())));
}

// Lower classes are tried first. The size test comes before the smart test, so 5000 px is class 3
// either way, while a plain 2048 is 0, a smart 2560 is 1 and a plain 640 is 2.
int rendition_class(const lrcat::Rendition& r) {
  if (r.long_side >= 4097) return 3;
  bool smart = is_smart(r.path);
  if (!smart && r.long_side >= 1024) return 0;
  if (smart) return 1;
  return 2;
}

// None means the file could not be opened or read; an empty file gives an empty vector instead.
std::optional<std::vector<uint8_t>> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The size test must come first: std::equal reads magic.size() bytes without checking where the
// input ends.
bool starts_with(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

std::string path_text(const fs::path& p) { return base::lossy_utf8(p.native()); }

// The proxy's bytes from one rendition: JPEGs unchanged, anything else (a DNG smart preview,
// a PNG) decoded and encoded as JPEG so that "{key}.jpg" always holds a JPEG.
std::optional<std::vector<uint8_t>> proxy_bytes(const std::vector<uint8_t>& bytes) {
  // Only the signature is checked here. Whether the JPEG decodes is found out in prepare, when the
  // thumbnail is made from it.
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return bytes;
  // The two TIFF headers, little-endian and big-endian; a DNG is a TIFF file and starts with one
  // of them.
  bool tiff = starts_with(bytes, {0x49, 0x49, 0x2A, 0x00}) || starts_with(bytes, {0x4D, 0x4D, 0x00, 0x2A});
  std::optional<imaging::Rgb8> image;
  // A smart preview's lossy linear raw data is ours to render; the raw decoder is the fallback.
  if (tiff) image = metadata::dng::render_smart_preview(bytes, kProxyEdge);
  if (!image) {
    auto decoded =
        tiff ? imaging::render::render_preview(imaging::FileKind::Raw, bytes, "com.adobe.raw-image", std::nullopt,
                                               kProxyEdge)
             : imaging::render::render_preview(imaging::FileKind::Image, bytes, std::nullopt, std::nullopt, kProxyEdge);
    if (!decoded) return std::nullopt;
    image = std::move(decoded->image);
  }
  auto jpeg = imaging::render::render_jpeg(*image, kProxyEdge, imaging::render::kLargeQuality);
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

// Guards deletion. Both paths are canonicalised so that links and ".." are resolved, then compared
// component by component: "/a/proxies2/x" is not inside "/a/proxies". At least one component must
// follow the folder, and any file system error counts as outside.
bool inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  auto root = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return (r == root.end() || (r->empty() && std::next(r) == root.end())) && q != p.end();
}

}  // namespace

bool is_smart(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == "proxies"; });
}

// For example, 5000 plain, 2048 smart, 1600 plain and 3000 plain come out as 3000, 1600, the smart
// 2048, then 5000. Full ties keep the order they arrived in.
std::vector<lrcat::Rendition> preference(std::vector<lrcat::Rendition> list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    int ca = rendition_class(a), cb = rendition_class(b);
    if (ca != cb) return ca < cb;
    return a.long_side > b.long_side;
  });
  return list;
}

std::expected<void, base::IoError> write_atomic(const fs::path& path, std::span<const uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(base::IoError{"create " + path_text(path.parent_path()) + ": " + ec.message(), ec.value()});
  return base::write_file_atomic(path, std::as_bytes(bytes));
}

// Absent values stay absent. Rating, flag, keywords and albums are not carried over here.
model::AssetMeta meta(const lrcat::LrAsset& asset) {
  model::AssetMeta m;
  m.capture_time = apply::capture_from(asset.capture_date);
  m.camera_make = asset.make;
  m.camera_model = asset.model;
  m.lens = asset.lens;
  m.width = asset.width;
  m.height = asset.height;
  if (asset.gps) m.gps = model::GpsPosition{asset.gps->first, asset.gps->second};
  return m;
}

// Walks the renditions in preference order and stops at the first that can be read, turned into a
// JPEG and decoded again for a thumbnail. An unusable rendition just passes the turn to the next;
// when none is left the photo is reported as having nothing usable. Errors after that point, in
// encoding the thumbnail or storing the results, come back as text.
PrepareResult prepare(const lrcat::LrAsset& asset, size_t index, const lrcat::Renditions& renditions,
                      const imaging::cache::PreviewCache& cache, const fs::path& proxies_dir) {
  auto it = renditions.find(asset.local_id);
  if (it == renditions.end() || it->second.empty()) return std::monostate{};
  std::optional<std::vector<uint8_t>> proxy;
  std::optional<imaging::Rgb8> small;
  for (const auto& rendition : preference(it->second)) {
    auto bytes = read_all(rendition.path);
    if (!bytes) continue;
    auto made = proxy_bytes(*bytes);
    if (!made) continue;
    // The thumbnail is made from the proxy's bytes, not the rendition's, so it also proves that
    // the proxy itself decodes. Without this step a JPEG accepted by signature alone could be
    // registered although it is damaged.
    auto thumb = imaging::render::render_preview(imaging::FileKind::Image, *made, std::nullopt, std::nullopt,
                                                 imaging::render::kThumbEdge);
    if (!thumb) continue;
    proxy = std::move(made);
    small = std::move(thumb->image);
    break;
  }
  if (!proxy) return std::monostate{};
  // The hash of the proxy's bytes keys both the thumbnail and the file: a key starting "ab12" is
  // stored in folder "ab" under its full name.
  std::string key = base::blake3_hex(*proxy);
  auto thumb_jpeg = imaging::render::render_jpeg(*small, imaging::render::kThumbEdge, imaging::render::kThumbQuality);
  if (!thumb_jpeg) return asset.file_name + ": " + thumb_jpeg.error().display();
  if (auto put = cache.put(key, imaging::PreviewSize::Thumb, *thumb_jpeg); !put)
    return "preview cache: " + put.error().display();
  auto path = proxies_dir / key.substr(0, 2) / (key + ".jpg");
  std::error_code ec;
  // The name is derived from the content, so a file already there stands for the same bytes and is
  // not rewritten.
  if (!fs::exists(path, ec)) {
    if (auto written = write_atomic(path, *proxy); !written) return path_text(path) + ": " + written.error().message;
  }
  Prepared out;
  out.file.file = model::FileId::generate();
  out.file.role = FileRole::proxy;
  out.file.blake3 = key;
  out.file.sha256 = base::sha256_hex(*proxy);
  out.file.size = proxy->size();
  out.file.format = "jpg";
  out.file.name = asset.file_name;
  out.path = std::move(path);
  out.index = index;
  out.asset = AssetId::generate();
  return out;
}

// A photo that fails on its own is added to the report's failures and the run goes on; a catalog
// error ends the call and no report is returned.
Result<ProxyReport> create_proxies(catalog::Catalog& cat, const imaging::cache::PreviewCache& cache,
                                   const lrcat::LrCatalog& lr, const lrcat::Renditions& renditions,
                                   const fs::path& proxies_dir, const Progress& progress) {
  ProxyReport report;
  auto ledger = cat.media_ledger(kLedgerKind);
  if (!ledger) return fail(ledger);
  auto has_renditions = [&](const lrcat::LrAsset& a) {
    auto it = renditions.find(a.local_id);
    return it != renditions.end() && !it->second.empty();
  };
  auto has_smart = [&](const lrcat::LrAsset& a) {
    auto it = renditions.find(a.local_id);
    return it != renditions.end() &&
           std::any_of(it->second.begin(), it->second.end(), [](const auto& r) { return is_smart(r.path); });
  };

  std::vector<ProxyTask> tasks;
  std::vector<size_t> bare;
  std::set<AssetId> remake;
  for (size_t i = 0; i < lr.assets.size(); ++i) {
    const auto& a = lr.assets[i];
    // The catalog is not changed during this loop, so every photo is judged against the state
    // before the run. A photo whose hash is already held, directly or as an alias, needs no proxy.
    auto files = cat.files_by_sha256(a.sha256);
    if (!files) return fail(files);
    if (!files->empty()) {
      ++report.present;
      continue;
    }
    auto alias = cat.original_alias(a.sha256);
    if (!alias) return fail(alias);
    if (*alias) {
      ++report.present;
      continue;
    }
    // An asset may already be waiting for this original, as those created further down do. The
    // proxy then goes to that asset instead of a new one.
    auto expected = cat.expected_original(a.sha256);
    if (!expected) return fail(expected);
    if (*expected) {
      auto asset_files = cat.asset_files(**expected);
      if (!asset_files) return fail(asset_files);
      // all_of is true for an empty list, so the empty case is excluded first; an asset without
      // files is to be filled, not remade.
      bool all_proxies = !asset_files->empty() && std::all_of(asset_files->begin(), asset_files->end(),
                                                              [](auto& f) { return f.role == FileRole::proxy; });
      auto entry = ledger->find((*expected)->to_string());
      bool marked = entry != ledger->end() && entry->second.state == kLedgerState;
      // A remake needs three things: the asset has nothing but proxies, a smart preview is
      // available, and the ledger lacks the current state. The batch marks the asset afterwards,
      // so the next run counts it as present rather than remaking it again.
      if (all_proxies && has_smart(a) && !marked) {
        remake.insert(**expected);
        tasks.push_back(ProxyTask{i, **expected});
      } else if (!asset_files->empty()) {
        ++report.present;
      } else if (has_renditions(a)) {
        // The asset has no file at all, for instance because an earlier run found no renditions,
        // and can be filled now.
        tasks.push_back(ProxyTask{i, **expected});
      } else {
        ++report.waiting;
      }
      continue;
    }
    if (has_renditions(a)) tasks.push_back(ProxyTask{i, std::nullopt});
    else bare.push_back(i);
  }

  uint64_t total = tasks.size() + bare.size();
  uint64_t done = 0;
  if (progress) progress(0, total);
  // Hashes of new photos that were given an asset in this run. Two entries with equal bytes both
  // reach the lists above, since neither was in the catalog then.
  std::unordered_set<std::string> seen;

  for (size_t start = 0; start < tasks.size(); start += kRenderBatch) {
    size_t end = std::min(tasks.size(), start + kRenderBatch);
    // Sized in advance so that each worker writes its own slot without locking; parallel_for
    // returns once all slots are filled.
    std::vector<PrepareResult> results(end - start);
    tbb::parallel_for(size_t{0}, end - start, [&](size_t k) {
      const auto& task = tasks[start + k];
      results[k] = prepare(lr.assets[task.index], task.index, renditions, cache, proxies_dir);
    });

    std::vector<model::OpBody> ops;
    std::vector<catalog::LocalFile> locals;
    std::vector<std::pair<size_t, AssetId>> expectations;
    std::vector<AssetId> touched;
    std::set<fs::path> added_paths;
    std::set<model::FileId> added_files;
    for (size_t k = 0; k < results.size(); ++k) {
      ++done;
      const auto& task = tasks[start + k];
      const auto& a = lr.assets[task.index];
      if (std::holds_alternative<std::monostate>(results[k])) {
        ++report.waiting;
        continue;
      }
      if (auto* text = std::get_if<std::string>(&results[k])) {
        report.failures.push_back(*text);
        continue;
      }
      auto& p = std::get<Prepared>(results[k]);
      // The hash is claimed only after a proxy was made, so a duplicate that failed does not keep
      // the next one from creating the asset.
      if (!task.asset) {
        if (!seen.insert(a.sha256).second) {
          ++report.present;
          continue;
        }
      }
      report.bytes += p.file.size;
      locals.push_back(catalog::LocalFile{p.file.file, p.path, std::nullopt});
      added_paths.insert(p.path);
      added_files.insert(p.file.file);
      if (task.asset) {
        (remake.contains(*task.asset) ? report.remade : report.filled)++;
        ops.emplace_back(model::FileAdd{*task.asset, p.file});
        touched.push_back(*task.asset);
      } else {
        ++report.new_with_proxy;
        // The asset is created ahead of the file that refers to it.
        ops.emplace_back(model::AssetCreate{p.asset, meta(a)});
        ops.emplace_back(model::FileAdd{p.asset, p.file});
        expectations.emplace_back(task.index, p.asset);
        touched.push_back(p.asset);
      }
    }
    if (!ops.empty() || !locals.empty()) {
      // The operations and the local paths go in together. The steps below rely on this commit:
      // they name the new assets and look up their files.
      auto committed = cat.commit_with_local(std::move(ops), locals);
      if (!committed) return fail(committed);
    }
    for (const auto& [index, asset] : expectations) {
      const auto& a = lr.assets[index];
      // Ties the original's hash to the new asset, which is how a later run finds it through
      // expected_original instead of creating a second one.
      auto noted = cat.expect_original(a.sha256, asset, a.file_name, static_cast<int64_t>(a.file_size), "lightroom");
      if (!noted) return fail(noted);
    }
    for (const auto& asset : touched) {
      if (!remake.contains(asset)) continue;
      auto files = cat.asset_files(asset);
      if (!files) return fail(files);
      // The new proxy is already among the asset's files, so the old one is recognised by an id
      // that this batch did not add.
      auto old = std::find_if(files->begin(), files->end(),
                              [&](auto& f) { return f.role == FileRole::proxy && !added_files.contains(f.id); });
      if (old == files->end() || !old->path) continue;
      fs::path old_path = *old->path;
      // A proxy path outside the proxies folder is left alone: neither the file nor its entry is
      // touched.
      if (!inside(proxies_dir, old_path)) continue;
      // The file stays when this batch registered it again or another file is held there.
      auto users = cat.local_path_count(old_path);
      if (!users) return fail(users);
      // The old proxy's own entry is still counted, as it is cleared further down: 1 means nobody
      // else uses the path, 2 means another file shares it.
      if (!added_paths.contains(old_path) && *users <= 1) {
        std::error_code ec;
        // A file that is already gone returns false without an error. A real failure is logged and
        // does not stop the run.
        if (!fs::remove(old_path, ec) && ec)
          proxies_log()->warn("could not remove a superseded proxy path=\"{}\" error=\"{}\"", path_text(old_path),
                              ec.message());
      }
      auto cleared = cat.clear_local_path(old->id);
      if (!cleared) return fail(cleared);
    }
    // Marking comes last, so an early return above leaves the batch unmarked. New and filled
    // assets are marked too, which keeps the next run from remaking a proxy just made.
    if (!touched.empty()) {
      std::vector<std::string> keys;
      for (const auto& t : touched) keys.push_back(t.to_string());
      auto marked = cat.media_mark(kLedgerKind, keys, kLedgerState);
      if (!marked) return fail(marked);
    }
    if (progress) progress(done, total);
  }

  // Photos without renditions get an asset with metadata but no file, so a later run can fill it
  // once renditions exist.
  for (size_t start = 0; start < bare.size(); start += kBareChunk) {
    size_t end = std::min(bare.size(), start + kBareChunk);
    std::vector<model::OpBody> ops;
    std::vector<std::pair<size_t, AssetId>> expectations;
    for (size_t k = start; k < end; ++k) {
      const auto& a = lr.assets[bare[k]];
      // Also catches a bare photo whose twin was created with a proxy in the first phase.
      if (!seen.insert(a.sha256).second) {
        ++report.present;
        continue;
      }
      ++report.new_without_proxy;
      // Counted twice on purpose of the report: as a new asset and as one still waiting for an
      // image.
      ++report.waiting;
      AssetId asset = AssetId::generate();
      ops.emplace_back(model::AssetCreate{asset, meta(a)});
      expectations.emplace_back(bare[k], asset);
    }
    auto committed = cat.commit_all(std::move(ops));
    if (!committed) return fail(committed);
    for (const auto& [index, asset] : expectations) {
      const auto& a = lr.assets[index];
      auto noted = cat.expect_original(a.sha256, asset, a.file_name, static_cast<int64_t>(a.file_size), "lightroom");
      if (!noted) return fail(noted);
    }
    done += end - start;
    if (progress) progress(done, total);
  }
  return report;
}

}  // namespace brisolt::lightroom::proxies
