/*
 * Tunes glibc's heap for big blocks and readies large buffers for first use, either by asking for
 * huge pages or by touching the pages from several threads.
 */
#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace brisolt::base {

void keep_freed_memory() {
  // Setting either threshold also switches off glibc's own adjustment of the mmap threshold.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

void advise_huge_pages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  // Rounds inwards to whole 2 MiB pages: 6 MiB starting at 3 MiB gives 4 to 8 MiB.
  auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  // Only a hint: a kernel without huge pages refuses it and the memory works as before.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void prefault(void* p, size_t bytes) {
  constexpr size_t kPage = 4096;
  constexpr size_t kWorthIt = size_t(16) << 20;
  if (bytes < kWorthIt) return;
  auto* begin = static_cast<unsigned char*>(p);
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t pages = (bytes + kPage - 1) / kPage;
  // Part k of the pages; 10 pages over 4 threads split at 0, 2, 5, 7, 10, without gap or overlap.
  auto touch = [=](size_t k) {
    for (size_t i = pages * k / threads; i < pages * (k + 1) / threads; ++i)
      *static_cast<volatile unsigned char*>(begin + i * kPage) = 0;
  };
  std::vector<std::thread> started;
  // Parts for the calling thread: part 0, and those whose thread could not start.
  std::vector<size_t> here{0};
  for (size_t k = 1; k < threads; ++k) {
    try {
      started.emplace_back([&touch, k] {
        set_thread_name("prefault");
        touch(k);
      });
    } catch (const std::system_error&) {
      here.push_back(k);
    }
  }
  for (size_t k : here) touch(k);
  for (auto& t : started) t.join();
}

}  // namespace brisolt::base
