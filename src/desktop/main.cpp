// The `brisolt` executable: logging, the library's place, the window, and the frame loop that runs
// until the window closes.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/folders.h"
#include "app/listing_saver.h"
#include "app/logging.h"
#include "app/menu.h"
#include "app/screenshot.h"
#include "app/settings.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/thread.h"
#include "import/library.h"
#include "runners/updater.h"
#include "toolkit/cursors.h"
#include "toolkit/gl_driver.h"
#include "toolkit/keys.h"
#include "toolkit/mouse.h"
#include "toolkit/texture.h"
#include "toolkit/theme.h"
#include "toolkit/window.h"
#include "views/frame.h"
#include "views/startup_error.h"

namespace {

using namespace brisolt;
using Clock = std::chrono::steady_clock;

constexpr auto kSaveEvery = std::chrono::seconds(30);

std::shared_ptr<spdlog::logger> log() { return base::logger("brisolt_desktop::main"); }

std::string glfw_error_text;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Repaint requests from any thread, and the earliest delayed one from the interface thread.
struct Wake {
  std::atomic<bool> now{true};
  std::optional<Clock::time_point> at;
};

// SIGTERM and SIGINT close the window like its close button, so the settings are saved. They are
// taken by a thread of their own; the frame loop sees the request on its next wake.
std::atomic<bool> stop_requested{false};
std::vector<std::filesystem::path> dropped;  // files dropped on the window since the last frame

class SignalThread {
 public:
  SignalThread() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      base::set_thread_name("signals");
      int sig = 0;
      while (sigwait(&set_, &sig) == 0 && !ending_) {
        stop_requested = true;
        // GLFW may be gone by now; the frame loop reads the flag anyway.
        const std::lock_guard lock(glfw_mu_);
        if (glfw_up_) glfwPostEmptyEvent();
      }
    });
  }
  // GLFW is initialised (or about to be terminated): whether the thread may wake its loop.
  void glfw_up(bool up) {
    const std::lock_guard lock(glfw_mu_);
    glfw_up_ = up;
  }
  // Joined before the process's statics go: a last signal is taken by the thread, not the default.
  ~SignalThread() {
    ending_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  sigset_t set_;
  std::atomic<bool> ending_{false};
  std::mutex glfw_mu_;
  bool glfw_up_ = false;
  std::thread thread_;
};

// The monitors' work areas, the primary first.
std::vector<desktop::Area> monitor_areas() {
  std::vector<desktop::Area> out;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    desktop::Area a;
    glfwGetMonitorWorkarea(monitors[i], &a.x, &a.y, &a.width, &a.height);
    out.push_back(a);
  }
  return out;
}

// The largest framebuffer edge the GL context can draw and read back.
int gl_max_edge() {
  GLint texture = 0, viewport[2] = {0, 0}, renderbuffer = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
  int edge = desktop::kMaxEdge;
  for (GLint v : {texture, viewport[0], viewport[1], renderbuffer})
    if (v > 0) edge = std::min(edge, static_cast<int>(v));
  return edge;
}

// Resizes the window as asked, within the monitor it is on and the GL limits.
void resize_within(GLFWwindow* window, int width, int height, int max_edge) {
  desktop::Geometry g;
  glfwGetWindowPos(window, &g.x, &g.y);
  g.width = width;
  g.height = height;
  const desktop::Placement p = desktop::fit_window(g, {}, monitor_areas(), max_edge);
  glfwSetWindowSize(window, p.geometry.width, p.geometry.height);
  if (p.place && (p.geometry.x != g.x || p.geometry.y != g.y)) glfwSetWindowPos(window, p.geometry.x, p.geometry.y);
}

// A window move or resize that follows the pointer, in screen coordinates, while the primary
// button stays down.
struct Drag {
  enum Kind { None, Move, Resize };
  Kind kind = None;
  int max_edge = desktop::kMaxEdge;
  double anchor_x = 0, anchor_y = 0;
  int x = 0, y = 0, w = 0, h = 0;

  static void pointer(GLFWwindow* window, double& sx, double& sy) {
    int wx = 0, wy = 0;
    glfwGetWindowPos(window, &wx, &wy);
    glfwGetCursorPos(window, &sx, &sy);
    sx += wx;
    sy += wy;
  }
  void start(GLFWwindow* window, Kind k) {
    kind = k;
    pointer(window, anchor_x, anchor_y);
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &w, &h);
  }
  void follow(GLFWwindow* window) {
    if (kind == None) return;
    if (glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      kind = None;
      return;
    }
    double sx = 0, sy = 0;
    pointer(window, sx, sy);
    const int dx = static_cast<int>(std::lround(sx - anchor_x)), dy = static_cast<int>(std::lround(sy - anchor_y));
    if (kind == Move) glfwSetWindowPos(window, x + dx, y + dy);
    else glfwSetWindowSize(window, std::clamp(w + dx, 1, max_edge), std::clamp(h + dy, 1, max_edge));
  }
};
// The window actions of the menu bar's system items.
void window_action(desktop::App& app, GLFWwindow* window, std::string_view selector) {
  if (selector == "terminate:" || selector == "performClose:") {
    glfwSetWindowShouldClose(window, GLFW_TRUE);
  } else if (selector == "hide:" || selector == "performMiniaturize:") {
    glfwIconifyWindow(window);
  } else if (selector == "performZoom:") {
    if (glfwGetWindowAttrib(window, GLFW_MAXIMIZED)) glfwRestoreWindow(window);
    else glfwMaximizeWindow(window);
  } else if (selector == "toggleFullScreen:") {
    static int saved[4] = {0, 0, 0, 0};
    if (glfwGetWindowMonitor(window)) {
      glfwSetWindowMonitor(window, nullptr, saved[0], saved[1], saved[2], saved[3], GLFW_DONT_CARE);
    } else if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
      glfwGetWindowPos(window, &saved[0], &saved[1]);
      glfwGetWindowSize(window, &saved[2], &saved[3]);
      const GLFWvidmode* mode = glfwGetVideoMode(monitor);
      if (mode) glfwSetWindowMonitor(window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    }
  } else if (selector == "orderFrontStandardAboutPanel:") {
    app.flash_note("Brisolt, a photo library");
  }
  // Text fields edit on their own keys.
}

// The frame just drawn, read back for the screenshot mode: rows from the top.
desktop::devshot::Capture read_back(int width, int height) {
  desktop::devshot::Capture c;
  c.width = static_cast<std::uint32_t>(width);
  c.height = static_cast<std::uint32_t>(height);
  c.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, c.rgba.data());
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height / 2; ++y)
    std::swap_ranges(c.rgba.begin() + static_cast<std::ptrdiff_t>(y * stride),
                     c.rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride),
                     c.rgba.begin() + static_cast<std::ptrdiff_t>((height - 1 - y) * stride));
  return c;
}

// One frame of a window drawn before the library's: `body` draws it and its answer is returned;
// `fw`, `fh` the framebuffer's size. The caller swaps (after a capture, when it takes one).
bool draw_plain_frame(GLFWwindow* window, const std::function<bool()>& body, int& fw, int& fh) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  desktop::mouse::before_frame();
  ImGui::NewFrame();
  const bool answer = body();
  ImGui::Render();
  glfwGetFramebufferSize(window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  return answer;
}

// Until input or a wake arrives; at once while a click or key is still held back for the next frame
// (a press and its release in one wait: the button sees the release a frame later).
void wait_for_input() {
  if (desktop::mouse::pending() || desktop::keys::pending()) glfwPollEvents();
  else glfwWaitEvents();
}

// A start-up failure in a small window of its own, until Quit, a close or a signal. With
// BRISOLT_SCREENSHOT set the window is written there as a PNG instead of waiting.
void show_startup_error(GLFWwindow* window, const std::string& reason, const std::filesystem::path& library) {
  const auto capture = env("BRISOLT_SCREENSHOT");
  glfwSetWindowSizeLimits(window, GLFW_DONT_CARE, GLFW_DONT_CARE, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwSetWindowSize(window, desktop::startup::kErrorWidth, desktop::startup::kErrorHeight);
  if (const auto areas = monitor_areas(); !areas.empty() && areas[0].width > 0 && areas[0].height > 0)
    glfwSetWindowPos(window, areas[0].x + std::max(0, (areas[0].width - desktop::startup::kErrorWidth) / 2),
                     areas[0].y + std::max(0, (areas[0].height - desktop::startup::kErrorHeight) / 2));
  for (int frame = 0; !glfwWindowShouldClose(window) && !stop_requested; ++frame) {
    // The first frames settle the layout; then only input wakes the loop (a capture never waits).
    if (frame < 3 || capture) glfwPollEvents();
    else wait_for_input();
    int fw = 0, fh = 0;
    const bool quit = draw_plain_frame(window, [&] { return desktop::startup::error_window(reason, library); }, fw, fh);
    if (capture && !capture->empty() && frame == 3) {
      if (auto written = desktop::devshot::write_capture(*capture, read_back(fw, fh)); written)
        std::fprintf(stderr, "screenshot saved to %s\n", capture->c_str());
      else std::fprintf(stderr, "screenshot failed: %s\n", written.error().c_str());
      return;
    }
    glfwSwapBuffers(window);
    desktop::keys::frame_done(window);
    if (frame == 0) glfwShowWindow(window);
    if (quit) return;
  }
}

void save_settings(desktop::App& app, desktop::SettingsStore& store, GLFWwindow* window, bool persist) {
  if (store.refused()) return;  // too large to be ours: kept as it is, as the start-up logged
  app.save(store);
  if (persist) {
    desktop::Geometry g;
    glfwGetWindowPos(window, &g.x, &g.y);
    glfwGetWindowSize(window, &g.width, &g.height);
    store.set("window", desktop::geometry_text(g));
  }
  if (auto written = store.write(); !written) log()->warn("couldn't save the settings: {}", written.error());
}

// The pointer's shape after each frame: GLFW's standard cursors, and the drawn images of those
// GLFW 3.3 lacks (diagonal resizes, the move arrows, the two hands).
class Pointer {
 public:
  explicit Pointer(GLFWwindow* window) : window_(window) {}
  ~Pointer() {
    for (GLFWcursor* c : made_)
      if (c) glfwDestroyCursor(c);
  }
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  void show(ImGuiMouseCursor c) {
    if (c == shown_) return;
    shown_ = c;
    if (c == ImGuiMouseCursor_None) {
      glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
      return;
    }
    glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    glfwSetCursor(window_, cursor(c));
  }

 private:
  GLFWcursor* cursor(ImGuiMouseCursor c) {
    if (c < 0 || c >= desktop::cursors::kCount) c = ImGuiMouseCursor_Arrow;
    GLFWcursor*& slot = made_[static_cast<std::size_t>(c)];
    if (slot) return slot;
    if (auto img = desktop::cursors::image(c)) {
      GLFWimage g{img->width, img->height, img->rgba.data()};
      slot = glfwCreateCursor(&g, img->hot_x, img->hot_y);
    } else {
      int shape = GLFW_ARROW_CURSOR;
      if (c == ImGuiMouseCursor_TextInput) shape = GLFW_IBEAM_CURSOR;
      else if (c == ImGuiMouseCursor_ResizeNS) shape = GLFW_VRESIZE_CURSOR;
      else if (c == ImGuiMouseCursor_ResizeEW) shape = GLFW_HRESIZE_CURSOR;
      else if (c == ImGuiMouseCursor_Hand) shape = GLFW_HAND_CURSOR;
      slot = glfwCreateStandardCursor(shape);
    }
    return slot;
  }

  GLFWwindow* window_;
  ImGuiMouseCursor shown_ = -2;
  std::array<GLFWcursor*, desktop::cursors::kCount> made_{};
};

// Work started now on a thread of its own, its answer taken when needed; done in place when no
// thread can be started.
template <class T>
std::future<T> ahead(std::string name, std::function<T()> work) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
  std::future<T> answer = task->get_future();
  if (auto spawned = base::process_threads().spawn(std::move(name), [task] { (*task)(); }); !spawned) {
    log()->warn("couldn't start a thread ({}); working in place", spawned.error());
    (*task)();
  }
  return answer;
}

// The opening window shows after this long without the catalog and its first listing.
constexpr auto kOpeningPatience = std::chrono::milliseconds(400);

// The most the listing index's save may add to a quit.
constexpr auto kIndexSaveAtClose = std::chrono::milliseconds(150);

// Stamped with the steady clock so that a tool that started the process measures from exec.
void log_first_frame(Clock::time_point launched, std::size_t photos) {
  const auto now = Clock::now();
  log()->info("first frame shown ms={} photos={} clock_ns={}",
              std::chrono::duration_cast<std::chrono::milliseconds>(now - launched).count(), photos,
              std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

int run() {
  const auto launched = Clock::now();
  desktop::gl_driver::allow_threads();
  // Before any other thread starts, so that each inherits the blocked signals.
  SignalThread signals;
  desktop::setup_logging();
  // Loading and starting the GL driver takes longer than anything else before the window: it
  // starts now, over a connection of its own, and the window's context finds it loaded.
  auto gl_ahead = ahead<desktop::gl_driver::Warm>("gl-driver", [] { return desktop::gl_driver::Warm::load(); });
  // The font atlas and the desktop's accent take as long as the window and GL: made meanwhile.
  // No ImGui context exists until both are taken.
  auto fonts_ahead = ahead<desktop::theme::Prepared>(
      "fonts", [] { return desktop::theme::prepare(desktop::theme::FontFiles::system(), nullptr); });
  auto accent_ahead = ahead<std::optional<std::string>>("accent", [] { return desktop::theme::read_gnome_accent(); });
  const auto paths = import::LibraryPaths::default_location();
  if (!paths) {
    std::fprintf(stderr, "no home directory\n");
    return 1;
  }
  log()->info("opening library catalog={}", paths->catalog.string());

  const desktop::WindowSize size = desktop::parse_window_size(env("BRISOLT_WINDOW"));
  const bool persist = size.persist;

  const auto settings_path = desktop::settings_file();
  std::optional<desktop::SettingsStore> store;
  if (settings_path) store = desktop::SettingsStore::load(*settings_path);
  std::optional<desktop::Geometry> geometry;
  if (persist && store) {
    if (auto text = store->get("window")) geometry = desktop::parse_geometry(*text);
  }

  glfwSetErrorCallback([](int, const char* text) { glfw_error_text = text ? text : ""; });
  if (!glfwInit()) {
    log()->error("no display to open the window on: {}", glfw_error_text);
    std::fprintf(stderr, "Brisolt needs a display to open its window (%s)\n", glfw_error_text.c_str());
    return 1;
  }
  signals.glfw_up(true);
  // The catalog and its first listing while the window and GL start (not before: without a
  // display nothing is touched); for a large library they take as long.
  auto catalog_ahead = ahead<std::expected<desktop::Opened, std::string>>(
      "catalog-open",
      [paths = *paths, place = store ? store->get("place") : std::nullopt, hold = env("BRISOLT_TEST_HOLD_OPEN")] {
        // Tests hold the first listing until a file appears, as a large library's reading would.
        std::function<void(const std::atomic<bool>&)> held;
        if (hold && !hold->empty())
          held = [file = std::filesystem::path(*hold)](const std::atomic<bool>& quitting) {
            std::error_code ec;
            while (!quitting && !std::filesystem::exists(file, ec))
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          };
        auto opened = desktop::open_ahead(paths, place, held);
        // The window may be waiting for it (a large library's first start).
        glfwPostEmptyEvent();
        return opened;
      });
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
  // The interface draws its own title band, window buttons and resize corner.
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  // Shown once the first frame is painted, never as an empty frame.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // Within a monitor before the window exists: X11 keeps 16-bit sizes and Mesa aborts on huge ones.
  desktop::Placement placement = desktop::fit_window(geometry, size, monitor_areas());
  if (geometry && placement.geometry != *geometry)
    log()->info("saved window {} moved to {}", desktop::geometry_text(*geometry),
                desktop::geometry_text(placement.geometry));
  GLFWwindow* window =
      glfwCreateWindow(placement.geometry.width, placement.geometry.height, "Brisolt", nullptr, nullptr);
  if (!window) {
    log()->error("couldn't open the window: {}", glfw_error_text);
    std::fprintf(stderr, "couldn't open the window: %s\n", glfw_error_text.c_str());
    signals.glfw_up(false);
    glfwTerminate();
    return 1;
  }
  // Let go once the first frame is filled: its connection and the driver's threads for it are of
  // no more use.
  std::optional<desktop::gl_driver::Warm> gl_warm = gl_ahead.get();
  if (placement.place) glfwSetWindowPos(window, placement.geometry.x, placement.geometry.y);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  const int max_edge = gl_max_edge();
  if (placement.geometry.width > max_edge || placement.geometry.height > max_edge) {
    placement = desktop::fit_window(placement.geometry, size, monitor_areas(), max_edge);
    glfwSetWindowSize(window, placement.geometry.width, placement.geometry.height);
  }
  glfwSetWindowSizeLimits(window, static_cast<int>(desktop::kMinWidth), static_cast<int>(desktop::kMinHeight), max_edge,
                          max_edge);

  desktop::theme::Prepared fonts = fonts_ahead.get();
  fonts.accent_output = accent_ahead.get();
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(fonts.atlas.get());
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  desktop::keys::install(window);
  desktop::mouse::install(window);
  // The window sets the pointer's shape itself (Pointer), with the shapes GLFW 3.3 lacks.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  glfwSetDropCallback(window, [](GLFWwindow*, int count, const char** paths) {
    for (int i = 0; i < count; ++i) dropped.emplace_back(paths[i]);
  });
  ImGui_ImplOpenGL3_Init("#version 330 core");
  desktop::GlFontAtlas font_texture = desktop::GlFontAtlas::upload(*fonts.atlas);
  log()->info("window ready ms={}",
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launched).count());

  Wake wake;
  desktop::Host host;
  host.repaint = [&wake] {
    wake.now = true;
    glfwPostEmptyEvent();
  };
  host.repaint_after = [&wake](double seconds) {
    const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (!wake.at || at < *wake.at) wake.at = at;
  };
  host.store = store ? &*store : nullptr;
  host.parallelism = std::thread::hardware_concurrency();
  host.gpu = desktop::gl_gpu();
  host.hooks.install_theme = [launched, &fonts] {
    if (ImGui::GetIO().Fonts == fonts.atlas.get()) desktop::theme::install(fonts);
    else desktop::theme::install();
    log()->info("theme installed ms={}",
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launched).count());
  };
  host.pictures = [] { return desktop::pictures_folder(); };
  Drag drag;
  drag.max_edge = max_edge;
  host.window.close = [window] { glfwSetWindowShouldClose(window, GLFW_TRUE); };
  host.window.minimize = [window] { glfwIconifyWindow(window); };
  host.window.toggle_maximize = [window] {
    if (glfwGetWindowAttrib(window, GLFW_MAXIMIZED)) glfwRestoreWindow(window);
    else glfwMaximizeWindow(window);
  };
  host.window.start_move = [window, &drag] { drag.start(window, Drag::Move); };
  host.window.start_resize = [window, &drag] { drag.start(window, Drag::Resize); };
  host.hooks.install_menu = [] { desktop::menu::imp::install(); };
  host.hooks.start_updater = [] { desktop::updater::start(); };
  bool capture_asked = false;
  host.hooks.start_screenshot_mode = [window, max_edge, &capture_asked](desktop::App& a) {
    auto shot = desktop::devshot::DevShot::from_env(a.host().steady.now());
    if (!shot) return;
    shot->window.resize = [window, max_edge](int w, int h) { resize_within(window, w, h, max_edge); };
    shot->window.capture = [&capture_asked] { capture_asked = true; };
    shot->window.close = [window] { glfwSetWindowShouldClose(window, GLFW_TRUE); };
    a.devshot = std::make_unique<desktop::devshot::DevShot>(std::move(*shot));
  };
  host.hooks.start_develop_worker = [](desktop::App& a) {
    a.develop_worker.emplace(desktop::develop_view::Worker::start(a.host().repaint));
  };

  int status = 0;
  std::optional<Clock::time_point> closed_at;
  bool shown = false;  // the first frame is on screen
  // A library that takes longer than a moment to open (a large one without its saved listing
  // index reads every photo) shows a window saying so, which a quit ends at any moment.
  if (catalog_ahead.wait_for(kOpeningPatience) != std::future_status::ready) {
    if (host.hooks.install_theme) std::exchange(host.hooks.install_theme, nullptr)();
    bool quit = false;
    while (catalog_ahead.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Quit pressed in the last frame ends it without waiting for more input.
      if (!quit) {
        if (shown) wait_for_input();
        else glfwPollEvents();
      }
      if (quit || glfwWindowShouldClose(window) || stop_requested) {
        // Nothing was changed yet: the reading ends at its next step and the process with it.
        base::process_threads().request_stop();
        log()->info("window closed clock_ns={}",
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
        glfwHideWindow(window);
        closed_at = Clock::now();
        break;
      }
      int fw = 0, fh = 0;
      quit = draw_plain_frame(
          window, [&] { return desktop::startup::opening_window(paths->catalog.parent_path()); }, fw, fh);
      glfwSwapBuffers(window);
      desktop::keys::frame_done(window);
      if (!shown) {
        shown = true;
        glfwShowWindow(window);
        log_first_frame(launched, 0);
      }
    }
  }
  if (closed_at) {
    // Closed while opening.
  } else {
    auto opened = catalog_ahead.get();
    log()->info("catalog opened ms={}",
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launched).count());
    std::expected<std::unique_ptr<desktop::App>, std::string> made = std::unexpected(std::string());
    if (opened) {
      made = desktop::App::create(std::move(host), *paths, std::move(*opened));
    } else {
      // The error window in the application's look.
      if (host.hooks.install_theme) host.hooks.install_theme();
      made = std::unexpected(std::move(opened.error()));
    }
    if (!made) {
      log()->error("couldn't open the library {}: {}", paths->catalog.string(), made.error());
      std::fprintf(stderr, "%s\n", made.error().c_str());
      show_startup_error(window, made.error(), paths->catalog);
      status = 1;
    } else {
      desktop::App& app = **made;
      Pointer pointer(window);
      log()->info("application ready ms={}",
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launched).count());
      auto next_save = Clock::now() + kSaveEvery;
      std::optional<desktop::ListingSaver> listing_saver(std::in_place, *paths);
      // Tests slow every frame down on purpose: input quicker than a frame must still count.
      const std::chrono::milliseconds slow_frames(std::atoi(env("BRISOLT_TEST_SLOW_FRAME_MS").value_or("0").c_str()));
      bool first = true;
      bool filled = false;   // a frame drew every thumbnail it asked for
      int extra_frames = 1;  // ImGui settles hover and layout one frame after input
      while (!glfwWindowShouldClose(window) && !stop_requested) {
        if (!wake.now.exchange(false) && extra_frames == 0) {
          auto until = next_save;
          if (wake.at) until = std::min(until, *wake.at);
          const double timeout = std::chrono::duration<double>(until - Clock::now()).count();
          if (timeout > 0) glfwWaitEventsTimeout(timeout);
          else glfwPollEvents();
          extra_frames = 1;
        } else {
          glfwPollEvents();
          if (extra_frames > 0) --extra_frames;
        }
        if (wake.at && Clock::now() >= *wake.at) wake.at.reset();
        if (glfwWindowShouldClose(window) || stop_requested) break;

        drag.follow(window);
        // Without a window manager nothing enforces the minimum size.
        int w = 0, h = 0;
        glfwGetWindowSize(window, &w, &h);
        if (w > 0 && h > 0 && (w < desktop::kMinWidth || h < desktop::kMinHeight))
          glfwSetWindowSize(window, std::max(w, static_cast<int>(desktop::kMinWidth)),
                            std::max(h, static_cast<int>(desktop::kMinHeight)));

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        desktop::mouse::before_frame();
        ImGui::NewFrame();
        app.dropped_files = std::exchange(dropped, {});
        desktop::frame::ui(app);
        ImGui::Render();
        pointer.show(desktop::cursors::wanted());
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(window, &fw, &fh);
        glViewport(0, 0, fw, fh);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (std::exchange(capture_asked, false) && app.devshot) app.devshot->deliver(read_back(fw, fh));
        glfwSwapBuffers(window);
        desktop::keys::frame_done(window);
        if (desktop::mouse::pending() || desktop::keys::pending()) wake.now = true;
        if (slow_frames.count() > 0) std::this_thread::sleep_for(slow_frames);
        for (const auto& selector : desktop::menu::take_window_actions()) window_action(app, window, selector);
        if (first) {
          first = false;
          glfwShowWindow(window);
          if (!std::exchange(shown, true)) log_first_frame(launched, app.rows.size());
        }
        // What start-up is measured to: the grid with its thumbnails (or an empty library's page).
        if (!filled && app.previews->pending().empty() && (app.rows.empty() || app.previews->texture_count() > 0)) {
          filled = true;
          // The steady clock's reading lets a tool that started the process measure from exec.
          const auto now = Clock::now();
          log()->info("first filled frame after ms={} photos={} textures={} clock_ns={}",
                      std::chrono::duration_cast<std::chrono::milliseconds>(now - launched).count(), app.rows.size(),
                      app.previews->texture_count(),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
          base::flush_log();
        }
        if (filled) gl_warm.reset();
        if (store && Clock::now() >= next_save) {
          save_settings(app, *store, window, persist);
          next_save = Clock::now() + kSaveEvery;
        }
      }
      // Passes whose results nobody will read start ending now, beside the saves below, so that
      // the joins after them find them done.
      base::process_threads().request_stop();
      app.stop_passes();
      app.save_before_close();
      app.note_clean_exit();
      listing_saver.reset();
      if (store) save_settings(app, *store, window, persist);
      // The next start lists the library from this index instead of reading every photo; one that
      // takes longer than a quit may (a large library's first) is left to the saver of a later run,
      // and the next start follows the older file or reads the library.
      const auto save_until = Clock::now() + kIndexSaveAtClose;
      if (auto saved = app.catalog.save_listing_index(catalog::kListingSaveMinPhotos,
                                                      [save_until] { return Clock::now() >= save_until; });
          !saved)
        log()->warn("couldn't save the listing index: {}", saved.error().display());
      else if (!*saved && Clock::now() >= save_until)
        log()->info("the listing index was left for a later run: saving it would hold the quit");
      // The last save: quitting is measured from here to the process's end (its steady clock lets a
      // tool that waits for the process do so).
      log()->info("window closed clock_ns={}",
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
      // Everything is saved: the window goes now, not after the GL and thread teardown below.
      glfwHideWindow(window);
      closed_at = Clock::now();
    }
    // The App's textures go while the GL context is still current.
  }
  // Every thread that may still decode, render or answer ends before the process's statics go.
  base::process_threads().stop();
  gl_warm.reset();
  font_texture = {};
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  signals.glfw_up(false);
  glfwTerminate();
  if (closed_at)
    log()->info("torn down ms={}",
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *closed_at).count());
  return status;
}

}  // namespace

int main() {
  // Before any other thread: every click rebuilds a listing that may span hundreds of MB.
  base::keep_freed_memory();
  const int status = run();
  base::process_threads().stop();
  base::stop_log_flusher();
  return status;
}
