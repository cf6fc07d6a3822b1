#include "support/app/app_fixture.h"

#include <chrono>

#include <imgui.h>

namespace brisolt::testing {

HeadlessUi::HeadlessUi(float width, float height) : ctx_(ImGui::CreateContext()) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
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
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ > seen; });
}

desktop::App& AppFixture::start(bool with_store) {
  desktop::Host host = repaints.host();
  host.store = with_store ? &store : nullptr;
  host.parallelism = 4;
  host.hooks = hooks;
  host.gpu = gpu.gpu();
  host.preview_options = preview_options;
  host.steady = steady;
  auto made = desktop::App::create(std::move(host), lib.paths());
  if (!made) {
    ADD_FAILURE() << made.error();
    throw std::runtime_error(made.error());
  }
  app = std::move(*made);
  return *app;
}

void AppFixture::frame(float dt) {
  ui.frame([&] { app->ui(); }, dt);
}

void AppFixture::settle_keychain() {
  // The keychain thread asks for a repaint right after it sent its answer.
  while (app->keychain_rx) {
    const int seen = repaints.count();
    frame();
    if (!app->keychain_rx) break;
    ASSERT_TRUE(repaints.wait_beyond(seen)) << "the keychain thread never answered";
  }
}

}  // namespace brisolt::testing
