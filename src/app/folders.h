// The per-user places of the application: saved settings, logs, the Pictures folder, and where
// copied or fetched originals are filed.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "import/library.h"
#include "runners/media.h"

namespace brisolt::desktop {

// Runs `xdg-user-dir PICTURES` and gives its output line; replaceable in tests.
using PicturesFn = std::function<std::optional<std::string>()>;
std::optional<std::string> xdg_user_dir_pictures();

// $XDG_CONFIG_HOME/Tormelin/app.ron (else ~/.config/...); none without a home folder.
std::optional<std::filesystem::path> settings_file(const import::EnvFn& env = import::process_env);
// $XDG_STATE_HOME/Brisolt (else ~/.local/state/Brisolt); none without a home folder.
std::optional<std::filesystem::path> log_folder(const import::EnvFn& env = import::process_env);

// The user's Pictures folder: what xdg-user-dir names (unless that is the home folder itself, its
// answer when no Pictures folder is configured), else ~/Pictures; none without a home folder.
std::optional<std::filesystem::path> pictures_folder(const import::EnvFn& env = import::process_env,
                                                     const PicturesFn& ask = xdg_user_dir_pictures);

// Where originals are filed: `copy_dest` when given; else Pictures/Brisolt; else the "originals"
// folder inside the library. Touches nothing on disk.
std::filesystem::path originals_folder(const import::LibraryPaths& paths,
                                       const std::optional<std::filesystem::path>& copy_dest,
                                       const std::optional<std::filesystem::path>& pictures);
// The same with "merged" as the last resort, for HDR merges.
std::filesystem::path merged_folder(const import::LibraryPaths& paths,
                                    const std::optional<std::filesystem::path>& copy_dest,
                                    const std::optional<std::filesystem::path>& pictures);

media::MediaPaths media_paths(const import::LibraryPaths& paths, const std::optional<std::filesystem::path>& copy_dest,
                              std::shared_ptr<std::atomic<bool>> optimize_storage,
                              const std::optional<std::filesystem::path>& pictures);

}  // namespace brisolt::desktop
