// The preview loader and texture cache: views ask for a photo's picture by cache key and size many
// times a frame and never wait. A texture held is returned at once; otherwise a job goes on a stack
// served newest first by the "preview-N" workers (read from the preview cache, or rendered from the
// photo's files), or, when this machine cannot render the photo, the media runner is asked for it.
// Lives on the interface thread; the workers share only the job stack, the frame counter and the
// result channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/atomic_file.h"
#include "base/channel.h"
#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "jobs/jobs.h"
#include "runners/render.h"
#include "runners/requests.h"
#include "toolkit/texture.h"

namespace brisolt::desktop::previews {

using imaging::PreviewSize;

// Builds the photo's Source when the loader needs one (only for a pair it has not seen yet).
using SourceFn = std::function<std::optional<Source>()>;

// A job waiting more than this many frames since it was last asked for is dropped unprocessed.
inline constexpr std::uint64_t kStaleFrames = 90;
// Above this many textures after a frame's arrivals, the least recently used are released...
inline constexpr std::size_t kMaxTextures = 600;
// ...down to this many.
inline constexpr std::size_t kKeptTextures = 450;

// The machine's parallelism (0 when unknown) clamped to 2..6; 4 when unknown.
unsigned worker_count(unsigned parallelism);

// "{key}-Thumb" or "{key}-Large".
std::string texture_name(std::string_view key, PreviewSize size);

struct Job {
  std::string key;
  std::optional<Source> source;
  std::uint64_t stamp = 0;  // frame at which it was queued or last asked for
  PreviewSize size = PreviewSize::Thumb;
};

namespace loaded {
struct Ready {
  std::string key;
  PreviewSize size = PreviewSize::Thumb;
  Rgba8 image;
};
struct Failed {
  std::string key;
  PreviewSize size = PreviewSize::Thumb;
};
// Dropped unprocessed: waited too long.
struct Stale {
  std::string key;
  PreviewSize size = PreviewSize::Thumb;
};
// The cached file was damaged and is removed, and nothing here renders the photo: the next ask
// starts over (from the media runner when one runs).
struct Dropped {
  std::string key;
  PreviewSize size = PreviewSize::Thumb;
};
}  // namespace loaded
using Loaded = std::variant<loaded::Ready, loaded::Failed, loaded::Stale, loaded::Dropped>;

// What the workers share with the loader.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> jobs;  // a stack: the back is the newest
  bool closing = false;
  std::atomic<std::uint64_t> frame{0};
};

struct Options {
  // Test seam: start no threads; the test serves jobs with serve_one.
  bool manual = false;
  // The workers' file operations for storing rendered previews (a seam for write failures).
  const base::FileOps* cache_ops = &base::FileOps::system();
};

class Previews {
 public:
  // Starts max(workers, 1) threads named "preview-0", "preview-1", ... `repaint` is asked for
  // after each finished job; `gpu` makes the textures (on this thread, in begin_frame).
  Previews(std::filesystem::path previews_folder, unsigned workers, Gpu gpu, jobs::Repaint repaint,
           Options options = {});
  // Lets waiting workers end and waits for a job in progress.
  ~Previews();
  Previews(const Previews&) = delete;
  Previews& operator=(const Previews&) = delete;

  // Once per frame before any view asks: counts the frame, turns arrived images into textures
  // (`now`: the toolkit's input time, kept as each texture's arrival time) and trims the texture
  // cache.
  void begin_frame(double now);

  // The texture when held; otherwise arranges for it and returns none.
  TextureHandle get(std::string_view key, PreviewSize size, const SourceFn& source = {});

  // When the held texture arrived; none when none is held.
  std::optional<double> loaded_at(std::string_view key, PreviewSize size) const;

  // Forgets failures and server requests of both sizes of the key, so the next get starts over.
  void reload(std::string_view key);
  // Previews the media runner stored in the cache: no longer requested or failed.
  void arrived(const std::vector<PreviewPair>& pairs);

  // The media runner's board, or none while no runner runs; a different board empties
  // `requested`, since it knows nothing of what the old one was asked.
  void set_requests(std::shared_ptr<media::Requests> requests);
  void clear_failed() { failed_.clear(); }
  void clear_requested() { requested_.clear(); }

  const PreviewSet& pending() const { return pending_; }
  const PreviewSet& failed() const { return failed_; }
  const PreviewSet& requested() const { return requested_; }
  std::size_t texture_count() const { return textures_.size(); }
  std::uint64_t frame() const { return shared_->frame.load(); }

  // Test seam (manual mode): serves the newest job on the calling thread; false when none waits.
  bool serve_one();

 private:
  Previews(std::pair<base::Sender<Loaded>, base::Receiver<Loaded>> channel, std::filesystem::path previews_folder,
           unsigned workers, Gpu gpu, jobs::Repaint repaint, Options options);

  struct Held {
    TextureHandle texture;
    std::uint64_t used = 0;  // frame of last use
    double arrived = 0;      // toolkit input time
  };

  std::shared_ptr<Shared> shared_;
  base::Receiver<Loaded> results_;
  std::optional<base::Sender<Loaded>> manual_sender_;
  imaging::PreviewCache cache_;
  Gpu gpu_;
  jobs::Repaint repaint_;
  Options options_;
  PreviewMap<Held> textures_;
  PreviewSet pending_;
  PreviewSet failed_;
  PreviewSet requested_;
  std::shared_ptr<media::Requests> requests_;
  std::vector<std::thread> workers_;
};

// Serves one job: read from the cache or render from the source (storing the render), decode. A
// cached file that does not decode cleanly is removed and the preview made again from the source.
Loaded load(const Job& job, std::uint64_t frame, const imaging::PreviewCache& cache, const base::FileOps& ops);

// The one-time removal at start-up of large previews made from stand-ins (proxies) of photos that
// now have their original: once done, the "fixup" ledger says so and it never runs again. Paths
// come only from the preview cache, so a key that is not of the catalog's forms names no file.
// Returns the number of files removed.
std::size_t cleanup_stand_in_large_previews(catalog::Catalog& catalog, const imaging::PreviewCache& cache);

}  // namespace brisolt::desktop::previews
