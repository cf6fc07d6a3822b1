/*
 * Starts child processes with a chosen environment, runs an X server in one of them, and reads
 * back the pictures and text a test leaves on disk. XServer owns a Child and hands it the write
 * end of a pipe; the number that comes back becomes the display string, which app_env can put into
 * the environment of a further Child. An empty display string means that no number was received.
 */
#include "support/app/xvfb.h"

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/fixtures.h"

namespace brisolt::testing {

namespace fs = std::filesystem;

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& output,
             int pass_fd) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // These arrays hold bare pointers into argv and env_text, so both must stay unchanged until the
  // spawn returns. The closing null pointers mark the ends.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added: standard output is open by now, so both streams
  // share one file position and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
}

Child::~Child() {
  // wait() resets pid_ to -1, so a child that was already reaped is not signalled here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void Child::signal(int sig) { ::kill(pid_, sig); }

int Child::wait() {
  int status = 0;
  // A signal handled in the test process can interrupt waitpid; that is no exit, so the call is
  // repeated.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Exit code 3 returns 3; death by SIGKILL returns -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

XServer::XServer(const fs::path& dir, const std::string& screen) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  server_.emplace(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir / "xvfb.out", fds[1]);
  ::close(fds[1]);
  // Xvfb writes the display number once it accepts clients.
  std::string number;
  // The loop stops at the newline, or at end of file if the server exits early. End of file can
  // arrive because the parent's copy of the write end is closed above.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

std::array<std::uint8_t, 4> Rgba::at(std::uint32_t x, std::uint32_t y) const {
  // Four bytes per pixel, rows packed: with width 10, pixel (3, 2) starts at (2 * 10 + 3) * 4 =
  // 92. Coordinates are not checked.
  const std::size_t i = (std::size_t{y} * width + x) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

std::optional<Rgba> read_png(const fs::path& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, p.c_str())) return std::nullopt;
  // Set between the two read calls: it makes libpng convert to 8-bit RGBA, and PNG_IMAGE_SIZE
  // below depends on it.
  image.format = PNG_FORMAT_RGBA;
  Rgba out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

bool have_xvfb() { return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/xdotool", X_OK) == 0; }

std::string contents(const fs::path& p) {
  // read_file throws on a missing file, hence the check first.
  if (!fs::exists(p)) return {};
  auto b = read_file(p);
  return std::string(b.begin(), b.end());
}

// Child passes on just the map it is given, so PATH and DISPLAY must be listed here too.
std::map<std::string, std::string> app_env(const std::string& display, const fs::path& home) {
  return {{"DISPLAY", display},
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
}

}  // namespace brisolt::testing
