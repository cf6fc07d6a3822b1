// The media runner, body of the "sync-media" thread: once a minute (or as long as the server asks,
// at most an hour, cut short by Requests::wake) it starts nearby transfer when the account has a
// second machine, exchanges previews, publishes shared albums and the web index, backs originals
// up, frees space when the user chose to optimize and brings here the originals that belong here
// above a 20 GB floor. It starts the fetcher threads first and publishes everything it learns in
// the media status record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "jobs/jobs.h"
#include "model/ids.h"
#include "peers/nearby.h"
#include "runners/fetchers.h"
#include "runners/media.h"
#include "runners/requests.h"
#include "sync/error.h"
#include "sync/freeing.h"
#include "sync/media.h"
#include "sync/originals.h"
#include "sync/share.h"

namespace brisolt::catalog {
struct Catalog;
}
namespace brisolt::sync {
class Session;
}

namespace brisolt::desktop::media {

inline constexpr std::chrono::seconds kCycleWait{60};
inline constexpr std::uint64_t kMaxWaitSeconds = 3600;
inline constexpr std::chrono::milliseconds kWaitStep{250};
inline constexpr int kMacsEverySteps = 8;  // the Mac list is refreshed every 2 s of a wait
inline constexpr std::chrono::milliseconds kRepaintDelay{250};
inline constexpr std::uint64_t kOriginalsFloor = 20'000'000'000;

// The steps that come with shared albums and the web index. An empty function does nothing.
struct CycleHooks {
  std::function<brisolt::sync::Result<std::vector<brisolt::sync::Share>>(catalog::Catalog&, brisolt::sync::Media&)>
      publish_all;
  std::function<brisolt::sync::Result<void>(catalog::Catalog&, brisolt::sync::Media&)> serve_wanted;
  std::function<brisolt::sync::Result<void>(catalog::Catalog&, brisolt::sync::Media&)> update_web_index;
};

// The account work of one cycle as calls, so the cycle can be driven with passes of a test's own;
// `production_passes` binds the sync library's.
struct CyclePasses {
  std::function<brisolt::sync::Result<std::uint64_t>()> devices;
  std::function<brisolt::sync::Result<std::uint64_t>()> archive_gb;
  // Starts nearby transfer and hands it to the media client and the requests' ring slot; false
  // when it could not start (tried again next cycle).
  std::function<bool()> start_nearby;
  // The account's other machines; only called once nearby transfer runs.
  std::function<std::vector<peers::NearbyMac>()> macs;
  std::function<brisolt::sync::Result<void>(const brisolt::sync::Report&)> previews;
  std::function<brisolt::sync::Result<void>(const brisolt::sync::Report&, const std::function<void()>& tick)> archive;
  std::function<brisolt::sync::Result<void>(const brisolt::sync::FreeArgs&)> free_up;
  std::function<brisolt::sync::Result<void>(const brisolt::sync::FetchArgs&)> fetch_originals;
};

// Repaints at most once per `delay` on the given clock: a request inside the window is kept and
// painted by the next request or `flush` after the window.
class Coalesced {
 public:
  Coalesced(jobs::Repaint repaint, base::Steady clock, std::chrono::milliseconds delay = kRepaintDelay);
  void request();
  void flush();

 private:
  void fire_if_due(bool asked);

  jobs::Repaint repaint_;
  base::Steady clock_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::optional<base::SteadyTime> last_;
  bool pending_ = false;
};

// The photos of the albums kept on this machine, and per album (photos with all their originals
// here, photos). A failed read counts as no data.
struct StoredAlbums {
  std::unordered_set<model::AssetId> photos;
  std::map<model::CollectionId, std::pair<std::uint64_t, std::uint64_t>> albums;
};
StoredAlbums stored_albums(catalog::Catalog& catalog);

// What one runner works with; `run` fills it from its own connection and media client.
struct CycleParts {
  std::filesystem::path originals;  // where originals are filed and freed
  std::shared_ptr<std::atomic<bool>> optimize;
  catalog::Catalog* catalog = nullptr;
  brisolt::sync::Media* media = nullptr;  // handed to the hooks
  std::shared_ptr<Requests> requests;
  std::shared_ptr<std::atomic<bool>> stop;
  std::stop_token stop_token;  // ends a wait step at once
  StatusBoard board;
  std::function<void()> flush_repaint;  // each wait step paints what progress left pending
  base::Steady clock = base::Steady::system();
  CyclePasses passes;
  CycleHooks hooks;
  std::function<std::optional<std::uint64_t>()> probe;  // free bytes where originals go
  std::shared_ptr<BroughtBack> brought_back;
  // Raised by the sync runner once its first run has pulled the account's operations: shared
  // albums and the web index are published only from a catalog that has them all (a joining
  // machine's half-pulled albums would go out smaller). None: never held back.
  std::shared_ptr<const std::atomic<bool>> pulled;
};

class Cycle {
 public:
  explicit Cycle(CycleParts parts);

  // One cycle; returns how long to wait before the next.
  std::chrono::seconds once();
  // Waits in 250 ms steps until the length passed, a wake came or (without a backup) a machine
  // turned reachable; false when stop ended it.
  bool wait(std::chrono::seconds length);
  // Cycles and waits until stop.
  void loop();

  // The progress sink handed to the passes; callable from several threads at once.
  brisolt::sync::Report sink();
  void handle(const brisolt::sync::MediaEvent& event);
  // The free-up step, with the keep choice read at the start of the backup step.
  [[nodiscard]] brisolt::sync::Result<void> free_step(bool optimize, const std::unordered_set<model::AssetId>& stored);
  // Stores the nearby machines' list when it differs from the one held.
  void refresh_macs();

  bool nearby_on() const { return nearby_on_.load(); }

 private:
  bool stopping() const { return parts_.stop->load() || parts_.stop_token.stop_requested(); }

  CycleParts parts_;
  std::atomic<bool> nearby_on_{false};
  // Without a backup a cycle that found no machine reachable fetched nothing: a machine that
  // turns reachable during the wait ends it, so its originals come now rather than a minute on.
  std::atomic<bool> await_reachable_{false};
  std::atomic<bool> reachable_came_{false};
};

// Test seams and settings of the runner; production passes none.
struct RunOptions {
  base::Steady clock = base::Steady::system();
  std::stop_token stop_token;
  // The delayed repaint; none: a repaint at most every 250 ms through `Coalesced`.
  std::function<void()> repaint_later;
  // Starts nearby transfer; none: peers::Nearby::start with its default options.
  std::function<std::shared_ptr<peers::Nearby>(const std::filesystem::path& catalog,
                                               std::shared_ptr<brisolt::sync::Session> session,
                                               std::shared_ptr<std::atomic<bool>> stop)>
      start_nearby;
  CycleHooks hooks;  // a hook left empty gets the real step: publishing shares, wanted previews, the web index
  // Called with the cycle's passes before the first cycle, to replace some of them.
  std::function<void(CyclePasses&)> adjust_passes;
  // The sync runner's first complete pull (CycleParts::pulled); the Syncer passes it.
  std::shared_ptr<const std::atomic<bool>> pulled;
};

// The "sync-media" thread's body: returns once stop is raised, after the fetcher threads ended.
// A catalog that cannot be opened or a media client that cannot be made ends it at once.
void run(MediaPaths paths, std::shared_ptr<brisolt::sync::Session> session, std::shared_ptr<Requests> requests,
         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::mutex> status_mutex,
         std::shared_ptr<MediaStatus> status, std::shared_ptr<std::atomic<bool>> media_changed, jobs::Repaint repaint,
         RunOptions options = {});

}  // namespace brisolt::desktop::media
