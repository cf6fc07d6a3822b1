#include "base/thread.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace brisolt::base {

void set_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::expected<void, std::string> ThreadSet::spawn(std::string name, std::move_only_function<void()> body) {
  std::vector<std::thread> done;
  {
    // The new thread reports its end under this lock, so it is in the map before it can.
    std::lock_guard lock(mu_);
    for (const auto& id : ended_) {
      if (auto it = threads_.find(id); it != threads_.end()) {
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    ended_.clear();
    try {
      std::thread t([this, name = std::move(name), body = std::move(body)]() mutable {
        set_thread_name(name);
        body();
        body = nullptr;  // what it holds goes before the thread counts as ended
        std::lock_guard lock(mu_);
        ended_.push_back(std::this_thread::get_id());
      });
      const auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  for (auto& t : done) t.join();  // each has ended its body already
  return {};
}

void ThreadSet::request_stop() {
  stopping_ = true;
  stopping_.notify_all();
  stop_source_.request_stop();
}

void ThreadSet::stop() {
  request_stop();
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      ended_.clear();
    }
    if (all.empty()) return;
    for (auto& t : all) t.join();
  }
}

std::size_t ThreadSet::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

ThreadSet& process_threads() {
  // Never destroyed: a thread still running when the process exits must find it whole.
  static ThreadSet* set = new ThreadSet;
  return *set;
}

}  // namespace brisolt::base
