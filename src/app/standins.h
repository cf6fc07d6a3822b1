// The window's handles on the sharing and Lightroom subsystems and the Sync window. Those are not
// in this build: the dialogs never open, so these records only give the application state its
// shape.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/ids.h"
#include "runners/media.h"
#include "sync/store.h"

namespace brisolt::desktop {

// The Sync window's state.
struct SyncDialog {
  std::string server;
  brisolt::sync::Store store;
  std::uint8_t first_run = 0;  // set by the first-run sheet when the user chose to link
};

// The album share sheet's state.
struct ShareSheet {
  model::CollectionId album;
  std::string album_name;
  std::string from_name;
};

// The toast every entry point into these subsystems shows instead of opening a window.
inline constexpr const char* kNotInThisBuild = "{} is not in this build";

}  // namespace brisolt::desktop
