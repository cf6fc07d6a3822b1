// The window's handles on the Lightroom subsystem. It is not in this build: its dialogs never
// open, so these records only give the application state its shape.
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


// The toast every entry point into these subsystems shows instead of opening a window.
inline constexpr const char* kNotInThisBuild = "{} is not in this build";

}  // namespace brisolt::desktop
