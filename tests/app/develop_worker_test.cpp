/*
 * Tests the code that decodes and renders photos away from the interface, at three depths. The
 * work function runs over a queue that is already full and closed, which makes the merging of jobs
 * repeatable. Single calls to run share one photo state, so the content of results can be checked,
 * and the started Worker is tested for its channels and its shutdown. Results are drained from the
 * output channel and, where a sequence matters, turned into short strings by describe.
 */
#include "app/develop_worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/library/library.h"

namespace brisolt::desktop::develop_view {
namespace {

using brisolt::testing::Library;
namespace fs = std::filesystem;

// What a result says, for comparing runs: its kind, seq and, for renders, exposure and size flag.
std::string describe(const Out& out) {
  // A new result type in Out needs its own branch here: without one the lambda would reach its end
  // without returning a string.
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, out::Loaded>) return fmt::format("loaded {}", o.seq);
        // The exposure prints in its shortest form, so 1.0f with the small flag at seq 1 reads
        // "rendered 1 1 small".
        if constexpr (std::is_same_v<T, out::Rendered>)
          return fmt::format("rendered {} {}{}{}", o.seq, o.settings.exposure, o.small ? " small" : "",
                             o.suggestions ? " suggest" : "");
        if constexpr (std::is_same_v<T, out::Failed>) return fmt::format("failed {}", o.seq);
        if constexpr (std::is_same_v<T, out::Auto>) return fmt::format("auto {}", o.seq);
        if constexpr (std::is_same_v<T, out::Looks>) return fmt::format("looks {}", o.seq);
      },
      out);
}

// Does not wait: it stops at the first empty try_recv. Call it after work or run has returned on
// the same thread, or results may be left out.
std::vector<Out> drain(base::Receiver<Out>& rx) {
  std::vector<Out> all;
  while (auto o = rx.try_recv()) all.push_back(std::move(*o));
  return all;
}

class DevelopWorker : public ::testing::Test {
 protected:
  jobs::Source source_of(std::vector<std::pair<fs::path, imaging::FileKind>> files) {
    jobs::Source s;
    s.files = std::move(files);
    return s;
  }
  // The 2.0f tilt is what the horizon finding in ResultsCarryWhatTheJobGave is measured against.
  jobs::Source photo(const std::string& name, std::uint32_t w = 600, std::uint32_t h = 400) {
    return source_of({{lib.write_image(name, brisolt::testing::seascape(w, h, 2.0f)), imaging::FileKind::Image}});
  }
  // Settings other than the exposure keep their defaults, so the exposure is enough to tell two
  // renders apart in describe.
  static job::Render render(std::uint64_t seq, float exposure, bool small = false, bool suggest = false) {
    model::Develop d;
    d.exposure = exposure;
    return job::Render{seq, d, small, suggest};
  }

  Library lib;
};

TEST_F(DevelopWorker, QueuedJobsMergeAndOneRepaintFollowsTheBurst) {
  const jobs::Source a = photo("a.jpg"), b = photo("b.jpg");
  struct Case {
    const char* name;
    std::vector<Job> jobs;
    std::vector<std::string> expected;
  };
  // Loads merge only when they are neighbours: in the second case the render between them keeps
  // load A alive, while load B still cancels that render. A load that succeeds gives two results,
  // loaded and then looks.
  const std::vector<Case> cases = {
      {"load A, load B: only B is decoded", {job::Load{a, 1}, job::Load{b, 2}}, {"loaded 2", "looks 2"}},
      {"load A, render, load B: A runs, the render is dropped",
       {job::Load{a, 1}, render(1, 0.5f), job::Load{b, 2}},
       {"loaded 1", "looks 1", "loaded 2", "looks 2"}},
      {"load then render: both run in order",
       {job::Load{a, 1}, render(1, 0.5f)},
       {"loaded 1", "looks 1", "rendered 1 0.5"}},
      {"two renders back to back: only the second",
       {job::Load{a, 1}, render(1, 0.25f, true), render(1, 0.75f, false, true)},
       {"loaded 1", "looks 1", "rendered 1 0.75 suggest"}},
      {"auto is never lost",
       {job::Load{a, 1}, job::Auto{1}, render(1, 0.5f, true), render(1, 1.0f, true)},
       {"loaded 1", "looks 1", "auto 1", "rendered 1 1 small"}},
      {"render and auto of another seq give nothing",
       {job::Load{a, 1}, render(2, 0.5f), job::Auto{2}},
       {"loaded 1", "looks 1"}},
      {"a source without candidates fails at once", {job::Load{source_of({}), 7}}, {"failed 7"}},
      {"a missing first file is passed over",
       {job::Load{source_of({{lib.root() / "gone.jpg", imaging::FileKind::Image}, a.files[0]}), 3}},
       {"loaded 3", "looks 3"}},
      {"an undecodable file alone fails",
       {job::Load{source_of({{lib.root() / "a.cr2", imaging::FileKind::Raw}}), 4}},
       {"failed 4"}},
  };
  // Three bytes make a file that exists but can't be decoded, unlike gone.jpg, which is never
  // written.
  brisolt::testing::write_file(lib.root() / "a.cr2", std::vector<unsigned char>{'n', 'o', 't'});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [job_tx, job_rx] = base::channel<Job>();
    auto [out_tx, out_rx] = base::channel<Out>();
    for (const auto& j : c.jobs) ASSERT_TRUE(job_tx.send(j));
    {
      // Moving the sender into a local closes the channel at the end of this block. With it open,
      // work would go on waiting for jobs instead of returning.
      auto closing = std::move(job_tx);
    }
    int repaints = 0;
    work(job_rx, out_tx, [&] { ++repaints; });
    std::vector<std::string> got;
    for (const auto& o : drain(out_rx)) got.push_back(describe(o));
    EXPECT_EQ(got, c.expected);
    // One repaint is expected for a single failure just as for the case with four results.
    EXPECT_EQ(repaints, 1);
  }
}

TEST_F(DevelopWorker, ResultsCarryWhatTheJobGave) {
  auto [out_tx, out_rx] = base::channel<Out>();
  // Starts empty; the load fills it, and the renders below read the photo from it.
  std::optional<LoadedPhoto> photo_state;
  run(job::Load{photo("p.jpg", 1200, 840), 5}, photo_state, out_tx);
  auto loaded = drain(out_rx);
  ASSERT_EQ(loaded.size(), 2u);
  const auto& l = std::get<out::Loaded>(loaded[0]);
  EXPECT_EQ(l.image.width, 1200u);
  EXPECT_EQ(l.image.height, 840u);
  EXPECT_EQ(l.image.pixels[3], 255);
  const auto& looks = std::get<out::Looks>(loaded[1]);
  ASSERT_EQ(looks.looks.size(), 6u);
  EXPECT_EQ(looks.looks[0].first.name, "Auto");
  for (const auto& [look, image] : looks.looks) {
    // The looks are 240 wide and keep the proportions: 840 * 240 / 1200 = 168.
    EXPECT_EQ(image.width, 240u);
    EXPECT_EQ(image.height, 168u);
  }
  ASSERT_TRUE(looks.finding);  // the seascape's horizon
  EXPECT_NEAR(std::abs(looks.finding->angle), 2.0f, 0.5f);

  model::Develop d;
  d.exposure = 0.5f;
  d.angle = 2.0f;
  d.crop = model::Crop{0.1f, 0.1f, 0.5f, 0.5f};
  // Two passes cover both flags: full size with suggestions, then small without.
  for (bool small : {false, true}) {
    SCOPED_TRACE(small ? "small" : "full");
    run(job::Render{5, d, small, !small}, photo_state, out_tx);
    auto r = drain(out_rx);
    ASSERT_EQ(r.size(), 1u);
    auto& rendered = std::get<out::Rendered>(r[0]);
    EXPECT_EQ(rendered.settings, d);
    EXPECT_EQ(rendered.small, small);
    EXPECT_EQ(rendered.suggestions.has_value(), !small);
    const auto& source = small ? *photo_state->small : *photo_state->full;
    // The bins are compared with a histogram of the rendered picture, after angle and crop, and
    // not of the source.
    const auto expected = develop::render(source, d);
    EXPECT_EQ(rendered.image, to_rgba(expected));
    ASSERT_TRUE(rendered.bins);
    EXPECT_EQ(*rendered.bins, develop::histogram(expected));
  }

  // A failed load keeps the photo before it: renders for the failed seq find nothing, those of the
  // kept one still render.
  run(job::Load{jobs::Source{}, 6}, photo_state, out_tx);
  run(render(6, 0.1f), photo_state, out_tx);
  run(render(5, 0.1f), photo_state, out_tx);
  std::vector<std::string> got;
  for (const auto& o : drain(out_rx)) got.push_back(describe(o));
  EXPECT_EQ(got, (std::vector<std::string>{"failed 6", "rendered 5 0.1"}));
}

// The long side is limited to 2048 for the full copy and 1280 for the small one, and smaller
// photos are not enlarged. For 4000x3000 the heights are 3000 * 2048 / 4000 = 1536 and 3000 * 1280
// / 4000 = 960. A side never shrinks to 0: 1x3000 keeps its width of 1.
TEST(DevelopWorkerSizes, FullAndSmallCopies) {
  struct Case {
    std::uint32_t w, h, full_w, full_h, small_w, small_h;
  };
  const Case cases[] = {
      {4000, 3000, 2048, 1536, 1280, 960}, {1000, 700, 1000, 700, 1000, 700},    {2048, 1, 2048, 1, 1280, 1},
      {1, 3000, 1, 2048, 1, 1280},         {2049, 2049, 2048, 2048, 1280, 1280}, {1280, 1280, 1280, 1280, 1280, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    const LoadedPhoto p = prepare(imaging::Rgb8(c.w, c.h), 9);
    EXPECT_EQ(p.seq, 9u);
    EXPECT_EQ(p.full->width, c.full_w);
    EXPECT_EQ(p.full->height, c.full_h);
    EXPECT_EQ(p.small->width, c.small_w);
    EXPECT_EQ(p.small->height, c.small_h);
  }
}

TEST(DevelopWorkerThread, RunsUntilTheJobChannelCloses) {
  Library lib;
  const fs::path file = lib.write_image("t.jpg", brisolt::testing::scene(300, 200, 1));
  // The repaint callback runs on the worker's thread, so the counter needs the lock. These locals
  // stand before the worker so that they are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  int repaints = 0;
  auto worker = Worker::start([&] {
    std::lock_guard lock(mu);
    ++repaints;
    cv.notify_all();
  });
  jobs::Source s;
  s.files = {{file, imaging::FileKind::Image}};
  ASSERT_TRUE(worker.jobs.send(job::Load{s, 1}));
  auto first = worker.results.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<out::Loaded>(*first));
  auto second = worker.results.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<out::Looks>(*second));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return repaints > 0; }));
  }
  // Dropping the job sender ends the thread, which drops its result sender.
  {
    auto closing = std::move(worker.jobs);
  }
  // An empty answer could also mean the wait ran out; finished tells that the channel has really
  // closed.
  EXPECT_FALSE(worker.results.recv_for(std::chrono::seconds(60)));
  EXPECT_TRUE(worker.results.finished());
}

}  // namespace
}  // namespace brisolt::desktop::develop_view
