// The Lightroom tab in the Sync window, driven headless through the controls table: the tab
// control switches between the two tabs in one modal, the job keeps running, and closing the tab
// gives the keys back.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/app.h"
#include "app/menu.h"
#include "support/app/app_fixture.h"
#include "support/app/xvfb.h"
#include "support/fixtures.h"
#include "toolkit/probe.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;

class LightroomWindow : public testing::AppFixture {
 protected:
  void SetUp() override {
    // The table is read once a process: each test runs in one of its own under ctest.
    ::setenv("BRISOLT_CONTROLS", (controls_dir / "controls.txt").c_str(), 1);
    if (!probe::on()) GTEST_SKIP() << "the controls table was set up without BRISOLT_CONTROLS in this process";
    menu::imp::install();
    store.set("onboarded", "true");
    start();
    settle_keychain();
    frame();
  }
  void TearDown() override { menu::take(); }

  std::map<std::string, ImRect> controls() const {
    std::map<std::string, ImRect> out;
    for (const auto& [name, r] : testing::parse_controls(testing::contents(controls_dir / "controls.txt")))
      out[name] = ImRect(r[0], r[1], r[2], r[3]);
    return out;
  }
  bool shows(const std::string& name) const { return controls().contains(name); }
  // As the window's loop runs: a frame for an input event, then more only while the frame before
  // asked for one. A window that needs a frame it never asks for stays as it was.
  void event() {
    for (int i = 0; i < 40; ++i) {
      const int before = repaints.count();
      const std::size_t delayed = repaints.delayed.size();
      frame();
      if (repaints.count() == before && repaints.delayed.size() == delayed) return;
    }
  }
  // A press and a release over the control where the window last showed it.
  bool click(const std::string& name) {
    const auto all = controls();
    const auto it = all.find(name);
    if (it == all.end()) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = it->second.GetCenter();
    event();
    io.MouseDown[0] = true;
    event();
    io.MouseDown[0] = false;
    event();
    return true;
  }
  void key(int k, bool ctrl = false, bool shift = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    event();
    io.KeysDown[k] = true;
    event();
    io.KeysDown[k] = false;
    event();
    io.KeyCtrl = io.KeyShift = false;
    event();
  }
  void await_no_library() {
    jobs.await_lightroom(*app->lr_job, [](const lightroom::Status& s) {
      return std::holds_alternative<lightroom::phase::NoLibrary>(s.phase);
    });
  }

  testing::TempDir controls_dir{"lr-window"};
};

TEST_F(LightroomWindow, TheTabControlSwitchesTabsInOneWindow) {
  App& a = *app;
  a.open_lightroom();
  await_no_library();
  event();
  ASSERT_TRUE(click("sync-window-tabs/Overview")) << testing::contents(controls_dir / "controls.txt");
  EXPECT_FALSE(a.lr_dialog_open);
  ASSERT_TRUE(a.sync_dialog) << "Overview opens the Sync window";
  EXPECT_TRUE(shows("sheet/sync-window"));
  EXPECT_TRUE(shows("sync/Link this computer")) << testing::contents(controls_dir / "controls.txt");
  EXPECT_FALSE(shows("lr-phase/nolibrary"));

  ASSERT_TRUE(click("sync-window-tabs/Lightroom"));
  EXPECT_TRUE(a.lr_dialog_open);
  EXPECT_FALSE(a.sync_dialog) << "one tab at a time";
  // The ended job was replaced by a new one, which looks again.
  await_no_library();
  event();
  EXPECT_TRUE(shows("lr-phase/nolibrary")) << testing::contents(controls_dir / "controls.txt");
  EXPECT_FALSE(shows("sync/Link this computer"));

  ASSERT_TRUE(click("Close"));
  EXPECT_FALSE(a.lr_dialog_open);
  EXPECT_FALSE(shows("sheet/sync-window"));
  EXPECT_TRUE(a.lr_job) << "closing leaves the job";
}

TEST_F(LightroomWindow, OpeningTheTabTakesTheSyncWindowsPlace) {
  App& a = *app;
  a.open_sync_dialog();
  event();
  ASSERT_TRUE(shows("sync/Link this computer"));
  a.open_lightroom();
  EXPECT_FALSE(a.sync_dialog);
  await_no_library();
  event();
  EXPECT_TRUE(shows("lr-phase/nolibrary"));
  EXPECT_TRUE(shows("sheet/sync-window"));
  EXPECT_FALSE(shows("sync/Link this computer"));
}

TEST_F(LightroomWindow, KeysAnswerAfterTheTabCloses) {
  App& a = *app;
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
  struct Row {
    const char* name;
    std::function<void()> close;
  };
  const std::vector<Row> rows = {
      {"Close", [&] { ASSERT_TRUE(click("Close")); }},
      {"Escape", [&] { key(GLFW_KEY_ESCAPE); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    a.open_lightroom();
    await_no_library();
    event();
    ASSERT_TRUE(shows("lr-phase/nolibrary"));
    r.close();
    EXPECT_FALSE(a.lr_dialog_open);
    EXPECT_FALSE(shows("sheet/sync-window"));
    key(GLFW_KEY_I, true, true);
    ASSERT_TRUE(a.import_dialog) << "Ctrl+Shift+I opens the import dialog";
    EXPECT_TRUE(shows("sheet/import-dialog"));
    a.import_dialog.reset();
    event();
  }
}

}  // namespace
}  // namespace brisolt::desktop
