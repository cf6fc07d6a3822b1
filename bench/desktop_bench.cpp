// The application over a 100,000-photo library. Start-up: App::create (catalog, kept albums,
// preview loader, saved settings, keychain thread) and the first frame, which lists the grid.
// The window and GL context are not part of it (they do not depend on the library's size).
//
// The cold variant drops the library's catalog files from the page cache before each start
// (posix_fadvise), without touching the rest of the machine's cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "app/app.h"
#include "app/develop_session.h"
#include "app/develop_worker.h"
#include "base/atomic_file.h"
#include "imaging/png_write.h"
#include "large_catalog.h"
#include "views/frame.h"
#include "views/grid.h"

namespace {

using namespace brisolt;
namespace fs = std::filesystem;

const fs::path& library_folder() {
  static const fs::path folder = [] {
    const fs::path dir = fs::temp_directory_path() / "brisolt-desktop-bench";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(bench::large_catalog(), dir / "catalog.db");
    return dir;
  }();
  return folder;
}

desktop::Host headless_host() {
  desktop::Host host;
  host.repaint = [] {};
  host.repaint_after = [](double) {};
  host.parallelism = std::thread::hardware_concurrency();
  host.gpu.max_size = 16384;
  host.gpu.create = [](const std::string&, const desktop::Rgba8&) { return ImTextureID{}; };
  host.gpu.destroy = [](ImTextureID) {};
  // No similar or level pass: they would compete with what is measured.
  host.jobs.similar = [](import::LibraryPaths, jobs::Repaint) {
    auto [tx, rx] = base::channel<jobs::SimilarMsg>();
    return jobs::SimilarJob{std::move(rx), nullptr};
  };
  return host;
}

struct Ui {
  Ui() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1440, 900);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~Ui() { ImGui::DestroyContext(); }
};

void drop_from_page_cache(const fs::path& folder) {
  for (const char* name : {"catalog.db", "catalog.db-wal", "catalog.db-shm"}) {
    const int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void start_to_first_frame(benchmark::State& state, bool cold) {
  const auto paths = import::LibraryPaths::under(library_folder());
  Ui ui;
  {
    // The one-time clean-up of stand-in previews runs on the first start only.
    auto first = desktop::App::create(headless_host(), paths);
    if (!first) state.SkipWithError(first.error().c_str());
  }
  std::size_t rows = 0;
  double create_ms = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      drop_from_page_cache(paths.catalog.parent_path());
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto app = desktop::App::create(headless_host(), paths);
    if (!app) {
      state.SkipWithError(app.error().c_str());
      break;
    }
    create_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ImGui::NewFrame();
    brisolt::desktop::frame::ui(**app);
    ImGui::Render();
    rows = (*app)->rows.size();
    state.PauseTiming();
    app->reset();
    state.ResumeTiming();
  }
  state.counters["photos"] = static_cast<double>(rows);
  // The part before the first frame's listing: catalog, kept albums, preview workers, settings.
  state.counters["create_ms"] = create_ms / static_cast<double>(state.iterations());
}

void BM_StartToFirstFrame(benchmark::State& state) { start_to_first_frame(state, false); }
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StartToFirstFrameCold(benchmark::State& state) { start_to_first_frame(state, true); }
BENCHMARK(BM_StartToFirstFrameCold)->Unit(benchmark::kMillisecond)->Iterations(5);

// The develop worker's answer to one slider step: a render job from the 1280-pixel copy, timed from
// the moment the worker takes the job to the result sent (render, histogram, RGBA image). The
// argument is the number of pool threads; the second says whether the step also straightens and
// crops.
// A 2048 x 1365 photo-like picture: smooth shading with texture and a little noise.
imaging::Rgb8 photo_like() {
  imaging::Rgb8 picture(2048, 1365);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::uint8_t* row = picture.row(y);
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 28) - 8;
      row[x * 3] = static_cast<std::uint8_t>(std::clamp(int(40 + x * 180 / picture.width) + n, 0, 255));
      row[x * 3 + 1] = static_cast<std::uint8_t>(std::clamp(int(60 + y * 150 / picture.height) + n, 0, 255));
      row[x * 3 + 2] = static_cast<std::uint8_t>(std::clamp(int(((x / 37) ^ (y / 29)) & 1 ? 200 : 70) + n, 0, 255));
    }
  }
  return picture;
}

// Settings of a photo being worked on; with geometry also straightened and cropped.
model::Develop edited(bool geometry) {
  model::Develop d;
  d.exposure = 0.4f;
  d.contrast = 15;
  d.highlights = -30;
  d.shadows = 25;
  d.temperature = 10;
  d.vibrance = 20;
  if (geometry) {
    d.angle = 2.5f;
    d.crop = model::Crop{0.1f, 0.1f, 0.8f, 0.8f};
  }
  return d;
}

void BM_DevelopInteractiveRender(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  std::optional<desktop::develop_view::LoadedPhoto> photo = desktop::develop_view::prepare(photo_like(), 1);
  auto [tx, rx] = base::channel<desktop::develop_view::Out>();
  model::Develop d = edited(state.range(1) != 0);
  for (auto _ : state) {
    d.exposure += 0.001f;  // a new value every step, as while dragging
    desktop::develop_view::run(desktop::develop_view::job::Render{1, d, true, false}, photo, tx);
    auto out = rx.try_recv();
    if (!out) state.SkipWithError("no render");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DevelopInteractiveRender)
    ->ArgsProduct({{8, 2}, {0, 1}})
    ->ArgNames({"threads", "geometry"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A slider step as the window lives it: the frame whose pump sends the render job (from the
// 1280-pixel copy, as while dragging) to the frame whose pump takes the result and uploads it,
// through the real "develop" thread. Frames run as soon as the worker asks for a repaint, so this is
// the latency a 60 Hz loop adds at most one frame to. The arguments are the number of pool threads
// (the whole process can be held to fewer cores with taskset as well) and whether the settings also
// straighten and crop.
void BM_DevelopSliderToUpload(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t repaints = 0;
  auto worker = desktop::develop_view::Worker::start([&] {
    const std::lock_guard lock(mu);
    ++repaints;
    cv.notify_all();
  });
  desktop::Gpu gpu;
  gpu.max_size = 16384;
  gpu.create = [](const std::string&, const desktop::Rgba8&) { return ImTextureID{}; };
  gpu.destroy = [](ImTextureID) {};
  gpu.update = [](ImTextureID, const desktop::Rgba8& image) { benchmark::DoNotOptimize(image.pixels.data()); };
  desktop::develop_view::Session session(model::AssetId::generate(), 1, edited(state.range(1) != 0));
  // The photo arrives as a load would leave it, without decoding a file.
  {
    const fs::path file = fs::temp_directory_path() / "brisolt-slider-bench.png";
    const desktop::Rgba8 rgba = desktop::to_rgba(photo_like());
    auto png = imaging::encode_png_rgba(rgba.width, rgba.height, rgba.pixels);
    if (!png || !base::write_file_atomic(file, *png)) {
      state.SkipWithError("couldn't write the photo");
      return;
    }
    jobs::Source source;
    source.files.emplace_back(file, imaging::FileKind::Image);
    if (!worker.jobs.send(desktop::develop_view::job::Load{std::move(source), 1})) return;
  }
  auto wait_repaint = [&](std::uint64_t seen) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return repaints > seen; });
    return repaints;
  };
  // Until the photo, its looks and the first render are in.
  std::uint64_t seen = 0;
  for (int i = 0; i < 200 && !(session.original && session.rendered && !session.looks.empty()); ++i) {
    session.pump(worker, gpu);
    seen = wait_repaint(seen);
    session.pump(worker, gpu);
  }
  if (!session.rendered) {
    state.SkipWithError("the photo did not load");
    return;
  }
  session.interacting = true;
  double worst = 0;
  for (auto _ : state) {
    session.current.exposure = session.current.exposure >= 2 ? 0.45f : session.current.exposure + 0.05f;
    const model::Develop wanted = session.current;
    {
      const std::lock_guard lock(mu);
      seen = repaints;
    }
    const auto t0 = std::chrono::steady_clock::now();
    session.pump(worker, gpu);  // the frame that sends the job
    while (!(session.shown && session.shown->first == wanted)) {
      seen = wait_repaint(seen);
      session.pump(worker, gpu);  // a frame: takes and uploads what arrived
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, ms);
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["worst_ms"] = worst;
  state.counters["width"] = session.rendered->width;
}
BENCHMARK(BM_DevelopSliderToUpload)
    ->ArgsProduct({{8, 2}, {0, 1}})
    ->ArgNames({"threads", "geometry"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A rating among 100,000 photos until the grid shows it: the commit, then the next frame, which
// takes the edit in place and re-reads the focused photo's detail. With one photo selected (a
// click before each rating), or with all of them selected and the rating given to the focused
// photo alone (in the loupe), so that nothing in the frame may be linear in the selection.
void BM_RatingToGrid(benchmark::State& state) {
  const bool all_selected = state.range(0) > 1;
  const auto paths = import::LibraryPaths::under(library_folder());
  Ui ui;
  auto made = desktop::App::create(headless_host(), paths);
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  desktop::App& app = **made;
  auto frame = [&] {
    ImGui::NewFrame();
    brisolt::desktop::frame::ui(app);
    ImGui::Render();
  };
  frame();
  frame();  // the side lists
  if (app.rows.size() < 2) {
    state.SkipWithError("no photos listed");
    return;
  }
  if (all_selected) {
    app.select(0);
    app.select_all();
    app.view = desktop::View::Loupe;
    frame();
  }
  double commit_ms = 0, frame_ms = 0, frame_cpu_ms = 0;
  std::uint8_t stars = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    if (!all_selected) app.select(i++ % 1000);
    stars = static_cast<std::uint8_t>((stars + 1) % 6);
    const auto t0 = std::chrono::steady_clock::now();
    if (!app.edit_selected(model::RatingValue{*model::Rating::try_from(stars)})) {
      state.SkipWithError(app.toast.value_or("commit failed").c_str());
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_ms();
    frame();
    frame_cpu_ms += thread_cpu_ms() - c1;
    const auto t2 = std::chrono::steady_clock::now();
    if (app.focus && app.rows[*app.focus].rating.value() != stars) {
      state.SkipWithError("the grid does not show the rating");
      break;
    }
    commit_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    frame_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["photos"] = static_cast<double>(app.rows.size());
  state.counters["selected"] = static_cast<double>(app.selection.selected().size());
  state.counters["commit_ms"] = commit_ms / n;
  state.counters["frame_ms"] = frame_ms / n;
  state.counters["frame_cpu_ms"] = frame_cpu_ms / n;  // the main thread's: what load does not add
}
BENCHMARK(BM_RatingToGrid)->Arg(1)->Arg(100'000)->ArgName("selected")->Unit(benchmark::kMillisecond)->Iterations(30);

// Scrolling the grid of 100,000 photos with one or all of them selected: each iteration is one frame
// with a wheel step over the grid (back to the top at the end). BM_ScrollFrame times the whole
// App::ui frame; BM_ScrollGrid times the grid alone inside the same kind of frame. Both report the
// calling thread's CPU time (the preview workers run beside it, as in the application).

void scroll_frames(benchmark::State& state, bool grid_only) {
  const auto paths = import::LibraryPaths::under(library_folder());
  Ui ui;
  auto made = desktop::App::create(headless_host(), paths);
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  desktop::App& app = **made;
  ImGuiIO& io = ImGui::GetIO();
  double t = 0;
  auto frame = [&](bool whole) {
    t += 1.0 / 60;
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    double ms = 0;
    if (whole) {
      const double t0 = thread_cpu_ms();
      brisolt::desktop::frame::ui(app);
      ms = thread_cpu_ms() - t0;
    } else {
      app.now = ImGui::GetTime();
      app.previews->begin_frame(app.now);
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      const double t0 = thread_cpu_ms();
      desktop::grid::grid(app);
      ms = thread_cpu_ms() - t0;
      ImGui::End();
    }
    ImGui::Render();
    return ms;
  };
  frame(true);
  frame(true);  // the side lists
  if (app.rows.size() < 2) {
    state.SkipWithError("no photos listed");
    return;
  }
  if (state.range(0) == 1) app.select(0);
  else app.select_all();
  frame(true);
  io.MousePos = ImVec2(700, 450);
  double worst = 0;
  std::vector<double> times;
  for (auto _ : state) {
    io.MouseWheel = app.scroll_offset + app.viewport_height >= 60 + 2000.0f * 159 ? 1e6f : -3;
    const double ms = frame(!grid_only);
    worst = std::max(worst, ms);
    times.push_back(ms);
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["photos"] = static_cast<double>(app.rows.size());
  state.counters["selected"] = static_cast<double>(app.selection.selected().size());
  state.counters["worst_ms"] = worst;
  state.counters["scrolled_px"] = app.scroll_offset;
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["p99_ms"] = times[times.size() * 99 / 100];
}

void BM_ScrollFrame(benchmark::State& state) { scroll_frames(state, false); }
BENCHMARK(BM_ScrollFrame)
    ->Arg(1)
    ->Arg(100'000)
    ->ArgName("selected")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(600);

void BM_ScrollGrid(benchmark::State& state) { scroll_frames(state, true); }
BENCHMARK(BM_ScrollGrid)
    ->Arg(1)
    ->Arg(100'000)
    ->ArgName("selected")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
