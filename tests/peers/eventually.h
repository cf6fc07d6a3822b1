// Waiting in peers tests for something another thread does: polls until `pred` holds; false after
// `limit`. After a short spin it naps between polls, so a waiting test leaves the core to the
// threads it waits for (and to the other tests on a two-core machine).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace brisolt::peers {

inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int polls = 0; !pred(); ++polls) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (polls < 200) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  return true;
}

}  // namespace brisolt::peers
