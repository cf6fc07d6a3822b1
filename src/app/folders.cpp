/*
 * Works out the user's folders from the environment and the library's own paths. The settings, log
 * and Pictures lookups all start from the home folder and give nothing without one. The Pictures
 * result is then passed into the choice of originals or merged folder, where an explicit copy
 * destination wins over it and the library's parent folder is the last resort.
 */
#include "app/folders.h"

#include "toolkit/command.h"

namespace brisolt::desktop {

namespace fs = std::filesystem;

std::optional<std::string> xdg_user_dir_pictures() {
  auto out = command_output({"xdg-user-dir", "PICTURES"});
  if (!out) return std::nullopt;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  // Output that held only line ends counts as no answer, so the caller can fall back.
  if (out->empty()) return std::nullopt;
  return out;
}

std::optional<fs::path> settings_file(const import::EnvFn& env) {
  auto home = import::home_folder(env);
  if (!home) return std::nullopt;
  return import::xdg_folder(env, "XDG_CONFIG_HOME", *home / ".config") / import::kLegacyProduct / "app.ron";
}

std::optional<fs::path> log_folder(const import::EnvFn& env) {
  auto home = import::home_folder(env);
  if (!home) return std::nullopt;
  return import::xdg_folder(env, "XDG_STATE_HOME", *home / ".local" / "state") / import::kProduct;
}

std::optional<fs::path> pictures_folder(const import::EnvFn& env, const PicturesFn& ask) {
  auto home = import::home_folder(env);
  if (!home) return std::nullopt;
  if (ask) {
    // A relative answer is ignored, since it would depend on the working directory.
    if (auto named = ask(); named && fs::path(*named).is_absolute()) {
      const fs::path p = fs::path(*named).lexically_normal();
      // Normalising keeps a trailing slash, so /home/ann and /home/ann/ stay different paths; both
      // spellings of the home folder are ruled out.
      if (p != home->lexically_normal() && p != (*home / "").lexically_normal()) return p;
    }
  }
  return *home / "Pictures";
}

fs::path originals_folder(const import::LibraryPaths& paths, const std::optional<fs::path>& copy_dest,
                          const std::optional<fs::path>& pictures) {
  if (copy_dest) return *copy_dest;
  if (pictures) return *pictures / import::kProduct;
  // A sibling of the proxies folder: /lib/proxies gives /lib/originals.
  return paths.proxies.parent_path() / "originals";
}

fs::path merged_folder(const import::LibraryPaths& paths, const std::optional<fs::path>& copy_dest,
                       const std::optional<fs::path>& pictures) {
  if (copy_dest) return *copy_dest;
  if (pictures) return *pictures / import::kProduct;
  return paths.proxies.parent_path() / "merged";
}

media::MediaPaths media_paths(const import::LibraryPaths& paths, const std::optional<fs::path>& copy_dest,
                              std::shared_ptr<std::atomic<bool>> optimize_storage,
                              const std::optional<fs::path>& pictures) {
  return {paths.catalog, paths.previews, originals_folder(paths, copy_dest, pictures), std::move(optimize_storage)};
}

}  // namespace brisolt::desktop
