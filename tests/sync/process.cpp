/*
 * Starts child programs with posix_spawnp under an edited copy of this process's environment, with
 * standard output either read back through a pipe or inherited. Both ways point the argument and
 * environment arrays into string vectors that must stay unchanged until the spawn returns. They
 * then reap the child and reduce its status to one number, where -1 covers a failed start or an
 * end by signal.
 */
#include "sync/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/fixtures.h"

extern char** environ;

namespace brisolt::testing {
namespace {

// Inherited entries named in `changes` are left out before the new values are appended, so a name
// is replaced and not listed twice. With A=1 and B=2 inherited, {A: none, B: 3} gives just B=3.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (changes.contains(std::string(kv.substr(0, eq)))) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

// The pointers lead into `strings`, which must outlive them; the closing null marks the end of the
// array for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
  Ran out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  auto env_strings = environment(env);
  auto env_ptrs = pointers(env_strings);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the reads: while it is open the pipe has no end of file
  // and the loop would hang.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  // Waiting comes after the pipe is drained, because a child with more output than the pipe holds
  // would block on writing while we wait.
  out.exit_code = wait_for(pid);
  return out;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

bool in_child() {
  const char* v = std::getenv("BRISOLT_TEST_CHILD");
  return v != nullptr && *v != '\0';
}

int rerun_current_test(const std::vector<std::string>& wrap,
                       const std::map<std::string, std::optional<std::string>>& env) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = wrap;
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  auto changes = env;
  changes["BRISOLT_TEST_CHILD"] = "1";
  // A child killed on purpose never removes its temporary folders: give it one of ours to leave them in.
  const TempDir scratch("brisolt-child");
  if (!changes.contains("TMPDIR")) changes["TMPDIR"] = scratch.path().string();
  auto args = argv;
  auto arg_ptrs = pointers(args);
  auto env_strings = environment(changes);
  auto env_ptrs = pointers(env_strings);
  pid_t pid = 0;
  if (posix_spawnp(&pid, arg_ptrs[0], nullptr, nullptr, arg_ptrs.data(), env_ptrs.data()) != 0) return -1;
  return wait_for(pid);
}

}  // namespace brisolt::testing
