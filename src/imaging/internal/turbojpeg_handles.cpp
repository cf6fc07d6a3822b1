/*
 * Thread-local owners keep the handles, so callers only borrow the pointer and must not destroy
 * it; a discard invalidates pointers the same thread obtained earlier.
 */
#include "imaging/internal/turbojpeg_handles.h"

#include <memory>

namespace brisolt::imaging::internal {
namespace {

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjPtr = std::unique_ptr<void, TjFree>;

thread_local TjPtr decompress_handle;
thread_local TjPtr compress_handle;

}  // namespace

tjhandle decompressor() {
  // If creation fails the owner stays empty: the caller gets null and the next call tries again.
  if (!decompress_handle) decompress_handle.reset(tjInitDecompress());
  return decompress_handle.get();
}

tjhandle compressor() {
  if (!compress_handle) compress_handle.reset(tjInitCompress());
  return compress_handle.get();
}

void discard_decompressor() { decompress_handle.reset(); }
void discard_compressor() { compress_handle.reset(); }

}  // namespace brisolt::imaging::internal
