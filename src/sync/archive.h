// Backing up a library's originals to the account's archive: the pass that uploads every file
// this machine holds and the archive lacks, on up to four workers, with progress and totals.
// The upload of one file is Media::put_archive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "sync/error.h"
#include "sync/media.h"

namespace brisolt::catalog {
struct Catalog;
}

namespace brisolt::sync {

inline constexpr size_t kArchiveWorkers = 4;
inline constexpr std::chrono::milliseconds kArchivePoll{500};
inline constexpr std::chrono::seconds kTickEvery{60};
inline constexpr std::string_view kBackingUp = "Backing up originals";
inline constexpr std::string_view kChangedSinceImport = "{}, changed since it was imported; not archived";

// One run: ends with the first wait, 507, transport or version failure after the uploads under
// way are recorded; other refusals and bad replies are logged and the file waits for the next
// run. `tick` is called about once a minute while uploads run.
[[nodiscard]] Result<void> archive_pass(catalog::Catalog& catalog, Media& media, const std::atomic<bool>& stop,
                                        const Report& report, const std::function<void()>& tick);

}  // namespace brisolt::sync
