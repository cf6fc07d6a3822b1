// The real executable under a real X server: child processes with their own environment, an Xvfb
// on a free display, and reading back the PNG captures it writes.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisolt::testing {

// A child process with its own environment; standard output and error go to `output`. Killed
// when still running at the end.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& output, int pass_fd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status, or -1 when it did not exit normally.
  int wait();

 private:
  pid_t pid_ = -1;
};

// An X server on a free display with one screen of `screen` ("1920x1200x24"), ready when made.
class XServer {
 public:
  XServer(const std::filesystem::path& dir, const std::string& screen = "1920x1200x24");
  const std::string& display() const { return display_; }

 private:
  std::optional<Child> server_;
  std::string display_;
};

// A window capture read back: rows from the top, RGBA.
struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const;
};
// A PNG file as 8-bit RGBA; none when it does not read.
std::optional<Rgba> read_png(const std::filesystem::path& p);

// Whether Xvfb and xdotool are installed.
bool have_xvfb();

// A file's text; empty when missing.
std::string contents(const std::filesystem::path& p);

// The environment of an application run with everything under `home` (library in home/library).
std::map<std::string, std::string> app_env(const std::string& display, const std::filesystem::path& home);

}  // namespace brisolt::testing
