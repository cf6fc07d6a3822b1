// How the process takes memory for large results that come and go (listings of a whole library).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace brisolt::base {

// A process start-up decision, made once in main before other threads start: freed heap memory
// is kept for reuse (up to 512 MiB) and blocks up to 32 MiB come from the heap, instead of
// glibc's default of giving every large block back to the kernel when freed. Each listing of a
// large library allocates and drops hundreds of MB; with the default every one of them pays a
// page fault per 4 KiB page afresh, which costs more than building the listing itself.
void keep_freed_memory();

// Asks the kernel for huge pages over the whole 2 MiB pages inside [p, p + bytes), before they
// are first touched: one fault per 2 MiB instead of 512. A hint; nothing happens where the
// kernel offers none.
void advise_huge_pages(void* p, size_t bytes);

// Reserves room for `n` elements (never touching it) with the huge-page hint above.
template <class Vector>
void reserve_huge(Vector& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}

// Has the kernel supply the pages of [p, p + bytes) now, several threads at once, by writing a
// zero to each; the memory must hold nothing yet. A large buffer filled by one thread otherwise
// has each fresh page zeroed by the kernel on that thread, which on a large listing costs more
// than filling it. Small ranges are left alone.
void prefault(void* p, size_t bytes);

// reserve_huge, then prefault over the room not yet used.
template <class Vector>
void reserve_prefaulted(Vector& v, size_t n) {
  if (n <= v.capacity()) return;
  reserve_huge(v, n);
  using T = typename Vector::value_type;
  prefault(reinterpret_cast<unsigned char*>(v.data() + v.size()), (v.capacity() - v.size()) * sizeof(T));
}

// An allocator that leaves elements made without a value uninitialised: `resize(n)` of a buffer
// whose every element is written next costs no pass of zeroes, and the pages are first touched
// by whichever threads write them.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

}  // namespace brisolt::base
