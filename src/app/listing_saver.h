// Saves the catalog's listing index beside the catalog once the library has been idle a while,
// so that a session that ends without closing its window still leaves the next start a recent
// index. It runs on a thread of its own with a connection of its own: the frame loop never waits
// for it, and its index exists only while it saves.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "catalog/catalog.h"
#include "import/library.h"

namespace brisolt::desktop {

inline constexpr std::chrono::seconds kListingSaveIdle{30};
inline constexpr std::chrono::seconds kListingSavePoll{2};

struct ListingSaverOptions {
  std::chrono::nanoseconds idle = kListingSaveIdle;  // no commit by any connection for this long
  std::chrono::nanoseconds poll = kListingSavePoll;  // how often it looks for commits
  size_t min_photos = catalog::kListingSaveMinPhotos;
  base::Steady clock = base::Steady::system();
  std::function<void(bool written)> saved = nullptr;  // after each save it tried
};

class ListingSaver {
 public:
  using Options = ListingSaverOptions;
  static constexpr std::chrono::seconds kIdle = kListingSaveIdle;
  static constexpr std::chrono::seconds kPoll = kListingSavePoll;

  explicit ListingSaver(import::LibraryPaths paths, Options options = {});
  // Stops the thread (a save under way ends at its next read of the catalog).
  ~ListingSaver();
  ListingSaver(const ListingSaver&) = delete;
  ListingSaver& operator=(const ListingSaver&) = delete;

 private:
  void run(std::stop_token stop);

  import::LibraryPaths paths_;
  Options options_;
  std::jthread thread_;
};

}  // namespace brisolt::desktop
