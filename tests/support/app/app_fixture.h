// The application without a window: a headless ImGui context, a temporary library and a real App
// built on them, with the repaint and texture seams recorded. Later view tests drive commands,
// keys and background results through it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/settings.h"
#include "support/library/library.h"

struct ImGuiContext;

namespace brisolt::testing {

// The controls file a window writes (BRISOLT_CONTROLS): "name x0 y0 x1 y1" lines, where a name may
// hold spaces; each name with its rectangle.
std::map<std::string, std::array<float, 4>> parse_controls(const std::string& text);

// An ImGui context with a built font atlas and a display size, current while it lives.
class HeadlessUi {
 public:
  explicit HeadlessUi(float width = 1440, float height = 900);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame of `dt` seconds around `body`.
  void frame(const std::function<void()>& body, float dt = 1.0f / 60);

 private:
  ImGuiContext* ctx_;
};

// Repaint requests from any thread, counted; a test can wait for the next one.
class RepaintLog {
 public:
  desktop::Host host();
  int count();
  // Waits (on a condition variable, never a sleep) until more than `seen` requests came; false
  // after a generous timeout.
  bool wait_beyond(int seen);
  std::vector<double> delayed;  // repaint_after requests, main thread

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Texture uploads that only count: ids from 1 up, none released twice.
struct FakeGpu {
  desktop::Gpu gpu(std::uint32_t max_size = 4096);
  int live = 0;
  int made = 0;
  int updates = 0;                                             // pixels replaced in place
  std::vector<std::string> names;                              // of every texture made, in order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // as uploaded or updated
};

// Job starts that run no thread: each start is recorded with the sending end of its channel, so a
// test sends the job's messages itself. Exports run for real unless `fake_export` is set.
struct FakeJobs {
  struct Merge {
    std::vector<model::AssetId> ids;
    std::filesystem::path folder;
    base::Sender<jobs::MergeMsg> tx;
  };
  struct Export {
    std::vector<jobs::ExportItem> items;
    std::filesystem::path folder;
  };
  desktop::JobStarts starts();
  // Lightroom jobs run for real on their own thread set, finding the library `lr_library` gives.
  struct Lightroom {
    desktop::lightroom::Paths paths;
    bool resume = false;
  };
  std::vector<Lightroom> lightroom;
  std::function<std::optional<std::filesystem::path>()> lr_library = [] { return std::nullopt; };
  // Blocks until the job's status satisfies `pred` (woken by the job's repaints).
  void await_lightroom(const desktop::lightroom::LrJob& job,
                       const std::function<bool(const desktop::lightroom::Status&)>& pred);
  std::mutex lr_mu;
  std::condition_variable lr_cv;
  base::ThreadSet lr_threads;
  std::vector<base::Sender<jobs::SimilarMsg>> similar;
  std::vector<base::Sender<jobs::LevelMsg>> level;
  std::vector<Merge> merge;
  std::vector<Export> exports;
  std::vector<base::Sender<jobs::ExportMsg>> export_tx;  // when fake_export
  bool fake_export = false;
};

class AppFixture : public ::testing::Test {
 protected:
  // Builds the App on the library (on the catalog opened ahead when given); `store` may be changed
  // first. Fails the test on error.
  desktop::App& start(bool with_store = true, std::optional<desktop::Opened> opened = std::nullopt);
  // One frame of the App.
  void frame(float dt = 1.0f / 60);
  // Frames until the keychain thread has answered and its answer has been taken.
  void settle_keychain();
  // Frames until the connect worker (joining the account) has answered and its answer was taken.
  void settle_connect();
  // Frames until `waiting` is false, each after the repaint the answering thread asks for.
  void settle(const std::function<bool()>& waiting, const char* who);

  Library lib;
  desktop::SettingsStore store{lib.root() / "config" / "app.ron"};
  HeadlessUi ui;
  RepaintLog repaints;
  FakeGpu gpu;
  desktop::Hooks hooks;
  desktop::WindowOps window;
  desktop::previews::Options preview_options;
  base::Steady steady = base::Steady::system();
  // False: the sidebar's lists come from their own thread and connection, as in the application.
  bool lists_on_frame = true;
  FakeJobs jobs;
  std::optional<std::filesystem::path> pictures;         // what the App is told the Pictures folder is
  decltype(desktop::Host::start_syncer) start_syncer;    // empty: the real runners
  std::vector<std::string> opened_pages;                 // what the App asked to open in a browser
  base::Steady link_clock = base::Steady::system();      // the link poll worker's
  base::Interaction* interaction = nullptr;              // none: the process's
  decltype(desktop::Host::check_catalog) check_catalog;  // empty: the real check
  std::unique_ptr<desktop::App> app;
};

// Holds the catalog's write lock on another connection so the App's commits fail at once; the App's
// connection waits again as usual afterwards, so background writers never fail later commits.
class WriteLock {
 public:
  WriteLock(catalog::Catalog& app_catalog, catalog::Catalog& other) : app_(app_catalog), other_(other) {
    EXPECT_TRUE(app_.conn.exec("PRAGMA busy_timeout = 0").has_value());
    EXPECT_TRUE(other_.conn.exec("BEGIN IMMEDIATE").has_value());
  }
  ~WriteLock() {
    EXPECT_TRUE(other_.conn.exec("ROLLBACK").has_value());
    const std::string usual = std::to_string(catalog::OpenOptions{}.busy_timeout_ms);
    EXPECT_TRUE(app_.conn.exec("PRAGMA busy_timeout = " + usual).has_value());
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  catalog::Catalog& app_;
  catalog::Catalog& other_;
};

// A photo whose one original is recorded at `name` but not written: enough for listing and edits.
inline model::AssetId add_photo(Library& lib, const std::string& name, int second) {
  PhotoSpec p;
  p.files.push_back({model::FileRole::original, name, std::nullopt, ""});
  p.time = at(10, 0, second);
  return lib.add(p);
}

}  // namespace brisolt::testing
