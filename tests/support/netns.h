// Network namespaces made by a test: hosts, routers and a "public" network joined by veth pairs,
// with NAT by nftables masquerade, code run inside a namespace, and child processes started
// under `ip netns exec`. Everything made is removed when the Lab goes (and leftovers of crashed
// test processes on the next Lab). Tools run with argument vectors, never through a shell.
//
//   netns::Lab lab;
//   BRISOLT_NETNS_TRY(lab.add("pub"));
//   BRISOLT_NETNS_TRY(lab.link("pub", "wan", "198.18.1.254/24", "r1", "wan", "198.18.1.1/24"));
//   lab.inside("pub", [&] { server = std::make_unique<AccountServer>(...); });
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt::testing::netns {

struct Problem {
  std::string text;
  bool denied = false;  // the system refused the namespace (no privilege): the test may skip
};

template <class T = void>
using Step = std::expected<T, Problem>;

// Skips on a denied set-up, except under CI=true where any set-up failure fails the test.
bool skippable(const Problem& p);

#define BRISOLT_NETNS_TRY(expr)                                                                     \
  do {                                                                                              \
    if (auto&& brisolt_step = (expr); !brisolt_step) {                                              \
      if (::brisolt::testing::netns::skippable(brisolt_step.error()))                               \
        GTEST_SKIP() << "network namespaces are not available here: " << brisolt_step.error().text; \
      FAIL() << "network namespace set-up: " << brisolt_step.error().text;                          \
    }                                                                                               \
  } while (0)

// A program started in a namespace; killed (by its pid) and reaped when dropped.
class Child {
 public:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its standard output; none at its end, or when `limit` passes first.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Writes `text` to its standard input; ends that input.
  bool write(const std::string& text);
  void close_input();
  // Waits for it to end; its exit status (128 + signal when killed).
  int wait();

 private:
  pid_t pid_;
  int in_;
  int out_;
  std::string buffered_;
  std::optional<int> status_;
};

class Lab {
 public:
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Makes namespace `name` (its loopback up); the system's name for it is returned.
  Step<std::string> add(const std::string& name);
  const std::string& real(const std::string& name) const;
  // A veth pair from `a`'s interface `a_if` to `b`'s `b_if`, each given an address with its
  // prefix length ("10.1.0.2/24"), both up.
  Step<> link(const std::string& a, const std::string& a_if, const std::string& a_cidr, const std::string& b,
              const std::string& b_if, const std::string& b_cidr);
  Step<> default_route(const std::string& ns, const std::string& via);
  Step<> forwarding(const std::string& ns);
  // Loads an nftables ruleset into `ns`.
  Step<> nft(const std::string& ns, const std::string& ruleset);
  // Source NAT of everything leaving through `out_if`: plain masquerade (keeps the source port
  // when it can) or with fully random ports.
  Step<> masquerade(const std::string& ns, const std::string& out_if, bool fully_random = false);
  // Runs `fn` on a thread that joined `ns`; sockets made there stay in that namespace.
  Step<> inside(const std::string& ns, const std::function<void()>& fn);
  // Starts `argv` under `ip netns exec` in `ns`, with `env` added to this process's, its
  // standard input and output piped to the Child.
  Step<std::unique_ptr<Child>> spawn(const std::string& ns, const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env = {});

 private:
  std::string prefix_;
  std::map<std::string, std::string> names_;  // the test's name to the system's
};

// Runs `argv` (looked up on PATH, then in /usr/sbin and /sbin) with `input` on its standard
// input; fails with its standard error when it does not exit with 0.
Step<std::string> run(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace brisolt::testing::netns
