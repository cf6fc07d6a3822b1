// The preview pass: uploads the cached previews of the photos this machine holds when the server
// lacks them, and fetches into the cache those of the photos held elsewhere, on up to eight
// workers. What was exchanged is remembered in the media ledger under "preview".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imaging/cache.h"
#include "sync/error.h"
#include "sync/media.h"

namespace brisolt::catalog {
struct Catalog;
}

namespace brisolt::sync {

inline constexpr size_t kPreviewFetchers = 8;
inline constexpr size_t kArrivedEvery = 24;
inline constexpr size_t kPreviewLimit = size_t{32} << 20;  // a preview body read whole
inline constexpr std::string_view kSendingPreviews = "Sending previews";
inline constexpr std::string_view kFetchingPreviews = "Fetching previews";

// One run; a 507 on an upload only ends the sending. Ends with success when `stop` is set.
[[nodiscard]] Result<void> preview_pass(catalog::Catalog& catalog, Media& media, const imaging::PreviewCache& cache,
                                        const std::atomic<bool>& stop, const Report& report);

}  // namespace brisolt::sync
