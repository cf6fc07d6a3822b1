/*
 * Starts a program without waiting for it and remembers its process id, so that a later reap can
 * collect its exit status. Starting and reaping share one list under a mutex; reap has to be
 * called from time to time, or ended children stay behind as zombies.
 */
#include "app/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace brisolt::desktop::launch {

namespace {

std::mutex children_mutex;
std::vector<pid_t> children;  // started and not yet reaped

}  // namespace

std::expected<pid_t, std::string> open_with(std::string_view program, std::string_view argument) {
  // Copies, because the argument vector needs writable, null-terminated strings and a view
  // promises neither.
  std::string prog(program), arg(argument);
  char* argv[] = {prog.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a Ctrl+C meant for Brisolt does not reach the browser it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own process id its group id.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns its error number directly, so errno is not consulted.
  if (rc != 0) return std::unexpected(fmt::format("couldn't start {}: {}", program, std::strerror(rc)));
  const std::lock_guard lock(children_mutex);
  children.push_back(pid);
  return pid;
}

std::size_t reap() {
  const std::lock_guard lock(children_mutex);
  std::erase_if(children, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A result of 0 means still running, so the entry stays; ECHILD means there is nothing left to
    // wait for, so it goes.
    return r == pid || (r < 0 && errno == ECHILD);
  });
  return children.size();
}

}  // namespace brisolt::desktop::launch
