// The loupe: its zoom arithmetic as tables, the one-at-a-time full-size renders with a fake
// renderer, and the loupe of a real App in a headless ImGui context (full-render trigger, zoom
// requests, stepping, the grid-loupe transition and the debug-frames line).
#include "views/loupe.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop::loupe {
namespace {

using brisolt::testing::AppFixture;
using grid::Rect;

// Compares to a hundredth of a point, since the rectangles come from float scaling and centring.
void expect_rect(const Rect& got, const Rect& want) {
  EXPECT_NEAR(got.min.x, want.min.x, 0.01f);
  EXPECT_NEAR(got.min.y, want.min.y, 0.01f);
  EXPECT_NEAR(got.max.x, want.max.x, 0.01f);
  EXPECT_NEAR(got.max.y, want.max.y, 0.01f);
}

const Rect kLoupe{{0, 0}, {1000, 800}};
// A 2000 x 1000 texture in kLoupe: the inner 936 x 704 area, scaled by 0.468.
const Rect kFit{{32, 166}, {968, 634}};

TEST(LoupeZoom, FitRectangle) {
  struct Row {
    const char* name;
    std::optional<ImVec2> texture;
    Rect want;
  };
  // The margins are 32 at the sides and 48 above and below. The portrait photo is scaled by 704 /
  // 2000 = 0.352 to 352 × 704, so it starts at (1000 - 352) / 2 = 324. A zero-sized texture has no
  // ratio to scale by and falls back to the whole inset area.
  const std::vector<Row> rows = {
      {"landscape: as wide as the inset area, centred vertically", ImVec2(2000, 1000), kFit},
      {"portrait: as tall as the inset area", ImVec2(1000, 2000), Rect{{324, 48}, {676, 752}}},
      {"zero size: the inset area", ImVec2(0, 0), Rect{{32, 48}, {968, 752}}},
      {"no texture: inset by 80", std::nullopt, Rect{{80, 80}, {920, 720}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_rect(fit_rect(kLoupe, r.texture), r.want);
  }
}

TEST(LoupeZoom, PixelWidthOneToOneAndMaximum) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> full, known, preview;
    float fit_width, ppp;
    float x, z1, zmax;
  };
  // The columns are the three possible width sources, the fit width and pixels per point, then the
  // results. Z1 is X / (fit width × pixels per point), never below 1, and the maximum is twice
  // that. For 4096 pixels at 1024 points on a 2x display, Z1 is 4096 / 2048 = 2 and Zmax 4; 500
  // pixels over 1000 points would give 0.5 and is raised to 1.
  const std::vector<Row> rows = {
      {"the full render's width first", 5000, 3000, 640, 1000, 1, 5000, 5, 10},
      {"else the width in the details", std::nullopt, 3000, 640, 1000, 1, 3000, 3, 6},
      {"else twice the preview's", std::nullopt, std::nullopt, 640, 1000, 1, 1280, 1.28f, 2.56f},
      {"else 4096", std::nullopt, std::nullopt, std::nullopt, 1024, 1, 4096, 4, 8},
      {"two display pixels per point halve Z1", std::nullopt, std::nullopt, std::nullopt, 1024, 2, 4096, 2, 4},
      {"already magnified at fit: Z1 = 1, Zmax = 2", std::nullopt, 500, 640, 1000, 1, 500, 1, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const float x = pixel_width(r.full, r.known, r.preview);
    EXPECT_FLOAT_EQ(x, r.x);
    const float z1 = one_to_one(x, r.fit_width, r.ppp);
    EXPECT_FLOAT_EQ(z1, r.z1);
    EXPECT_FLOAT_EQ(max_zoom(z1), r.zmax);
  }
}

// The pan is the fraction of the photo that lies at the loupe's centre. Centred at zoom 2, the
// left edge is 500 - 0.5 × 1872 = -436. With pan 0 it would be 500, leaving a gap, so it stops at
// 0; at the other end it stops at 1000 - 1872 = -872. A side shorter than the loupe is centred
// whatever the pan.
TEST(LoupeZoom, PlacementClampsToCoverTheLoupe) {
  struct Row {
    const char* name;
    float zoom;
    ImVec2 pan;
    Rect want;
  };
  // At zoom 2 the photo is 1872 x 936: larger than the loupe both ways.
  const std::vector<Row> rows = {
      {"fit: the fit rectangle", 1, ImVec2(0.5f, 0.5f), kFit},
      {"fit ignores the pan (no gap to fill)", 1, ImVec2(0, 0), kFit},
      {"zoom 2 centred", 2, ImVec2(0.5f, 0.5f), Rect{{-436, -68}, {1436, 868}}},
      {"pan to the top-left stops at the loupe's edges", 2, ImVec2(0, 0), Rect{{0, 0}, {1872, 936}}},
      {"pan past the bottom-right stops there too", 2, ImVec2(1.5f, 1.5f), Rect{{-872, -136}, {1000, 800}}},
      {"zoom 1.2: wider than the loupe, not taller: centred vertically", 1.2f, ImVec2(0, 0),
       Rect{{0, 119.2f}, {1123.2f, 680.8f}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_rect(place(kLoupe, kFit, r.zoom, r.pan), r.want);
  }
}

TEST(LoupeZoom, ZoomAndPanKeepsThePointUnderTheAnchor) {
  struct Row {
    const char* name;
    float target;
    ImVec2 anchor;
    float zoom;
    Rect want;
  };
  // At (300, 300) the anchor lies (300 - 32) / 936 = 0.286 across the photo. At double width that
  // point is 536 from the left edge, so the edge goes to 300 - 536 = -236. Vertically the same sum
  // gives 32, which would open a gap at the top, hence 0.
  const std::vector<Row> rows = {
      {"zoom 2 at the centre", 2, ImVec2(500, 400), 2, Rect{{-436, -68}, {1436, 868}}},
      // The point under (300, 300) stays horizontally; vertically the top edge stops at 0.
      {"zoom 2 at (300, 300): x kept, y clamped", 2, ImVec2(300, 300), 2, Rect{{-236, 0}, {1636, 936}}},
      {"beyond the maximum: clamped to Zmax", 100, ImVec2(500, 400), 4, Rect{{-1372, -536}, {2372, 1336}}},
      {"below fit: clamped to 1", 0.5f, ImVec2(500, 400), 1, kFit},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoupeZoom z;
    const Rect got = zoom_and_pan(z, kLoupe, kFit, kFit, 4, r.target, r.anchor);
    EXPECT_FLOAT_EQ(z.zoom, r.zoom);
    expect_rect(got, r.want);
    expect_rect(place(kLoupe, kFit, z.zoom, z.pan), got);  // the stored pan gives the same rectangle
  }
}

TEST(LoupeZoom, RequestsLabelsAndTheFullRenderThreshold) {
  // A request of 0 toggles between fit and Z1; any other value here multiplies the current zoom,
  // so 1.5 at zoom 2 asks for 3. The last argument is Z1.
  EXPECT_FLOAT_EQ(request_target(0, 1, 4.5f), 4.5f) << "Z at fit: to Z1";
  EXPECT_FLOAT_EQ(request_target(0, 4.5f, 4.5f), 1) << "Z zoomed in: back to fit";
  EXPECT_FLOAT_EQ(request_target(0, 1.0005f, 3), 3) << "within 0.001 of fit counts as fit";
  EXPECT_FLOAT_EQ(request_target(1.5f, 2, 4), 3);
  EXPECT_FLOAT_EQ(request_target(2.0f / 3, 3, 4), 2);

  struct Row {
    const char* name;
    float image_width, ppp, x;
    bool sharpening;
    std::string want;
  };
  // The percentage is display pixels over photo pixels: 936 / 4096 is 22.9, shown as "23%". On a
  // 2x display 2048 points already cover 4096 pixels.
  const std::vector<Row> rows = {
      {"fit of a 4096-pixel photo", 936, 1, 4096, false, "23%"},
      {"one to one", 4096, 1, 4096, false, "100%"},
      {"one to one on a 2x display", 2048, 2, 4096, false, "100%"},
      {"waiting for the full render", 4096, 1, 4096, true, "100% · sharpening…"},
      {"rounded, no decimals", 1000, 1, 3000, false, "33%"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(zoom_label(r.image_width, r.ppp, r.x, r.sharpening), r.want);
  }
  // 640 × 1.05 = 672, and the comparison is strict, so one more point tips it. At two pixels per
  // point, 400 points count as 800.
  EXPECT_FALSE(wants_full(672, 1, 640)) << "exactly 1.05 times the preview";
  EXPECT_TRUE(wants_full(673, 1, 640));
  EXPECT_TRUE(wants_full(400, 2, 640)) << "display pixels count";
}

// A renderer that holds each render until the test lets it go, and records what it rendered. The
// render threads are detached, so they share its ownership.
struct GatedRenderer : std::enable_shared_from_this<GatedRenderer> {
  // Guards the fields below, which the render threads and the test both use while renders are
  // going on.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> rendered;
  // Counts permits given out in order: the render with index n goes on once this exceeds n. A
  // permit may be given before its render starts.
  int released = 0;
  int in_flight = 0, most_in_flight = 0;
  bool gated = true;

  // The returned function holds a shared pointer to this object, so a detached thread can finish
  // after the test has let go of it. The object must therefore be owned by a shared_ptr before
  // this is called.
  Renderer fn() {
    return [self = shared_from_this()](const jobs::Source& s) -> std::optional<Rgba8> {
      GatedRenderer& g = *self;
      std::unique_lock lock(g.mu);
      const std::string name = s.files.empty() ? "" : s.files[0].first.string();
      // The peak is updated while the lock is held, before the wait, so two overlapping renders
      // are seen even if neither has been released.
      g.most_in_flight = std::max(g.most_in_flight, ++g.in_flight);
      const int mine = static_cast<int>(g.rendered.size());
      g.rendered.push_back(name);
      g.cv.notify_all();
      // Waiting gives up the mutex, which lets the test inspect the state and call release while
      // this render is held.
      g.cv.wait(lock, [&] { return !g.gated || g.released > mine; });
      --g.in_flight;
      g.cv.notify_all();
      if (name == "fails") return std::nullopt;
      // The width identifies the render: 101 for the first, 102 for the second. A test can tell
      // from it whose image arrived.
      return Rgba8(static_cast<std::uint32_t>(100 + mine + 1), 10);
    };
  }
  // Returns once n renders have started; they may still be held at the gate. The time limit turns
  // a render that never starts into a failure instead of a hang.
  void wait_rendered(std::size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return rendered.size() >= n; }));
  }
  void release() {
    std::unique_lock lock(mu);
    ++released;
    cv.notify_all();
  }
  // Unlike release, this lets through the renders now waiting and all later ones.
  void open_gate() {
    std::unique_lock lock(mu);
    gated = false;
    cv.notify_all();
  }
  // Zero in flight means the renderer is about to return or has returned. The image may not have
  // reached the receiver yet, so callers still poll for it.
  void wait_idle() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return in_flight == 0; }));
  }
};

// The name doubles as the file path, which is how the fake renderer recognises "fails" and records
// the order.
jobs::Source source(const std::string& name) {
  jobs::Source s;
  s.files.emplace_back(name, imaging::FileKind::Image);
  return s;
}

// Drives take() until it stops waiting; the renders it waits for are released by then.
FullRenders::Taken settle(FullRenders& r, std::uint64_t ticket) {
  for (;;) {
    // The first answer other than Waiting is kept and returned, because an image can be taken once
    // and a second poll would say Gone.
    FullRenders::Taken t = r.take(ticket);
    if (t.poll != FullRenders::Poll::Waiting) return t;
    std::this_thread::yield();
  }
}

TEST(LoupeFullRenders, OneInFlightAndTheNewestRequestWins) {
  auto gp = std::make_shared<GatedRenderer>();
  GatedRenderer& g = *gp;
  FullRenders r(g.fn());
  const auto a = r.request(source("a"));
  // Without this wait, b could arrive before a's render has begun, and the test would no longer be
  // about a request made during a running render.
  g.wait_rendered(1);
  const auto b = r.request(source("b"));
  const auto c = r.request(source("c"));
  EXPECT_EQ(r.running(), 1);
  EXPECT_EQ(r.take(c).poll, FullRenders::Poll::Waiting);
  EXPECT_EQ(r.take(b).poll, FullRenders::Poll::Gone) << "b was replaced before it started";
  g.release();  // a finishes; its image is dropped, c starts on the same thread
  g.wait_rendered(2);
  EXPECT_EQ(r.take(a).poll, FullRenders::Poll::Gone);
  g.release();
  const auto taken = settle(r, c);
  ASSERT_EQ(taken.poll, FullRenders::Poll::Arrived);
  ASSERT_TRUE(taken.image);
  // b is absent: it was replaced while queued and never reached the renderer, so two renders were
  // started for three requests.
  EXPECT_EQ(g.rendered, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(g.most_in_flight, 1);
  EXPECT_EQ(r.started(), 2u);
  EXPECT_EQ(r.take(c).poll, FullRenders::Poll::Gone) << "taken once";
}

TEST(LoupeFullRenders, FailedAndDroppedRenders) {
  auto gp = std::make_shared<GatedRenderer>();
  GatedRenderer& g = *gp;
  // Opened before any render thread exists, so no lock is needed here, unlike the change further
  // down.
  g.gated = false;
  FullRenders r(g.fn());
  const auto failed = settle(r, r.request(source("fails")));
  EXPECT_EQ(failed.poll, FullRenders::Poll::Arrived);
  EXPECT_FALSE(failed.image) << "a failed render arrives empty";

  {
    std::unique_lock lock(g.mu);
    g.gated = true;
  }
  const auto d = r.request(source("d"));
  // Two, because the failed render was the first. Waiting here makes sure d is already running
  // when it is dropped.
  g.wait_rendered(2);
  r.drop();
  // d has index 1, so it needs two permits. The failed render passed an open gate and left the
  // count at 0.
  g.release();
  g.release();
  g.wait_idle();
  EXPECT_EQ(settle(r, d).poll, FullRenders::Poll::Gone) << "a dropped render's image is not kept";
}

// The loupe of a real App: two photos with small thumbnails and files that exist but do not
// decode, so the large previews never arrive and the thumbnail (320 x 200) is the preview. In the
// 1440 x 900 window the loupe spans x 252..1156 (904 wide): fit is 840 x 525.
class LoupeUi : public AppFixture {
 protected:
  App& start_loupe() {
    preview_options.manual = true;
    for (int i = 0; i < 2; ++i) {
      const auto path = lib.root() / ("p" + std::to_string(i) + ".jpg");
      std::ofstream(path) << "not a jpeg";
      brisolt::testing::PhotoSpec p;
      p.files.push_back({model::FileRole::original, path.filename().string(), path, ""});
      p.time = brisolt::testing::at(10, 0, i);
      p.thumb = brisolt::testing::seascape(320, 200, 0);
      lib.add(p);
    }
    App& a = start();
    // Replaced before the view changes to the loupe, so the first full render asked for already
    // goes to the fake.
    a.loupe_zoom.renders = FullRenders(renderer.fn());
    frame();
    a.select(0);
    a.view = View::Loupe;
    serve();
    return a;
  }
  void serve() {
    // Alternates drawing, which may ask for previews, with serving the queue until it is empty.
    // Several rounds cover requests that follow from earlier answers, and the last frame draws
    // what came in.
    for (int i = 0; i < 6; ++i) {
      frame();
      while (app->previews->serve_one()) {
      }
    }
    frame();
  }
  // Must be declared before the reference below, which is bound to the object it owns; members are
  // initialised in that order.
  std::shared_ptr<GatedRenderer> shared = std::make_shared<GatedRenderer>();
  GatedRenderer& renderer = *shared;
};

TEST_F(LoupeUi, FullRenderTriggerZoomRequestsAndStepping) {
  App& a = start_loupe();
  LoupeZoom& z = a.loupe_zoom;
  ASSERT_TRUE(a.loupe_rect);
  // 904 less the 32-point margins is 840, and the thumbnail's 320 : 200 shape makes that 525 high.
  EXPECT_NEAR(a.loupe_rect->width(), 840, 0.01f);
  EXPECT_NEAR(a.loupe_rect->height(), 525, 0.01f);
  // 840 points show a 320-pixel thumbnail magnified: the full render is asked for at fit.
  EXPECT_TRUE(z.full_key);
  // The pending receiver shows that the request is out; it is cleared when the image is taken.
  EXPECT_TRUE(z.full_rx);
  renderer.wait_rendered(1);
  EXPECT_EQ(z.label, "131%") << "840 of twice 320 pixels";

  // The request is applied by the next frame, so each one in this test is followed by a frame
  // before the zoom is read. X is 640 here and the fit is 840 wide, so Z1 is raised to 1.
  request_zoom(a, 0);
  frame();
  EXPECT_FLOAT_EQ(z.zoom, 1) << "already magnified at fit: Z1 = 1 and Z stays at fit";

  renderer.release();
  renderer.wait_idle();
  // The thread hands its image over just after the renderer returns.
  for (int i = 0; i < 10000 && z.full_rx; ++i) {
    std::this_thread::yield();
    frame();
  }
  ASSERT_TRUE(z.full);
  EXPECT_EQ(z.full->name, "loupe-full");
  EXPECT_EQ(z.full_width, 101u) << "the render's width";
  EXPECT_FALSE(z.full_rx);
  EXPECT_EQ(renderer.rendered.size(), 1u) << "asked once for the key";

  // Pretend a bigger render arrived: X = 3360 makes Z1 = 4.
  z.full_width = 3360;
  // The image goes but its width and key stay: 3360 / 840 gives Z1 = 4, and the unchanged key is
  // what keeps the loupe from asking for another render.
  z.full.reset();
  frame();
  request_zoom(a, 0);
  frame();
  EXPECT_FLOAT_EQ(z.zoom, 4);
  EXPECT_EQ(z.label, "100%");
  EXPECT_EQ(renderer.rendered.size(), 1u) << "the same key is not rendered again";
  request_zoom(a, 1.5f);
  frame();
  EXPECT_FLOAT_EQ(z.zoom, 6);
  // 6 × 1.5 would be 9, past the maximum of 8.
  request_zoom(a, 1.5f);
  frame();
  EXPECT_FLOAT_EQ(z.zoom, 8) << "Zmax = 2 × Z1";
  // Zoomed in, the photo covers the loupe and the published rectangle is cut to it.
  EXPECT_LE(a.loupe_rect->min.x, 252);
  EXPECT_GE(a.loupe_rect->max.x, 1156);
  EXPECT_FLOAT_EQ(a.image_rect->min.x, 252);
  EXPECT_FLOAT_EQ(a.image_rect->max.x, 1156);
  request_zoom(a, 0);
  frame();
  EXPECT_FLOAT_EQ(z.zoom, 1) << "Z when zoomed in: back to fit";

  // At either end of the list step returns false. A step that succeeds resets the zoom and
  // discards the full image, since both belong to the photo being left.
  EXPECT_FALSE(step(a, -1)) << "no photo before the first";
  ASSERT_TRUE(step(a, 1));
  frame();
  EXPECT_EQ(a.focus, 1u);
  EXPECT_EQ(z.asset, a.ids[1]);
  EXPECT_FLOAT_EQ(z.zoom, 1);
  EXPECT_FALSE(z.full) << "a new photo drops the old render";
  EXPECT_FALSE(step(a, 1)) << "no photo after the last";
  // A render for the second photo may be held at the gate; this lets its thread run to its end.
  renderer.open_gate();
}

TEST_F(LoupeUi, TransitionTimingAndTheDebugFramesLine) {
  renderer.gated = false;
  App& a = start_loupe();
  // The transition starts from the focused photo's cell, which exists once the grid has been
  // drawn.
  a.view = View::Grid;
  frame();
  frame();
  ASSERT_TRUE(a.focus_cell);
  // Copied, because the app's own value can change once the loupe opens.
  const Rect cell = *a.focus_cell;
  open(a);
  EXPECT_EQ(a.view, View::Loupe);
  ASSERT_EQ(a.zoom_anim.state, grid::ZoomState::Opening);
  EXPECT_EQ(a.zoom_anim.start, cell);
  // Eased progress 1 - (1 - u)^3 over 0.28 s.
  EXPECT_FLOAT_EQ(a.zoom_anim.eased(a.zoom_anim.time + 0.14), 0.875f);
  frame(0.1f);
  frame(0.1f);
  EXPECT_EQ(a.zoom_anim.state, grid::ZoomState::Opening) << "0.2 s in";
  frame(0.1f);
  EXPECT_EQ(a.zoom_anim.state, grid::ZoomState::Idle) << "0.3 s in";

  ASSERT_TRUE(a.loupe_rect);
  // Copied before closing, which clears the loupe's rectangle and uses it as the start of the way
  // back.
  const Rect from = *a.loupe_rect;
  // Switched on before the closing frames, so that silence during them means no empty cell and not
  // a disabled report.
  setenv("BRISOLT_DEBUG_FRAMES", "1", 1);
  ::testing::internal::CaptureStderr();
  close(a);
  EXPECT_EQ(a.view, View::Grid);
  EXPECT_EQ(a.zoom_anim.state, grid::ZoomState::Closing);
  EXPECT_EQ(a.zoom_anim.start, from);
  EXPECT_FALSE(a.loupe_rect);
  // Half a second, well past the 0.28 s the transition takes.
  for (int i = 0; i < 5; ++i) frame(0.1f);
  EXPECT_EQ(a.zoom_anim.state, grid::ZoomState::Idle);
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("EMPTY-CELL FRAME"), std::string::npos) << "the photo was visible in every frame";

  // A frame that hid the focused photo without drawing it elsewhere is reported.
  ::testing::internal::CaptureStderr();
  // The state is forced by hand, with no transition running, as normal drawing does not produce
  // it. It proves that the report works, without which the quiet run above would show nothing.
  a.empty_cell_frame = true;
  a.zoom_anim.state = grid::ZoomState::Idle;
  frame();
  const std::string line = ::testing::internal::GetCapturedStderr();
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("BRISOLT_DEBUG_FRAMES");
  EXPECT_NE(line.find("EMPTY-CELL FRAME at t="), std::string::npos);
}

}  // namespace
}  // namespace brisolt::desktop::loupe
