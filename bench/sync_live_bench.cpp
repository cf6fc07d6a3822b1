// From a rating committed on one machine to its arrival in the other machine's catalog: two
// Syncers on two catalogs of one library, through the loopback account server and its live
// socket, on the real clocks (the two 1.5-second nudge delays included).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "runners/sync_runner.h"
#include "support/server/library_log.h"
#include "support/server/live_notes.h"
#include "support/server/server.h"

namespace {

using namespace brisolt;
namespace srv = testing::server;

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "sync_live_bench: %s\n", what.c_str());
  std::exit(1);
}

// Both optionals start empty, so each side can be filled in stages, catalog before syncer, and
// emptied in a chosen order at the end.
struct Side {
  std::filesystem::path path;
  std::optional<catalog::Catalog> catalog;
  std::optional<desktop::sync::Syncer> syncer;
};

void BM_RatingArrivesThroughTheLiveSocket(benchmark::State& state) {
  srv::AccountServer server;
  srv::LibraryLog log(server);
  srv::LiveNotes notes(server, &log);
  const std::string email = "bench@example.com";
  const auto library = model::LibraryId::generate();
  server.add_library(email, library.to_string(), "Bench");
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("brisolt-live-bench-{}", getpid());
  std::filesystem::create_directories(dir);

  std::mutex mu;
  std::condition_variable cv;
  auto repaint = [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  };
  Side a, b;
  const model::AssetId photo;
  for (auto* s : {&a, &b}) {
    s->path = dir / (s == &a ? "a.sqlite" : "b.sqlite");
    auto conn = catalog::Connection::open(s->path.string());
    if (!conn) fail("open");
    // Both catalogs are created under the same library id, which is what makes them two copies of
    // one library.
    auto cat = catalog::Catalog::init(std::move(*conn), library);
    if (!cat) fail(cat.error().display());
    s->catalog.emplace(std::move(*cat));
  }
  // Only side a commits the photo, so finding it in b's catalog shows that it came across.
  if (!a.catalog->commit_all({model::AssetCreate{photo, model::AssetMeta{}}})) fail("commit");
  for (auto* s : {&a, &b})
    s->syncer.emplace(desktop::sync::Syncer::start(
        s->path, {},
        sync::Credentials{server.url(), email,
                          server.add_device(email, s == &a ? "A" : "B", s->catalog->device.to_string())},
        repaint));

  // Reads b's catalog afresh on each call. Gives -1 when the query fails or the photo is absent,
  // which keeps "not here yet" apart from 0, an unrated photo that has arrived.
  auto rating = [&]() -> int {
    auto rows = b.catalog->list_assets(catalog::query::AssetFilter{});
    if (!rows) return -1;
    for (const auto& r : *rows)
      if (r.id == photo) return r.rating.value();
    return -1;
  };
  // done() runs with mu held, and repaint takes mu before notifying, so a wake-up cannot fall
  // between a false check and the wait. After a minute without success the process exits.
  auto await = [&](const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done(); })) fail("nothing arrived in a minute");
  };
  // Both connected and the photo over before the clock starts.
  await([&] { return a.syncer->status().live && b.syncer->status().live && rating() == 0; });

  std::uint8_t stars = 0;
  for (auto _ : state) {
    // Runs 1, 2, 3, 4, 5, then 1 again (5 % 5 + 1), so the value always differs from the last
    // round's and an old rating cannot end the wait.
    stars = static_cast<std::uint8_t>(stars % 5 + 1);
    // Cleared before the commit: clearing it later could wipe out the signal of this very rating
    // and leave the wait to time out.
    b.syncer->changed->store(false);
    if (!a.catalog->commit_all({model::AssetSet{photo, model::RatingValue{model::Rating::try_from(stars).value()}}}))
      fail("commit");
    a.syncer->nudge();
    await([&] { return b.syncer->changed->load() && rating() == stars; });
  }
  // The handles are copied out first because resetting the syncers makes them unreachable. The
  // catalogs and their directory go only after await_none has returned for both.
  std::vector<std::shared_ptr<desktop::sync::Running>> running{a.syncer->running, b.syncer->running};
  a.syncer.reset();
  b.syncer.reset();
  for (auto& r : running) r->await_none();
  a.catalog.reset();
  b.catalog.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RatingArrivesThroughTheLiveSocket)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
