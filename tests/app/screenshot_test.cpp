// The screenshot mode's script, timing and output on a headless App with a hand-moved clock; the
// updater without an update framework; the PNG writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "app/menu.h"
#include "app/screenshot.h"
#include "imaging/png_write.h"
#include "runners/updater.h"
#include "support/app/app_fixture.h"
#include "support/app/xvfb.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/server/server.h"

namespace brisolt::desktop::devshot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisolt::testing::add_photo;

// Runs a script against a headless App whose window is replaced by callbacks: a capture request
// and a close are just counted, and printed lines are kept. No picture exists until a test calls
// deliver itself.
class Shot : public brisolt::testing::AppFixture {
 protected:
  // The App then reads the hand-moved clock, so timeouts pass only when a test advances it,
  // however slowly the frames run.
  Shot() { steady = clock.steady(); }
  void TearDown() override {
    // Menu choices and window actions queue outside the App, so leftovers would otherwise reach
    // the next test's first frame.
    menu::take();
    menu::take_window_actions();
  }

  // The order matters: photos are added before start() so that the first listing has them, and the
  // script is attached last, so its frame count and its clock begin after the setup.
  App& run_script(const std::string& script, int photos = 0, std::string file = "shot.png") {
    menu::imp::install();
    menu::take();
    for (int i = 0; i < photos; ++i) add_photo(lib, "p" + std::to_string(i) + ".jpg", i);
    App& a = start();
    // Scripts wait for the stored sign-in to be looked up; that thread's pace is not the frames'.
    settle_keychain();
    out = lib.root() / file;
    // This time is the one the one-minute cut-off is measured from.
    auto shot = std::make_unique<DevShot>(out, script, clock.now());
    shot->window.capture = [this] { ++captures; };
    shot->window.close = [this] { ++closes; };
    shot->print = [this](std::string_view line) { printed.emplace_back(line); };
    a.devshot = std::move(shot);
    return a;
  }
  // Frames until a capture is asked for; the frame number (ticks counted), 0 when none within n.
  std::uint32_t frames_until_capture(int n = 100) {
    for (int i = 0; i < n; ++i) {
      // Comparing with the count before the frame finds a new request even when the test has
      // already had earlier ones.
      const int before = captures;
      frame();
      if (captures > before) return app->devshot->frames;
    }
    return 0;
  }
  // Filters out the other printed lines, such as menu results and the saved message. The local out
  // hides the fixture's output path.
  std::vector<std::string> unknown() const {
    std::vector<std::string> out;
    for (const auto& l : printed) {
      if (l.starts_with("devshot: unknown")) out.push_back(l);
    }
    return out;
  }

  brisolt::testing::ManualClock clock;
  fs::path out;
  int captures = 0;
  int closes = 0;
  std::vector<std::string> printed;
};

TEST_F(Shot, AnEmptyScriptShootsAtFrame21ThenWritesAndCloses) {
  run_script("");
  EXPECT_EQ(frames_until_capture(), 21u);
  // The window delivers a capture: premultiplied, so the half-covered pixel comes back straight.
  app->devshot->deliver(Capture{2, 1, {10, 20, 30, 255, 50, 25, 0, 128}});
  // Delivery just hands over the pixels; the next frame writes the file, prints the line and
  // closes the window.
  frame();
  EXPECT_EQ(closes, 1);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "screenshot saved to " + out.string());
  auto png = testing::read_png(out);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 2u);
  EXPECT_EQ(png->height, 1u);
  // The second pixel has alpha 128, so 50 becomes 50 × 255 / 128 = 99.6, stored as 100, and 25
  // becomes 49.8, stored as 50. The opaque pixel is unchanged.
  EXPECT_EQ(png->pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 100, 50, 0, 128}));
  for (const auto& e : fs::directory_iterator(lib.root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temp file left: " << e.path();
  frame();
  EXPECT_EQ(closes, 1) << "the first delivery ends the run";
}

TEST_F(Shot, StepTimingOnePerFrameFromTheThird) {
  struct Row {
    const char* script;
    std::uint32_t frame;
  };
  // The first step runs at frame 3 and the next ones follow a frame apart. A wait adds its number:
  // wait:3 runs at 3, frames 4 to 6 pass, and the shot comes at 7. A missing or unreadable number
  // counts as 1, giving 5. Empty pieces between commas take no frame.
  const std::vector<Row> rows = {{"shot", 3},          {"wait:0,shot", 4},   {"wait:x,shot", 5}, {"wait:3,shot", 7},
                                 {" grid , shot ", 4}, {"grid,,  ,shot", 4}, {"wait,shot", 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    // The old App goes before run_script changes the library and the fixture's state for the next
    // one.
    app.reset();
    captures = 0;
    run_script(r.script);
    EXPECT_EQ(frames_until_capture(), r.frame);
    EXPECT_TRUE(unknown().empty());
  }
}

TEST_F(Shot, RatingsByStepAndThroughTheMenu) {
  App& a = run_script("all,rate:3,wait:2,rate:9,wait:2,select:1,menu:Photo>Rating>★★★★", 3);
  // Reads the stored rating from the library, so a pass means that the change was written and not
  // merely shown.
  auto rating = [&](std::size_t i) { return lib.detail(a.ids[i]).row.rating.value(); };
  frame();
  for (int i = 0; i < 4; ++i) frame();  // all at 3, rate:3 at 4
  EXPECT_EQ(rating(0), 3);
  EXPECT_EQ(rating(2), 3);
  for (int i = 0; i < 3; ++i) frame();  // wait:2 at 5, then 6 and 7 pass, rate:9 at 8
  EXPECT_EQ(rating(0), 0) << "a rating above 5 clears it";
  for (int i = 0; i < 5; ++i) frame();  // wait:2 at 9, select:1 at 12, menu at 13
  // The line is printed in the frame that runs the step, while the choice itself is still queued.
  ASSERT_EQ(printed.back(), "menu Photo>Rating>★★★★: chosen");
  EXPECT_EQ(rating(1), 0) << "the menu queue is drained on the next frame";
  frame();
  // Only the photo at index 1 was selected, so it gets the four stars and the one at index 0 keeps
  // its cleared rating.
  EXPECT_EQ(rating(1), 4);
  EXPECT_EQ(rating(0), 0);
}

TEST_F(Shot, WaitsecsHoldsEverythingEvenTheCutOff) {
  run_script("waitsecs:5");
  // The third frame runs the step, which fixes the start of the five seconds before the clock is
  // moved.
  for (int i = 0; i < 3; ++i) frame();
  clock.advance(4s);
  // Without the hold, a script with no steps left would have shot within these 40 frames.
  EXPECT_EQ(frames_until_capture(40), 0u);
  clock.advance(1s);
  EXPECT_GT(frames_until_capture(1), 0u);
}

// A step after "lrwait" waits for the Lightroom job's thread, however many frames that takes; the
// cut-off still ends the wait.
TEST_F(Shot, LrwaitHoldsTheStepsUntilTheJobIsInANamedPhase) {
  for (const bool cut_off : {false, true}) {
    SCOPED_TRACE(cut_off ? "cut off" : "the job's phase");
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool released = false;
    auto release = [&] {
      {
        const std::lock_guard lock(gate_mu);
        released = true;
      }
      gate_cv.notify_all();
    };
    // Called on the job's thread, which blocks here. The predicate makes it harmless if release()
    // comes before the wait begins. Returning nothing leads the job to the NoLibrary phase, one of
    // the two named in the script.
    jobs.lr_library = [&]() -> std::optional<std::filesystem::path> {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return released; });
      return std::nullopt;
    };
    app.reset();
    captures = 0;
    App& a = run_script("lightroom,lrwait:planned|nolibrary,shot");
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_TRUE(a.lr_job);
    EXPECT_EQ(frames_until_capture(60), 0u) << "no shot while the job reads";
    if (cut_off) {
      // 61 seconds is past the one-minute limit, so the shot comes while the job is still blocked;
      // the gate opens only afterwards, to let the thread end.
      clock.advance(61s);
      EXPECT_GT(frames_until_capture(3), 0u);
      release();
    } else {
      release();
      // The phase changes on another thread, so the test waits for it before counting frames;
      // otherwise three frames could pass too early.
      jobs.await_lightroom(*a.lr_job, [](const lightroom::Status& s) {
        return std::holds_alternative<lightroom::phase::NoLibrary>(s.phase);
      });
      EXPECT_GT(frames_until_capture(3), 0u) << "the shot follows the phase";
    }
    // The callback holds references to this iteration's mutex, condition variable and flag, so the
    // job must be finished before they go out of scope. The callback is then replaced for the same
    // reason.
    jobs.await_lightroom(*a.lr_job, [](const lightroom::Status& s) { return lightroom::finished(s.phase); });
    jobs.lr_library = [] { return std::nullopt; };
  }
}

TEST_F(Shot, ARunThatNeverSettlesIsCutOffAfterAMinuteAndRetriedEveryTwoSeconds) {
  run_script("shot:land");
  // With no photos and no develop step, the view this shot waits for is not reached, so neither
  // the script's end nor the frame count releases it.
  EXPECT_EQ(frames_until_capture(50), 0u);
  clock.advance(60s);
  EXPECT_EQ(frames_until_capture(1), 0u) << "60 seconds is not yet more than 60";
  clock.advance(1ms);
  EXPECT_GT(frames_until_capture(1), 0u);
  EXPECT_EQ(frames_until_capture(5), 0u);
  // No capture was delivered, so the request is repeated, but only once more than two seconds have
  // gone by since the last one.
  clock.advance(2001ms);
  EXPECT_GT(frames_until_capture(1), 0u);
}

TEST_F(Shot, ShotLandWaitsForDevelop) {
  run_script("shot:land,develop", 2);
  // shot:land at frame 3 doesn't stop the script: develop still runs at frame 4, and the capture
  // comes in that same frame.
  EXPECT_EQ(frames_until_capture(), 4u);
  EXPECT_EQ(app->view, View::Develop);
}

TEST_F(Shot, StackThenUnstackFromTheMenuRoundTrips) {
  App& a = run_script("all,menu:Photo>Stack,wait:2,all,menu:Photo>Unstack", 3);
  // all runs at frame 3 and the Stack choice at 4, which takes effect at 5. The wait holds until
  // 7, then all runs at 8, Unstack at 9, and its effect shows at 10, within the five frames below.
  for (int i = 0; i < 6; ++i) frame();
  ASSERT_EQ(a.rows.size(), 1u);
  ASSERT_TRUE(a.rows[0].stack);
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(a.rows.size(), 3u);
  for (const auto& r : a.rows) EXPECT_FALSE(r.stack);
  EXPECT_EQ(printed, (std::vector<std::string>{"menu Photo>Stack: chosen", "menu Photo>Unstack: chosen"}));
}

TEST_F(Shot, EveryStepNameIsKnownAndOnlyThose) {
  // Steps whose targets arrive later, or whose preconditions fail here, do nothing quietly.
  const std::string known =
      "wait:1,waitsecs:0,export:/nonexistent,merge,open:Albums,tag:a/b,dev:exposure=1,dev:bogus=1,auto,copy,paste,"
      "info,panels,menu:Nope,menudump,crop,cropbox:0.1;0.1;0.5;0.5,cropdone,aspect:1:1,line,look:Vivid,advice,"
      "advice:apply,level,levelsel,grid,loupe,loupezoom:2,rate:1,pick,reject,label:red,stack,bracket,select:+0,"
      "click:0:cmd,scope:tilted,scope:duplicates,search:x,import:/tmp,"
      "onboarding,"
      "onboarding:other,syncdialog,syncserver:http://"
      "127.0.0.1:1,linkstart,syncjoin:0,syncdemo,syncdemo:busy,linkwait,syncsignout,"
      "syncdemo:plain,sharesheet:Nope,lightroom,lrstart,lrwait,keepsheet,shot:land";
  // The added steps are each wrong in one way: an unknown name, an unknown scope, an argument
  // where none is taken, wrong case, and a quote in the name. The report gives the part before the
  // colon, with the quote escaped.
  run_script(known + ",bogus,scope:mars,all:3,Grid,sh\"ot:x", 2);
  // The Lightroom tab and the keep sheet come last: while one is up the Sync window takes no
  // answers.
  for (int i = 0; i < 120; ++i) {
    frame();
    // The link step's worker answers at the network's pace, not the frames': its answer is
    // awaited here and handed to the next frame.
    SyncDialog* d = app->sync_dialog ? &*app->sync_dialog : nullptr;
    if (d && d->reply && d->stage == LinkStage::NotLinked) {
      auto m = d->reply->recv_for(60s);
      ASSERT_TRUE(m) << "the link-start worker never answered";
      // The answer has been taken out of the worker's channel, so it is put into a new one for the
      // next frame to find. Room for one message lets send finish without a reader.
      auto [tx, rx] = base::bounded_channel<ReplyMsg>(1);
      ASSERT_TRUE(tx.send(std::move(*m)));
      d->reply.emplace(std::move(rx));
    }
    // So does the sign-out worker's: the script waits for it.
    if (app->signing_out) {
      auto done = app->signing_out->recv_for(60s);
      // The receiver has given its one answer, so it is cleared before finish_sign_out gets the
      // result.
      app->signing_out.reset();
      ASSERT_TRUE(done) << "the sign-out worker never answered";
      app->finish_sign_out(std::move(*done));
    }
  }
  EXPECT_TRUE(app->devshot->steps.empty()) << app->devshot->steps.size() << " steps left";
  EXPECT_EQ(unknown(), (std::vector<std::string>{"devshot: unknown step \"bogus\"", "devshot: unknown step \"scope\"",
                                                 "devshot: unknown step \"all\"", "devshot: unknown step \"Grid\"",
                                                 "devshot: unknown step \"sh\\\"ot\""}));
}

// The link step asks the server on a worker, as a click does: frames go on while the server
// holds its answer, and the script and the capture wait for the code.
TEST_F(Shot, TheLinkStepAsksTheServerOffTheInterfaceThread) {
  brisolt::testing::server::AccountServer server;
  // The request is held until release_stalls, which keeps the worker busy for as long as the test
  // needs.
  server.fault("POST", "/v1/link/start", brisolt::testing::server::Fault::stall(0));
  App& a = run_script("syncdialog,syncserver:" + server.url() + ",linkstart,shot");
  // Far more frames than the script has steps; were the request made on this thread, the loop
  // would hang here.
  for (int i = 0; i < 40; ++i) frame();
  ASSERT_TRUE(a.sync_dialog);
  EXPECT_TRUE(a.sync_dialog->reply) << "the link-start worker is out";
  EXPECT_EQ(a.sync_dialog->stage, LinkStage::NotLinked);
  EXPECT_EQ(captures, 0) << "no capture before the code is there";
  // The held request ends; the worker answers with the failure, and the window shows it.
  server.release_stalls();
  // Read straight from the channel with no frame in between, so the test sees the worker's own
  // answer before the App consumes it.
  auto answer = a.sync_dialog->reply->recv_for(60s);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

TEST_F(Shot, AnUnknownExtensionFailsAndStillCloses) {
  run_script("shot", 0, "shot.bmp");
  ASSERT_GT(frames_until_capture(), 0u);
  app->devshot->deliver(Capture{1, 1, {1, 2, 3, 255}});
  // A failed write must still close the window, or an unattended run would not end.
  frame();
  EXPECT_EQ(closes, 1);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].starts_with("screenshot failed: ")) << printed[0];
  EXPECT_FALSE(fs::exists(out));
}

TEST(ShotText, ScriptPiecesAndStraightAlpha) {
  // Blanks and tabs are trimmed around each piece but kept inside it, and empty pieces are
  // dropped.
  EXPECT_EQ(split_script(" a ,b,, c:d e ,\t"), (std::vector<std::string>{"a", "b", "c:d e"}));
  EXPECT_TRUE(split_script("").empty());
  struct P {
    const char* name;
    std::vector<std::uint8_t> in, out;
  };
  // Each channel becomes value × 255 / alpha, rounded and limited to 255: 64 at alpha 128 gives
  // 127.5, so 128, and 200 at alpha 100 would give 510, so 255. Alpha 0 is left alone, which also
  // avoids dividing by zero.
  for (const P& p :
       {P{"opaque unchanged", {1, 2, 3, 255}, {1, 2, 3, 255}}, P{"clear unchanged", {9, 9, 9, 0}, {9, 9, 9, 0}},
        P{"half", {64, 0, 127, 128}, {128, 0, 253, 128}}, P{"rounds to nearest", {1, 1, 1, 3}, {85, 85, 85, 3}},
        P{"clamped", {200, 0, 0, 100}, {255, 0, 0, 100}}, P{"alpha 254", {254, 0, 0, 254}, {255, 0, 0, 254}}}) {
    SCOPED_TRACE(p.name);
    auto px = p.in;
    unpremultiply(px);
    EXPECT_EQ(px, p.out);
  }
}

TEST(PngWrite, RoundTripsAndRefusesBadSizes) {
  brisolt::testing::TempDir dir("brisolt-png");
  std::vector<std::uint8_t> px(7 * 5 * 4);
  // The product wraps at 256, giving varied bytes and mostly partial alphas. They must come back
  // unchanged, so write_capture takes straight alpha and converts nothing.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37);
  ASSERT_TRUE(write_capture(dir / "a.png", Capture{7, 5, px}).has_value());
  auto back = testing::read_png(dir / "a.png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, px);
  EXPECT_FALSE(imaging::encode_png_rgba(0, 5, {}).has_value());
  // A 2 by 2 picture needs 16 bytes and px has 140; the length must match the size exactly.
  EXPECT_FALSE(imaging::encode_png_rgba(2, 2, px).has_value());
  // The extension is compared without regard to case.
  EXPECT_TRUE(write_capture(dir / "UPPER.PNG", Capture{7, 5, px}).has_value());
}

TEST(Updater, WithoutAnUpdateFrameworkNothingHappens) {
  brisolt::testing::TempDir dir("brisolt-updater");
  const fs::path exe = dir / "Brisolt.app" / "Contents" / "MacOS" / "brisolt";
  // Only the folders are made; the executable itself is not needed, since its path merely tells
  // where to look for the framework.
  fs::create_directories(exe.parent_path());
  {
    brisolt::testing::LogCapture log("trace");
    updater::start(exe);
    updater::start(fs::path("brisolt"));
    EXPECT_TRUE(log.matching("updater").empty());
  }
  // An empty folder with the right name gets past the search but can't be loaded, so this start
  // logs a line where the earlier ones were silent.
  fs::create_directories(dir / "Brisolt.app" / "Contents" / "Frameworks" / "Sparkle.framework");
  {
    brisolt::testing::LogCapture log("trace");
    updater::start(exe);
    EXPECT_EQ(log.matching("couldn't load Sparkle.framework").size(), 1u);
  }
  EXPECT_FALSE(updater::controller());
  // NEEDED is a flag and not a count: however often it is set, one check_now clears it, even with
  // no updater to ask.
  for (int i = 0; i < 3; ++i) updater::NEEDED = true;
  EXPECT_FALSE(updater::check_now()) << "no updater to ask";
  EXPECT_FALSE(updater::NEEDED.load());
  // The bar never gets an update item.
  menu::imp::install();
  EXPECT_EQ(menu::imp::dump().find("Check for Updates"), std::string::npos);
}

}  // namespace
}  // namespace brisolt::desktop::devshot
