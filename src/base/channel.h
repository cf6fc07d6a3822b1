// A multi-producer channel, unbounded or bounded: senders on any thread, one receiver that can poll
// without blocking (the frame loop), wait with a timeout (tests, worker threads) or wait on an
// injected clock until a deadline (runners whose timers tests control).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace brisolt::base {

namespace internal {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver = true;
  std::size_t capacity = 0;           // 0: unbounded
  std::stop_source* waker = nullptr;  // the receiver's clock wait, while it waits

  // Ends a clock wait in progress; call with `mu` held.
  void wake_waiter() {
    if (waker) waker->request_stop();
  }
};

}  // namespace internal

template <class T>
class Receiver;

// Copyable; every copy is one more producer. The channel counts as closed for the receiver once
// every sender is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // False when the receiver is gone or a bounded channel is full; the value is then dropped.
  // Never blocks beyond the lock.
  bool send(T value) const {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver) return false;
      if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return false;
      s_->queue.push_back(std::move(value));
      s_->wake_waiter();
    }
    s_->cv.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> s) : s_(std::move(s)) { add(); }

  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
      if (last) s_->wake_waiter();
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<internal::ChannelState<T>> s_;
};

// Move-only; dropping it makes later sends fail.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The oldest waiting value, or none at once.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return pop();
  }

  // The oldest value, waiting up to `timeout`; none on timeout or when every sender is gone and
  // nothing is left.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }

  // The oldest value, waiting on `clock` until `deadline`; none at the deadline or when every
  // sender is gone and nothing is left. A send ends the wait at once, whatever the clock, and so
  // does a stop request on `also`.
  std::optional<T> recv_until(const Steady& clock, SteadyTime deadline, std::stop_token also = {}) {
    std::stop_source waker;
    std::stop_callback forward(also, [&waker] { waker.request_stop(); });
    {
      std::lock_guard lock(s_->mu);
      if (auto v = pop()) return v;
      if (s_->senders == 0) return std::nullopt;
      s_->waker = &waker;
    }
    if (clock.now() < deadline) clock.wait_until(deadline, waker.get_token());
    std::lock_guard lock(s_->mu);
    s_->waker = nullptr;
    return pop();
  }

  // True once every sender is gone and nothing is waiting.
  bool finished() {
    std::lock_guard lock(s_->mu);
    return s_->queue.empty() && s_->senders == 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> s) : s_(std::move(s)) {}

// GCC 12 takes the inactive bytes of a moved std::variant for uninitialised reads.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<T> pop() {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return v;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver = false;
      dropped.swap(s_->queue);
    }
    s_.reset();
  }

  std::shared_ptr<internal::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<internal::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel that holds at most `capacity` values (at least 1); sends beyond it are dropped.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<internal::ChannelState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace brisolt::base
