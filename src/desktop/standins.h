// The window's handles on the account, sharing and Lightroom subsystems. Those subsystems are not
// in this build: a `Syncer` is never started and the dialogs never open, so these records only
// give the application state its shape.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/media.h"
#include "model/ids.h"
#include "sync/store.h"

namespace brisolt::desktop {

namespace media {
class Requests;
}

// The running sync, live and media runners.
struct Syncer {
  std::shared_ptr<std::atomic<bool>> changed;      // a sync brought operations from other machines
  std::shared_ptr<std::atomic<bool>> fresh_media;  // an original arrived on this machine
  std::shared_ptr<std::mutex> media_mutex;
  std::shared_ptr<media::MediaStatus> media;  // read under media_mutex
  std::shared_ptr<media::Requests> requests;
};

// The Sync window's state.
struct SyncDialog {
  std::string server;
  sync::Store store;
  std::uint8_t first_run = 0;  // set by the first-run sheet when the user chose to link
};

// The album share sheet's state.
struct ShareSheet {
  model::CollectionId album;
  std::string album_name;
  std::string from_name;
};

// The Lightroom migration job.
struct LrJob {
  std::shared_ptr<std::atomic<bool>> changed;
};

// The toast every entry point into these subsystems shows instead of opening a window.
inline constexpr const char* kNotInThisBuild = "{} is not in this build";

}  // namespace brisolt::desktop
