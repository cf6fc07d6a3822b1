/*
 * Builds test networks by running `ip`, `nft` and `sysctl` as child processes, and turns their
 * failures into Problem values. Both run() and Lab::spawn() go through start(), which puts a
 * program on pipe ends they made; run() collects the output and reaps at once, while spawn() hands
 * the pid and the remaining pipe ends to a Child. A Lab maps the test's short names to system
 * names that carry its process id, and that id lets a later Lab recognise the namespaces of a dead
 * process. Namespaces have to be added before they are linked, and linked before a default route
 * can use the link.
 */
#include "support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace brisolt::testing::netns {

namespace {

// A name with a slash is returned unchecked, so a wrong path shows up only when the spawn fails.
// The system folders are appended because an ordinary user's PATH often lacks the sbin ones, where
// `ip` and `nft` tend to live. An empty result means nothing executable was found.
std::string find_tool(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // `end > start` passes over empty entries, which would otherwise turn into a candidate such as
    // "/ip"; with PATH unset the list begins with one.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The tools report a refusal as text, so this looks for the usual wording of EPERM and EACCES.
// Translated messages would not match, and the failure would count as an ordinary one.
bool denied_text(const std::string& err) {
  return err.find("Operation not permitted") != std::string::npos || err.find("Permission denied") != std::string::npos;
}

// Owns both ends until take() hands one over. Close-on-exec keeps stray copies out of other
// children: a copied write end would keep its reader from seeing end of file.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take(int i) {
    const int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

// Starts `argv` with its standard streams on the given descriptors (-1: /dev/null).
Step<pid_t> start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in, int out,
                  int err) {
  const std::string path = find_tool(argv.at(0));
  if (path.empty()) return std::unexpected(Problem{argv[0] + " is not installed", false});
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    // An inherited variable that `env` also sets is dropped, so the child gets one entry for that
    // name and not two with the old value first.
    if (!env.contains(key)) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, because growing the vector could move the
  // strings and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[i], i);
    else posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(Problem{"cannot start " + path + ": " + std::strerror(rc), rc == EPERM});
  return pid;
}

// Follows the shell's convention for a signal: a child ended by SIGKILL (9) gives 137, one that
// exits with 3 gives 3.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Namespaces named by a test process that is gone (a crash skipped its clean-up).
void sweep_leftovers() {
  DIR* dir = ::opendir("/run/netns");
  if (!dir) return;
  // Names are gathered first and deleted after the folder is closed, so the folder does not change
  // while it is being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("brisolt", 0) != 0) continue;
    // Skips the 7 letters of "brisolt" and reads digits up to the dash: "brisolt4321-pub" gives
    // 4321. A name without digits gives 0, which the next check refuses because kill(0, ...)
    // addresses the whole process group.
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + 7));
    // Signal 0 only asks whether the process exists. ESRCH is the one answer that proves it gone;
    // EPERM means it runs under another user, and its namespace must stay.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) {
    if (!run({"ip", "netns", "delete", name})) {
      // Another test process may have swept it first.
    }
  }
}

}  // namespace

bool skippable(const Problem& p) {
  const char* ci = std::getenv("CI");
  return p.denied && !(ci && std::string_view(ci) == "true");
}

Step<std::string> run(const std::vector<std::string>& argv, const std::string& input) {
  Pipe in, out, err;
  if (in.fd[0] < 0 || out.fd[0] < 0 || err.fd[0] < 0) return std::unexpected(Problem{"no pipes", false});
  auto pid = start(argv, {}, in.fd[0], out.fd[1], err.fd[1]);
  if (!pid) return std::unexpected(pid.error());
  ::close(in.take(0));
  ::close(out.take(1));
  ::close(err.take(1));
  // Output is not read until the whole input is written, so `input` is meant to be small, like a
  // ruleset. Closing the pipe afterwards gives the tool its end of file.
  if (!input.empty() && ::write(in.fd[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    // The tool's own error says why it stopped reading.
  }
  ::close(in.take(1));
  std::string text[2];
  // Both streams are drained together; reading one to its end first could leave the tool blocked
  // on the other once that pipe is full.
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        text[i].append(buf, static_cast<size_t>(n));
      } else {
        // poll ignores a negative descriptor, so a finished stream drops out while the other goes
        // on. The Pipe still owns the real descriptor and closes it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  const int status = reap(*pid);
  if (status != 0) {
    return std::unexpected(Problem{joined(argv) + ": " + (text[1].empty() ? "exit " + std::to_string(status) : text[1]),
                                   denied_text(text[1])});
  }
  return text[0];
}

Child::~Child() {
  close_input();
  if (!status_) {
    ::kill(pid_, SIGKILL);
    // Reached only when wait() has not reaped the child; after that the pid may belong to another
    // process and must not be signalled.
    reap(pid_);
  }
  ::close(out_);
}

bool Child::write(const std::string& text) {
  if (in_ < 0) return false;
  // A child that has gone must fail the write, not end the test process with SIGPIPE.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const bool ok = ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const timespec none{0, 0};
  // Takes the pending SIGPIPE that a failed write left on this thread. It has to happen before the
  // old mask returns, or the signal would be delivered then.
  while (sigtimedwait(&pipe, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Text after the newline waits in buffered_ for the next call: reading "a\nb" returns "a" and
// keeps "b". The deadline is fixed at the start, so output arriving in small pieces does not
// extend it. A last line without a newline is not returned.
std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t got = ::read(out_, buf, sizeof buf);
    if (got <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(got));
  }
}

// The status is kept because a process can be reaped only once; later calls return the stored
// value. A child that reads its input to the end needs close_input() first, or this blocks.
int Child::wait() {
  if (!status_) status_ = reap(pid_);
  return *status_;
}

Lab::Lab() : prefix_("brisolt" + std::to_string(::getpid()) + "-") { sweep_leftovers(); }

Lab::~Lab() {
  for (const auto& [name, real] : names_) {
    if (!run({"ip", "netns", "delete", real})) {
      // Nothing more to do: the next Lab sweeps it.
    }
  }
}

Step<std::string> Lab::add(const std::string& name) {
  const std::string real = prefix_ + name;
  if (auto r = run({"ip", "netns", "add", real}); !r) return std::unexpected(r.error());
  // Recorded before the loopback step, so that the destructor deletes the namespace even if that
  // step fails.
  names_[name] = real;
  if (auto r = run({"ip", "-n", real, "link", "set", "lo", "up"}); !r) return std::unexpected(r.error());
  return real;
}

// Throws std::out_of_range for a name that add() did not record, so the set-up methods built on it
// throw too instead of returning a Problem.
const std::string& Lab::real(const std::string& name) const { return names_.at(name); }

Step<> Lab::link(const std::string& a, const std::string& a_if, const std::string& a_cidr, const std::string& b,
                 const std::string& b_if, const std::string& b_cidr) {
  // Each end is created directly in its own namespace, so both may be called "wan" without a
  // clash. A failing step ends the sequence and leaves the earlier ones in place.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", a_if, "netns", real(a), "type", "veth", "peer", "name", b_if, "netns", real(b)},
      {"ip", "-n", real(a), "addr", "add", a_cidr, "dev", a_if},
      {"ip", "-n", real(b), "addr", "add", b_cidr, "dev", b_if},
      {"ip", "-n", real(a), "link", "set", a_if, "up"},
      {"ip", "-n", real(b), "link", "set", b_if, "up"},
  };
  for (const auto& s : steps)
    if (auto r = run(s); !r) return std::unexpected(r.error());
  return {};
}

Step<> Lab::default_route(const std::string& ns, const std::string& via) {
  if (auto r = run({"ip", "-n", real(ns), "route", "add", "default", "via", via}); !r)
    return std::unexpected(r.error());
  return {};
}

Step<> Lab::forwarding(const std::string& ns) {
  if (auto r = run({"ip", "netns", "exec", real(ns), "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}); !r)
    return std::unexpected(r.error());
  return {};
}

Step<> Lab::nft(const std::string& ns, const std::string& ruleset) {
  if (auto r = run({"ip", "netns", "exec", real(ns), "nft", "-f", "-"}, ruleset); !r) return std::unexpected(r.error());
  return {};
}

Step<> Lab::masquerade(const std::string& ns, const std::string& out_if, bool fully_random) {
  // Loading the same table and chain again adds to them, so calls for two interfaces give two
  // rules. With "wan" and fully_random the rule reads: oifname "wan" masquerade fully-random.
  return nft(ns,
             "table ip nat {\n"
             "  chain post {\n"
             "    type nat hook postrouting priority srcnat; policy accept;\n"
             "    oifname \"" +
                 out_if + "\" masquerade" + (fully_random ? " fully-random" : "") +
                 "\n"
                 "  }\n"
                 "}\n");
}

Step<> Lab::inside(const std::string& ns, const std::function<void()>& fn) {
  Step<> result;
  // setns moves just the calling thread, so a short-lived one is used and the test's own thread
  // stays where it was. `fn` must not let an exception out, since that would end the process.
  std::thread t([&] {
    const std::string path = "/run/netns/" + real(ns);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = std::unexpected(Problem{path + ": " + std::strerror(errno), errno == EPERM || errno == EACCES});
      return;
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
      result = std::unexpected(Problem{"setns " + path + ": " + std::strerror(err), err == EPERM});
      return;
    }
    fn();
  });
  t.join();
  return result;
}

Step<std::unique_ptr<Child>> Lab::spawn(const std::string& ns, const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env) {
  Pipe in, out;
  if (in.fd[0] < 0 || out.fd[0] < 0) return std::unexpected(Problem{"no pipe", false});
  std::vector<std::string> full = {"ip", "netns", "exec", real(ns)};
  full.insert(full.end(), argv.begin(), argv.end());
  // The child's standard error goes straight to the test's own, so its messages appear in the test
  // log and need no reading.
  auto pid = start(full, env, in.fd[0], out.fd[1], STDERR_FILENO);
  if (!pid) return std::unexpected(pid.error());
  ::close(in.take(0));
  ::close(out.take(1));
  return std::make_unique<Child>(*pid, in.take(1), out.take(0));
}

}  // namespace brisolt::testing::netns
