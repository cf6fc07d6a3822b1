/*
 * Decodes, renders and analyses the developed photo on its own thread. The loop in work owns the
 * one LoadedPhoto and passes it to run, where a successful load replaces it and the other jobs
 * read it. A render or automatic request is answered only when its number matches the photo held.
 * Results go back through the channel carrying that number, which lets the session drop outdated
 * ones.
 */
#include "app/develop_worker.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <tbb/parallel_invoke.h>

#include "base/log.h"
#include "base/thread.h"
#include "imaging/pixels.h"
#include "import/error.h"
#include "jobs/render_local.h"

namespace brisolt::desktop::develop_view {

namespace {

std::shared_ptr<spdlog::logger> develop_worker_log() { return base::logger("brisolt_desktop::develop"); }

void send(const base::Sender<Out>& results, Out out) {
  if (!results.send(std::move(out))) {
    // The interface side is gone; the loop ends when the job channel closes.
  }
}

imaging::Rgb8 fit_area(const imaging::Rgb8& image, std::uint32_t edge) {
  const auto [w, h] = imaging::fit_size(image.width, image.height, edge);
  return imaging::resize_area(image, w, h);
}

// A failed load leaves `photo` alone. The older photo keeps its own number, so jobs sent for the
// failed load find no match and are ignored.
void load(job::Load job, std::optional<LoadedPhoto>& photo, const base::Sender<Out>& results) {
  auto got = jobs::render_first(job.source.files, job.source.orientation, kFullEdge,
                                [](const std::filesystem::path& path, const imaging::Error& e) {
                                  develop_worker_log()->debug("develop load skipped path={} error={}",
                                                              import::path_text(path), e.display());
                                });
  if (!got || got->first.image.empty()) {
    send(results, out::Failed{job.seq});
    return;
  }
  photo = prepare(std::move(got->first.image), job.seq);
  const imaging::Rgb8& full = *photo->full;
  send(results, out::Loaded{to_rgba(full), job.seq});

  // The slower analysis, after the photo is on screen.
  out::Looks looks;
  looks.seq = job.seq;
  looks.finding = develop::level::find_level(full);
  const imaging::Rgb8 thumb = fit_area(full, kThumbEdge);
  // Each thumbnail is rendered from a copy of the look's settings without crop and angle, so it
  // shows the whole frame; the look sent along keeps its own values.
  for (auto& look : develop::suggest::looks_from(develop::auto_develop(full), 0.0f)) {
    model::Develop settings = look.develop;
    settings.crop = model::Crop{};
    settings.angle = 0.0f;
    Rgba8 image = to_rgba(develop::render(thumb, settings));
    looks.looks.emplace_back(std::move(look), std::move(image));
  }
  send(results, std::move(looks));
}

void render(const job::Render& job, const LoadedPhoto& photo, const base::Sender<Out>& results) {
  const imaging::Rgb8& source = job.small ? *photo.small : *photo.full;
  const imaging::Rgb8 image = develop::render(source, job.settings);
  out::Rendered r;
  // Allocated before the parallel part. The two tasks then share only the finished `image`, which
  // they read, and write to different fields of `r`.
  r.bins = std::make_unique<develop::Histogram>();
  // The histogram runs on one thread; the RGBA copy (and the advice) beside it.
  tbb::parallel_invoke([&] { *r.bins = develop::histogram(image); },
                       [&] {
                         r.image = to_rgba(image);
                         if (job.suggest) r.suggestions = develop::advice::advise(image, job.settings);
                       });
  r.seq = photo.seq;
  r.settings = job.settings;
  r.small = job.small;
  send(results, std::move(r));
}

}  // namespace

std::uint64_t seq_of(const Out& out) {
  return std::visit([](const auto& o) { return o.seq; }, out);
}

// The pixels are moved when they already fit and resampled otherwise. The small copy is made from
// the fitted one: 4096 by 2048 becomes 2048 by 1024, then 1280 by 640.
LoadedPhoto prepare(imaging::Rgb8 image, std::uint64_t seq) {
  const auto [w, h] = imaging::fit_size(image.width, image.height, kFullEdge);
  auto full = std::make_shared<const imaging::Rgb8>(
      w == image.width && h == image.height ? std::move(image) : imaging::resize_catmull_rom(image, w, h));
  auto small = std::make_shared<const imaging::Rgb8>(fit_area(*full, kSmallEdge));
  return LoadedPhoto{std::move(full), seq, std::move(small)};
}

// A job whose number does not match gets no answer at all, not even a Failed.
void run(Job job, std::optional<LoadedPhoto>& photo, const base::Sender<Out>& results) {
  if (auto* l = std::get_if<job::Load>(&job)) {
    load(std::move(*l), photo, results);
  } else if (const auto* r = std::get_if<job::Render>(&job)) {
    if (photo && photo->seq == r->seq) render(*r, *photo, results);
  } else if (const auto* a = std::get_if<job::Auto>(&job)) {
    if (photo && photo->seq == a->seq) send(results, out::Auto{a->seq, develop::auto_develop(*photo->full)});
  }
}

void work(base::Receiver<Job>& jobs, const base::Sender<Out>& results, const jobs::Repaint& repaint) {
  std::optional<LoadedPhoto> photo;
  for (;;) {
    std::optional<Job> pending = jobs.recv_for(std::chrono::hours(1));
    if (!pending) {
      // An empty result means either that the hour passed or that the channel closed; only the
      // latter ends the thread.
      if (jobs.finished()) return;
      continue;
    }
    // Looks ahead through the queue while holding one job back. With render A, render B, an
    // automatic request and render C waiting, A is dropped for B, B runs when the automatic
    // request turns up, that runs when C turns up, and C runs after the loop, followed by a single
    // repaint.
    while (auto next = jobs.try_recv()) {
      const bool load = std::holds_alternative<job::Load>(*next);
      const bool render = std::holds_alternative<job::Render>(*next);
      // A load drops whatever waited; a render drops the render before it; anything else waiting
      // runs first, so a load is never skipped by a render and no automatic request is lost.
      if (!load && !(render && std::holds_alternative<job::Render>(*pending))) run(std::move(*pending), photo, results);
      pending = std::move(next);
    }
    run(std::move(*pending), photo, results);
    if (repaint) repaint();
  }
}

Worker Worker::start(jobs::Repaint repaint) {
  auto [job_tx, job_rx] = base::channel<Job>();
  auto [out_tx, out_rx] = base::channel<Out>();
  // The thread owns its ends of both channels. The lambda is mutable because work takes the job
  // receiver by non-const reference.
  auto started = base::process_threads().spawn(
      "develop", [jobs = std::move(job_rx), results = std::move(out_tx), repaint = std::move(repaint)]() mutable {
        work(jobs, results, repaint);
      });
  if (!started) {
    std::fputs("spawn develop worker\n", stderr);
    std::abort();
  }
  return Worker{std::move(job_tx), std::move(out_rx)};
}

}  // namespace brisolt::desktop::develop_view
