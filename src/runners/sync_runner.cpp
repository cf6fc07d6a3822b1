/*
 * Runs three detached threads for one catalog: sync, live and media. They share a status cell,
 * flags, a cursor and the request board, and each first waits for the threads of the Syncer last
 * started on the same file. The sync thread sleeps until a command, a due run or a tick; each
 * run's outcome sets both the shown phase and the time of the next run. Stopping just signals: the
 * destructor does not wait, and the count in Running tells a successor when the threads have left.
 */
#include "runners/sync_runner.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "catalog/catalog.h"
#include "runners/live.h"
#include "runners/media_runner.h"
#include "runners/updater.h"
#include "sync/client.h"

namespace brisolt::desktop::sync {

namespace {

std::shared_ptr<spdlog::logger> sync_log() {
  static auto l = base::logger("brisolt_desktop::sync");
  return l;
}

using Clock = base::SteadyTime;

// In the other phases a nudge is dropped, so local edits cannot cut short a backoff or a wait the
// server asked for.
bool takes_nudges(const Phase& p) {
  return std::holds_alternative<Phase::Syncing>(p.value) || std::holds_alternative<Phase::Idle>(p.value);
}

// A thread that counts in `running` while it lives; the process stops when none can be made.
template <class F>
void spawn(const char* name, const char* refusal, const std::shared_ptr<Running>& running,
           std::shared_ptr<Running> before, std::stop_token stop, F body) {
  // Counted before the thread exists, so a successor cannot see zero while this one is still
  // starting. What body opens, such as the catalog, is closed before leave() runs.
  running->enter();
  try {
    std::thread([name, running, before = std::move(before), stop = std::move(stop), body = std::move(body)]() mutable {
      base::set_thread_name(name);
      // The runners this Syncer replaces end first: one catalog, one set at work.
      if (!before || before->await_none(stop)) body();
      running->leave();
    }).detach();
  } catch (const std::system_error& e) {
    sync_log()->critical("{}: {}", refusal, e.what());
    std::abort();
  }
}

// The latest Syncer's threads of each catalog file, for the next one to wait for.
std::shared_ptr<Running> replace_running(const std::filesystem::path& catalog, std::shared_ptr<Running> next) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<Running>> latest;
  std::error_code ec;
  // Different spellings of one path must give the same key, or two sets of runners would not know
  // of each other.
  std::filesystem::path key = std::filesystem::weakly_canonical(catalog, ec);
  if (ec) key = std::filesystem::absolute(catalog, ec);
  std::lock_guard lock(mu);
  std::erase_if(latest, [](const auto& e) { return e.second.expired(); });
  // Reading the old entry and storing the new one happen under one lock, so two starts at once
  // line up behind each other instead of both waiting for the same predecessor. Weak pointers keep
  // the map from holding finished runners alive.
  auto& slot = latest[key.string()];
  std::shared_ptr<Running> before = slot.lock();
  slot = std::move(next);
  return before;
}

}  // namespace

Status StatusCell::copy() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::chrono::nanoseconds jitter(std::uint64_t seconds, base::WallTime now) {
  // The clock's last three nanosecond digits serve as the random part: 0 gives a factor of 0.8,
  // 500 gives 1.0 and 999 just under 1.2, so 10 seconds become 8 to nearly 12.
  const std::uint64_t n = now.seconds < 0 ? 0 : now.nanos % 1000;
  const double factor = 0.8 + (static_cast<double>(n) * 0.4) / 1000.0;
  const double nanos = static_cast<double>(seconds) * factor * 1e9;
  constexpr double kMax = static_cast<double>(std::chrono::nanoseconds::max().count());
  // As a double the maximum rounds up to 2^63, which no int64 can hold, so equality must be caught
  // here too, before the cast.
  if (nanos >= kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::chrono::nanoseconds jitter(std::uint64_t seconds) { return jitter(seconds, base::wall_now()); }

std::string too_old_text(bool controller) {
  if (controller) return "this version is too old to sync; install the update";
  return fmt::format("this version is too old to sync; download the new one from {}", kProductSite);
}

void raise_cursor(std::atomic<std::int64_t>& cursor, std::int64_t seq) {
  std::int64_t held = cursor.load();
  // A failed exchange reloads held, so the test runs against the newest value: raising 5 to 9
  // while another thread stores 12 ends the loop and leaves 12.
  while (held < seq && !cursor.compare_exchange_weak(held, seq)) {
  }
}

void run_loop(RunnerParts p, base::Receiver<Cmd> commands) {
  const auto& clock = p.clock;
  // An empty due means that no run is scheduled and just a nudge or a tick can schedule one.
  // Starting at now makes the first run immediate.
  std::optional<Clock> due = clock.now();
  Clock last_start = clock.now();
  Clock next_tick = base::saturating_add(clock.now(), kTick);
  std::uint64_t backoff = kFirstBackoff;
  auto phase = [&] { return p.status->copy().phase; };

  auto run = [&] {
    // Taken before the sync, so the regular period counts from start to start, while the delays
    // below count from the end of the run.
    last_start = clock.now();
    p.status->change([](Status& s) { s.phase.value = Phase::Syncing{}; });
    auto report = p.sync();
    const Clock now = clock.now();
    if (report) {
      if (auto c = p.pull_cursor()) raise_cursor(*p.cursor, *c);
      // The first complete pull lets the media runner publish: it is woken for it at once.
      const bool first = p.pulled && !p.pulled->exchange(true);
      if (report->applied != 0) p.changed->store(true);
      if ((report->applied != 0 || first) && p.requests) p.requests->wake();
      p.status->change([&](Status& s) {
        s.phase.value = Phase::Idle{};
        s.last_synced = base::wall_now();
        s.pushed += report->pushed;
        s.pulled += report->applied;
        if (report->damaged) s.catalog_damaged = report->damaged;
      });
      backoff = kFirstBackoff;
      // Operations still pending after a success get another run after the short delay; otherwise
      // the next one is left to nudges and ticks.
      due = p.pending() ? std::optional(base::saturating_add(now, kNudgeDelay)) : std::nullopt;
      return;
    }
    const brisolt::sync::Error& e = report.error();
    using Kind = brisolt::sync::Error::Kind;
    std::optional<Phase> next;
    // Each case must set next, which is dereferenced after the switch, and must either set due or
    // clear it, or the old due time would start another run at once.
    switch (e.kind) {
      case Kind::Wait: {
        // The server's wait is capped, so a huge value cannot park syncing for good. The backoff
        // is left as it was, since this is not one of the failures that lengthen it.
        const Clock until = base::saturating_add_seconds(now, std::min(e.retry_after, kMaxServerWaitSeconds));
        due = until;
        next = Phase{Phase::Waiting{until, e.message}};
        break;
      }
      case Kind::Refused:
        due.reset();
        if (e.status == 401) next = Phase{Phase::Stopped{"signed out; sign in again"}};
        else if (e.status == 403) next = Phase{Phase::Stopped{"this library isn't on your account"}};
        else next = Phase{Phase::Stopped{fmt::format("the server refused ({}): {}", e.status, e.message)}};
        break;
      case Kind::TooOld:
        due.reset();
        updater::NEEDED.store(true);
        next = Phase{Phase::Stopped{too_old_text(updater::controller())}};
        break;
      case Kind::Catalog:
      case Kind::Network:
      case Kind::BadReply: {
        // The wait uses the current backoff before it is advanced, so the first failure after a
        // success waits about kFirstBackoff.
        const Clock until = base::saturating_add(now, jitter(backoff));
        backoff = next_backoff(backoff);
        due = until;
        next = Phase{Phase::Retrying{until, e.display()}};
        break;
      }
    }
    sync_log()->info("sync run failed: {}", e.display());
    p.status->change([&](Status& s) { s.phase = std::move(*next); });
  };

  while (!p.stop->load()) {
    // The tick bounds the sleep even with no run due, so pending operations get noticed without a
    // nudge.
    const Clock deadline = due ? std::min(*due, next_tick) : next_tick;
    if (auto cmd = commands.recv_until(clock, deadline, p.stop_token)) {
      if (*cmd == Cmd::Stop) break;
      if (takes_nudges(phase())) {
        const Clock soon = base::saturating_add(clock.now(), kNudgeDelay);
        // The earlier time wins, so repeated nudges cannot push a run back: with a delay d, nudges
        // at 0 and d/2 lead to one run at d.
        due = due ? std::min(*due, soon) : soon;
      }
      continue;
    }
    // With every sender gone no command can come any more. The live thread holds a sender too, so
    // this needs more than the Syncer letting go of its own.
    if (commands.finished()) break;
    if (p.stop->load()) break;
    const Clock now = clock.now();
    if (now >= next_tick) {
      // Counted from now rather than from the missed tick, so a run that outlasts several ticks is
      // followed by one tick, not a burst.
      next_tick = base::saturating_add(now, kTick);
      if (!due) {
        const bool stopped = std::holds_alternative<Phase::Stopped>(phase().value);
        // Pending operations do not restart a stopped runner, but the period check below still
        // does, so a refusal is tried again once kPeriodSeconds have passed since the last start.
        if (!stopped && p.pending()) {
          due = base::saturating_add(now, kNudgeDelay);
          continue;
        }
        if (now - last_start >= std::chrono::seconds(kPeriodSeconds)) due = now;
      }
    }
    // The clock is read again because the tick may just have set due to now.
    if (due && clock.now() >= *due) run();
  }
}

void Running::enter() {
  std::lock_guard lock(mu_);
  ++threads_;
}

void Running::leave() {
  {
    std::lock_guard lock(mu_);
    --threads_;
  }
  // Notifying after the unlock lets a waiter take the mutex at once. The count changed under the
  // lock, so a waiter cannot miss it between its test and its sleep.
  cv_.notify_all();
}

int Running::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void Running::await_none() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return threads_ == 0; });
}

bool Running::await_none(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Returns whether the count is zero, so a stop that ends the wait early gives false and spawn
  // skips the body.
  return cv_.wait(lock, stop, [&] { return threads_ == 0; });
}

Syncer Syncer::start(std::filesystem::path catalog_path, media::MediaPaths paths,
                     brisolt::sync::Credentials credentials, jobs::Repaint repaint, Options options) {
  Syncer s;
  s.session = std::make_shared<brisolt::sync::Session>(std::move(credentials), options.clock);
  auto [tx, rx] = base::bounded_channel<Cmd>(kCommandRoom);
  s.commands.emplace(tx);
  s.sync_status = std::make_shared<StatusCell>(repaint);
  s.changed = std::make_shared<std::atomic<bool>>(false);
  s.stop = std::make_shared<std::atomic<bool>>(false);
  auto cursor = std::make_shared<std::atomic<std::int64_t>>(0);
  s.requests = std::make_shared<media::Requests>(options.clock);
  s.running = std::make_shared<Running>();

  // Each of the three threads gets this same predecessor and waits on its own, so start() returns
  // without blocking.
  std::shared_ptr<Running> before = replace_running(catalog_path, s.running);
  if (before && before->threads() > 0)
    sync_log()->info("the runners wait for the ones they replace to end (threads={})", before->threads());
  const std::stop_token token = s.stop_source_.get_token();

  RunnerParts parts;
  parts.clock = options.clock;
  parts.status = s.sync_status;
  parts.changed = s.changed;
  parts.requests = s.requests;
  parts.stop = s.stop;
  parts.stop_token = s.stop_source_.get_token();
  parts.cursor = cursor;
  auto pulled = std::make_shared<std::atomic<bool>>(false);
  parts.pulled = pulled;
  spawn("sync", "spawn sync thread", s.running, before, token,
        [catalog_path, session = s.session, parts = std::move(parts), rx = std::move(rx)]() mutable {
          // Opened on this thread, after the wait in spawn, so the catalog is not opened while the
          // replaced runners still count as running. A failure here shows as Stopped and ends the
          // sync thread alone.
          auto opened = catalog::Catalog::open(catalog_path);
          if (!opened) {
            parts.status->change([&](Status& st) {
              st.phase.value = Phase::Stopped{fmt::format("can't open the catalog: {}", opened.error().display())};
            });
            return;
          }
          auto client = brisolt::sync::Client::create(session, parts.stop);
          if (!client) {
            parts.status->change([&](Status& st) { st.phase.value = Phase::Stopped{client.error().display()}; });
            return;
          }
          catalog::Catalog& db = *opened;
          // These callbacks refer to locals of this body. That holds because run_loop takes the
          // parts by value and returns before client and the catalog are destroyed.
          parts.sync = [&] { return client->sync(db); };
          parts.pending = [&] {
            // One row is enough to tell whether there is anything to push; a failed read counts as
            // nothing pending.
            auto ops = db.pending_ops(1);
            return ops && !ops->empty();
          };
          parts.pull_cursor = [&]() -> std::optional<std::int64_t> {
            auto c = db.pull_cursor();
            return c ? std::optional(*c) : std::nullopt;
          };
          run_loop(std::move(parts), std::move(rx));
        });

  live::LiveParts lp{catalog_path,
                     s.session,
                     tx,
                     s.sync_status,
                     s.stop,
                     s.stop_source_.get_token(),
                     cursor,
                     s.requests,
                     options.clock,
                     options.allow_plain_anywhere,
                     options.live_read_timeout};
  spawn("sync-live", "spawn live thread", s.running, before, token,
        [lp = std::move(lp)]() mutable { live::run(std::move(lp)); });

  s.media_mutex = std::make_shared<std::mutex>();
  s.media_status = std::make_shared<media::MediaStatus>();
  s.media_changed = std::make_shared<std::atomic<bool>>(false);
  media::RunOptions media_options = std::move(options.media);
  media_options.clock = options.clock;
  media_options.stop_token = s.stop_source_.get_token();
  media_options.pulled = pulled;
  spawn("sync-media", "spawn media thread", s.running, before, token,
        [paths = std::move(paths), session = s.session, requests = s.requests, stop = s.stop, mu = s.media_mutex,
         status = s.media_status, changed = s.media_changed, repaint,
         media_options = std::move(media_options)]() mutable {
          media::run(std::move(paths), session, requests, stop, mu, status, changed, repaint, std::move(media_options));
        });
  return s;
}

// Has no session, command channel, stop flag or threads, so nudge() and signal_stop() do nothing.
// The status objects and the request board do exist, so readers can use them as with a running
// Syncer.
Syncer Syncer::idle() {
  Syncer s;
  s.sync_status = std::make_shared<StatusCell>(nullptr);
  s.changed = std::make_shared<std::atomic<bool>>(false);
  s.media_mutex = std::make_shared<std::mutex>();
  s.media_status = std::make_shared<media::MediaStatus>();
  s.media_changed = std::make_shared<std::atomic<bool>>(false);
  s.requests = std::make_shared<media::Requests>();
  return s;
}

void Syncer::nudge() const {
  // A full channel still holds commands the loop has yet to take, so dropping one more does not
  // keep the loop asleep.
  if (commands && !commands->send(Cmd::Nudge)) sync_log()->debug("nudge dropped: the command channel is full");
}

void Syncer::signal_stop() {
  if (!stop) return;  // moved from, or idle
  // The flag goes first, so a thread woken by the command or the token already sees it. The token
  // also ends waits that the command does not reach, such as the one for replaced runners.
  stop->store(true);
  if (commands && !commands->send(Cmd::Stop)) sync_log()->debug("stop command dropped; the stop flag ends the runners");
  stop_source_.request_stop();
}

Syncer::~Syncer() { signal_stop(); }

Syncer& Syncer::operator=(Syncer&& other) noexcept {
  if (this == &other) return *this;
  // The old threads must be told before the members are overwritten, since this object's flag and
  // stop source are what reach them.
  signal_stop();
  commands.reset();  // the sync thread also ends when every sender is gone
  commands = std::move(other.commands);
  // A moved-from optional still counts as holding a value, so without this a later nudge() on
  // other would use an emptied sender.
  other.commands.reset();
  session = std::move(other.session);
  sync_status = std::move(other.sync_status);
  changed = std::move(other.changed);
  media_mutex = std::move(other.media_mutex);
  media_status = std::move(other.media_status);
  media_changed = std::move(other.media_changed);
  requests = std::move(other.requests);
  // This leaves other.stop null, so other's destructor returns early and does not stop the runners
  // that now belong here.
  stop = std::move(other.stop);
  running = std::move(other.running);
  stop_source_ = std::move(other.stop_source_);
  return *this;
}

}  // namespace brisolt::desktop::sync
