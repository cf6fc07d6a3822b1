// File-system facts the passes act on: a recorded file that is gone, and leftovers of a process
// that was killed, swept only when no live process still uses them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace brisolt::base {

// True when nothing is at the path (links followed) while its folder is there: the file was
// removed. A path whose folder is missing too (a volume not mounted) or that cannot be looked at
// is not called gone.
bool gone(const std::filesystem::path& path);

// Leftovers unchanged for this long are taken as a killed process's: far longer than an owner
// needs between creating one and locking it.
inline constexpr std::chrono::seconds kLeftoverAge{600};

// Removes the entries directly inside `folder` whose names `match` accepts, unchanged for at least
// `min_age` by the wall clock, and not locked (flock) by any process: a file is unlinked, a folder
// removed with what it holds. Links are never followed. Returns how many went.
std::size_t sweep_stale(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& match,
                        std::chrono::seconds min_age);

}  // namespace brisolt::base
