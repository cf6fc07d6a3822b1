// Thread names, so that a debugger and the log show each thread's role; and the set of threads
// whose work may outlast the object that started them, joined before the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brisolt::base {

// Names the calling thread (Linux keeps at most 15 characters).
void set_thread_name(std::string_view name);
std::string thread_name();

// Threads nobody waits for while they run (the library's jobs, one-off renders, the secret
// store's answer): each is kept here until it ends, so that stop() can join every one of them
// before the objects they use (the process's statics among them) are destroyed.
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { stop(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `body` on a new thread named `name`; the error is the system's refusal.
  [[nodiscard]] std::expected<void, std::string> spawn(std::string name, std::move_only_function<void()> body);
  // Raises `stopping` without waiting: long work starts ending while the caller still saves.
  void request_stop();
  // Raises `stopping` and joins every thread started here, also those started meanwhile.
  void stop();
  // Raised by stop(): long work reads it and ends at its next step.
  const std::atomic<bool>& stopping() const { return stopping_; }
  // The same as a token, for waits that must end at once when the process stops.
  std::stop_token stop_token() const { return stop_source_.get_token(); }
  // Threads started and not yet joined (ended ones are joined at the next spawn).
  std::size_t size() const;

 private:
  std::atomic<bool> stopping_{false};
  std::stop_source stop_source_;
  mutable std::mutex mu_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;
};

// The process's set, never destroyed; the executable stops it before it returns.
ThreadSet& process_threads();

}  // namespace brisolt::base
