// The "develop" thread: decodes the developed photo once, keeps it in memory and renders settings,
// histograms, suggestions, automatic settings, the level finding and the looks from that copy.
// The interface thread only sends jobs and drains results, never waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "develop/advice.h"
#include "develop/develop.h"
#include "develop/level.h"
#include "develop/suggest.h"
#include "imaging/image.h"
#include "jobs/jobs.h"
#include "jobs/source.h"
#include "toolkit/texture.h"

namespace brisolt::desktop::develop_view {

using LevelFinding = develop::level::Level;

// The decoded photo's long edge, the interactive copy's and the looks' thumbnail's.
inline constexpr std::uint32_t kFullEdge = 2048;
inline constexpr std::uint32_t kSmallEdge = 1280;
inline constexpr std::uint32_t kThumbEdge = 240;

namespace job {
struct Load {
  jobs::Source source;
  std::uint64_t seq = 0;
};
struct Render {
  std::uint64_t seq = 0;
  model::Develop settings;
  bool small = false;    // from the 1280-pixel copy
  bool suggest = false;  // also compute suggestions
};
struct Auto {
  std::uint64_t seq = 0;
};
}  // namespace job
using Job = std::variant<job::Load, job::Render, job::Auto>;

namespace out {
struct Loaded {
  Rgba8 image;  // the photo fitted into 2048 pixels, opaque
  std::uint64_t seq = 0;
};
struct Rendered {
  Rgba8 image;
  std::optional<std::vector<develop::advice::Advice>> suggestions;  // none unless asked for
  std::unique_ptr<develop::Histogram> bins;                         // red, green, blue, luma
  std::uint64_t seq = 0;
  model::Develop settings;  // exactly as the job gave them
  bool small = false;
};
struct Failed {
  std::uint64_t seq = 0;
};
struct Auto {
  std::uint64_t seq = 0;
  model::Develop settings;
};
struct Looks {
  std::vector<std::pair<develop::suggest::Look, Rgba8>> looks;
  std::uint64_t seq = 0;
  std::optional<LevelFinding> finding;
};
}  // namespace out
using Out = std::variant<out::Loaded, out::Rendered, out::Failed, out::Auto, out::Looks>;

std::uint64_t seq_of(const Out& out);

// The worker thread's own state: the newest successful load. The images are never changed after
// they are made.
struct LoadedPhoto {
  std::shared_ptr<const imaging::Rgb8> full;  // fitted into 2048 pixels
  std::uint64_t seq = 0;
  std::shared_ptr<const imaging::Rgb8> small;  // `full` fitted into 1280 pixels
};

// The handle the application keeps.
struct Worker {
  base::Sender<Job> jobs;
  base::Receiver<Out> results;

  // Starts the "develop" thread in the process's thread set; it ends when `jobs` is dropped. A thread that cannot be
  // started stops the program with "spawn develop worker".
  static Worker start(jobs::Repaint repaint);
};

// The thread's loop: takes jobs until the channel closes, merging queued ones, and asks for one
// repaint after each burst.
void work(base::Receiver<Job>& jobs, const base::Sender<Out>& results, const jobs::Repaint& repaint);

// Runs one job, replacing `photo` on a successful load; sends at most two results.
void run(Job job, std::optional<LoadedPhoto>& photo, const base::Sender<Out>& results);

// The decode of a load: `image` fitted into 2048 pixels (Catmull-Rom) and its 1280-pixel copy
// (area average).
LoadedPhoto prepare(imaging::Rgb8 image, std::uint64_t seq);

}  // namespace brisolt::desktop::develop_view
