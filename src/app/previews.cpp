/*
 * Loads preview images in the background and holds the finished textures for the frame loop. get
 * returns a held texture, or queues a job and returns null; a worker runs load on it and sends the
 * result through a channel, and a later begin_frame uploads it. The workers share only the queue,
 * the frame counter and the closing flag in Shared. The textures and the pending, failed and
 * requested sets are changed without regard to other threads, so get, begin_frame and the methods
 * that clear marks belong on one thread.
 */
#include "app/previews.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "imaging/decode.h"
#include "imaging/render.h"

namespace brisolt::desktop::previews {

namespace {

constexpr std::string_view kTarget = "brisolt_desktop::previews";

void worker(const std::shared_ptr<Shared>& shared, const base::Sender<Loaded>& tx, const imaging::PreviewCache& cache,
            const jobs::Repaint& repaint, const base::FileOps& ops) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->closing || !shared->jobs.empty(); });
      // Tested before the queue is touched, so closing does not wait for the backlog.
      if (shared->closing) return;
      // The newest job goes first: get adds at the back, so what was asked for last, most likely
      // still in view, does not wait behind older requests.
      job = std::move(shared->jobs.back());
      shared->jobs.pop_back();
    }
    // Runs with the lock released, so a slow decode holds up neither get nor the other workers.
    Loaded msg = load(job, shared->frame.load(), cache, ops);
    const bool stale = std::holds_alternative<loaded::Stale>(msg);
    if (!tx.send(std::move(msg))) return;
    // A stale job brings nothing new to draw, so it does not wake the frame loop.
    if (!stale && repaint) repaint();
  }
}

// A cached file's bytes and which file they came from.
struct Cached {
  std::vector<std::uint8_t> bytes;
  dev_t dev = 0;
  ino_t ino = 0;
  imaging::cache::Checksum checksum = imaging::cache::Checksum::Absent;
};

// Identity, bytes and checksum all come through one descriptor, so they describe the same file
// even if the path is replaced during the read. None means it could not be opened or read; an
// empty file is returned with no bytes and left to the decoder to refuse.
std::optional<Cached> read_cached(const std::filesystem::path& path) {
  base::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  Cached out{{}, st.st_dev, st.st_ino};
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt a read before any byte has arrived; that is retried, not taken as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      out.checksum = imaging::cache::check(fd.get(), out.bytes);
      return out;
    }
    out.bytes.insert(out.bytes.end(), buf, buf + n);
  }
}

// Removes the damaged file, unless a new preview has been stored over it meanwhile.
void drop_cached(const std::filesystem::path& path, const Cached& read) {
  struct stat st{};
  // The same device and inode mean the path still names the file that was read. A preview stored
  // as a new file has another inode and stays.
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != read.dev || st.st_ino != read.ino) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    base::logger(kTarget)->warn("can't remove a damaged preview path={} error={}", path.string(), std::strerror(errno));
}

// Joins several lambdas into one callable for std::visit, with their call operators in one
// overload set. A Loaded alternative without a fitting handler then fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

unsigned worker_count(unsigned parallelism) {
  // 0 is what std::thread::hardware_concurrency returns when it can't tell. Other values are held
  // between 2 and 6: 1 gives 2, 16 gives 6.
  if (parallelism == 0) return 4;
  return std::clamp(parallelism, 2u, 6u);
}

std::string texture_name(std::string_view key, PreviewSize size) {
  return fmt::format("{}-{}", key, imaging::to_string(size));
}

Loaded load(const Job& job, std::uint64_t frame, const imaging::PreviewCache& cache, const base::FileOps& ops) {
  // The first comparison keeps the unsigned difference from wrapping. A job exactly kStaleFrames
  // old is still loaded; one frame more and it is given up without a failure mark, so a later get
  // can queue it again.
  if (frame > job.stamp && frame - job.stamp > kStaleFrames) return loaded::Stale{job.key, job.size};
  const loaded::Failed failed{job.key, job.size};
  // A cached preview is never larger than its size; one that claims more (it may come from the
  // server) is decoded reduced rather than at whatever size it declares.
  imaging::DecodeOptions options;
  options.max_edge = job.size == PreviewSize::Thumb ? imaging::render::kThumbEdge : imaging::render::kLargeEdge;
  if (auto path = cache.get(job.key, job.size)) {
    auto cached = read_cached(*path);
    if (!cached) return failed;
    imaging::DecodeOptions whole = options;
    // Applies to the cached file only; freshly rendered bytes are decoded below with the plain
    // options.
    whole.strict = true;
    // A preview without a checksum (an older build's) is taken when it decodes whole: making every
    // one again would cost the whole library's renders, and those of photos whose originals are
    // elsewhere cannot be made here at all.
    const bool intact = cached->checksum != imaging::cache::Checksum::Differs;
    auto image = intact ? imaging::decode(cached->bytes, whole)
                        : std::expected<imaging::Rgb8, imaging::Error>(std::unexpected(
                              imaging::Error::decode("its bytes differ from those stored (checksum mismatch)")));
    if (image) return loaded::Ready{job.key, job.size, to_rgba(*image)};
    // Cut, emptied or garbled on disk: shown as it is it would stay half grey, or wrong, for good.
    base::logger(kTarget)->warn("cached preview is damaged; making it again key={} size={} error={}", job.key,
                                imaging::to_string(job.size), image.error().display());
    drop_cached(*path, *cached);
    // Ends as Dropped, not Failed: with the damaged file gone, the next get finds nothing cached
    // and can ask requests_ for the preview. A failure mark would make get return before it came
    // to that.
    if (!job.source || job.source->files.empty()) return loaded::Dropped{job.key, job.size};
  }
  if (!job.source) return failed;
  auto rendered = render_from_source(*job.source, job.size);
  if (!rendered) return failed;
  // A failed write costs only the cache entry. The rendered bytes are still in memory and are
  // shown all the same.
  if (auto put = cache.put(job.key, job.size, *rendered, ops); !put)
    base::logger(kTarget)->warn("can't write preview cache error={}", put.error().display());
  // Decoding the encoded bytes shows the same picture a later load from the cache will give.
  auto image = imaging::decode(*rendered, options);
  if (!image) return failed;
  return loaded::Ready{job.key, job.size, to_rgba(*image)};
}

Previews::Previews(std::filesystem::path previews_folder, unsigned workers, Gpu gpu, jobs::Repaint repaint,
                   Options options)
    : Previews(base::channel<Loaded>(), std::move(previews_folder), workers, std::move(gpu), std::move(repaint),
               options) {}

// Splits the channel: the receiver stays here, and the sender goes to manual_sender_ or, as a
// copy, to each worker. The parameter's own sender ends with the constructor, so with threads
// running the workers hold the only ones.
Previews::Previews(std::pair<base::Sender<Loaded>, base::Receiver<Loaded>> channel,
                   std::filesystem::path previews_folder, unsigned workers, Gpu gpu, jobs::Repaint repaint,
                   Options options)
    : shared_(std::make_shared<Shared>()),
      results_(std::move(channel.second)),
      cache_(std::move(previews_folder)),
      gpu_(std::move(gpu)),
      repaint_(std::move(repaint)),
      options_(options) {
  // Starts no threads; a queued job then runs only when serve_one is called, on the caller's
  // thread.
  if (options_.manual) {
    manual_sender_.emplace(std::move(channel.first));
    return;
  }
  const unsigned count = std::max(workers, 1u);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      // Each thread gets its own copies of the shared pointer, sender, cache and callback, so it
      // does not reach into this object. cache_ops is dereferenced in every worker and must not be
      // null.
      workers_.emplace_back([shared = shared_, tx = channel.first, cache = cache_, repaint = repaint_,
                             ops = options_.cache_ops] { worker(shared, tx, cache, repaint, *ops); });
      // Named from here, so every name is set when the constructor returns.
      ::pthread_setname_np(workers_.back().native_handle(), fmt::format("preview-{}", i).c_str());
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "spawn preview worker: %s\n", e.what());
      std::abort();
    }
  }
}

Previews::~Previews() {
  {
    // The flag is set under the mutex because a worker that has tested the condition but is not
    // yet waiting would otherwise miss the notification, and join would hang. A load already
    // running is finished first; queued jobs are left undone.
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
  }
  shared_->cv.notify_all();
  for (auto& t : workers_) t.join();
}

// One round of the worker loop without the waiting: it takes the newest job too, and returns false
// on an empty queue. It needs manual mode, as the result goes out through manual_sender_.
bool Previews::serve_one() {
  Job job;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->jobs.empty()) return false;
    job = std::move(shared_->jobs.back());
    shared_->jobs.pop_back();
  }
  Loaded msg = load(job, shared_->frame.load(), cache_, *options_.cache_ops);
  const bool stale = std::holds_alternative<loaded::Stale>(msg);
  // The receiver is ours and outlives this call.
  [[maybe_unused]] const bool sent = manual_sender_ && manual_sender_->send(std::move(msg));
  assert(sent);
  if (!stale && repaint_) repaint_();
  return true;
}

void Previews::begin_frame(double now) {
  // Advanced before the results are taken, so a texture arriving now carries the new frame and
  // counts as just used in the eviction below.
  const std::uint64_t frame = ++shared_->frame;
  while (auto msg = results_.try_recv()) {
    std::visit(Overloaded{
                   [&](loaded::Ready& r) {
                     // The texture's name is built from r.key, so the upload has to come before
                     // the key is moved into the pair. Each handler clears pending_, but only
                     // Failed leaves a mark that stops get from queueing the pair again.
                     auto texture = upload_texture(gpu_, texture_name(r.key, r.size), std::move(r.image));
                     PreviewPair pair{std::move(r.key), r.size};
                     pending_.erase(pair);
                     textures_.insert_or_assign(std::move(pair), Held{std::move(texture), frame, now});
                   },
                   [&](loaded::Failed& f) {
                     PreviewPair pair{std::move(f.key), f.size};
                     pending_.erase(pair);
                     failed_.insert(std::move(pair));
                   },
                   [&](loaded::Stale& s) { pending_.erase(PreviewPair{std::move(s.key), s.size}); },
                   [&](loaded::Dropped& d) { pending_.erase(PreviewPair{std::move(d.key), d.size}); },
               },
               *msg);
  }
  if (textures_.size() <= kMaxTextures) return;
  std::vector<std::pair<std::uint64_t, const PreviewPair*>> order;
  order.reserve(textures_.size());
  for (const auto& [pair, held] : textures_) order.emplace_back(held.used, &pair);
  // Going down to kKeptTextures instead of just below the limit leaves room for new textures, so
  // the sweep need not run every frame. If the two were 400 and 500, 501 textures would drop 101.
  const std::size_t drop = textures_.size() - kKeptTextures;
  // Only the split matters: the entries used longest ago come to the front in no particular order,
  // which is cheaper than a full sort.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PreviewPair> gone;
  gone.reserve(drop);
  // The keys are copied because order points into the map, and erasing an entry destroys its key.
  for (std::size_t i = 0; i < drop; ++i) gone.push_back(*order[i].second);
  for (const auto& pair : gone) textures_.erase(pair);
}

TextureHandle Previews::get(std::string_view key, PreviewSize size, const SourceFn& source) {
  const PreviewRef ref(key, size);
  const std::uint64_t frame = shared_->frame.load();
  if (auto it = textures_.find(ref); it != textures_.end()) {
    it->second.used = frame;
    return it->second.texture;
  }
  // A failed pair is not tried again and a requested one not asked for twice, until reload or
  // arrived removes the mark.
  if (failed_.contains(ref) || requested_.contains(ref)) return nullptr;

  std::unique_lock lock(shared_->mu);
  if (pending_.contains(ref)) {
    auto& jobs = shared_->jobs;
    auto job = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.key == key && j.size == size; });
    // A fresh stamp keeps a waiting job from going stale while its photo is still being drawn. A
    // job a worker has already taken is no longer in the queue and needs none.
    if (job != jobs.end()) job->stamp = frame;
    return nullptr;
  }
  std::optional<Source> src;
  if (source) src = source();
  // With neither source files nor a cached file, a load could only fail, so the preview is asked
  // for through requests_ instead. The original is wanted as well only for the large size, when
  // the source reports it missing.
  if (requests_ && (!src || src->files.empty()) && !cache_.get(key, size)) {
    requests_->want_preview(key, size);
    if (src && size == PreviewSize::Large && src->original_missing) requests_->want_original(src->asset);
    requested_.insert(PreviewPair{std::string(key), size});
    return nullptr;
  }
  pending_.insert(PreviewPair{std::string(key), size});
  shared_->jobs.push_back(Job{std::string(key), std::move(src), frame, size});
  // Released first, so the woken worker does not run straight into a held mutex.
  lock.unlock();
  shared_->cv.notify_one();
  return nullptr;
}

std::optional<double> Previews::loaded_at(std::string_view key, PreviewSize size) const {
  auto it = textures_.find(PreviewRef(key, size));
  if (it == textures_.end()) return std::nullopt;
  // This is the time given to the begin_frame that took the texture in, not the time of the load.
  return it->second.arrived;
}

void Previews::reload(std::string_view key) {
  // Only the marks go: a texture already held stays and get keeps returning it, and a queued job
  // is left alone.
  for (const PreviewSize size : {PreviewSize::Thumb, PreviewSize::Large}) {
    const PreviewRef ref(key, size);
    if (auto it = failed_.find(ref); it != failed_.end()) failed_.erase(it);
    if (auto it = requested_.find(ref); it != requested_.end()) requested_.erase(it);
  }
}

void Previews::arrived(const std::vector<PreviewPair>& pairs) {
  for (const auto& pair : pairs) {
    requested_.erase(pair);
    failed_.erase(pair);
  }
}

void Previews::set_requests(std::shared_ptr<media::Requests> requests) {
  // Marks from requests made to the former object would keep get from asking the new one.
  if (requests != requests_) requested_.clear();
  requests_ = std::move(requests);
}

std::size_t cleanup_stand_in_large_previews(catalog::Catalog& catalog, const imaging::PreviewCache& cache) {
  static const std::string kDone = "stand-in-large-previews";
  const auto log = base::logger("brisolt_desktop::app");
  // Only a recorded mark stops the clean-up; a ledger that can't be read lets it run.
  if (auto ledger = catalog.media_ledger("fixup"); ledger && ledger->contains(kDone)) return 0;
  auto both = catalog.assets_with_stand_in_and_original();
  if (!both) {
    log->warn("stand-in preview clean-up skipped until the next start error={}", both.error().display());
    return 0;
  }
  // Most libraries never held a proxy: no need to list them at all.
  std::vector<catalog::query::AssetRow> rows;
  if (!both->empty()) {
    auto listed = catalog.list_assets(catalog::query::AssetFilter{});
    if (!listed) {
      log->warn("stand-in preview clean-up skipped until the next start error={}", listed.error().display());
      return 0;
    }
    rows = std::move(*listed);
  }
  std::size_t removed = 0;
  for (const auto& row : rows) {
    if (!both->contains(row.id)) continue;
    // Both keys of a photo are tried. If they are equal, the second unlink finds no file and adds
    // nothing to the count.
    for (const auto& key : {row.blake3, row.cache_key()}) {
      if (!key) continue;
      // No path for a key that is not of the catalog's forms: keys arrive by sync.
      const auto path = cache.path(*key, PreviewSize::Large);
      if (path && ::unlink(path->c_str()) == 0) ++removed;
    }
  }
  log->info("dropped large previews made from stand-ins photos={} removed={}", both->size(), removed);
  const std::string keys[] = {kDone};
  // Recorded even when no photo was concerned, so later starts return at the ledger test.
  if (auto marked = catalog.media_mark("fixup", keys, "done"); !marked)
    log->warn("can't record the stand-in preview clean-up error={}", marked.error().display());
  return removed;
}

}  // namespace brisolt::desktop::previews
