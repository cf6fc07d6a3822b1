/*
 * Tests the develop view from small parts up to the running App. Free functions for slider values,
 * histogram marks, crop handles, level lines and status texts are checked with tables. SliderUi
 * draws one slider in a headless ImGui window and carries its value from frame to frame.
 * DevelopView opens a photo from a library: an edit changes session->current first, and a commit
 * brings session->committed in line and writes one row to ops, which develop_ops counts. Mouse
 * input is only stored until the next frame, so a mouse step needs a frame() after it.
 */
#include "views/develop_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "support/app/app_fixture.h"
#include "toolkit/cursors.h"
#include "views/central.h"

namespace brisolt::desktop::develop_view {
namespace {

using brisolt::testing::AppFixture;
using brisolt::testing::HeadlessUi;
using brisolt::testing::PhotoSpec;

// In order: unit suffix, minimum, maximum, digits after the point, step. The digits shape only the
// text and the step only the value, so exposure moves by 0.05 and is written with two digits.
const SliderSpec kExposure{"", -5, 5, 2, 0.05f};
const SliderSpec kContrast{"", -100, 100, 0, 1};
const SliderSpec kAngle{"\xC2\xB0", -15, 15, 1, 0.1f};

// Leaves the other settings at their defaults, so two results for the same e compare equal until a
// test changes one of them.
model::Develop view_exposure(float e) {
  model::Develop d;
  d.exposure = e;
  return d;
}

TEST(DevSlider, MappingSnapsToTheStepAndToZero) {
  struct Row {
    const char* name;
    SliderSpec spec;
    float pointer;  // on a track from 0 to 200
    // Raw values within one and a half steps of zero become zero, so 1.4 does not round to 1, and
    // the first step beside zero cannot be reached with the pointer. For exposure, 101.4 of 200 is
    // -5 + 10 × 0.507 = 0.07, which is under 0.075 and gives 0, while 102 gives 0.1. A pointer
    // beyond the track counts as being at its nearer end.
    float value;
  };
  // Contrast maps 200 points onto 200 steps: one point per step.
  const std::vector<Row> rows = {
      {"1.4 snaps to zero", kContrast, 101.4f, 0},
      {"1.6 rounds to 2", kContrast, 101.6f, 2},
      {"-1.6 rounds to -2", kContrast, 98.4f, -2},
      {"the right end of the angle", kAngle, 200, 15},
      {"the left end of the angle", kAngle, 0, -15},
      {"outside the track clamps", kAngle, 500, 15},
      {"outside on the left clamps", kContrast, -40, -100},
      {"exposure 0.10 is the smallest", kExposure, 102, 0.1f},
      {"exposure below 0.075 snaps to zero", kExposure, 101.4f, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Compared with a tolerance because most multiples of 0.05 and 0.1 have no exact float form.
    EXPECT_NEAR(slider_value(r.spec, r.pointer, 0, 200), r.value, 1e-5f);
  }
}

TEST(DevSlider, ValueTextSignsWithTheMinusSign) {
  struct Row {
    SliderSpec spec;
    float value;
    std::string text;
  };
  // A positive value gets a plus, a negative one the sign U+2212 instead of a hyphen, and zero
  // neither sign nor decimals, even where the spec asks for digits. The literals are split after
  // the minus sign's bytes because a hex escape takes in any hex digits that follow it: the 1 of
  // 1.20 would become part of the last byte.
  const std::vector<Row> rows = {
      {kExposure, 0, "0"},
      {kExposure, 0.35f, "+0.35"},
      {kExposure, -1.2f,
       "\xE2\x88\x92"
       "1.20"},
      {kContrast, 12, "+12"},
      {kAngle, -2.5f,
       "\xE2\x88\x92"
       "2.5\xC2\xB0"},
      {kAngle, 15, "+15.0\xC2\xB0"},
      {kAngle, 0, "0\xC2\xB0"},
      {kContrast, 140, "+140"},  // outside the range: its own text
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(value_text(r.spec, r.value), r.text);
  }
}

// The slider alone in a window at a known place: its row spans x 8..292.
class SliderUi : public ::testing::Test {
 protected:
  // Runs one ImGui frame with the given mouse state. dev_slider changes the caller's variable in
  // place, and ui keeps the ImGui state, so a gesture is a series of calls with the same variable
  // on the same fixture.
  SliderResult frame(float& value, ImVec2 mouse, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    SliderResult r;
    ui.frame([&] {
      // Position and size apply to the window that the next Begin opens, so they come before it.
      // Another place or width would shift the track away from the x positions the tests aim at.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 100));
      ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
      r = dev_slider("Exposure", value, kExposure);
      ImGui::End();
    });
    return r;
  }
  HeadlessUi ui;
};

TEST_F(SliderUi, ADragFollowsThePointerAndEndsOnce) {
  float v = 0;
  const float y = 8 + 30;  // on the track
  int released = 0;
  // One frame with the button up comes first, so ImGui sees the pointer over the slider before the
  // press. The press then lands in the middle of the track, where the value is 5 × (2 × 140 / 280
  // − 1) = 0, so v grows only once the pointer moves.
  released += frame(v, ImVec2(150, y), false).released;
  released += frame(v, ImVec2(150, y), true).released;
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const SliderResult r = frame(v, ImVec2(150 + 20.0f * static_cast<float>(i), y), true);
    EXPECT_TRUE(r.dragging);
    EXPECT_FALSE(r.released);
    released += r.released;
  }
  EXPECT_GT(v, 0);
  const SliderResult end = frame(v, ImVec2(250, y), false);
  EXPECT_TRUE(end.released);
  EXPECT_FALSE(end.dragging);
  // The final frame is kept out of the count, so zero means that neither the press nor the moves
  // reported a release. Callers commit on released, and an early one would split a drag into
  // several operations.
  EXPECT_EQ(released, 0);
  // 250 on a track from 10 to 290: 5 × (2 × 240 / 280 − 1) rounded to 0.05.
  EXPECT_NEAR(v, 3.55f, 1e-4f);
  // An idle frame after the release must not report it again, or the same edit would be saved
  // twice.
  EXPECT_FALSE(frame(v, ImVec2(250, y), false).released);
}

TEST_F(SliderUi, AClickSetsAndADoubleClickResets) {
  // A start value that is neither 5 nor 0, so that the click and the reset both have to change it.
  float v = 1.35f;
  const float y = 8 + 30;
  frame(v, ImVec2(290, y), false);
  frame(v, ImVec2(290, y), true);
  EXPECT_TRUE(frame(v, ImVec2(290, y), false).released) << "a click ends at once";
  EXPECT_EQ(v, 5);
  // The second press at the same spot comes soon enough to count as a double-click. The reset is
  // complete at the press, so released is true while the button is still down, and the real
  // release after it has to stay silent or one reset would be reported twice.
  const SliderResult second = frame(v, ImVec2(290, y), true);
  EXPECT_TRUE(second.released) << "the double-click";
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(frame(v, ImVec2(290, y), false).released) << "its release sets nothing";
  EXPECT_EQ(v, 0);
}

TEST(Histogram, PeakAndClippingDots) {
  struct Row {
    const char* name;
    Bins bins;
    HistogramMarks marks;
  };
  Bins black;
  // The peak skips the outermost bins, so 1000 counts in bin 0 do not raise it. It then stays at
  // 1, not 0.
  black.red[0] = black.green[0] = black.blue[0] = black.luma[0] = 1000;
  Bins red_clip;
  // Luma gives the number of pixels, 1000 here, but does not enter the peak, which is 400 from
  // green. A dot needs more than 0.2 % of the pixels in an end bin, so 3 of 1000 in red's last bin
  // mark the highlights.
  red_clip.luma[128] = 1000;
  red_clip.red[255] = 3;  // 0.3 % of the pixels
  red_clip.green[100] = 400;
  red_clip.blue[2] = 7;
  Bins just_under;
  just_under.luma[0] = 2;  // exactly 0.2 %: no dot
  just_under.luma[50] = 998;
  // Bin 253 still counts towards the peak and 254 does not, hence 9 and not 500. Nor does 254
  // count as clipped, however full it is.
  just_under.blue[253] = 9;
  just_under.green[254] = 500;  // outside the peak's bins
  const std::vector<Row> rows = {
      {"all black", black, {1, true, false}},
      {"one colour clipped", red_clip, {400, false, true}},
      {"at the limits", just_under, {9, false, false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const HistogramMarks m = histogram_marks(r.bins);
    EXPECT_EQ(m.peak, r.marks.peak);
    EXPECT_EQ(m.shadows_clipped, r.marks.shadows_clipped);
    EXPECT_EQ(m.highlights_clipped, r.marks.highlights_clipped);
  }
}

TEST(CropCanvas, HitTestAndCursors) {
  const ImRect f(100, 100, 400, 500);
  struct Row {
    const char* name;
    ImVec2 p;
    std::optional<CropHandle> handle;
  };
  // An edge can be grabbed from inside or outside: 12 points away still hits, 20 does not. Near
  // two edges the corner wins, so (110, 110) is TopLeft and not Left or Top. Being in line with an
  // edge is not enough: (100, 530) has the left edge's x but lies 30 below the frame.
  const std::vector<Row> rows = {
      {"10 in from the left, mid height", {110, 300}, CropHandle::Left},
      {"10 in from left and top", {110, 110}, CropHandle::TopLeft},
      {"the middle", {250, 300}, CropHandle::Move},
      {"20 outside", {80, 300}, std::nullopt},
      {"near the bottom right", {395, 505}, CropHandle::BottomRight},
      {"near the right, top", {410, 95}, CropHandle::TopRight},
      {"the bottom edge", {250, 512}, CropHandle::Bottom},
      {"the top edge", {250, 88}, CropHandle::Top},
      {"near the left but far below", {100, 530}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(hit_test(f, r.p), r.handle);
  }
  // The second argument selects kGrabbing over kGrab for Move; a corner keeps its diagonal arrow
  // with it set.
  EXPECT_EQ(handle_cursor(CropHandle::Move, false), cursors::kGrab);
  EXPECT_EQ(handle_cursor(CropHandle::Move, true), cursors::kGrabbing);
  EXPECT_EQ(handle_cursor(CropHandle::TopRight, false), ImGuiMouseCursor_ResizeNESW);
  EXPECT_EQ(handle_cursor(CropHandle::BottomRight, true), ImGuiMouseCursor_ResizeNWSE);
  EXPECT_EQ(handle_cursor(CropHandle::Left, false), ImGuiMouseCursor_ResizeEW);
  EXPECT_EQ(handle_cursor(CropHandle::Bottom, false), ImGuiMouseCursor_ResizeNS);
  // The shapes GLFW 3.3 lacks are drawn: opaque at the hot spot's neighbourhood, clear at a corner.
  for (ImGuiMouseCursor c : std::vector<ImGuiMouseCursor>{ImGuiMouseCursor_ResizeNWSE, ImGuiMouseCursor_ResizeNESW,
                                                          cursors::kGrab, cursors::kGrabbing}) {
    SCOPED_TRACE(c);
    auto img = cursors::image(c);
    ASSERT_TRUE(img);
    // The size, four bytes a pixel, is asserted before a byte is read, since indexing a shorter
    // buffer would run past its end. Alpha is the fourth byte, so index 3 belongs to the first
    // pixel, a corner, and the loop steps by 4 from there.
    ASSERT_EQ(img->rgba.size(), static_cast<std::size_t>(img->width * img->height * 4));
    EXPECT_EQ(img->rgba[3], 0);
    std::size_t opaque = 0;
    for (std::size_t i = 3; i < img->rgba.size(); i += 4) opaque += img->rgba[i] == 255;
    EXPECT_GT(opaque, 40u);
  }
  // GLFW 3.3 has a standard cursor for vertical resizing, so no drawn image exists for that shape.
  EXPECT_FALSE(cursors::image(ImGuiMouseCursor_ResizeNS));
}

TEST(CropCanvas, FitAndLevelLine) {
  // The scale is the smaller of the two side ratios. For a square photo that is 200 / 300, which
  // gives 200 by 200, centred at x = (400 - 200) / 2 = 100. For 10 by 5 both ratios are 40, and
  // nothing caps the scale at 1.
  const ImRect inner(0, 0, 400, 200);
  const ImRect r = fit(inner, ImVec2(300, 300));
  EXPECT_FLOAT_EQ(r.Min.x, 100);
  EXPECT_FLOAT_EQ(r.GetWidth(), 200);
  const ImRect small = fit(inner, ImVec2(10, 5));
  EXPECT_FLOAT_EQ(small.GetWidth(), 400) << "small photos are enlarged";
  // Without angle or crop the line's ends are where the fractions put them.
  LevelFinding f;
  // The ends are fractions of the whole photo: on a frame 200 wide, 0.1 lands at 20 and 0.9 at
  // 180.
  f.x0 = 0.1f, f.y0 = 0.5f, f.x1 = 0.9f, f.y1 = 0.5f;
  const auto q = level_points(f, model::Crop{}, 0, 1000, 500, ImRect(0, 0, 200, 100));
  EXPECT_NEAR(q[0].x, 20, 1e-3f);
  EXPECT_NEAR(q[0].y, 50, 1e-3f);
  EXPECT_NEAR(q[1].x, 180, 1e-3f);
  // A crop of the right half moves the line's left end out of the frame.
  const auto c = level_points(f, model::Crop{0.5f, 0, 0.5f, 1}, 0, 1000, 500, ImRect(0, 0, 200, 100));
  // Positions are taken relative to the crop: (0.1 - 0.5) / 0.5 × 200 = -160. Points outside the
  // frame come back unclamped, which keeps the line's slope intact.
  EXPECT_NEAR(c[0].x, -160, 1e-3f);
  EXPECT_NEAR(c[1].x, 160, 1e-3f);
}

TEST(DevelopPanel, RulesOfTheCards) {
  // The upper bound is 0.3 of the window's width, but it does not drop under the lower one: 0.3 ×
  // 800 = 240 would turn the range inside out, so it becomes 260.
  EXPECT_EQ(panel_width_range(900), std::pair(260.0f, 270.0f));
  EXPECT_EQ(panel_width_range(1400), std::pair(260.0f, 420.0f));
  EXPECT_EQ(panel_width_range(800), std::pair(260.0f, 260.0f));

  LevelFinding f;
  // A suggestion needs three things at once: a confidence of at least 0.75, an angle large enough
  // to matter (0.4 to either side is not), and a photo whose own angle is still 0. The checks
  // below break one condition at a time.
  f.angle = 3;
  f.confidence = 0.74f;
  EXPECT_FALSE(level_suggested(f, 0)) << "not confident enough";
  f.confidence = 0.75f;
  EXPECT_TRUE(level_suggested(f, 0));
  EXPECT_FALSE(level_suggested(f, 0.1f)) << "already straightened";
  f.angle = -0.4f;
  EXPECT_FALSE(level_suggested(f, 0)) << "too small";
  EXPECT_FALSE(level_suggested(std::nullopt, 0));

  struct Row {
    std::optional<LevelFinding> finding;
    float angle;
    std::string text;
  };
  LevelFinding h;
  h.angle = 2.0f;
  LevelFinding v = h;
  v.kind = develop::level::LevelKind::Verticals;
  // The text reports what is left after the angle already set: 2.0 - 0.5 = 1.5 off. A remainder of
  // 0.04 to either side, which would print as 0.0, counts as level.
  const std::vector<Row> rows = {
      {std::nullopt, 0, "No horizon or verticals found"},
      {h, 1.96f, "Horizon level"},
      {v, 2.04f, "Verticals level"},
      {h, 0, "Horizon found, 2.0\xC2\xB0 off"},
      {v, 0.5f, "From the verticals, 1.5\xC2\xB0 off"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(level_text(r.finding, r.angle), r.text);
  }

  model::Develop a = view_exposure(1), b = view_exposure(1);
  b.angle = 3;
  b.crop = model::Crop{0.1f, 0.1f, 0.5f, 0.5f};
  EXPECT_TRUE(same_adjustments(a, b)) << "crop and angle are not compared";
  b.tint = 1;
  EXPECT_FALSE(same_adjustments(a, b));
}

TEST(OriginalPill, TextsAndProgress) {
  const auto wanted = model::AssetId::generate(), other = model::AssetId::generate();
  // A fixed start time, with the current time passed in by each row, makes the speeds a matter of
  // arithmetic and not of the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
  using central::Mark;
  using central::MediaView;
  auto fetch = [&](const model::AssetId& id, std::uint64_t received, std::uint64_t total, bool peer) {
    return central::Fetch{id, t0, received, total, peer};
  };
  struct Row {
    const char* name;
    std::optional<MediaView> media;
    std::chrono::steady_clock::time_point now;
    central::Pill pill;
  };
  // A fetch for another photo yields the general text with no fraction, so its progress is not
  // mistaken for this one's. Sizes such as 12 and 45 MB are whole, while 1.2 and 9.0 keep a
  // decimal. Speed is bytes over elapsed time, left out after only 400 ms. 1,234,567 bytes in 10 s
  // is 0.12 MB/s, yet the text says 1 and not 0. The fraction is not clamped either: 30 of 20 MB
  // gives 1.5.
  const std::vector<Row> rows = {
      {"not signed in",
       std::nullopt,
       t0,
       {"Original isn't on this computer \xC2\xB7 sign in to fetch it", Mark::Spinner, std::nullopt}},
      {"another photo's fetch",
       MediaView{fetch(other, 5, 10, false), "", std::nullopt},
       t0,
       {"Downloading original\xE2\x80\xA6", Mark::Spinner, std::nullopt}},
      {"only on another machine",
       MediaView{std::nullopt, "", wanted},
       t0,
       {"Original is on another computer \xC2\xB7 open Brisolt there to fetch it", Mark::Ring, std::nullopt}},
      {"large sizes, no speed yet",
       MediaView{fetch(wanted, 12'345'678, 45'000'000, false), "", std::nullopt},
       t0 + std::chrono::milliseconds(400),
       {"From the cloud \xC2\xB7 12 MB of 45 MB", Mark::Spinner, 12'345'678.0f / 45'000'000.0f}},
      {"small sizes from a peer, slow",
       MediaView{fetch(wanted, 1'234'567, 9'000'000, true), "Studio", std::nullopt},
       t0 + std::chrono::seconds(10),
       {"From Studio \xC2\xB7 1.2 MB of 9.0 MB \xC2\xB7 1 MB/s", Mark::Spinner, 1'234'567.0f / 9'000'000.0f}},
      {"beyond the total",
       MediaView{fetch(wanted, 30'000'000, 20'000'000, false), "", std::nullopt},
       t0 + std::chrono::seconds(1),
       {"From the cloud \xC2\xB7 30 MB of 20 MB \xC2\xB7 30 MB/s", Mark::Spinner, 1.5f}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(central::original_pill_state(wanted, r.media, r.now), r.pill);
  }
}

// The panel and canvas inside the running App, over a real library and the real develop worker.
class DevelopView : public AppFixture {
 protected:
  DevelopView() : AppFixture() {}
  // Writes an image file to the library and registers it as the photo's original, so the worker
  // has pixels to read. The argument second sets the seconds of the photo's time.
  model::AssetId add_photo(const std::string& name, int second) {
    PhotoSpec p;
    p.files.push_back(
        {model::FileRole::original, name, lib.write_image(name, brisolt::testing::seascape(900, 600, 4)), ""});
    p.time = brisolt::testing::at(10, 0, second);
    return lib.add(p);
  }
  // Brings the App to an open develop session on the first photo, so a photo has to be added
  // before the call. The hook is set before start() so that it is in place when the App comes up.
  // With worker false this helper installs no develop worker, and a test supplies by hand what one
  // would deliver.
  App& developing(bool worker) {
    if (worker) hooks.start_develop_worker = [](App& a) { a.develop_worker.emplace(Worker::start(a.host().repaint)); };
    App& a = start();
    settle_keychain();
    frame();
    // Selection comes before open_develop, as the session is opened for the selected photo.
    a.select(0);
    a.open_develop();
    frame();
    return a;
  }
  // Frames until `done` holds; false after many frames.
  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      // Read before the frame, so a repaint that the worker requests while frame() runs already
      // counts as newer than seen and the wait below does not miss it.
      const int seen = repaints.count();
      frame();
      if (done()) return true;
      repaints.wait_beyond(seen);
    }
    return done();
  }
  // Counts the rows in ops whose JSON body names the develop field, which is how the tests see a
  // commit. ASSERT macros need a function returning void, so a failed query is reported with
  // EXPECT and gives -1, which no count can be.
  int develop_ops() {
    auto s =
        app->catalog.conn.prepare("SELECT count(*) FROM ops WHERE json_extract(body, '$.value.field') = 'develop'");
    EXPECT_TRUE(s.has_value());
    if (!s || !s->step().value_or(false)) return -1;
    return static_cast<int>(s->int64(0));
  }
  void mouse(ImVec2 p, bool down) {
    ImGui::GetIO().MousePos = p;
    ImGui::GetIO().MouseDown[0] = down;
  }
};

TEST_F(DevelopView, ASliderDragCommitsOneOperationOnRelease) {
  add_photo("a.jpg", 1);
  App& a = developing(true);
  ASSERT_TRUE(a.session);
  // Waits for a first render before touching the slider, which also shows that the worker is
  // running.
  ASSERT_TRUE(frames_until([&] { return a.session->rendered != nullptr; })) << "no render";
  const auto rect = slider_rect("Exposure");
  ASSERT_TRUE(rect) << "the Exposure slider was not drawn";
  // The track lies in the lower part of the slider's rectangle, so the pointer aims 9 points above
  // its bottom edge. The drag starts at the centre, around exposure 0, and moves right into
  // positive values.
  const float y = rect->Max.y - 9, x = rect->GetCenter().x;
  const int before = develop_ops();
  mouse(ImVec2(x, y), false);
  frame();
  mouse(ImVec2(x, y), true);
  frame();
  std::vector<float> seen;
  for (int i = 1; i <= 5; ++i) {
    mouse(ImVec2(x + 8.0f * static_cast<float>(i), y), true);
    frame();
    EXPECT_TRUE(a.session->interacting);
    seen.push_back(a.session->current.exposure);
  }
  EXPECT_EQ(develop_ops(), before) << "nothing is committed while dragging";
  EXPECT_LT(seen.front(), seen.back());
  // Released at the x of the last drag frame, 5 × 8 = 40 points from the start, so the committed
  // value has to equal the last one seen.
  mouse(ImVec2(x + 40, y), false);
  frame();
  frame();
  EXPECT_FALSE(a.session->interacting);
  EXPECT_EQ(develop_ops(), before + 1);
  EXPECT_EQ(a.session->committed.exposure, seen.back());
  // The full render of the released value follows, and reaches the canvas.
  ASSERT_TRUE(frames_until(
      [&] { return a.session->shown && a.session->shown->first == a.session->current && !a.session->shown->second; }));

  // A double-click: its first click sets the value at once, its second resets it to 0; each commits.
  ASSERT_TRUE(frames_until([&] { return a.session->suggested_for == a.session->current; }));
  const float y2 = slider_rect("Exposure")->Max.y - 9;  // new suggestions may have moved it
  const int before_click = develop_ops();
  // 30 points to the side of the drag's press is well beyond ImGui's default double-click
  // distance, so this press starts a new click and does not pair up with the old one. It is also
  // right of the centre, which makes the value positive.
  mouse(ImVec2(x + 30, y2), true);
  frame();
  mouse(ImVec2(x + 30, y2), false);
  frame();
  EXPECT_GT(a.session->committed.exposure, 0);
  EXPECT_EQ(develop_ops(), before_click + 1);
  // The second press resets and its release adds nothing, so the pair of clicks comes to two
  // operations, not three.
  mouse(ImVec2(x + 30, y2), true);
  frame();
  mouse(ImVec2(x + 30, y2), false);
  frame();
  EXPECT_EQ(a.session->current.exposure, 0);
  EXPECT_EQ(a.session->committed.exposure, 0);
  EXPECT_EQ(develop_ops(), before_click + 2);
  ASSERT_TRUE(a.detail);
}

TEST_F(DevelopView, CropCardActions) {
  add_photo("a.jpg", 1);
  App& a = developing(false);
  ASSERT_TRUE(a.session);
  // Refers into a.session, so it is valid only as long as that session lives; nothing in the test
  // may close or replace it.
  auto& s = *a.session;
  // Without a worker the photo's original is given by hand.
  s.original = std::const_pointer_cast<Texture>(upload_texture(a.host().gpu, "develop-original", Rgba8(1500, 1000)));
  const int start = develop_ops();

  PanelEdit pe;
  // edit is the working copy and at_start the settings at the start of the panel frame. They begin
  // equal to the session, so that nothing counts as changed yet.
  pe.edit = pe.at_start = s.current;
  apply_crop_action(a, crop_action::Start{}, pe);
  ASSERT_TRUE(s.cropping);
  EXPECT_EQ(s.cropping->aspect, Aspect::original()) << "an uncropped photo starts on Original";

  // 4:5 on a landscape photo gives a landscape 5:4 frame.
  apply_crop_action(a, crop_action::SetAspect{Aspect::of(4, 5), false}, pe);
  // Crop sides are fractions of the photo, so the ratio has to be taken in pixels: at full height,
  // a width of 0.833 means 1250 by 1000, which is 1.25.
  EXPECT_NEAR(s.current.crop.w * 1500 / (s.current.crop.h * 1000), 1.25f, 1e-3f);
  // The action updates the session and the panel's working copy together; a stale copy could put
  // the old crop back when the panel frame ends.
  EXPECT_EQ(pe.edit.crop, s.current.crop);

  // Angle and contrast change in crop mode; Cancel restores only crop and angle.
  s.current.angle = 4;
  s.current.contrast = 30;
  apply_crop_action(a, crop_action::Cancel{}, pe);
  EXPECT_FALSE(s.cropping);
  EXPECT_EQ(s.current.angle, 0);
  EXPECT_EQ(s.current.crop, model::Crop{});
  EXPECT_EQ(s.current.contrast, 30) << "the other adjustments stay";
  EXPECT_EQ(develop_ops(), start) << "Cancel commits nothing";

  // Done commits crop and contrast together.
  apply_crop_action(a, crop_action::Start{}, pe);
  // Contrast 30 is still uncommitted after the Cancel, which is how one operation comes to carry
  // both changes. pe is then refreshed, as it was last in step with the session before this crop
  // was set.
  s.current.crop = model::Crop{0.1f, 0.1f, 0.5f, 0.5f};
  pe.edit = pe.at_start = s.current;
  apply_crop_action(a, crop_action::Done{}, pe);
  EXPECT_FALSE(s.cropping);
  EXPECT_EQ(develop_ops(), start + 1);
  EXPECT_EQ(s.committed.contrast, 30);

  // Crop on a cropped photo selects Free; Reset in crop mode asks for a commit at once.
  pe.edit = pe.at_start = s.current;
  apply_crop_action(a, crop_action::Start{}, pe);
  EXPECT_EQ(s.cropping->aspect, Aspect::free());
  // Cleared so that the flag checked below can only come from ResetCrop, which asks for a commit
  // through pe.
  pe.commit = false;
  apply_crop_action(a, crop_action::ResetCrop{}, pe);
  EXPECT_TRUE(pe.commit);
  EXPECT_EQ(pe.edit.crop, model::Crop{});

  // The end of a panel frame: in crop mode a slider release waits for Done, a reset commits at once
  // and crop mode stays on.
  s.current.crop = model::Crop{0.2f, 0.2f, 0.5f, 0.5f};
  // Saves the crop first, so the count below starts with nothing pending. Crop mode is still on
  // from the last Start.
  ASSERT_TRUE(a.commit_develop());
  const int in_crop = develop_ops();
  PanelEdit slid;
  slid.edit = slid.at_start = s.current;
  // Contrast alone differs from at_start, and commit is set, as after a slider's release.
  slid.edit.contrast = 50;
  slid.commit = true;
  finish_frame(a, slid, true);
  // The new value still reaches the session; only the saving is put off.
  EXPECT_EQ(s.current.contrast, 50);
  EXPECT_EQ(develop_ops(), in_crop) << "a release in crop mode waits for Done";
  PanelEdit reset;
  reset.edit = reset.at_start = s.current;
  // Handed over inside the PanelEdit this time, so finish_frame has to both apply the action and
  // commit it.
  reset.crop_action = crop_action::ResetCrop{};
  finish_frame(a, reset, true);
  EXPECT_EQ(develop_ops(), in_crop + 1);
  EXPECT_EQ(s.committed.crop, model::Crop{});
  EXPECT_TRUE(s.cropping);
}

TEST_F(DevelopView, SuggestionsAndLooksApplyAndToastOnlyWhenSaved) {
  add_photo("a.jpg", 1);
  App& a = developing(false);
  ASSERT_TRUE(a.session);
  auto& s = *a.session;
  // Committed beforehand with an angle and a crop that the suggestion does not have, so that
  // replacing all settings shows up as a change.
  s.current.angle = 2;
  s.current.crop = model::Crop{0.1f, 0.1f, 0.6f, 0.6f};
  ASSERT_TRUE(a.commit_develop());
  const int start = develop_ops();

  using develop::advice::Advice;
  using develop::advice::AdviceKind;
  Advice flat{"Add contrast", "", view_exposure(0.5f), 1, AdviceKind::Flat};
  flat.settings.contrast = 20;
  const Advice flat2{"More punch", "", view_exposure(0.2f), 0.5f, AdviceKind::Flat};
  const Advice dark{"Lift shadows", "", view_exposure(0.1f), 0.3f, AdviceKind::DarkShadows};
  // The dark card sits between the two Flat ones, so removal by kind has to pick out matches and
  // cannot just cut a run from the front.
  s.suggestions = {flat, dark, flat2};
  apply_advice(a, flat);
  EXPECT_EQ(s.suggestions.size(), 1u) << "every card of the kind goes at once";
  EXPECT_EQ(s.suggestions[0].title, "Lift shadows");
  EXPECT_EQ(s.current, flat.settings) << "a suggestion replaces all settings, crop and angle too";
  EXPECT_EQ(a.toast, "Applied: Add contrast");
  EXPECT_EQ(develop_ops(), start + 1);

  // A look keeps the crop and angle of the frame's start.
  model::Develop start_settings = s.current;
  // The session's own angle is 0 since the suggestion was applied, so an angle of 3 in the result
  // can only come from start_settings.
  start_settings.angle = 3;
  start_settings.crop = model::Crop{0.2f, 0.2f, 0.5f, 0.5f};
  develop::suggest::Look bw{"B&W", view_exposure(0.3f)};
  bw.develop.saturation = -100;
  bw.develop.angle = 0;
  apply_look(a, bw, start_settings);
  EXPECT_EQ(a.toast, "Applied B&W");
  EXPECT_TRUE(same_adjustments(s.current, bw.develop));
  EXPECT_EQ(s.current.angle, 3);
  EXPECT_EQ(s.current.crop, start_settings.crop);
  EXPECT_EQ(develop_ops(), start + 2);

  // A failed save shows its own toast, never "Applied".
  LevelFinding f;
  f.angle = -3.04f;
  // query_only makes SQLite refuse writes on this connection while reads go on working, so the
  // next three actions fail at the save.
  ASSERT_TRUE(a.catalog.conn.exec("PRAGMA query_only = 1"));
  apply_level(a, f);
  ASSERT_TRUE(a.toast);
  EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  apply_look(a, bw, view_exposure(0));
  EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  apply_advice(a, dark);
  EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  ASSERT_TRUE(a.catalog.conn.exec("PRAGMA query_only = 0"));
  // The call that failed above succeeds once writes are allowed again. Its toast gives the size of
  // the turn without the sign and with one decimal, 3.0 for -3.04, while the full value is stored.
  apply_level(a, f);
  EXPECT_EQ(a.toast, "Straightened by 3.0\xC2\xB0");
  EXPECT_EQ(s.committed.angle, -3.04f) << "exactly the finding's angle";
}

}  // namespace
}  // namespace brisolt::desktop::develop_view
