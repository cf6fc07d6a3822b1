/*
 * Runs the develop actions of an App on a temporary library and checks what ends up in the
 * catalog. An edit lives in the session's `current` settings until a commit point writes it;
 * `stored` then reads it back through the library rather than from the App's own state. When a
 * write fails, the settings have to survive in the session or in `develop_unsaved` until the next
 * commit point. Photos are added before the App starts so that its first frame lists them. The
 * last two tests also run a real worker and step the frame loop until its results arrive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "catalog/sync.h"
#include "runners/source.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::AppFixture;
using brisolt::testing::FileSpec;
using brisolt::testing::PhotoSpec;
namespace fs = std::filesystem;

// Leaves the other fields at their defaults, so the comparisons below cover the whole settings and
// not just the exposure.
model::Develop exposure(float e) {
  model::Develop d;
  d.exposure = e;
  return d;
}

class DevelopActions : public AppFixture {
 protected:
  // Writes a real 1200 by 800 image, so the worker has something to decode. `second` sets the
  // photo's time and with it the place in the listing, where the newest photo comes first.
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
  // Looks the id up in the current listing, since positions differ from the order of adding.
  // value() throws when the photo is not listed.
  std::size_t index(const model::AssetId& id) { return index_of(app->ids, id).value(); }
  // An empty result means that the photo has no stored settings, which differs from stored
  // settings that are all at their defaults.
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
  // A FileSpec with std::nullopt as its path is a file the catalog knows but has no copy of here.
  // The sidecar case points at the jpeg itself, so it must be left out because of its role, not
  // its contents.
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
  // Ids are kept in the order of the cases, because the listing has its own order.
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
    // Only the paths and their order are compared, not the second member of each pair.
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
  // With false the edit stays in the session and is not written; true would commit it at once.
  a.develop_set(exposure(0.5f), false);
  a.develop_copy();
  // Copy takes the settings on screen, including an edit that is not saved yet.
  EXPECT_EQ(a.develop_clipboard, exposure(0.5f));
  EXPECT_EQ(a.toast, "Copied develop settings");

  // Moving on commits the edit of the photo left.
  a.select(index(second));
  // Called directly in place of a frame: it moves the session to the newly focused photo.
  a.sync_develop();
  EXPECT_EQ(a.session->asset, second);
  EXPECT_EQ(stored(first), exposure(0.5f));
  a.develop_paste();
  EXPECT_EQ(a.toast, "Pasted develop settings");
  EXPECT_EQ(stored(second), exposure(0.5f));
  // Pasting is a commit point of its own, so `committed` has already caught up.
  EXPECT_EQ(a.session->committed, exposure(0.5f));

  // A failed save says so, shows no paste toast, and is saved at the next commit point.
  a.develop_clipboard = exposure(-1.0f);
  fail_writes(true);
  a.develop_paste();
  ASSERT_TRUE(a.toast);
  EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  // `committed` still holds the last value written. Its difference from `current` is what makes
  // the later commit_develop try again.
  EXPECT_EQ(a.session->committed, exposure(0.5f));
  fail_writes(false);
  EXPECT_TRUE(a.commit_develop());
  EXPECT_EQ(stored(second), exposure(-1.0f));

  // Leaving a photo whose save failed keeps its settings for the next commit point.
  fail_writes(true);
  a.develop_set(exposure(0.3f), false);
  // Writes still fail here, so the 0.3 can't be saved on leaving. It has to be set aside, because
  // the session moves on to the first photo.
  a.select(index(first));
  a.sync_develop();
  EXPECT_EQ(a.session->asset, first);
  EXPECT_EQ(stored(second), exposure(-1.0f));
  fail_writes(false);
  a.close_develop();
  EXPECT_EQ(a.view, View::Grid);
  EXPECT_FALSE(a.session);
  // The open session belonged to the first photo, so this value can only come from the settings
  // set aside earlier.
  EXPECT_EQ(stored(second), exposure(0.3f));
  EXPECT_TRUE(a.develop_unsaved.empty());

  // In the grid: onto every selected photo.
  frame();
  a.select(index(first));
  // The second argument adds a photo to the selection: the first and third are selected, and the
  // second photo is left out.
  a.click(index(third), true, false);
  a.develop_copy();  // the focused row's settings, with no session
  // The third photo has no stored settings, so copying it gives the defaults rather than an empty
  // clipboard.
  EXPECT_EQ(a.develop_clipboard, std::optional(model::Develop{}));
  a.develop_clipboard = exposure(0.75f);
  a.develop_paste();
  EXPECT_EQ(a.toast, "Pasted develop settings onto 2 photos");
  EXPECT_EQ(stored(first), exposure(0.75f));
  EXPECT_EQ(stored(third), exposure(0.75f));
  // The second photo was not selected and keeps the value from its own session.
  EXPECT_EQ(stored(second), exposure(0.3f));

  // Without a session a paste writes straight to the selected photos, and a failure there has to
  // be reported in the same words.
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
  // A successful save also ends the session; the next part opens a new one.
  EXPECT_FALSE(a.session);

  // A save that fails at closing is reported, not dropped silently.
  a.select(index(second));
  a.open_develop();
  ASSERT_TRUE(a.session);
  a.develop_set(exposure(0.2f), false);
  fail_writes(true);
  // The false result tells the caller that an edit is still unsaved. The edit moves to
  // `develop_unsaved`, where the second call finds it.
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
    // Ends this App so that started() can make a new one that lists the photos added below. The
    // reference `a` must not be used after this.
    app.reset();
  }
  add_photo("a.jpg", 1);
  const auto newest = add_photo("b.jpg", 2);
  App& a = started();
  a.open_develop();
  EXPECT_EQ(a.view, View::Develop);
  ASSERT_TRUE(a.session);
  EXPECT_EQ(a.session->asset, newest);
  // Nothing was focused, so Develop took position 0, which is the newest photo.
  EXPECT_EQ(a.focus, std::optional<std::size_t>(0));
  model::Develop wild = exposure(99);
  wild.angle = 400;
  // Clamping happens before the commit, so the session and the catalog hold the same limited
  // values rather than 99 and 400.
  a.develop_set(wild, true);
  EXPECT_EQ(a.session->current, wild.clamped());
  EXPECT_EQ(stored(newest), wild.clamped());
  // The number grows with each new session, so an unchanged value shows that sync_develop kept the
  // open one.
  const std::uint64_t seq = a.develop_seq;
  a.sync_develop();
  EXPECT_EQ(a.develop_seq, seq) << "the same photo keeps its session";
}

TEST_F(DevelopActions, StraightenThenStraightenAgainRestoresTheExactSettings) {
  const auto id = add_photo("t.jpg", 1, 3.0f);
  model::Develop settings = exposure(0.5f);
  // A crop other than the default shows that undoing restores the whole settings and not just the
  // angle.
  settings.crop = model::Crop{0.1f, 0.0f, 0.8f, 0.9f};
  ASSERT_TRUE(lib.catalog().commit(model::AssetSet{id, model::DevelopValue{settings}}));
  // Read back from the catalog, so later comparisons use the settings in the form in which they
  // are stored.
  const model::Develop earlier = stored(id).value();
  App& a = started();
  a.select(index(id));
  a.open_develop();
  ASSERT_TRUE(a.session);

  a.straighten_develop();
  EXPECT_EQ(stored(id), earlier) << "no finding: nothing happens";

  // Set by hand in place of a worker's result; the first value is the angle of -2.5 that
  // Straighten applies.
  a.session->finding = develop_view::LevelFinding{-2.5f, 0.9f, 0, 0.4f, 1, 0.5f, develop::level::LevelKind::Horizon};
  a.straighten_develop();
  model::Develop levelled = earlier;
  levelled.angle = -2.5f;
  // Straightened settings are clamped like other edits, so the expected value has to be clamped as
  // well.
  levelled = levelled.clamped();
  EXPECT_EQ(a.session->current, levelled);
  EXPECT_EQ(stored(id), levelled);

  // `current` is still exactly what the first call produced, so this call returns to the settings
  // before it.
  a.straighten_develop();
  EXPECT_EQ(a.session->current, earlier);
  EXPECT_EQ(stored(id), earlier);

  // After an edit in between, Straighten levels again rather than undoing.
  a.straighten_develop();
  // With the contrast changed, `current` no longer matches the straightened settings. The next
  // call therefore keeps angle -2.5 and contrast 10 instead of going back to `earlier`.
  a.session->current.contrast = 10;
  a.straighten_develop();
  EXPECT_EQ(a.session->current.angle, -2.5f);
  EXPECT_EQ(a.session->current.contrast, 10);
}

TEST_F(DevelopActions, TheWorkerFeedsTheSessionThroughTheFrameLoop) {
  // Set before the App starts, so it is in place when the App calls it. The worker is given the
  // repaint hook so that it can wake the loop when a result is ready.
  hooks.start_develop_worker = [](App& a) { a.develop_worker.emplace(develop_view::Worker::start(a.host().repaint)); };
  const auto id = add_photo("w.jpg", 1, 2.0f);
  App& a = started();
  a.select(index(id));
  a.open_develop();
  ASSERT_TRUE(a.session);
  // Frames until the photo, its render, the looks and a requested auto have all arrived.
  bool asked_auto = false;
  for (int i = 0; i < 200; ++i) {
    // Read before the frame, so a repaint asked for while the frame runs still counts and the wait
    // below can't miss it.
    const int seen = repaints.count();
    frame();
    auto& s = *a.session;
    // Auto is asked for once, and only after the photo has arrived.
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
  // Applying auto settings commits them, so no separate commit is needed here.
  EXPECT_EQ(stored(id), std::optional(s.current));
  EXPECT_FALSE(s.failed);

  // Leaving the develop view drops the session.
  a.view = View::Grid;
  // The frame notices that the view has changed and ends the session without a call to
  // close_develop.
  frame();
  EXPECT_FALSE(a.session);
}

// A develop change pulled from another computer while this one has the photo open in Develop: the
// session shows it at once, and the next commit keeps it, writing over it only the fields the user
// changed here (which the user saw).
TEST_F(DevelopActions, APulledChangeReachesTheOpenSession) {
  hooks.start_develop_worker = [](App& a) { a.develop_worker.emplace(develop_view::Worker::start(a.host().repaint)); };
  // The settings each photo starts from. An edit counts as a change only in the fields where it
  // differs from these.
  model::Develop bw;
  bw.saturation = -100;
  model::Develop warm;  // what the other computer applied
  warm.temperature = 30;
  warm.tint = 5;
  struct Row {
    const char* name;
    bool other_photo_focused;
    std::optional<model::Develop> edit;  // made here and not committed when the change arrives
    model::Develop shown;                // the session's settings once the change is taken
  };
  // Expected merges. The exposed edit differs from the start only in exposure, so 0.5 goes on top
  // of the pulled settings and saturation follows those instead of staying at -100. The cooled
  // edit keeps its own temperature of -10 over the pulled 30 but takes the pulled tint of 5.
  model::Develop warm_exposed = warm;
  warm_exposed.exposure = 0.5f;
  model::Develop bw_exposed = bw;
  bw_exposed.exposure = 0.5f;
  model::Develop bw_cooled = bw;
  bw_cooled.temperature = -10;
  model::Develop warm_cooled = warm;
  warm_cooled.temperature = -10;
  const std::vector<Row> rows = {
      {"no local edit: taken at once", false, std::nullopt, warm},
      {"an uncommitted edit of another field goes on top", false, bw_exposed, warm_exposed},
      {"an uncommitted edit of the same field keeps the user's value", false, bw_cooled, warm_cooled},
      {"another photo focused: that session stays as it is", true, bw_exposed, bw_exposed},
  };
  // Each row has a pair of its own, so the commits of one row can't disturb the next.
  std::vector<std::pair<model::AssetId, model::AssetId>> photos;  // (changed elsewhere, the other one)
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Gives each photo its own second: row 0 uses 0 and 1, row 1 uses 2 and 3.
    const int at = static_cast<int>(i) * 2;
    photos.emplace_back(add_photo("x" + std::to_string(i) + ".jpg", at),
                        add_photo("y" + std::to_string(i) + ".jpg", at + 1));
    for (const auto& id : {photos.back().first, photos.back().second})
      ASSERT_TRUE(lib.catalog().commit(model::AssetSet{id, model::DevelopValue{bw}}));
  }
  App& a = started();
  const model::DeviceId elsewhere = model::DeviceId::generate();
  std::int64_t server_seq = 0;
  // Counts the operations waiting to be sent from here. Pulled operations are not among them, so
  // the count grows only when this App writes something.
  const auto own_ops = [&] { return a.catalog.pending_ops(100'000).value().size(); };
  // Frames until the canvas shows a render of the session's settings (its histogram with it).
  const auto rendered = [&] {
    const auto done = [&] {
      const auto& s = *a.session;
      // The second member marks a small render, so this waits for a full-size one of the settings
      // wanted now.
      return s.shown && s.shown->first == s.wanted() && !s.shown->second;
    };
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      const int seen = repaints.count();
      frame();
      // Checked again before waiting: once the last render has been taken, no further repaint may
      // come, and the wait would fail.
      if (done()) return true;
      if (!repaints.wait_beyond(seen)) {
        const auto& s = *a.session;
        ADD_FAILURE() << "no repaint; original " << (s.original != nullptr) << " shown " << s.shown.has_value()
                      << " requested " << s.requested.has_value() << " failed " << s.failed;
        return false;
      }
    }
    return false;
  };

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    const auto [changed, other] = photos[i];
    const model::AssetId open = r.other_photo_focused ? other : changed;
    a.select(index(open));
    a.open_develop();
    ASSERT_TRUE(a.session);
    ASSERT_EQ(a.session->asset, open);
    ASSERT_EQ(a.session->current, bw);
    if (r.edit) a.develop_set(*r.edit, false);
    // Lets the first render finish, so the later check can pass only with a render of the settings
    // then wanted.
    ASSERT_TRUE(rendered());
    const std::size_t before = own_ops();

    // The sync runner takes in the other computer's change and the frame loop lists it again.
    auto version = lib.catalog().version();
    ASSERT_TRUE(version);
    const model::Op op{model::OpId::generate(), lib.catalog().library,
                       model::Stamp{static_cast<std::uint64_t>(*version) + 1, elsewhere},
                       model::AssetSet{changed, model::DevelopValue{warm}}};
    const std::vector<catalog::PulledOp> page{{op, ++server_seq}};
    ASSERT_TRUE(lib.catalog().ingest_synced(page));
    // Set by hand in place of the sync runner, so that the next frame reads the listing again.
    a.needs_refresh = true;
    frame();
    ASSERT_TRUE(a.session);
    EXPECT_EQ(a.session->asset, open);
    EXPECT_EQ(a.session->current, r.shown);
    EXPECT_EQ(own_ops(), before) << "taking the change writes nothing";
    EXPECT_TRUE(rendered()) << "the canvas and histogram follow";

    // The user's next commit: every catalog ends with what the session showed.
    ASSERT_TRUE(a.commit_develop());
    EXPECT_EQ(stored(open), r.shown);
    if (r.other_photo_focused) {
      // Committing the other photo's edit must not touch the pulled settings of this one.
      EXPECT_EQ(stored(changed), warm);
      a.select(index(changed));
      a.sync_develop();
      ASSERT_TRUE(a.session);
      EXPECT_EQ(a.session->current, warm) << "the photo changed elsewhere opens with the change";
    } else if (r.edit) {
      // The merged settings go out as a single operation.
      EXPECT_EQ(own_ops(), before + 1);
    } else {
      // Without an edit the pulled settings count as committed already, so sending them back would
      // only repeat the change.
      EXPECT_EQ(own_ops(), before) << "nothing to write back";
    }
    // Ends the session and returns to the grid, so the next row opens its photo afresh.
    a.close_develop();
    frame();
  }
}

}  // namespace
}  // namespace brisolt::desktop
