/*
 * Works out where settings, logs, originals and merged files live, from the environment, the
 * library's paths and the user's choices. The lookups based on the home folder give nothing when
 * there is none, even if the matching XDG variable is set. The desktop's Pictures folder is asked
 * of a child process, and its result feeds the folders for originals and merged files unless a
 * copy destination overrides it.
 */
#include "desktop/folders.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace brisolt::desktop {

namespace fs = std::filesystem;

std::optional<std::string> xdg_user_dir_pictures() {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child except for the copy that dup2 places on
  // its stdout.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "xdg-user-dir";
  char arg1[] = "PICTURES";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-user-dir", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  // The write end had to be closed first: while this process held it, read would never report end
  // of file and the loop would hang.
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
  }
  ::close(pipefd[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // Reaps the child, so no zombie stays behind; a signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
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
    if (auto named = ask(); named && fs::path(*named).is_absolute()) {
      const fs::path p = fs::path(*named).lexically_normal();
      // The home folder itself is refused. Normalising keeps a trailing slash, so "/home/u" and
      // "/home/u/" differ and both forms are compared.
      if (p != home->lexically_normal() && p != (*home / "").lexically_normal()) return p;
    }
  }
  return *home / "Pictures";
}

fs::path originals_folder(const import::LibraryPaths& paths, const std::optional<fs::path>& copy_dest,
                          const std::optional<fs::path>& pictures) {
  if (copy_dest) return *copy_dest;
  if (pictures) return *pictures / import::kProduct;
  // Falls back to a sibling of the proxies folder: "/lib/proxies" gives "/lib/originals".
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
