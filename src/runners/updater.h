// Updates. The update framework the application would load from its bundle does not exist on
// Linux: the application runs without an updater, never downloads anything and never runs
// downloaded code. What stays is the flag the sync runner raises when the server refuses this
// version, consumed once a frame.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

namespace brisolt::desktop::updater {

// Raised by the sync runner's thread: the server finds this version too old.
inline std::atomic<bool> NEEDED{false};

// Whether an updater runs (never here); the sync runner words its message by it.
bool controller();

// Looks for an update framework two levels above the running executable. Missing, nothing happens
// and nothing is logged; present, it is not loaded (a warning says so). `exe` is for tests.
void start(std::optional<std::filesystem::path> exe = std::nullopt);

// Start of a frame: takes NEEDED; true when an update check was started (only with an updater).
bool check_now();

}  // namespace brisolt::desktop::updater
