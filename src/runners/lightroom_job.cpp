/*
 * Brings a Lightroom library over on a thread of its own, while the interface follows through a
 * status record under a mutex. After finding the library, body takes one of two paths. migrate
 * publishes a plan, waits for the message that start sends, makes proxies and then imports
 * originals until none is missing; resume_loop reads Lightroom's catalog again whenever its files
 * change. Errors travel up as strings and become the Failed phase in the thread's lambda, while a
 * stop counts as a normal end. The handle only signals a stop and does not wait for the thread.
 */
#include "runners/lightroom_job.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "import/import.h"
#include "lightroom/proxies.h"
#include "runners/disk.h"

namespace brisolt::desktop::lightroom {

namespace fs = std::filesystem;
namespace lrcat = brisolt::lightroom::lrcat;
namespace apply = brisolt::lightroom::apply;
namespace proxies = brisolt::lightroom::proxies;

// Held by both the handle and the thread's context, so it lives until the later of them lets go.
// The mutex guards status; the flag serves code that polls, the import included, and stop_source
// wakes timed waits.
struct LrJob::Shared {
  mutable std::mutex mu;
  Status status;
  std::atomic<bool> stop{false};
  std::stop_source stop_source;
};

namespace {

auto job_log() {
  static auto logger = base::logger("brisolt_desktop::lightroom");
  return logger;
}

constexpr std::chrono::seconds kStable{3};
constexpr uint32_t kImportBatch = 64;

using Listing = std::map<fs::path, disk::FileFacts>;

// Everything the body needs, on its thread.
struct Context {
  Paths paths;
  bool resume = false;
  std::shared_ptr<LrJob::Shared> shared;
  std::shared_ptr<std::atomic<bool>> changed;
  base::Receiver<std::monostate> commands;
  jobs::Repaint repaint;
  Env env;

  bool stopped() const { return shared->stop.load(); }
  void update(const std::function<void(Status&)>& change) {
    {
      // The lock ends before the repaint, since a repaint that read the status would need the same
      // mutex.
      const std::lock_guard lock(shared->mu);
      change(shared->status);
    }
    if (repaint) repaint();
  }
  void set_phase(Phase p) {
    update([&](Status& s) { s.phase = std::move(p); });
  }
  std::optional<uint64_t> free_space(const fs::path& p) const {
    return env.free_space ? env.free_space(p) : disk::free_space(p);
  }
  // Waits on the job's clock; false when the job was stopped meanwhile.
  bool wait(std::chrono::nanoseconds d) {
    if (stopped()) return false;
    // The saturating sum keeps a very long wait from overflowing into a deadline in the past. A
    // stop wakes the wait early through the token.
    env.steady.wait_until(base::saturating_add(env.steady.now(), d), shared->stop_source.get_token());
    return !stopped();
  }
};

using Outcome = std::expected<void, std::string>;

template <class E>
std::unexpected<std::string> failed(const E& e) {
  return std::unexpected(e.display());
}

std::set<std::string> stored_locally(const fs::path& catalog) {
  auto set = lrcat::read_stored_locally(catalog);
  // An unreadable list only means that no album is marked as stored; the job goes on.
  if (!set) {
    job_log()->warn("Store Locally albums unreadable: {}", set.error().display());
    return {};
  }
  return std::move(*set);
}

uint64_t missing_bytes(const apply::Report& r) {
  uint64_t sum = 0;
  for (const auto& m : r.missing) sum += m.file_size;
  return sum;
}

// Meant to run inside an update, under the status lock. The album lists are worked out beforehand
// and moved in, which keeps the lock short.
void publish_progress(Status& s, const apply::Report& plan, AlbumProgress progress) {
  s.albums = std::move(progress.albums);
  s.notes = std::move(progress.notes);
  s.no_album_photos = progress.no_album_photos;
  s.no_album_bytes = progress.no_album_bytes;
  s.matched = plan.matched;
  s.missing = plan.missing.size();
  s.missing_bytes = missing_bytes(plan);
}

// Each pass lists Lightroom's originals, imports those that have settled, applies the catalog's
// albums and ratings, and plans again to see what is still missing. The loop ends when nothing is
// missing, on a stop, or at the first error.
Outcome originals_loop(Context& c, catalog::Catalog& cat, const imaging::cache::PreviewCache& cache,
                       const lrcat::LrCatalog& lr, const fs::path& lr_originals, const fs::path& catalog_file) {
  Listing previous;
  // Paths already given to an import during this run; they are not offered again.
  std::set<fs::path> handed;
  std::set<std::string> stored;
  for (uint64_t pass = 1;; ++pass) {
    Listing listing = disk::files_under(lr_originals);
    const auto now = c.env.wall();
    std::set<fs::path> candidates;
    uint64_t candidate_bytes = 0, files = 0, bytes = 0;
    for (const auto& [path, facts] : listing) {
      ++files;
      bytes += facts.size;
      if (handed.contains(path)) continue;
      // A file must show the same size and modification time in two listings in a row, so the
      // first pass imports nothing. This keeps half-downloaded files out.
      auto before = previous.find(path);
      if (before == previous.end() || before->second != facts) continue;
      // At exactly 3 seconds of age a file still waits; at 4 it may go. A time in the future is
      // refused as well, as its age cannot be judged.
      if (facts.modified > now || now - facts.modified <= kStable) continue;
      candidates.insert(path);
      candidate_bytes += facts.size;
    }
    // An unknown amount does not hold the import back. A known one must exceed the candidates'
    // bytes plus kFitMargin; being equal is not enough.
    const auto free = c.free_space(c.paths.originals);
    c.update([&](Status& s) {
      s.free = free;
      s.lr_files = files;
      s.lr_bytes = bytes;
      s.pace.note(bytes, c.env.steady.now());
    });
    // The copy takes its own space even on Lightroom's volume: Linux copies share no blocks.
    const bool fits = !free || *free > candidate_bytes + kFitMargin;
    // The candidates are not marked as handed, so the next pass weighs them again. The warning
    // stays until a pass has candidates that fit.
    if (!candidates.empty() && !fits) {
      c.update([](Status& s) { s.warning = kPausedFull; });
    } else if (!candidates.empty() && fs::is_directory(lr_originals)) {
      c.update([](Status& s) { s.warning.reset(); });
      import::Options options;
      options.copy_to = c.paths.originals;
      options.batch = kImportBatch;
      // Limits the import to the settled files while others in the same folder may still be
      // growing. It is a copy because the set is needed again below.
      options.only = candidates;
      auto report = import::import(cat, cache, lr_originals, options, &c.shared->stop,
                                   [&](const import::Report& r) { c.set_phase(phase::Importing{r.done, r.groups}); });
      if (!report) return failed(report.error());
      // A cancelled import is a stop, not a failure, so the phase is not turned into Failed.
      if (report->cancelled) return {};
      // The whole set is marked once the import has run, whatever became of single files, so a
      // file it could not take does not come back every pass.
      handed.insert(candidates.begin(), candidates.end());
      // Comes after the import so that albums and ratings can reach the photos just added.
      auto applied = apply::apply(cat, lr);
      if (!applied) return failed(applied.error());
      c.update([&](Status& s) { s.imported += report->imported; });
      c.changed->store(true);
    }
    auto plan = apply::plan(cat, lr);
    if (!plan) return failed(plan.error());
    // Read on passes 1, 5, 9 and so on; the passes between reuse the last answer.
    if (pass % 4 == 1) stored = stored_locally(catalog_file);
    auto progress = album_progress(lr, plan->missing, stored);
    const bool all_here = plan->missing.empty();
    c.update([&](Status& s) {
      publish_progress(s, *plan, std::move(progress));
      s.phase = all_here ? Phase(phase::AllHere{}) : Phase(phase::AwaitingOriginals{});
    });
    if (all_here) return {};
    // Becomes the yardstick for the next pass, so loop_every is also the least time a file must
    // stay unchanged between two looks.
    previous = std::move(listing);
    if (!c.wait(c.env.loop_every)) return {};
  }
}

// Our catalog, its preview cache and Lightroom's catalog as it stands now.
struct Sides {
  catalog::Catalog cat;
  imaging::cache::PreviewCache cache;
  lrcat::LrCatalog lr;
};

// The Lightroom side is a snapshot: later changes there are seen only by calling this again.
std::expected<Sides, std::string> open_sides(Context& c, const fs::path& catalog_file) {
  auto opened = catalog::Catalog::open(c.paths.catalog);
  if (!opened) return failed(opened.error());
  auto lr = lrcat::read_catalog(catalog_file);
  if (!lr) return failed(lr.error());
  return Sides{std::move(*opened), imaging::cache::PreviewCache(c.paths.previews), std::move(*lr)};
}

// Proxies for what Lightroom has, then its albums, ratings, flags and keywords applied.
std::expected<std::pair<proxies::ProxyReport, apply::Report>, std::string> bring_over(
    Context& c, Sides& s, const lrcat::Renditions& renditions) {
  // Shows the phase with zero counts at once, before the first progress call arrives.
  c.set_phase(phase::MakingProxies{});
  auto made =
      proxies::create_proxies(s.cat, s.cache, s.lr, renditions, c.paths.proxies,
                              [&](uint64_t done, uint64_t total) { c.set_phase(phase::MakingProxies{done, total}); });
  if (!made) return failed(made.error());
  // Needs the assets that the proxy step creates, so the two steps cannot be swapped.
  auto applied = apply::apply(s.cat, s.lr);
  if (!applied) return failed(applied.error());
  return std::pair{std::move(*made), std::move(*applied)};
}

// Works from one snapshot of Lightroom's catalog to the end; only the stored-album list and the
// files on disk are looked at again. Proxies and imports start only after the go-ahead.
Outcome migrate(Context& c, const fs::path& catalog_file) {
  const fs::path lr_originals = lrcat::originals_dir(catalog_file);
  auto sides = open_sides(c, catalog_file);
  if (!sides) return std::unexpected(sides.error());
  catalog::Catalog& cat = sides->cat;
  const imaging::cache::PreviewCache& cache = sides->cache;
  const lrcat::LrCatalog* lr = &sides->lr;
  // Entries flagged is_set are left out of the count.
  const uint64_t album_count =
      static_cast<uint64_t>(std::count_if(lr->albums.begin(), lr->albums.end(), [](auto& a) { return !a.is_set; }));
  auto plan = apply::plan(cat, *lr);
  if (!plan) return failed(plan.error());
  const auto [lr_files, lr_bytes] = disk::folder_size(lr_originals);
  auto progress = album_progress(*lr, plan->missing, stored_locally(catalog_file));
  uint64_t library_bytes = 0;
  for (const auto& a : lr->assets) library_bytes += a.file_size;
  const auto free = c.free_space(c.paths.originals);
  // One update publishes the figures together with the Planned phase, so a reader never sees the
  // phase without its numbers.
  c.update([&](Status& s) {
    s.library_bytes = library_bytes;
    publish_progress(s, *plan, std::move(progress));
    s.photos = plan->assets;
    s.album_count = album_count;
    s.lr_files = lr_files;
    s.lr_bytes = lr_bytes;
    s.free = free;
    s.phase = phase::Planned{};
  });

  // The go-ahead: a message, never a closed channel, ends the wait.
  for (;;) {
    if (c.stopped()) return {};
    const auto deadline = base::saturating_add(c.env.steady.now(), c.env.go_ahead_poll);
    if (c.commands.recv_until(c.env.steady, deadline, c.shared->stop_source.get_token())) break;
    // On a finished channel the receive may return at once, so this wait keeps the loop from
    // spinning. Its result can be ignored because the loop checks for a stop first.
    if (c.commands.finished()) c.wait(c.env.go_ahead_poll);
  }

  // Read after the wait, which may be long, so the proxies come from the renditions present at the
  // go-ahead.
  auto renditions = lrcat::read_renditions(catalog_file);
  if (!renditions) return failed(renditions.error());
  auto brought = bring_over(c, *sides, *renditions);
  if (!brought) return std::unexpected(brought.error());
  // A photo without a proxy is logged and does not stop the job.
  for (const auto& f : brought->first.failures) job_log()->warn("proxy not made: {}", f);
  c.changed->store(true);
  if (c.stopped()) return {};
  return originals_loop(c, cat, cache, *lr, lr_originals, catalog_file);
}

using Stamp = std::optional<fs::file_time_type>;

// A file that cannot be read gives an empty stamp, so its appearing or vanishing also counts as a
// change.
Stamp stamp_of(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// For /L/x.ext this looks at /L/previews.db, /L/x.ext, /L/x.wfindex and the with_suffix partner of
// the last two. The lists are compared position by position, so the order must stay fixed.
std::vector<Stamp> stamps(const fs::path& catalog_file) {
  auto previews = catalog_file;
  previews.replace_filename("previews.db");
  auto index = catalog_file;
  index.replace_extension("wfindex");
  return {stamp_of(previews), stamp_of(catalog_file), stamp_of(index), stamp_of(lrcat::with_suffix(catalog_file)),
          stamp_of(lrcat::with_suffix(index))};
}

Outcome read_again(Context& c, const fs::path& catalog_file) {
  auto sides = open_sides(c, catalog_file);
  if (!sides) return std::unexpected(sides.error());
  catalog::Catalog& cat = sides->cat;
  auto renditions = lrcat::read_renditions(catalog_file);
  if (!renditions) return failed(renditions.error());
  if (auto joined = cat.merge_exported_originals(); !joined) {
    job_log()->warn("matching exported originals: {}", joined.error().display());
  } else if (*joined > 0) {
    job_log()->info("exported originals joined their stand-ins n={}", *joined);
    c.changed->store(true);
  }
  auto brought = bring_over(c, *sides, *renditions);
  if (!brought) return std::unexpected(brought.error());
  const auto& made = brought->first;
  const auto& applied = brought->second;
  const uint64_t fresh = made.new_with_proxy + made.new_without_proxy;
  // changed is raised here only when something was really brought over, so an idle look does not
  // cause a reload. Photos still waiting do not count.
  if (fresh + made.filled + made.remade + applied.albums_created + applied.ratings + applied.flags + applied.tags +
          applied.memberships >
      0) {
    job_log()->info("Lightroom changes brought over new={} filled={} remade={} waiting={}", fresh, made.filled,
                    made.remade, made.waiting);
    c.changed->store(true);
  }
  // Set even when nothing was new, with a count of 0.
  c.set_phase(phase::Refreshed{fresh});
  return {};
}

Outcome resume_loop(Context& c, const fs::path& catalog_file) {
  std::optional<std::vector<Stamp>> earlier;
  auto previews = catalog_file;
  previews.replace_filename("previews.db");
  for (;;) {
    // Stamps are taken before the reading, so a change made while it runs differs from them and
    // leads to another reading. The first round has nothing to compare with and reads in any case.
    auto now = stamps(catalog_file);
    if (!earlier || now != *earlier) {
      if (auto read = read_again(c, catalog_file); !read) return read;
      earlier = std::move(now);
    }
    // Until the next look, or sooner when Lightroom's previews change.
    const Stamp noted = stamp_of(previews);
    // With resume_every at 60 s and resume_look at 5 s this gives 12 looks. A period shorter than
    // one look divides to 0 and is raised to 1, so each round waits at least once.
    const auto looks = std::max<int64_t>(1, c.env.resume_every / c.env.resume_look);
    for (int64_t i = 0; i < looks; ++i) {
      if (!c.wait(c.env.resume_look)) return {};
      // Leaving early only returns to the stamp comparison above, which decides whether to read.
      if (stamp_of(previews) != noted) break;
    }
  }
}

Outcome body(Context& c) {
  auto library = c.env.find_library();
  if (!library) {
    // Having no library is an ordinary result with its own phase, not an error.
    c.set_phase(phase::NoLibrary{});
    return {};
  }
  // Kept in the status: the tab names it every frame and must not look for it each time.
  c.update([&](Status& s) { s.library = *library; });
  auto catalog_file = lrcat::find_catalog(*library);
  if (!catalog_file) return failed(catalog_file.error());
  return c.resume ? resume_loop(c, *catalog_file) : migrate(c, *catalog_file);
}

}  // namespace

// Goes by the phase, not by the thread: Refreshed counts although resume_loop keeps looking
// afterwards, and AllHere does not.
bool finished(const Phase& p) {
  return std::holds_alternative<phase::NoLibrary>(p) || std::holds_alternative<phase::Refreshed>(p) ||
         std::holds_alternative<phase::Failed>(p);
}

// The last branch takes whatever is not listed, so a new phase type needs its own branch or it is
// called failed.
std::string_view phase_name(const lightroom::Phase& p) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, phase::Reading>) return "reading";
        else if constexpr (std::is_same_v<T, phase::NoLibrary>) return "nolibrary";
        else if constexpr (std::is_same_v<T, phase::Planned>) return "planned";
        else if constexpr (std::is_same_v<T, phase::MakingProxies>) return "proxies";
        else if constexpr (std::is_same_v<T, phase::Importing>) return "importing";
        else if constexpr (std::is_same_v<T, phase::AwaitingOriginals>) return "awaiting";
        else if constexpr (std::is_same_v<T, phase::AllHere>) return "allhere";
        else if constexpr (std::is_same_v<T, phase::Refreshed>) return "refreshed";
        else return "failed";
      },
      p);
}

// Groups missing photos by album, keeping index, out.albums and photos in step by position. A
// photo in several albums counts fully in each: 10 MB missing from two albums adds 10 MB to both,
// so album sums can exceed the overall total.
AlbumProgress album_progress(const lrcat::LrCatalog& lr, const std::vector<apply::Missing>& missing,
                             const std::set<std::string>& stored) {
  AlbumProgress out;
  std::map<std::string, size_t> index;
  std::vector<std::vector<MissingPhoto>> photos;  // by album, as out.albums
  for (const auto& m : missing) {
    if (m.album_ids.empty()) {
      ++out.no_album_photos;
      out.no_album_bytes += m.file_size;
    }
    // Ids and names are paired by position; an id without a name is passed over.
    for (size_t i = 0; i < m.album_ids.size() && i < m.album_names.size(); ++i) {
      // The current size is the position the new album is about to take, so it must be read before
      // the push below.
      auto [it, fresh] = index.try_emplace(m.album_ids[i], out.albums.size());
      if (fresh) {
        AlbumTodo todo;
        todo.name = m.album_names[i];
        todo.stored = stored.contains(m.album_ids[i]);
        out.albums.push_back(std::move(todo));
        photos.emplace_back();
      }
      auto& todo = out.albums[it->second];
      ++todo.missing;
      todo.missing_bytes += m.file_size;
      photos[it->second].emplace_back(m.file_name, m.capture);
    }
  }
  // Totals cover all of Lightroom's photos in the album, not just the missing ones, but only for
  // albums that lack something.
  for (const auto& a : lr.assets)
    for (const auto& album : a.albums)
      if (auto it = index.find(album); it != index.end()) out.albums[it->second].total_bytes += a.file_size;
  // Stored albums with nothing missing are listed by name as notes.
  for (const auto& album : lr.albums)
    if (stored.contains(album.id) && !index.contains(album.id)) out.notes.push_back(album.name);
  for (size_t i = 0; i < out.albums.size(); ++i) {
    std::stable_sort(photos[i].begin(), photos[i].end(), [](const auto& a, const auto& b) {
      // Photos without a capture time come first, then the oldest; equal times fall back to the
      // file name.
      if (a.second != b.second) return !a.second || (b.second && *a.second < *b.second);
      return a.first < b.first;
    });
    out.albums[i].photos = PhotoList(std::move(photos[i]));
  }
  // Must follow the loop above, because photos is indexed by the old album order. Albums with
  // equal missing bytes keep the order in which they were first met.
  std::stable_sort(out.albums.begin(), out.albums.end(),
                   [](const AlbumTodo& a, const AlbumTodo& b) { return a.missing_bytes > b.missing_bytes; });
  return out;
}

LrJob LrJob::open(Paths paths, bool resume, jobs::Repaint repaint, Env env) {
  LrJob job;
  job.shared_ = std::make_shared<Shared>();
  job.changed = std::make_shared<std::atomic<bool>>(false);
  // One slot lets a go-ahead be held until the thread gets round to receiving it.
  auto [tx, rx] = base::bounded_channel<std::monostate>(1);
  job.commands_.emplace(std::move(tx));
  // Taken before env is moved into the context below.
  auto* threads = env.threads ? env.threads : &base::process_threads();
  auto context = std::make_shared<Context>(
      Context{std::move(paths), resume, job.shared_, job.changed, std::move(rx), std::move(repaint), std::move(env)});
  // The lambda owns the context, so the thread can finish its work after the handle is gone.
  auto spawned = threads->spawn("lightroom", [context] {
    auto outcome = body(*context);
    if (!outcome) {
      job_log()->warn("Lightroom job failed: {}", outcome.error());
      context->set_phase(phase::Failed{outcome.error()});
    }
  });
  if (!spawned) {
    job_log()->error("spawn lightroom thread: {}", spawned.error());
    // With no thread to report it, the failure is written straight into the status, and the caller
    // still gets a usable job.
    const std::lock_guard lock(job.shared_->mu);
    job.shared_->status.phase = phase::Failed{"spawn lightroom thread: " + spawned.error()};
  }
  return job;
}

LrJob& LrJob::operator=(LrJob&& o) noexcept {
  if (this != &o) {
    // The running job is told to stop before its state is replaced; afterwards nothing here could
    // reach it.
    stop();
    shared_ = std::move(o.shared_);
    commands_ = std::move(o.commands_);
    changed = std::move(o.changed);
  }
  return *this;
}

LrJob::~LrJob() { stop(); }

void LrJob::stop() {
  // Empty after an earlier stop or a move, which makes repeated calls harmless.
  if (!shared_) return;
  // The flag is set before the token fires, so a wait woken by the token already finds the job
  // stopped.
  shared_->stop.store(true);
  shared_->stop_source.request_stop();
  commands_.reset();
  shared_.reset();
}

Status LrJob::status() const {
  // Needs a live job: after stop or a move there is no shared state to read.
  const std::lock_guard lock(shared_->mu);
  return shared_->status;
}

// False once stop has dropped the sender.
bool LrJob::start() const { return commands_ && commands_->send(std::monostate{}); }

}  // namespace brisolt::desktop::lightroom
