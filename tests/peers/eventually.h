// Waiting in peers tests for something another thread does: spins, yielding, until `pred` holds;
// false after `limit`.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace brisolt::peers {

inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace brisolt::peers
