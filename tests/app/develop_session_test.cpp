/*
 * Checks when a develop session asks for a render and which results it accepts, with a fake GPU
 * counting the textures. A test queues results with `give`, lets the session take them and send
 * jobs in `pump`, and reads those jobs with `sent`. Because `sent` empties the queue, each call
 * shows only what was asked since the last one. Results carry the session's `seq`, and the session
 * drops those with another number. The later tests cover committing through a save callback and
 * fitting a crop to an aspect ratio, which need no worker.
 */
#include "app/develop_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/app/app_fixture.h"

namespace brisolt::desktop::develop_view {
namespace {

using brisolt::testing::FakeGpu;

model::Develop exposure(float e) {
  model::Develop d;
  d.exposure = e;
  return d;
}

// A session over a worker whose other ends the test holds: it plays the worker's results and reads
// the jobs the session sends.
class DevelopSession : public ::testing::Test {
 protected:
  // The two channels run in opposite directions. The session gets the sending end for jobs and the
  // receiving end for results, and the test keeps the other two.
  DevelopSession() {
    auto [job_tx, job_rx] = base::channel<Job>();
    auto [out_tx, out_rx] = base::channel<Out>();
    worker.emplace(Worker{std::move(job_tx), std::move(out_rx)});
    jobs_rx.emplace(std::move(job_rx));
    results.emplace(std::move(out_tx));
  }

  // A failed ASSERT returns only from this helper, so the test that called it goes on.
  void give(Out out) { ASSERT_TRUE(results->send(std::move(out))); }
  void pump() { s.pump(*worker, g); }
  // std::get throws if a job is not a render, so a test calling this also requires that the
  // session sent no other kind.
  std::vector<job::Render> sent() {
    std::vector<job::Render> all;
    while (auto j = jobs_rx->try_recv()) all.push_back(std::get<job::Render>(*j));
    return all;
  }
  // The default size gives the 3:2 photo on which the aspect test bases its numbers.
  void load(std::uint32_t w = 1500, std::uint32_t h = 1000) {
    give(out::Loaded{Rgba8(w, h), s.seq});
    pump();
  }
  out::Rendered rendered(const model::Develop& d, bool small,
                         std::optional<std::vector<develop::advice::Advice>> advice) {
    out::Rendered r;
    r.image = Rgba8(30, 20);
    r.bins = std::make_unique<Bins>();
    // A single marked bin is enough to recognise this histogram once it has reached the session.
    r.bins->luma[7] = 1;
    r.seq = s.seq;
    r.settings = d;
    r.small = small;
    // An empty optional is a render made without suggestions, which is not the same as a render
    // that found none.
    r.suggestions = std::move(advice);
    return r;
  }

  // Must come before `g`, which is made from it, and before `s`. Members are destroyed in reverse
  // order, so the session's textures are released while the fake still exists.
  FakeGpu fake;
  Gpu g = fake.gpu();
  std::optional<Worker> worker;
  std::optional<base::Receiver<Job>> jobs_rx;
  std::optional<base::Sender<Out>> results;
  // The load number is 4, so tests can use 3 and 5 for results that belong to other loads.
  Session s{model::AssetId(), 4, exposure(0.25f)};
};

TEST_F(DevelopSession, StartsFromTheGivenSettings) {
  EXPECT_EQ(s.current, exposure(0.25f));
  EXPECT_EQ(s.committed, s.current);
  EXPECT_FALSE(s.original || s.rendered || s.bins || s.shown || s.requested || s.cropping);
  EXPECT_FALSE(s.failed || s.before || s.interacting);
}

TEST_F(DevelopSession, AFailedLoadNeverAsksForARender) {
  give(out::Failed{s.seq});
  // Several pumps show that the failure lasts and that no later pump asks for a render.
  for (int i = 0; i < 3; ++i) pump();
  EXPECT_TRUE(s.failed);
  EXPECT_FALSE(s.original || s.rendered || s.bins);
  EXPECT_TRUE(sent().empty());
}

TEST_F(DevelopSession, ResultsOfAnotherLoadAreDropped) {
  // Numbers both below and above the session's own are refused: the match has to be exact.
  give(out::Loaded{Rgba8(10, 10), s.seq - 1});
  give(out::Failed{s.seq + 1});
  give(out::Auto{s.seq - 1, exposure(1)});
  pump();
  EXPECT_FALSE(s.original || s.failed || s.auto_settings);
  // A dropped result must not cost a texture either.
  EXPECT_EQ(fake.made, 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(DevelopSession, LoadThenOneFullRenderWithSuggestions) {
  load();
  ASSERT_TRUE(s.original);
  EXPECT_EQ(s.original->name, "develop-original");
  auto jobs = sent();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].seq, s.seq);
  EXPECT_EQ(jobs[0].settings, s.current);
  EXPECT_FALSE(jobs[0].small);
  // The first full render also asks for suggestions, since none belong to the current settings
  // yet.
  EXPECT_TRUE(jobs[0].suggest);
  pump();
  EXPECT_TRUE(sent().empty()) << "already asked";

  std::vector<develop::advice::Advice> advice(1);
  advice[0].title = "Flat";
  give(rendered(s.current, false, advice));
  pump();
  ASSERT_TRUE(s.rendered);
  EXPECT_EQ(s.rendered->name, "develop-rendered");
  ASSERT_EQ(s.suggestions.size(), 1u);
  EXPECT_EQ(s.suggested_for, s.current);
  ASSERT_TRUE(s.bins);
  EXPECT_EQ(s.bins->luma[7], 1u);
  EXPECT_EQ(s.shown, std::pair(s.current, false));
  EXPECT_TRUE(sent().empty()) << "shown already";

  // A render for settings the user has left: shown in place, its suggestions dropped.
  s.current = exposure(1);
  // An answer for 0.5 arrives when the user is already at 1. Its picture is still newer than the
  // one on screen, but its two suggestions would belong to the wrong settings.
  give(rendered(exposure(0.5f), false, std::vector<develop::advice::Advice>(2)));
  pump();
  EXPECT_EQ(s.suggestions.size(), 1u);
  EXPECT_EQ(s.shown, std::pair(exposure(0.5f), false));
  // One texture for the original and one for the render; the second render reuses the latter.
  EXPECT_EQ(fake.made, 2) << "the rendered texture is updated, not remade";
  EXPECT_EQ(fake.updates, 1);
  // Settings 1 are still not on screen, so the same pump asks for them.
  EXPECT_EQ(sent().size(), 1u);

  // A new load clears what was asked, so the new photo is rendered.
  give(out::Loaded{Rgba8(8, 8), s.seq});
  pump();
  EXPECT_EQ(fake.live, 2) << "the old original is released";
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(DevelopSession, DraggingRendersSmallThenOnceFull) {
  load();
  give(rendered(s.current, false, std::nullopt));
  pump();
  // Covers both pumps so far and empties the queue, so the loop below sees only the jobs of the
  // drag.
  ASSERT_TRUE(sent().size() == 1);
  s.interacting = true;
  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE(step);
    // The five steps run from 0.2 to 1.0, and the last one is the value expected after the drag
    // ends.
    s.current = exposure(static_cast<float>(step) * 0.2f);
    pump();
    pump();  // nothing new in the same settings
    auto jobs = sent();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].small);
    // Suggestions wait for the full render after the drag.
    EXPECT_FALSE(jobs[0].suggest);
    EXPECT_EQ(jobs[0].settings, s.current);
  }
  give(rendered(s.current, true, std::nullopt));
  pump();
  EXPECT_TRUE(sent().empty()) << "a small render is good enough while dragging";
  // The settings have not changed, but a small render no longer counts as enough, so a full one is
  // asked for.
  s.interacting = false;
  pump();
  auto jobs = sent();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].small);
  EXPECT_TRUE(jobs[0].suggest);
  EXPECT_EQ(jobs[0].settings, exposure(1.0f));
}

TEST_F(DevelopSession, PreviewAndCropChangeWhatIsRendered) {
  load();
  sent();
  // A preview replaces the settings to render while `current` stays as it was, and so do the
  // suggestions, which belong to `current`.
  s.preview = std::pair(std::string("Vivid"), exposure(0.75f));
  pump();
  auto jobs = sent();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].settings, exposure(0.75f));
  EXPECT_FALSE(jobs[0].suggest);
  s.preview.reset();
  // The last request was for the preview, so the photo's own settings have to be asked for again.
  pump();
  jobs = sent();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].settings, s.current);
  EXPECT_TRUE(jobs[0].suggest);

  s.current.crop = model::Crop{0.1f, 0.1f, 0.5f, 0.5f};
  s.current.exposure = 0.3f;
  s.before = true;
  // Entering crop mode turns the before view off and keeps a copy of the settings as they were on
  // entry, crop included.
  s.crop_start();
  ASSERT_TRUE(s.cropping);
  EXPECT_FALSE(s.before);
  EXPECT_EQ(s.cropping->aspect, Aspect::free());
  EXPECT_EQ(s.cropping->saved, s.current);
  pump();
  jobs = sent();
  ASSERT_EQ(jobs.size(), 1u);
  // The render leaves out the crop, so the whole photo is available while the crop is being
  // adjusted; `current` keeps its crop.
  EXPECT_EQ(jobs[0].settings.crop, model::Crop{});
  EXPECT_EQ(jobs[0].settings.exposure, s.current.exposure);
  EXPECT_FALSE(jobs[0].suggest);
}

// A look or a suggestion hovered is rendered without suggestions; once it is applied those
// settings are on screen already, and the suggestions still belong to the settings before: they
// are asked for again, once, so that a "Fix" never undoes what was applied.
TEST_F(DevelopSession, AnAppliedPreviewGetsItsOwnSuggestions) {
  load();
  sent();
  give(rendered(s.current, false, std::vector<develop::advice::Advice>(2)));
  pump();
  ASSERT_EQ(s.suggested_for, s.current);
  s.preview = std::pair(std::string("B&W"), exposure(0.75f));
  pump();
  auto jobs = sent();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].suggest);
  // The picture for 0.75 is now on screen, but `suggested_for` still names the older settings.
  give(rendered(exposure(0.75f), false, std::nullopt));
  pump();
  // Clicked: the hovered settings become the photo's.
  s.preview.reset();
  s.current = exposure(0.75f);
  pump();
  jobs = sent();
  ASSERT_EQ(jobs.size(), 1u) << "the suggestions of the settings shown";
  EXPECT_TRUE(jobs[0].suggest);
  EXPECT_EQ(jobs[0].settings, exposure(0.75f));
  // No answer has come yet, so this pump shows that the session remembers what it asked for.
  pump();
  EXPECT_TRUE(sent().empty()) << "asked once";
  give(rendered(exposure(0.75f), false, std::vector<develop::advice::Advice>(1)));
  pump();
  EXPECT_EQ(s.suggested_for, exposure(0.75f));
  EXPECT_EQ(s.suggestions.size(), 1u);
  pump();
  EXPECT_TRUE(sent().empty());
}

TEST_F(DevelopSession, LooksAndAutoSettings) {
  out::Looks looks;
  looks.seq = s.seq;
  looks.finding = LevelFinding{2.5f, 0.9f, 0, 0.5f, 1, 0.4f, develop::level::LevelKind::Horizon};
  looks.looks.emplace_back(develop::suggest::Look{"Auto", exposure(1)}, Rgba8(24, 16));
  looks.looks.emplace_back(develop::suggest::Look{"Vivid", exposure(2)}, Rgba8(24, 16));
  give(std::move(looks));
  give(out::Auto{s.seq, exposure(0.6f)});
  // One pump takes both waiting results, the looks and the auto settings.
  pump();
  ASSERT_EQ(s.looks.size(), 2u);
  EXPECT_EQ(s.looks[1].first.name, "Vivid");
  // Textures are named by their position in the list and not by the look.
  EXPECT_EQ(s.looks[0].second->name, "look-0");
  EXPECT_EQ(s.looks[1].second->name, "look-1");
  ASSERT_TRUE(s.finding);
  EXPECT_EQ(s.finding->angle, 2.5f);
  EXPECT_EQ(s.auto_settings, exposure(0.6f));
}

TEST_F(DevelopSession, CommitMarksCommittedOnlyWhenStored) {
  std::vector<model::OpBody> stored;
  bool fail = false;
  // Stands in for the catalog. It captures `fail` by reference, so the test can switch failure on
  // and off between commits.
  auto save = [&](model::OpBody op) {
    if (fail) return false;
    stored.push_back(std::move(op));
    return true;
  };
  EXPECT_TRUE(s.commit(save));
  EXPECT_TRUE(stored.empty()) << "nothing changed";

  s.current = exposure(0.5f);
  // Back at the committed value: commit compares the settings themselves, so a detour through 0.5
  // leaves nothing to save.
  s.current = exposure(0.25f);
  EXPECT_TRUE(s.commit(save));
  EXPECT_TRUE(stored.empty()) << "changed and changed back";

  s.current = exposure(0.5f);
  fail = true;
  EXPECT_FALSE(s.commit(save));
  EXPECT_EQ(s.committed, exposure(0.25f)) << "a failed save stays pending";
  fail = false;
  EXPECT_TRUE(s.commit(save));
  ASSERT_EQ(stored.size(), 1u);
  // The operation carries the full settings of the photo and not just the changed field.
  EXPECT_EQ(stored[0], model::OpBody(model::AssetSet{s.asset, model::DevelopValue{exposure(0.5f)}}));
  EXPECT_EQ(s.committed, exposure(0.5f));
  EXPECT_TRUE(s.commit(save));
  EXPECT_EQ(stored.size(), 1u) << "a second commit without a change makes nothing";
}

TEST(Aspect, LabelsAndRatios) {
  struct Case {
    Aspect aspect;
    bool flipped;
    float image_ratio;
    std::optional<float> ratio;
    const char* label;
  };
  // A fixed ratio follows the shape of the photo unless flipped: 4:5 gives 5/4 = 1.25 on a 1.5
  // photo and 4/5 = 0.8 on a 0.75 one. A square photo counts as wide, so 16:9 gives 16/9 there. A
  // zero side gives no ratio, which avoids a division by zero.
  const Case cases[] = {
      {Aspect::original(), false, 1.5f, 1.5f, "Original"},  {Aspect::original(), true, 1.5f, 1 / 1.5f, "Original"},
      {Aspect::free(), false, 1.5f, std::nullopt, "Free"},  {Aspect::free(), true, 0.5f, std::nullopt, "Free"},
      {Aspect::of(4, 5), false, 1.5f, 1.25f, "4:5"},        {Aspect::of(4, 5), true, 1.5f, 0.8f, "4:5"},
      {Aspect::of(4, 5), false, 0.75f, 0.8f, "4:5"},        {Aspect::of(16, 9), false, 0.75f, 9.0f / 16, "16:9"},
      {Aspect::of(16, 9), false, 1.0f, 16.0f / 9, "16:9"},  {Aspect::of(1, 1), true, 1.5f, 1.0f, "1:1"},
      {Aspect::of(3, 0), false, 1.5f, std::nullopt, "3:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} flipped={} r={}", c.label, c.flipped, c.image_ratio));
    EXPECT_EQ(c.aspect.label(), c.label);
    const auto r = c.aspect.ratio(c.flipped, c.image_ratio);
    // Stops the test if only one side has a value, so that the line below can read both.
    ASSERT_EQ(r.has_value(), c.ratio.has_value());
    if (r) {
      EXPECT_NEAR(*r, *c.ratio, 1e-6);
    }
  }
}

TEST_F(DevelopSession, SetAspectRefitsTheCropInCropModeOnly) {
  // Without a loaded photo there is no image ratio to fit to, so the crop has to stay as it is.
  s.set_aspect(Aspect::of(1, 1), false);  // nothing loaded yet
  EXPECT_EQ(s.current.crop, model::Crop{});
  load(1500, 1000);
  s.set_aspect(Aspect::of(1, 1), false);
  EXPECT_EQ(s.current.crop, model::Crop{}) << "crop mode is off";

  struct Case {
    Aspect aspect;
    bool flipped;
    std::optional<float> pixel_ratio;  // none: the crop stays
    float centre_x;                    // the old centre, 0.4, as far as the photo allows
  };
  // The starting crop runs from 0.1 to 0.7, so its centre is 0.4. At ratio 1.25 and full height
  // the width is 1.25 / 1.5 = 0.833; centred on 0.4 it would begin left of the photo, so the
  // centre moves to half that width, 0.417. The original ratio fills the whole width, which puts
  // the centre at 0.5.
  const Case cases[] = {
      {Aspect::of(4, 5), false, 1.25f, 0.625f / 1.5f}, {Aspect::of(4, 5), true, 0.8f, 0.4f},
      {Aspect::of(1, 1), false, 1.0f, 0.4f},           {Aspect::of(1, 1), true, 1.0f, 0.4f},
      {Aspect::original(), false, 1.5f, 0.5f},         {Aspect::free(), true, std::nullopt, 0.4f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} flipped={}", c.aspect.label(), c.flipped));
    s.current.crop = model::Crop{0.1f, 0.2f, 0.6f, 0.5f};
    // Leaves crop mode and enters it again, so the aspect and flip of the previous case don't
    // carry over.
    s.cropping.reset();
    s.crop_start();
    const model::Crop before = s.current.crop;
    s.set_aspect(c.aspect, c.flipped);
    EXPECT_EQ(s.cropping->aspect, c.aspect);
    EXPECT_EQ(s.cropping->flipped, c.flipped);
    const model::Crop& k = s.current.crop;
    if (!c.pixel_ratio) {
      EXPECT_EQ(k, before);
      continue;
    }
    // The crop is stored as fractions of the photo, so the sides are scaled to pixels of the 1500
    // by 1000 photo before their ratio is taken.
    EXPECT_NEAR(k.w * 1500 / (k.h * 1000), *c.pixel_ratio, 1e-3);
    // The small margin on the far edges allows for float rounding.
    EXPECT_TRUE(k.x >= 0 && k.y >= 0 && k.x + k.w <= 1.0001f && k.y + k.h <= 1.0001f);
    EXPECT_NEAR(k.x + k.w / 2, c.centre_x, 1e-3);
  }
  // Only the pump inside load() could send a job; changing the aspect asks for nothing until the
  // next pump.
  EXPECT_TRUE(sent().size() <= 1);
}

}  // namespace
}  // namespace brisolt::desktop::develop_view
