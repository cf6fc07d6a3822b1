#include "app/listing_saver.h"

#include <atomic>
#include <optional>
#include <stop_token>

#include "base/log.h"
#include "base/thread.h"

namespace brisolt::desktop {
namespace {

std::shared_ptr<spdlog::logger> listing_saver_log() { return base::logger("brisolt_desktop::app"); }

}  // namespace

ListingSaver::ListingSaver(import::LibraryPaths paths, Options options)
    : paths_(std::move(paths)), options_(std::move(options)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

ListingSaver::~ListingSaver() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ListingSaver::run(std::stop_token stop) {
  base::set_thread_name("listing-saver");
  const base::Steady& clock = options_.clock;
  // A save under way (seconds for a million photos) ends at its next read when the window closes;
  // the file it would have replaced stays whole.
  std::atomic<bool> stopping{false};
  const std::stop_callback on_stop(stop, [&stopping] { stopping = true; });
  auto opened = paths_.open();
  if (!opened) {
    listing_saver_log()->warn("listing index saver not started: {}", opened.error().display());
    return;
  }
  catalog::Catalog* cat = &opened->first;
  cat->conn.stop_when(&stopping);
  std::optional<int64_t> seen;   // the data version last read
  std::optional<int64_t> saved;  // the data version last saved
  base::SteadyTime changed = clock.now();
  for (;;) {
    if (auto version = cat->data_version(); !version) {
      listing_saver_log()->warn("listing index saver: {}", version.error().display());
    } else if (*version != seen) {
      seen = *version;
      changed = clock.now();
    } else if (seen != saved && clock.now() - changed >= options_.idle) {
      auto written = cat->save_listing_index_once(options_.min_photos);
      if (stopping) return;
      if (!written) listing_saver_log()->warn("couldn't save the listing index: {}", written.error().display());
      // A failure is not tried again until the library changes.
      saved = seen;
      if (options_.saved) options_.saved(written.value_or(false));
    }
    if (!clock.wait_until(base::saturating_add(clock.now(), options_.poll), stop)) return;
  }
}

}  // namespace brisolt::desktop
