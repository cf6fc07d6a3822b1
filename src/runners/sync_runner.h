// The sync runner: the "sync" thread that pushes and pulls the library's operations (at once on
// start, 1.5 s after a nudge, when the 2-second check finds operations waiting, every 900 s, and
// after a back-off or a server-requested wait), its shared status, and the `Syncer` handle that
// starts it beside the live socket and the media runner.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "jobs/jobs.h"
#include "runners/media.h"
#include "runners/media_runner.h"
#include "runners/requests.h"
#include "sync/auth.h"
#include "sync/error.h"
#include "sync/oplog.h"

namespace brisolt::desktop::sync {

enum class Cmd : std::uint8_t { Nudge = 0, Stop = 1 };

inline constexpr std::size_t kCommandRoom = 64;
inline constexpr std::chrono::seconds kTick{2};
inline constexpr std::chrono::milliseconds kNudgeDelay{1500};
inline constexpr std::uint64_t kPeriodSeconds = 900;
inline constexpr std::uint64_t kMaxServerWaitSeconds = 3600;
inline constexpr std::uint64_t kFirstBackoff = 5;
inline constexpr std::uint64_t kBackoffCap = 150;  // the value doubled at most: 300 s

// Where the too-old text sends people without an updater.
inline constexpr const char* kProductSite = "brisolt.app";

struct Phase {
  struct Syncing {
    friend bool operator==(const Syncing&, const Syncing&) = default;
  };
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Waiting {  // the server is busy
    base::SteadyTime until;
    std::string message;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  struct Retrying {
    base::SteadyTime until;
    std::string error;
    friend bool operator==(const Retrying&, const Retrying&) = default;
  };
  struct Stopped {
    std::string message;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  std::variant<Syncing, Idle, Waiting, Retrying, Stopped> value;
  friend bool operator==(const Phase&, const Phase&) = default;
};

struct Status {
  Phase phase;
  std::optional<base::WallTime> last_synced;
  std::uint64_t pushed = 0;
  std::uint64_t pulled = 0;
  bool live = false;  // written by the live thread alone
  // What a run found wrong with the catalog while writing a snapshot (the last finding).
  std::optional<std::string> catalog_damaged;
};

// The status behind its mutex; every change is one locked step followed by a repaint request.
class StatusCell {
 public:
  explicit StatusCell(jobs::Repaint repaint) : repaint_(std::move(repaint)) {}
  Status copy() const;
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu_);
      f(status_);
    }
    if (repaint_) repaint_();
  }

 private:
  mutable std::mutex mu_;
  Status status_;
  jobs::Repaint repaint_;
};

// A wait of `seconds` spread over 80 to 120 percent by the sub-second nanoseconds of `now` (the
// process wall clock when not given).
std::chrono::nanoseconds jitter(std::uint64_t seconds, base::WallTime now);
std::chrono::nanoseconds jitter(std::uint64_t seconds);
// The back-off after one more failure: 5, 10, 20, ... 160, 300, 300.
inline std::uint64_t next_backoff(std::uint64_t backoff) { return std::min(backoff, kBackoffCap) * 2; }

// "this version is too old to sync; ..." by whether an updater runs.
std::string too_old_text(bool controller);
// Raises the shared cursor to `seq` unless it already holds more.
void raise_cursor(std::atomic<std::int64_t>& cursor, std::int64_t seq);

// What the sync thread works with; `run` fills the catalog parts from its own connection, tests
// give their own.
struct RunnerParts {
  base::Steady clock = base::Steady::system();
  std::function<brisolt::sync::Result<brisolt::sync::SyncReport>()> sync;  // one run
  std::function<bool()> pending;                                           // an operation waits to go
  std::function<std::optional<std::int64_t>()> pull_cursor;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<std::atomic<bool>> changed;
  std::shared_ptr<media::Requests> requests;
  std::shared_ptr<std::atomic<bool>> stop;
  std::stop_token stop_token;  // ends the waits when the handle goes
  std::shared_ptr<std::atomic<std::int64_t>> cursor;
  // Raised after the first successful run (the media runner publishes only then); none: not kept.
  std::shared_ptr<std::atomic<bool>> pulled;
};

// The sync thread's loop over its commands until stop, Cmd::Stop or every sender gone.
void run_loop(RunnerParts parts, base::Receiver<Cmd> commands);

// Test seams and the settings a build may change; production passes none.
struct Options {
  base::Steady clock = base::Steady::system();
  // The live socket over plain ws:// to hosts other than this machine (tests in a namespace).
  bool allow_plain_anywhere = false;
  std::chrono::milliseconds live_read_timeout{20'000};
  // The media runner's seams; its clock and stop token come from the fields above.
  media::RunOptions media;
};

// Threads started by one Syncer that have not ended yet, for tests that must outlive them.
class Running {
 public:
  void enter();
  void leave();
  // Blocks until every thread has ended.
  void await_none();
  // The same, or until `stop` is requested: false then.
  bool await_none(std::stop_token stop);
  int threads() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int threads_ = 0;
};

class Syncer {
 public:
  // Starts "sync", "sync-live" and "sync-media"; they are never joined. While the threads of an
  // earlier Syncer of the same catalog file still run (stopping), these wait for them to end
  // before they begin, so that one catalog never has two sets at work and nobody else waits.
  static Syncer start(std::filesystem::path catalog, media::MediaPaths paths, brisolt::sync::Credentials credentials,
                      jobs::Repaint repaint, Options options = {});
  // A handle that runs nothing, with empty records: what the views read, for tests.
  static Syncer idle();
  ~Syncer();
  Syncer(Syncer&&) noexcept = default;
  // Stops the runners this handle held without waiting for them: their transfers end at the
  // stop, and the runners that take their place wait for them on their own threads.
  Syncer& operator=(Syncer&& other) noexcept;
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  Status status() const { return sync_status->copy(); }
  // Brings a run forward; a full channel drops it, and nothing depends on it getting through.
  void nudge() const;

  std::optional<base::Sender<Cmd>> commands;
  std::shared_ptr<brisolt::sync::Session> session;
  std::shared_ptr<StatusCell> sync_status;
  std::shared_ptr<std::atomic<bool>> changed;
  std::shared_ptr<std::mutex> media_mutex;
  std::shared_ptr<media::MediaStatus> media_status;  // read under media_mutex
  std::shared_ptr<std::atomic<bool>> media_changed;
  std::shared_ptr<media::Requests> requests;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Running> running;

 private:
  Syncer() = default;
  // Raises the stop flag, sends Cmd::Stop and ends every wait; nothing for a moved-from handle.
  void signal_stop();
  std::stop_source stop_source_;
};

}  // namespace brisolt::desktop::sync
