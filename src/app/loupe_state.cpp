/*
 * Hands full-size renders from a background thread to the caller through one locked record, and
 * moves the App between grid and loupe. A request takes a new ticket, fills the single pending
 * slot and starts a thread if none is running; the thread empties the slot until nothing is left,
 * and take collects the image by ticket. The thread shares ownership of the record, so it may
 * outlive the FullRenders object.
 */
#include "app/loupe_state.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app.h"
#include "base/log.h"
#include "base/thread.h"
#include "runners/render.h"

namespace brisolt::desktop::loupe {

// --- FullRenders ---

struct FullRenders::Shared {
  std::mutex mu;
  Renderer renderer;
  std::optional<std::pair<std::uint64_t, jobs::Source>> pending;
  std::optional<std::pair<std::uint64_t, std::optional<Rgba8>>> result;
  // Tickets are counted up before use, so the first is 1 and a `wanted` of 0 matches no request.
  std::uint64_t next = 0;
  std::uint64_t wanted = 0;  // the only request whose result is kept
  std::uint64_t started = 0;
  bool running = false;
};

FullRenders::FullRenders(Renderer renderer) : shared_(std::make_shared<Shared>()) {
  shared_->renderer = renderer ? std::move(renderer) : Renderer(previews::render_full);
}

std::uint64_t FullRenders::request(jobs::Source source) {
  std::unique_lock lock(shared_->mu);
  const std::uint64_t ticket = ++shared_->next;
  shared_->wanted = ticket;
  shared_->pending = std::pair(ticket, std::move(source));
  shared_->result.reset();
  // The running thread looks at `pending` again under this lock before it clears `running`, so it
  // will find the new request.
  if (shared_->running) return ticket;
  shared_->running = true;
  if (auto started = base::process_threads().spawn("loupe-full", [s = shared_] { run(s); }); !started) {
    shared_->running = false;
    shared_->pending.reset();
    base::logger("brisolt_desktop::loupe")->warn("loupe-full: could not start the thread: {}", started.error());
  }
  return ticket;
}

FullRenders::Taken FullRenders::take(std::uint64_t ticket) {
  std::unique_lock lock(shared_->mu);
  if (shared_->result && shared_->result->first == ticket) {
    Taken t{Poll::Arrived, std::move(shared_->result->second)};
    shared_->result.reset();
    return t;
  }
  const bool queued = shared_->pending && shared_->pending->first == ticket;
  // With request 1 rendering and request 2 queued, take(1) is Gone at once because `wanted` is 2,
  // and take(2) is Waiting. Once a result has been taken and the thread has ended, the same ticket
  // is Gone.
  if (shared_->wanted == ticket && (queued || shared_->running)) return {};
  return {Poll::Gone, std::nullopt};
}

void FullRenders::drop() {
  std::unique_lock lock(shared_->mu);
  shared_->wanted = 0;
  shared_->pending.reset();
  shared_->result.reset();
}

int FullRenders::running() const {
  std::unique_lock lock(shared_->mu);
  return shared_->running ? 1 : 0;
}

std::uint64_t FullRenders::started() const {
  std::unique_lock lock(shared_->mu);
  return shared_->started;
}

void FullRenders::run(const std::shared_ptr<Shared>& s) {
  std::unique_lock lock(s->mu);
  while (s->pending) {
    auto [ticket, source] = std::move(*s->pending);
    // The slot is emptied before the lock is released, so a request made during the render can
    // fill it and the loop picks it up next.
    s->pending.reset();
    ++s->started;
    lock.unlock();
    std::optional<Rgba8> image = s->renderer(source);
    lock.lock();
    // A request that was superseded meanwhile loses its image here, not in the frame loop.
    if (ticket == s->wanted) s->result = std::pair(ticket, std::move(image));
  }
  s->running = false;
}

// --- entry points ---

void open(App& app) {
  if (!app.focus) return;
  if (app.view == View::Grid && app.focus_cell) app.zoom_anim = {*app.focus_cell, app.now, grid::ZoomState::Opening};
  app.view = View::Loupe;
}

void close(App& app) {
  if (app.loupe_rect) app.zoom_anim = {*app.loupe_rect, app.now, grid::ZoomState::Closing};
  app.loupe_rect.reset();
  app.view = View::Grid;
  app.scroll_to_focus = true;
}

bool step(App& app, int delta) {
  if (!app.focus) return false;
  // Signed, so that a step of -1 from row 0 gives -1 and is refused instead of wrapping to a huge
  // index.
  const auto target = static_cast<std::ptrdiff_t>(*app.focus) + delta;
  if (target < 0 || static_cast<std::size_t>(target) >= app.rows.size() ||
      static_cast<std::size_t>(target) >= app.ids.size())
    return false;
  app.select(static_cast<std::size_t>(target));
  app.detail_stale = true;
  app.scroll_to_focus = true;
  return true;
}

void request_zoom(App& app, float value) { app.loupe_zoom.request = value; }

}  // namespace brisolt::desktop::loupe
