#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "runners/source.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::AppFixture;
using brisolt::testing::FileSpec;
using brisolt::testing::PhotoSpec;
namespace fs = std::filesystem;

model::Develop exposure(float e) {
  model::Develop d;
  d.exposure = e;
  return d;
}

class DevelopActions : public AppFixture {
 protected:
  model::AssetId add_photo(const std::string& name, int second, float tilt = 0) {
    PhotoSpec p;
    p.files.push_back(
        {model::FileRole::original, name, lib.write_image(name, brisolt::testing::seascape(1200, 800, tilt)), ""});
    p.time = brisolt::testing::at(10, 0, second);
    return lib.add(p);
  }
  // Starts the App and takes the first listing.
  App& started() {
    App& a = start();
    settle_keychain();
    frame();
    return a;
  }
  std::size_t index(const model::AssetId& id) { return index_of(app->ids, id).value(); }
  std::optional<model::Develop> stored(const model::AssetId& id) { return lib.detail(id).row.develop; }
  void fail_writes(bool on) {
    ASSERT_TRUE(app->catalog.conn.exec(on ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0"));
  }
};

TEST_F(DevelopActions, SourceForOrdersAndFiltersTheCandidates) {
  const fs::path raw = lib.write_image("r.cr2", brisolt::testing::scene(20, 20, 1));
  const fs::path jpg = lib.write_image("r.jpg", brisolt::testing::scene(20, 20, 1));
  const fs::path proxy = lib.write_image("p.dng", brisolt::testing::scene(20, 20, 1));
  const fs::path movie = lib.write_image("m.mov", brisolt::testing::scene(20, 20, 1));
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    std::vector<fs::path> expected;
    bool missing;
  };
  const std::vector<Case> cases = {
      {"raw and jpeg: the jpeg first",
       {{model::FileRole::original, "r.cr2", raw, ""}, {model::FileRole::alternate, "r.jpg", jpg, ""}},
       {jpg, raw},
       false},
      {"a proxy only without any original", {{model::FileRole::proxy, "p.dng", proxy, ""}}, {proxy}, false},
      {"an original elsewhere keeps the proxy out",
       {{model::FileRole::original, "r.cr2", std::nullopt, ""}, {model::FileRole::proxy, "p.dng", proxy, ""}},
       {},
       true},
      {"sidecars and motion files never count",
       {{model::FileRole::original, "r.jpg", jpg, ""},
        {model::FileRole::sidecar, "r.xmp", jpg, ""},
        {model::FileRole::motion, "m.mov", movie, ""}},
       {jpg},
       false},
  };
  std::vector<model::AssetId> added;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PhotoSpec p;
    p.files = cases[i].files;
    p.time = brisolt::testing::at(9, 0, static_cast<int>(i));
    added.push_back(lib.add(p));
  }
  App& a = started();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto source = previews::source_for(a.catalog, a.rows[index(added[i])]);
    ASSERT_TRUE(source);
    std::vector<fs::path> got;
    for (const auto& f : source->files) got.push_back(f.first);
    EXPECT_EQ(got, cases[i].expected);
    EXPECT_EQ(source->original_missing, cases[i].missing);
    EXPECT_EQ(source->asset, added[i]);
  }
}

TEST_F(DevelopActions, CopyAndPasteInDevelopAndInTheGrid) {
  const auto first = add_photo("a.jpg", 1), second = add_photo("b.jpg", 2), third = add_photo("c.jpg", 3);
  App& a = started();

  a.develop_paste();
  EXPECT_FALSE(a.toast) << "nothing copied: nothing happens";

  a.select(index(first));
  a.open_develop();
  ASSERT_EQ(a.view, View::Develop);
  ASSERT_TRUE(a.session);
  EXPECT_EQ(a.session->asset, first);
  EXPECT_EQ(a.session->seq, a.develop_seq);
  a.develop_set(exposure(0.5f), false);
  a.develop_copy();
  EXPECT_EQ(a.develop_clipboard, exposure(0.5f));
  EXPECT_EQ(a.toast, "Copied develop settings");

  // Moving on commits the edit of the photo left.
  a.select(index(second));
  a.sync_develop();
  EXPECT_EQ(a.session->asset, second);
  EXPECT_EQ(stored(first), exposure(0.5f));
  a.develop_paste();
  EXPECT_EQ(a.toast, "Pasted develop settings");
  EXPECT_EQ(stored(second), exposure(0.5f));
  EXPECT_EQ(a.session->committed, exposure(0.5f));

  // A failed save says so, shows no paste toast, and is saved at the next commit point.
  a.develop_clipboard = exposure(-1.0f);
  fail_writes(true);
  a.develop_paste();
  ASSERT_TRUE(a.toast);
  EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  EXPECT_EQ(a.session->committed, exposure(0.5f));
  fail_writes(false);
  EXPECT_TRUE(a.commit_develop());
  EXPECT_EQ(stored(second), exposure(-1.0f));

  // Leaving a photo whose save failed keeps its settings for the next commit point.
  fail_writes(true);
  a.develop_set(exposure(0.3f), false);
  a.select(index(first));
  a.sync_develop();
  EXPECT_EQ(a.session->asset, first);
  EXPECT_EQ(stored(second), exposure(-1.0f));
  fail_writes(false);
  a.close_develop();
  EXPECT_EQ(a.view, View::Grid);
  EXPECT_FALSE(a.session);
  EXPECT_EQ(stored(second), exposure(0.3f));
  EXPECT_TRUE(a.develop_unsaved.empty());

  // In the grid: onto every selected photo.
  frame();
  a.select(index(first));
  a.click(index(third), true, false);
  a.develop_copy();  // the focused row's settings, with no session
  EXPECT_EQ(a.develop_clipboard, std::optional(model::Develop{}));
  a.develop_clipboard = exposure(0.75f);
  a.develop_paste();
  EXPECT_EQ(a.toast, "Pasted develop settings onto 2 photos");
  EXPECT_EQ(stored(first), exposure(0.75f));
  EXPECT_EQ(stored(third), exposure(0.75f));
  EXPECT_EQ(stored(second), exposure(0.3f));

  fail_writes(true);
  a.develop_clipboard = exposure(0.1f);
  a.develop_paste();
  EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  fail_writes(false);
}

TEST_F(DevelopActions, ClosingTheWindowSavesTheEditInProgress) {
  const auto first = add_photo("a.jpg", 1), second = add_photo("b.jpg", 2);
  App& a = started();
  a.select(index(first));
  a.open_develop();
  ASSERT_TRUE(a.session);
  a.develop_set(exposure(0.4f), false);
  EXPECT_EQ(stored(first), std::nullopt) << "a drag is not saved while it goes on";
  EXPECT_TRUE(a.save_before_close());
  EXPECT_EQ(stored(first), exposure(0.4f));
  EXPECT_FALSE(a.session);

  // A save that fails at closing is reported, not dropped silently.
  a.select(index(second));
  a.open_develop();
  ASSERT_TRUE(a.session);
  a.develop_set(exposure(0.2f), false);
  fail_writes(true);
  EXPECT_FALSE(a.save_before_close());
  ASSERT_EQ(a.develop_unsaved.size(), 1u);
  fail_writes(false);
  EXPECT_TRUE(a.save_before_close());
  EXPECT_EQ(stored(second), exposure(0.2f));
}

TEST_F(DevelopActions, OpenDevelopFocusesTheFirstPhotoAndClampsEdits) {
  {
    App& a = started();
    a.open_develop();
    EXPECT_EQ(a.view, View::Grid) << "an empty listing opens nothing";
    EXPECT_FALSE(a.session);
    app.reset();
  }
  add_photo("a.jpg", 1);
  const auto newest = add_photo("b.jpg", 2);
  App& a = started();
  a.open_develop();
  EXPECT_EQ(a.view, View::Develop);
  ASSERT_TRUE(a.session);
  EXPECT_EQ(a.session->asset, newest);
  EXPECT_EQ(a.focus, std::optional<std::size_t>(0));
  model::Develop wild = exposure(99);
  wild.angle = 400;
  a.develop_set(wild, true);
  EXPECT_EQ(a.session->current, wild.clamped());
  EXPECT_EQ(stored(newest), wild.clamped());
  const std::uint64_t seq = a.develop_seq;
  a.sync_develop();
  EXPECT_EQ(a.develop_seq, seq) << "the same photo keeps its session";
}

TEST_F(DevelopActions, StraightenThenStraightenAgainRestoresTheExactSettings) {
  const auto id = add_photo("t.jpg", 1, 3.0f);
  model::Develop settings = exposure(0.5f);
  settings.crop = model::Crop{0.1f, 0.0f, 0.8f, 0.9f};
  ASSERT_TRUE(lib.catalog().commit(model::AssetSet{id, model::DevelopValue{settings}}));
  const model::Develop earlier = stored(id).value();
  App& a = started();
  a.select(index(id));
  a.open_develop();
  ASSERT_TRUE(a.session);

  a.straighten_develop();
  EXPECT_EQ(stored(id), earlier) << "no finding: nothing happens";

  a.session->finding = develop_view::LevelFinding{-2.5f, 0.9f, 0, 0.4f, 1, 0.5f, develop::level::LevelKind::Horizon};
  a.straighten_develop();
  model::Develop levelled = earlier;
  levelled.angle = -2.5f;
  levelled = levelled.clamped();
  EXPECT_EQ(a.session->current, levelled);
  EXPECT_EQ(stored(id), levelled);

  a.straighten_develop();
  EXPECT_EQ(a.session->current, earlier);
  EXPECT_EQ(stored(id), earlier);

  // After an edit in between, Straighten levels again rather than undoing.
  a.straighten_develop();
  a.session->current.contrast = 10;
  a.straighten_develop();
  EXPECT_EQ(a.session->current.angle, -2.5f);
  EXPECT_EQ(a.session->current.contrast, 10);
}

TEST_F(DevelopActions, TheWorkerFeedsTheSessionThroughTheFrameLoop) {
  hooks.start_develop_worker = [](App& a) { a.develop_worker.emplace(develop_view::Worker::start(a.host().repaint)); };
  const auto id = add_photo("w.jpg", 1, 2.0f);
  App& a = started();
  a.select(index(id));
  a.open_develop();
  ASSERT_TRUE(a.session);
  // Frames until the photo, its render, the looks and a requested auto have all arrived.
  bool asked_auto = false;
  for (int i = 0; i < 200; ++i) {
    const int seen = repaints.count();
    frame();
    auto& s = *a.session;
    if (s.original && !asked_auto) {
      a.develop_auto();
      asked_auto = true;
    }
    if (s.rendered && !s.looks.empty() && a.toast == "Auto settings applied") break;
    ASSERT_TRUE(repaints.wait_beyond(seen));
  }
  auto& s = *a.session;
  ASSERT_TRUE(s.original && s.rendered);
  EXPECT_EQ(s.original->width, 1200u);
  EXPECT_EQ(s.looks.size(), 6u);
  ASSERT_TRUE(s.finding);
  EXPECT_EQ(a.toast, "Auto settings applied");
  EXPECT_EQ(stored(id), std::optional(s.current));
  EXPECT_FALSE(s.failed);

  // Leaving the develop view drops the session.
  a.view = View::Grid;
  frame();
  EXPECT_FALSE(a.session);
}

}  // namespace
}  // namespace brisolt::desktop
