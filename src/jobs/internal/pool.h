// A fixed pool of named threads for the library passes that run beside the user (level, similar).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/idle.h"
#include "base/thread.h"

namespace brisolt::jobs::internal {

// A fixed set of named threads that run one batch of items at a time; the caller waits for each
// batch. Items are taken through an atomic index, so the threads share the batch evenly.
class Pool {
 public:
  // Threads named `name`-0, `name`-1, ...; they run at idle priority (base/idle.h): the passes that
  // use them are work the user never waits for.
  Pool(std::string name, unsigned threads) : name_(std::move(name)) {
    try {
      for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this, i] { run(i); });
      }
    } catch (const std::system_error& e) {
      error_ = e.what();
      stop();
    }
  }
  ~Pool() { stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::optional<std::string>& error() const { return error_; }

  // Calls body(i) for every i below n on the pool threads and returns when all are done.
  void run_batch(std::size_t n, const std::function<void(std::size_t)>& body) {
    std::unique_lock lock(mu_);
    body_ = &body;
    size_ = n;
    next_.store(0);
    finished_ = 0;
    ++generation_;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return finished_ == workers_.size(); });
    body_ = nullptr;
  }

 private:
  void run(unsigned index) {
    base::set_thread_name(fmt::format("{}-{}", name_, index));
    base::run_at_idle_priority();
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(std::size_t)>* body = nullptr;
      std::size_t n = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        body = body_;
        n = size_;
      }
      for (std::size_t i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) (*body)(i);
      std::lock_guard lock(mu_);
      if (++finished_ == workers_.size()) done_cv_.notify_one();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::vector<std::thread> workers_;
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t size_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t finished_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::optional<std::string> error_;
  std::string name_;
};

}  // namespace brisolt::jobs::internal
