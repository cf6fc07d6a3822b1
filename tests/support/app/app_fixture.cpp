#include "support/app/app_fixture.h"
#include "views/frame.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <imgui.h>

#include "app/menu.h"
#include "toolkit/chrome.h"

namespace brisolt::testing {

// Reads the four numbers from the right, since the name may hold spaces: "Save as 10 20 110 44"
// gives "Save as" and 10, 20, 110, 44. Lines with fewer than four spaces are skipped, and a
// repeated name keeps its last rectangle.
std::map<std::string, std::array<float, 4>> parse_controls(const std::string& text) {
  std::map<std::string, std::array<float, 4>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t end = line.size();
    std::array<float, 4> v{};
    bool ok = true;
    for (int k = 3; k >= 0 && ok; --k) {
      // With end at 0, end - 1 would wrap round and search the whole line again.
      const std::size_t space = end == 0 ? std::string::npos : line.rfind(' ', end - 1);
      ok = space != std::string::npos;
      if (ok) {
        v[static_cast<std::size_t>(k)] = std::strtof(line.c_str() + space + 1, nullptr);
        end = space;
      }
    }
    if (ok) out[line.substr(0, end)] = v;
  }
  return out;
}

HeadlessUi::HeadlessUi(float width, float height) : ctx_(ImGui::CreateContext()) {
  // Without the bar an earlier test of this process installed: a test wanting it installs it.
  desktop::menu::imp::uninstall();
  desktop::chrome::TOP = 0;
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from loading or saving window layout on disk, which would carry state between
  // tests.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Called for its side effect of building the font atlas, which must exist before the first
  // frame; the pixels are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(ctx_); }

void HeadlessUi::frame(const std::function<void()>& body, float dt) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().DeltaTime = dt;
  ImGui::NewFrame();
  body();
  ImGui::Render();
}

// The callbacks hold this, so the FakeGpu must outlive the Gpu. Counting up before use makes the
// first id 1, distinct from a null texture.
desktop::Gpu FakeGpu::gpu(std::uint32_t max_size) {
  desktop::Gpu g;
  g.max_size = max_size;
  g.create = [this](const std::string& name, const desktop::Rgba8& image) {
    names.push_back(name);
    sizes.emplace_back(image.width, image.height);
    ++live;
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(++made));
  };
  g.destroy = [this](ImTextureID) { --live; };
  g.update = [this](ImTextureID, const desktop::Rgba8& image) {
    ++updates;
    // Updates add a size but no name, so after one the two lists no longer match index by index.
    sizes.emplace_back(image.width, image.height);
  };
  return g;
}

desktop::Host RepaintLog::host() {
  desktop::Host h;
  h.repaint = [this] {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  };
  h.repaint_after = [this](double s) { delayed.push_back(s); };
  return h;
}

int RepaintLog::count() {
  std::lock_guard lock(mu_);
  return count_;
}

bool RepaintLog::wait_beyond(int seen) {
  std::unique_lock lock(mu_);
  // The count is compared rather than a wake-up awaited, so a request made before the wait began
  // still ends it.
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ > seen; });
}

// Settings are read from the fixture's members here, so a test changes them before calling start.
desktop::App& AppFixture::start(bool with_store, std::optional<desktop::Opened> opened) {
  desktop::Host host = repaints.host();
  host.store = with_store ? &store : nullptr;
  host.parallelism = 4;
  host.hooks = hooks;
  host.window = window;
  host.gpu = gpu.gpu();
  host.preview_options = preview_options;
  host.steady = steady;
  host.lists_on_frame = lists_on_frame;
  host.jobs = jobs.starts();
  host.pictures = [this] { return pictures; };
  // Assigned just when set, so that Host keeps its own default otherwise.
  if (start_syncer) host.start_syncer = start_syncer;
  // Web pages are recorded, never opened.
  host.open_page = [this](std::string_view url) { opened_pages.emplace_back(url); };
  host.link_clock = link_clock;
  if (interaction) host.interaction = interaction;
  if (check_catalog) host.check_catalog = check_catalog;
  auto made = desktop::App::create(std::move(host), lib.paths(), std::move(opened));
  if (!made) {
    // The throw leaves the function, which has no App to return; a fatal gtest assertion cannot be
    // used where a value is returned.
    ADD_FAILURE() << made.error();
    throw std::runtime_error(made.error());
  }
  app = std::move(*made);
  return *app;
}

desktop::JobStarts FakeJobs::starts() {
  desktop::JobStarts s;
  s.similar = [this](import::LibraryPaths, jobs::Repaint) {
    auto [tx, rx] = base::channel<jobs::SimilarMsg>();
    similar.push_back(std::move(tx));
    return jobs::SimilarJob{std::move(rx), nullptr};
  };
  s.level = [this](import::LibraryPaths, jobs::Repaint) {
    auto [tx, rx] = base::channel<jobs::LevelMsg>();
    level.push_back(std::move(tx));
    return jobs::LevelJob{std::move(rx)};
  };
  s.merge = [this](import::LibraryPaths, std::vector<model::AssetId> ids, std::filesystem::path folder, jobs::Repaint) {
    auto [tx, rx] = base::channel<jobs::MergeMsg>();
    // Counted before ids is moved into the record.
    const std::size_t n = ids.size();
    merge.push_back({std::move(ids), std::move(folder), std::move(tx)});
    return jobs::MergeJob{std::move(rx), n};
  };
  s.export_ = [this](std::vector<jobs::ExportItem> items, std::filesystem::path folder, jobs::Repaint repaint) {
    // Copies, because the items and folder are still needed below.
    exports.push_back({items, folder});
    if (!fake_export) return jobs::ExportJob::start(std::move(items), std::move(folder), std::move(repaint));
    auto [tx, rx] = base::channel<jobs::ExportMsg>();
    export_tx.push_back(std::move(tx));
    return jobs::ExportJob{std::move(rx), items.size(), 0};
  };
  s.lightroom = [this](desktop::lightroom::Paths paths, bool resume, jobs::Repaint repaint) {
    lightroom.push_back({paths, resume});
    desktop::lightroom::Env env;
    env.find_library = [this] { return lr_library(); };
    env.threads = &lr_threads;
    return desktop::lightroom::LrJob::open(
        std::move(paths), resume,
        [this, repaint = std::move(repaint)] {
          if (repaint) repaint();
          {
            // Taking the lock, even for nothing, closes the moment between await_lightroom testing
            // its condition and going to sleep, when a notification would be lost.
            const std::lock_guard lock(lr_mu);
          }
          lr_cv.notify_all();
        },
        std::move(env));
  };
  return s;
}

void FakeJobs::await_lightroom(const desktop::lightroom::LrJob& job,
                               const std::function<bool(const desktop::lightroom::Status&)>& pred) {
  std::unique_lock lock(lr_mu);
  const bool ok = lr_cv.wait_for(lock, std::chrono::seconds(120), [&] { return pred(job.status()); });
  EXPECT_TRUE(ok) << "the Lightroom job never reached the awaited state";
}

void AppFixture::frame(float dt) {
  ui.frame([&] { ::brisolt::desktop::frame::ui(*app); }, dt);
}

void AppFixture::settle(const std::function<bool()>& waiting, const char* who) {
  // The thread asks for a repaint right after it sent its answer.
  while (waiting()) {
    // Taken before the frame, so a repaint requested while it is drawn counts as new.
    const int seen = repaints.count();
    frame();
    // The frame may have consumed the answer; waiting then could last until the timeout, with no
    // further repaint due.
    if (!waiting()) break;
    ASSERT_TRUE(repaints.wait_beyond(seen)) << who << " never answered";
  }
}

void AppFixture::settle_keychain() {
  settle([&] { return app->keychain_rx.has_value(); }, "the keychain thread");
}

void AppFixture::settle_connect() {
  settle([&] { return app->connecting.has_value(); }, "the connect worker");
}

}  // namespace brisolt::testing
