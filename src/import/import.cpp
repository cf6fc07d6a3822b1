/*
 * Runs an import from folder scan to catalog commit. The calling thread takes the library's lock,
 * scans, drops groups that are not wanted or already recorded, then goes batch by batch: groups
 * are processed in parallel, and their results are sorted out and committed back on the calling
 * thread. The set of seen content keys links the batches; it starts from the catalog and grows
 * between parallel sections. A group that fails is counted and the run goes on, whereas a catalog
 * error ends it, with earlier batches already committed.
 */
#include "import/import.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <unordered_set>

#include "base/log.h"
#include "import/scan.h"

namespace brisolt::import {
namespace fs = std::filesystem;

namespace {

auto log() { return base::logger("brisolt_import"); }

// The file's folder resolved, its own name kept (a listed link is not the file it points at).
fs::path canonical_folder_of(const fs::path& p) {
  // With /pics a link to /data/p, /pics/a.jpg becomes /data/p/a.jpg, even if a.jpg is itself a
  // link. A path whose folder cannot be resolved is compared as given.
  std::error_code ec;
  auto folder = fs::weakly_canonical(fs::absolute(p, ec).parent_path(), ec);
  if (ec) return p;
  return folder / p.filename();
}

// One unlisted file drops the whole group: a raw file and its JPEG are left out if their sidecar
// is missing from the list.
bool all_listed(const scan::Group& g, const std::set<fs::path>& only) {
  if (!only.count(g.primary.path)) return false;
  for (const auto& o : g.others)
    if (!only.count(o.path)) return false;
  for (const auto& s : g.sidecars)
    if (!only.count(s)) return false;
  return true;
}

std::unexpected<Error> catalog_error(catalog::Error e) { return std::unexpected(Error::from_catalog(std::move(e))); }

// The folder of the catalog's file; none for a catalog without one.
std::optional<fs::path> library_folder(catalog::Catalog& catalog) {
  const char* file = ::sqlite3_db_filename(catalog.conn.handle(), "main");
  // SQLite gives null or an empty name for in-memory and temporary databases; the import then runs
  // without a lock.
  if (!file || !*file) return std::nullopt;
  return fs::path(file).parent_path();
}

// Takes the library's import lock, waiting for another import unless told to refuse. None when
// the cancel flag was set while waiting.
Result<std::optional<ImportLock>> lock_library(const fs::path& folder, const std::atomic<bool>* cancel,
                                               const RunEnv& env) {
  for (;;) {
    auto lock = ImportLock::try_take(folder);
    // Returns on an error or on a lock obtained; an empty optional means another holder, so the
    // loop goes on.
    if (!lock || *lock) return lock;
    if (!env.wait_for_library) return std::unexpected(Error::busy());
    // Looked at only after a failed try, so a free lock is taken even when the flag is already
    // set.
    if (cancel && cancel->load()) return std::optional<ImportLock>();
    if (env.pause) {
      env.pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// A photo of a batch on its way to the commit.
struct Pending {
  fs::path primary;
  std::unique_ptr<process::Processed> processed;
  // Hash the catalog expects this photo under; it can differ from the stored file's own.
  std::optional<std::string> announced;
};

}  // namespace

catalog::Result<std::vector<model::OpBody>> xmp_ops(catalog::Catalog& catalog, const model::AssetId& asset,
                                                    metadata::xmp::Xmp xmp) {
  std::vector<model::OpBody> ops;
  auto set = [&](model::AssetValue v) { ops.push_back(model::AssetSet{asset, std::move(v)}); };
  // A rating of 0, or one outside 1 to 5, yields no operation at all.
  if (xmp.rating && *xmp.rating >= 1 && *xmp.rating <= 5) {
    auto r = model::Rating::try_from(*xmp.rating);
    if (r) set(model::RatingValue{*r});
  }
  if (xmp.flag) set(model::FlagValue{*xmp.flag});
  if (xmp.label) set(model::LabelValue{xmp.label});
  if (xmp.title) set(model::TitleValue{std::move(*xmp.title)});
  if (xmp.description) set(model::CaptionValue{std::move(*xmp.description)});
  for (const auto& k : xmp.keywords) {
    auto id = catalog.ensure_keyword_path(k);
    if (!id) return std::unexpected(std::move(id.error()));
    ops.push_back(model::Tag{asset, *id, true});
  }
  return ops;
}

Result<Report> import(catalog::Catalog& catalog, const imaging::PreviewCache& cache, const fs::path& root,
                      const Options& options, const std::atomic<bool>* cancel, const Progress& progress,
                      const RunEnv& env) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(Error::io(root, ec.value()));

  std::optional<ImportLock> held;
  if (auto folder = library_folder(catalog)) {
    auto lock = lock_library(*folder, cancel, env);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) {
      Report cancelled;
      cancelled.cancelled = true;
      return cancelled;
    }
    held = std::move(*lock);
  }

  std::vector<scan::Group> groups = scan::scan(canonical);
  if (options.only) {
    // The scan names files under the canonical root; the list may name them through links
    // (a linked Pictures folder), so both sides are compared in canonical form.
    std::set<fs::path> only;
    for (const auto& p : *options.only) only.insert(canonical_folder_of(p));
    std::erase_if(groups, [&](const scan::Group& g) { return !all_listed(g, only); });
  }
  Report report;
  // Counted before the known groups go, so done can reach groups: with 10 groups and 3 known, done
  // starts at 3 and the batches add 7.
  report.groups = groups.size();

  // An import in place recognises a group by its primary's recorded path, before any processing.
  // When copying, this step is left out and recognition rests on content keys.
  if (!options.copy_to) {
    auto known = catalog.local_paths_under(canonical);
    if (!known) return catalog_error(std::move(known.error()));
    const std::unordered_set<std::string> known_set(known->begin(), known->end());
    const size_t before = groups.size();
    std::erase_if(groups, [&](const scan::Group& g) { return known_set.count(g.primary.path.native()) != 0; });
    report.known = report.done = before - groups.size();
  }
  if (progress) progress(report);

  std::vector<model::KeywordId> keywords;
  for (const auto& k : options.keywords) {
    auto id = catalog.ensure_keyword_path(k);
    if (!id) return catalog_error(std::move(id.error()));
    keywords.push_back(*id);
  }

  auto all = catalog.all_blake3();
  if (!all) return catalog_error(std::move(all.error()));
  // Handed to the workers during a batch and added to only after the parallel loop has ended. Two
  // identical groups in one batch can thus both be processed; the insert below sorts them out.
  process::Seen seen = std::move(*all);

  process::MemoryBudget budget(env.batch_memory);
  internal::SweptFolders swept;
  const process::Env penv{env.io, env.memory_max, &budget, &swept};
  const size_t batch = options.batch == 0 ? 1 : options.batch;

  for (size_t start = 0; start < groups.size(); start += batch) {
    if (cancel && cancel->load()) {
      report.cancelled = true;
      return report;
    }
    const size_t n = std::min(batch, groups.size() - start);
    // One slot per group, written by one task alone, so no lock is needed and results are handled
    // in group order, whatever order the tasks finish in.
    std::vector<std::optional<Result<process::Outcome>>> results(n);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        // Isolated, so a thread waiting inside one group's nested parallel work never picks up
        // another group (which could then wait for memory this one holds).
        tbb::this_task_arena::isolate(
            [&] { results[i].emplace(process::process(groups[start + i], seen, cache, options.copy_to, penv)); });
      }
    });

    std::vector<catalog::NewPhoto> photos;
    std::vector<Pending> pending;
    for (size_t i = 0; i < n; ++i) {
      const fs::path& primary = groups[start + i].primary.path;
      auto& result = *results[i];
      ++report.done;
      if (!result) {
        log()->warn("import failed path=\"{}\" error=\"{}\"", path_text(primary), result.error().display());
        ++report.failed;
        report.failures.emplace_back(primary, std::move(result.error()));
        continue;
      }
      if (std::holds_alternative<process::Duplicate>(*result)) {
        ++report.duplicates;
        continue;
      }
      auto p = std::move(std::get<process::Imported>(*result).processed);
      if (!seen.insert(p->key).second) {
        // An identical primary earlier in this batch: this group's own copies are not needed.
        ++report.duplicates;
        p->created.discard();
        continue;
      }

      // There must be at least one stored file. The first one stands for the photo in the search
      // for an expected original: by SHA-256, then by name with capture time.
      const auto& first = p->stored.front();
      model::AssetId asset = p->asset;
      std::optional<std::string> announced;
      auto by_sha = catalog.expected_original(first.sha256);
      if (!by_sha) return catalog_error(std::move(by_sha.error()));
      if (*by_sha) {
        asset = **by_sha;
        announced = first.sha256;
      } else if (p->meta.capture_time) {
        auto by_name = catalog.expected_by_name_and_time(first.name, *p->meta.capture_time);
        if (!by_name) return catalog_error(std::move(by_name.error()));
        if (*by_name) {
          asset = (*by_name)->asset;
          announced = (*by_name)->sha256;
        }
      }
      // A match by name and time can have other bytes than announced; the announced hash is then
      // noted as an alias of the asset.
      if (announced && *announced != first.sha256) {
        if (auto r = catalog.note_original_alias(*announced, asset); !r) return catalog_error(std::move(r.error()));
      }

      catalog::NewPhoto photo;
      photo.blake3 = p->key;
      // The create operation goes first, since the file, metadata and tag operations after it
      // refer to the same asset.
      photo.bodies.push_back(model::AssetCreate{asset, p->meta});
      for (const auto& s : p->stored) {
        photo.bodies.push_back(
            model::FileAdd{asset, model::FileMeta{s.file, s.role, s.blake3, s.sha256, s.size, s.format, s.name}});
        std::optional<int64_t> mtime;
        if (s.mtime) mtime = static_cast<int64_t>(*s.mtime);
        photo.local_files.push_back(catalog::LocalFile{s.file, s.path, mtime});
      }
      auto xops = xmp_ops(catalog, asset, std::move(p->xmp));
      if (!xops) return catalog_error(std::move(xops.error()));
      for (auto& op : *xops) photo.bodies.push_back(std::move(op));
      for (const auto& k : keywords) photo.bodies.push_back(model::Tag{asset, k, true});
      photos.push_back(std::move(photo));
      // Pushed in step with photos, so index i means the same photo in both vectors and in the
      // commit's answer.
      pending.push_back({primary, std::move(p), std::move(announced)});
    }

    auto committed = catalog.commit_new_photos(std::move(photos));
    if (!committed) return catalog_error(std::move(committed.error()));
    for (size_t i = 0; i < pending.size(); ++i) {
      auto& p = *pending[i].processed;
      if (!(*committed)[i]) {
        // Another writer recorded these bytes since the seen set was read.
        ++report.duplicates;
        p.created.discard();
        continue;
      }
      // A missing thumbnail is not a failure: the photo still counts as imported and is listed
      // besides.
      if (!p.thumb) report.unpreviewed.push_back(pending[i].primary);
      ++report.imported;
      for (const auto& s : p.stored) report.bytes += s.size;
      if (pending[i].announced) {
        ++report.matched;
        // Settled only after the commit, and under the announced hash, not that of the stored
        // file.
        if (auto r = catalog.fulfil_expected(*pending[i].announced); !r) return catalog_error(std::move(r.error()));
      }
    }
    // Committed: the copies are the library's now; their names need no reservation.
    pending.clear();
    // By now done covers the batch's failures and duplicates as well as its imports.
    if (progress) progress(report);
  }
  return report;
}

}  // namespace brisolt::import
