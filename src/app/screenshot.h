// The scripted screenshot mode: with BRISOLT_SCREENSHOT set, the steps of BRISOLT_SCREENSHOT_SCRIPT
// are played against the live application one a frame, then the window is captured, written to
// the named file and the application closes. Progress and problems go to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sync_link.h"
#include "base/clock.h"

namespace brisolt::desktop {

class App;

namespace devshot {

// A window capture: rows from the top, RGBA with premultiplied colour.
struct Capture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the mode asks of the window.
struct Window {
  std::function<void(int width, int height)> resize;
  // Read back the frame being drawn and hand it to DevShot::deliver.
  std::function<void()> capture;
  std::function<void()> close;
};

// The pieces of a script: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> split_script(std::string_view script);

// Straight alpha from premultiplied, in place: for alpha strictly between 0 and 255 each colour
// becomes colour × 255 / alpha, rounded, at most 255.
void unpremultiply(std::vector<std::uint8_t>& rgba);

// Writes the capture (straight alpha) whole or not at all, in the format the extension names
// (".png"). The error says why.
[[nodiscard]] std::expected<void, std::string> write_capture(const std::filesystem::path& path, const Capture& c);

// BRISOLT_SCREENSHOT_LIMIT: seconds after which a run that never becomes idle is captured
// anyway (60 without it); none for a value that is not a positive number.
std::optional<std::chrono::nanoseconds> cut_off_from(const char* env);

class DevShot {
 public:
  // None unless BRISOLT_SCREENSHOT is set.
  static std::optional<DevShot> from_env(base::SteadyTime now);
  DevShot(std::filesystem::path path, std::string_view script, base::SteadyTime now);

  // Once a frame, at its end.
  void tick(App& a);
  // The capture asked for; taken by the next tick.
  void deliver(Capture c) { delivered_ = std::move(c); }

  Window window;
  std::function<void(std::string_view line)> print;  // standard error unless replaced

  std::filesystem::path path;
  std::deque<std::string> steps;
  base::SteadyTime started;
  std::uint32_t frames = 0;
  std::uint32_t wait = 0;
  std::optional<base::SteadyTime> until;
  std::optional<base::SteadyTime> requested;
  bool shot = false;
  bool land = false;
  bool away = false;
  bool finished = false;      // the capture was written (or failed) and the window asked to close
  bool develop_wait = false;  // "devready": hold the steps until the develop view has caught up
  // "lrwait:a|b": hold the steps until the Lightroom job is in one of the named phases.
  std::vector<std::string> lr_wait;
  std::chrono::nanoseconds cut_off = std::chrono::seconds(60);

 private:
  void step(App& a, const std::string& text, base::SteadyTime now);
  void say(std::string_view line) const;
  void link_now(App& a, SyncDialog& d);
  void join(App& a, std::string_view value);
  std::optional<Capture> delivered_;
};

}  // namespace devshot
}  // namespace brisolt::desktop
