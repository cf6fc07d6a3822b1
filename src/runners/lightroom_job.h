// The Lightroom migration job: on its own "lightroom" thread it reads a Lightroom library,
// publishes a plan, waits for the go-ahead, makes proxies, brings albums, stars, flags and
// keywords over, then takes in the originals as Lightroom downloads them. In resume mode it
// watches a library brought over earlier and brings its changes over. The window reads the
// job's Status; the job never touches the window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "jobs/jobs.h"
#include "lightroom/apply.h"
#include "lightroom/lrcat.h"
#include "model/meta.h"
#include "runners/requests.h"

namespace brisolt::desktop::lightroom {

namespace phase {
struct Reading {};
struct NoLibrary {};
struct Planned {};
struct MakingProxies {
  std::uint64_t done = 0, total = 0;
};
struct Importing {
  std::uint64_t done = 0, total = 0;
};
struct AwaitingOriginals {};
struct AllHere {};
struct Refreshed {
  std::uint64_t new_photos = 0;
};
struct Failed {
  std::string text;
};
}  // namespace phase

using Phase = std::variant<phase::Reading, phase::NoLibrary, phase::Planned, phase::MakingProxies, phase::Importing,
                           phase::AwaitingOriginals, phase::AllHere, phase::Refreshed, phase::Failed>;

// The phases after which the job's thread has ended for good (a new job may replace it).
bool finished(const Phase& p);
// The phase's short name ("planned"), as the controls table and the screenshot script name it.
std::string_view phase_name(const Phase& p);

// (Lightroom file name, capture time) of one missing photo.
using MissingPhoto = std::pair<std::string, std::optional<model::CaptureTime>>;

// An album's missing photos, made once and shared by every copy of the status: a frame that
// copies the status copies a pointer, never the file names (tens of thousands of them).
class PhotoList {
 public:
  PhotoList() = default;
  explicit PhotoList(std::vector<MissingPhoto> photos)
      : photos_(std::make_shared<const std::vector<MissingPhoto>>(std::move(photos))) {}
  const std::vector<MissingPhoto>& get() const {
    static const std::vector<MissingPhoto> none;
    return photos_ ? *photos_ : none;
  }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  const MissingPhoto& operator[](std::size_t i) const { return get()[i]; }
  friend bool operator==(const PhotoList& a, const PhotoList& b) { return a.get() == b.get(); }
  friend bool operator==(const PhotoList& a, const std::vector<MissingPhoto>& b) { return a.get() == b; }

 private:
  std::shared_ptr<const std::vector<MissingPhoto>> photos_;
};

// A Lightroom album that still misses originals.
struct AlbumTodo {
  std::string name;
  // The missing photos: undated first, then by time, name.
  PhotoList photos;
  std::uint64_t missing = 0;
  std::uint64_t missing_bytes = 0;
  std::uint64_t total_bytes = 0;  // every photo of the album, missing or not
  bool stored = false;            // marked Store Locally in Lightroom
  friend bool operator==(const AlbumTodo&, const AlbumTodo&) = default;
};

struct Status {
  std::optional<std::uint64_t> free;  // bytes free where the library's originals go
  std::vector<AlbumTodo> albums;      // largest missing_bytes first
  std::vector<std::string> notes;     // Store Locally albums with nothing missing
  media::Pace pace;                   // samples of lr_bytes
  std::optional<std::string> warning;
  std::optional<std::filesystem::path> library;  // where the Lightroom library was found
  Phase phase = phase::Reading{};
  std::uint64_t photos = 0;
  std::uint64_t album_count = 0;
  std::uint64_t matched = 0;
  std::uint64_t missing = 0;
  std::uint64_t missing_bytes = 0;
  std::uint64_t lr_files = 0;
  std::uint64_t lr_bytes = 0;
  std::uint64_t imported = 0;
  std::uint64_t no_album_photos = 0;
  std::uint64_t no_album_bytes = 0;
  std::uint64_t library_bytes = 0;
};

inline constexpr const char* kPausedFull = "Paused: the disk your library is on is nearly full.";
// Room the originals loop leaves free beyond what it imports.
inline constexpr std::uint64_t kFitMargin = 2'000'000'000;

struct AlbumProgress {
  std::vector<AlbumTodo> albums;
  std::vector<std::string> notes;
  std::uint64_t no_album_photos = 0;
  std::uint64_t no_album_bytes = 0;
};
AlbumProgress album_progress(const brisolt::lightroom::lrcat::LrCatalog& lr,
                             const std::vector<brisolt::lightroom::apply::Missing>& missing,
                             const std::set<std::string>& stored);

// The library's locations the job works with.
struct Paths {
  std::filesystem::path catalog;    // the library's catalog file
  std::filesystem::path previews;   // the preview cache folder
  std::filesystem::path proxies;    // where proxies are written
  std::filesystem::path originals;  // where copied originals are filed
};

// What the job measures time and disks with; tests give their own.
struct Env {
  base::Steady steady = base::Steady::system();
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::optional<std::filesystem::path>()> find_library = brisolt::lightroom::lrcat::default_library;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;  // empty: the disk probe
  base::ThreadSet* threads = nullptr;                                                    // none: the process's set
  std::chrono::milliseconds go_ahead_poll{300};
  std::chrono::seconds loop_every{15};
  std::chrono::seconds resume_every{900};
  std::chrono::seconds resume_look{10};  // how often the resume wait looks at previews.db
};

// The handle. Dropping it stops the job (its thread ends at its next wait or import batch).
class LrJob {
 public:
  [[nodiscard]] static LrJob open(Paths paths, bool resume, jobs::Repaint repaint, Env env = {});
  LrJob(LrJob&&) noexcept = default;
  LrJob& operator=(LrJob&& o) noexcept;
  LrJob(const LrJob&) = delete;
  LrJob& operator=(const LrJob&) = delete;
  ~LrJob();

  // A copy of the status.
  Status status() const;
  // The go-ahead: never blocks; a second one while the first waits is dropped (false).
  bool start() const;

  // Raised after every change the job commits; the frame loop swaps it for false.
  std::shared_ptr<std::atomic<bool>> changed;

  struct Shared;

 private:
  LrJob() = default;
  void stop();
  std::shared_ptr<Shared> shared_;
  std::optional<base::Sender<std::monostate>> commands_;
};

}  // namespace brisolt::desktop::lightroom
