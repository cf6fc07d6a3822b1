/*
 * Passes work between threads through two stacks guarded by mu_: askers push, fetchers block in
 * next() and pop the newest, and finished previews collect in arrived_ until landed() empties it.
 * The asked sets keep an entry after it is popped, which stops a taken item from being queued
 * twice. A failed original leaves its set, so it can be queued again later.
 */
#include "runners/requests.h"

#include <algorithm>
#include <chrono>

namespace brisolt::desktop::media {

void Requests::want_preview(std::string_view key, imaging::PreviewSize size) {
  std::lock_guard lock(mu_);
  PreviewPair pair{std::string(key), size};
  if (!asked_previews_.insert(pair).second) return;
  previews_.push_back(std::move(pair));
  // Waiters for both stacks share signal_, so notify_one could wake just a thread whose own stack
  // is still empty.
  signal_.notify_all();
}

void Requests::want_original(const model::AssetId& asset) {
  std::lock_guard lock(mu_);
  if (auto f = failed_.find(asset); f != failed_.end()) {
    // The cast drops the fraction: 9.9 s after a failure counts as 9 and is ignored, 10.0 s
    // passes.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - f->second);
    if (since.count() < kOriginalRetrySeconds) return;
  }
  if (asked_originals_.insert(asset).second) {
    originals_.push_back(asset);
    signal_.notify_all();
    return;
  }
  // Still waiting: back to the top, the others keeping their order.
  auto it = std::find(originals_.begin(), originals_.end(), asset);
  // With a, b, c waiting, asking for a gives b, c, a, so a is popped next.
  if (it != originals_.end()) std::rotate(it, it + 1, originals_.end());
}

void Requests::original_failed(const model::AssetId& asset) {
  std::lock_guard lock(mu_);
  asked_originals_.erase(asset);
  failed_.insert_or_assign(asset, clock_.now());
}

template <class T>
std::optional<T> Requests::next(std::vector<T>& stack, const std::atomic<bool>& stop) {
  std::unique_lock lock(mu_);
  while (!stop.load()) {
    if (!stack.empty()) {
      T top = std::move(stack.back());
      stack.pop_back();
      return top;
    }
    // The timeout bounds how long a set stop flag goes unseen when nobody signals.
    signal_.wait_for(lock, std::chrono::milliseconds(500));
  }
  return std::nullopt;
}

std::optional<PreviewPair> Requests::next_preview(const std::atomic<bool>& stop) { return next(previews_, stop); }

std::optional<model::AssetId> Requests::next_original(const std::atomic<bool>& stop) { return next(originals_, stop); }

std::size_t Requests::previews_waiting() {
  std::lock_guard lock(mu_);
  return previews_.size();
}

std::size_t Requests::originals_waiting() {
  std::lock_guard lock(mu_);
  return originals_.size();
}

void Requests::arrived(std::string_view key, imaging::PreviewSize size) {
  std::lock_guard lock(mu_);
  arrived_.push_back(PreviewPair{std::string(key), size});
}

std::vector<PreviewPair> Requests::landed() {
  std::lock_guard lock(mu_);
  return std::exchange(arrived_, {});
}

void Requests::wake() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  signal_.notify_all();
}

bool Requests::take_wake() {
  std::lock_guard lock(mu_);
  return std::exchange(wake_, false);
}

void Requests::set_nearby(Ring ring) {
  std::lock_guard lock(nearby_mu_);
  nearby_ = std::move(ring);
}

bool Requests::ring(std::string_view peer_key) {
  std::lock_guard lock(nearby_mu_);
  if (!nearby_) return false;
  nearby_(peer_key);
  return true;
}

// Samples at 0, 500 and 700 s lose the first, 700 s old; at 0, 10 and 5000 s the loop stops at
// two, so a rate can still be derived.
void Pace::note(std::uint64_t total, base::SteadyTime now) {
  samples.emplace_back(now, total);
  if (samples.size() < 3) return;
  while (samples.size() > 2 && now - samples.front().first > kWindow) samples.pop_front();
}

}  // namespace brisolt::desktop::media
