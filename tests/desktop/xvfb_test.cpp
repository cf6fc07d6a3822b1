// The real executable in a real X server: the window's size, frames, and a clean close that saves
// the settings.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/settings.h"
#include "support/fixtures.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;

#ifdef BRISOLT_EXE

// A child process with its own environment and output file; killed when still running at the end.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& output,
        int pass_fd = -1) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string contents(const fs::path& p) {
  if (!fs::exists(p)) return {};
  auto b = testing::read_file(p);
  return std::string(b.begin(), b.end());
}

// An X server on a free display, ready when constructed.
class XServer {
 public:
  explicit XServer(const fs::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten",
                                             "tcp", "-noreset"},
                    std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir / "xvfb.out", fds[1]);
    ::close(fds[1]);
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<Child> server_;
  std::string display_;
};

struct AppRun {
  std::string geometry;  // xdotool's "WxH"
  int status = -1;
  std::string settings;
  std::string log;
};

AppRun run_brisolt(const std::string& display, const fs::path& home, const std::optional<std::string>& window) {
  std::map<std::string, std::string> env = {{"DISPLAY", display},
                                            {"HOME", home.string()},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"XDG_STATE_HOME", (home / "state").string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                            {"BRISOLT_HOME", (home / "library").string()},
                                            {"BRISOLT_LOG", "info"},
                                            {"ASAN_OPTIONS", "detect_leaks=0"},
                                            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
  if (window) env["BRISOLT_WINDOW"] = *window;
  AppRun run;
  Child app({BRISOLT_EXE}, env, home / "brisolt.out");
  if (!app.started()) return run;
  const fs::path geometry_file = home / "xdotool.out";
  {
    // --sync waits for the window to be mapped.
    Child xdotool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Brisolt$", "getwindowgeometry"},
                  {{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}}, geometry_file);
    xdotool.wait();
  }
  const std::string out = contents(geometry_file);
  if (auto at = out.find("Geometry: "); at != std::string::npos)
    run.geometry = out.substr(at + 10, out.find('\n', at) - at - 10);
  app.signal(SIGTERM);
  run.status = app.wait();
  run.settings = contents(home / "config" / "Tormelin" / "app.ron");
  run.log = contents(home / "state" / "Brisolt" / "Brisolt.log");
  return run;
}

TEST(Window, OpensRunsClosesAndSavesUnderXvfb) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
    GTEST_SKIP() << "Xvfb and xdotool are needed";
  testing::TempDir dir("brisolt-xvfb");
  XServer x(dir.path());
  ASSERT_FALSE(x.display().empty()) << contents(dir / "xvfb.out");

  struct Row {
    const char* name;
    std::optional<std::string> window;
    std::optional<std::string> saved_geometry;  // "window" in app.ron before the start
    std::string geometry;
    bool geometry_saved;
  };
  const std::vector<Row> rows = {
      {"BRISOLT_WINDOW size, not saved", "1600x1000", std::nullopt, "1600x1000", false},
      {"default size, saved", std::nullopt, std::nullopt, "1440x900", true},
      {"saved size restored", std::nullopt, "10,20,1200,800", "1200x800", true},
      {"BRISOLT_WINDOW wins over the saved size", "1000x700", "10,20,1200,800", "1000x700", false},
      {"below the minimum", "300x200", std::nullopt, "900x560", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path home = dir / row.name;
    fs::create_directories(home);
    if (row.saved_geometry) {
      SettingsStore store(home / "config" / "Tormelin" / "app.ron");
      store.set("window", *row.saved_geometry);
      ASSERT_TRUE(store.write().has_value());
    }
    const AppRun run = run_brisolt(x.display(), home, row.window);
    EXPECT_EQ(run.geometry, row.geometry) << contents(home / "brisolt.out");
    EXPECT_EQ(run.status, 0) << contents(home / "brisolt.out");
    EXPECT_NE(run.log.find("first frame shown"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("window closed"), std::string::npos) << run.log;
    auto settings = parse_settings(run.settings);
    ASSERT_TRUE(settings.has_value()) << run.settings;
    SettingsStore saved;
    for (auto& [k, v] : *settings) saved.set(k, v);
    EXPECT_TRUE(saved.get("place")) << run.settings;
    EXPECT_EQ(saved.get("thumb_size"), "180");
    EXPECT_EQ(saved.get("window").has_value(), row.geometry_saved || row.saved_geometry.has_value()) << run.settings;
    if (row.geometry_saved) {
      ASSERT_TRUE(saved.get("window"));
      std::string size = row.geometry;
      size[size.find('x')] = ',';
      EXPECT_TRUE(saved.get("window")->ends_with("," + size)) << *saved.get("window");
    }
  }
}

#endif

}  // namespace
}  // namespace brisolt::desktop
