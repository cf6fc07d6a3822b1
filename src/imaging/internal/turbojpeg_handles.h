// TurboJPEG handles, one of each kind per thread, made on first use and freed at thread exit.
#pragma once

#include <turbojpeg.h>

namespace brisolt::imaging::internal {

tjhandle decompressor();
tjhandle compressor();

// After a failure a handle may be left mid-stream; the next use then gets a fresh one.
void discard_decompressor();
void discard_compressor();

}  // namespace brisolt::imaging::internal
