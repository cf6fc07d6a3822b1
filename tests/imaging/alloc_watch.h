// The most bytes held at once by allocations made while a watch is open, in builds with
// AddressSanitizer (its allocator reports every allocation, the codec libraries' included).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (GCC ships the runtime without the header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace brisolt::imaging::testing_alloc {

struct Counters {
  std::atomic<bool> on{false};
  std::atomic<std::int64_t> live{0};
  std::atomic<std::int64_t> peak{0};
};
inline Counters& counters() {
  static Counters c;
  return c;
}

#if defined(__SANITIZE_ADDRESS__)
inline void on_malloc(const volatile void*, std::size_t size) {
  auto& c = counters();
  if (!c.on.load(std::memory_order_relaxed)) return;
  const std::int64_t now = c.live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = c.peak.load();
  while (now > peak && !c.peak.compare_exchange_weak(peak, now)) {
  }
}
inline void on_free(const volatile void* p) {
  auto& c = counters();
  if (!c.on.load(std::memory_order_relaxed) || !p) return;
  c.live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}
#endif

class AllocWatch {
 public:
  AllocWatch() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = [] { return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0; }();
    available_ = installed;
#endif
    counters().live = 0;
    counters().peak = 0;
    counters().on = true;
  }
  ~AllocWatch() { counters().on = false; }
  AllocWatch(const AllocWatch&) = delete;
  AllocWatch& operator=(const AllocWatch&) = delete;

  // None when this build cannot see allocations.
  std::optional<std::uint64_t> peak() const {
    if (!available_) return std::nullopt;
    return static_cast<std::uint64_t>(counters().peak.load());
  }

 private:
  bool available_ = false;
};

}  // namespace brisolt::imaging::testing_alloc
