// How the process takes memory for large results that come and go (listings of a whole library).
#pragma once

#include <cstddef>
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
template <class T>
void reserve_huge(std::vector<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace brisolt::base
