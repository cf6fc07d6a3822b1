/*
 * Gathers named rectangles while a frame is drawn and writes them out as text when it ends. Both
 * note functions fill one map in a process-wide state, and end_frame formats that map, empties it
 * for the next frame and writes the file if the text has changed. The state has no lock, so the
 * calls belong on one thread.
 */
#include "toolkit/probe.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/log.h"

namespace brisolt::desktop::probe {

namespace {

struct State {
  std::optional<std::filesystem::path> file;
  std::map<std::string, ImRect, std::less<>> frame;
  std::string written;
  std::string prefix;
};

State& state() {
  static State s = [] {
    State made;
    if (const char* f = std::getenv("BRISOLT_CONTROLS"); f && *f) made.file = f;
    return made;
  }();
  return s;
}

}  // namespace

bool on() { return state().file.has_value(); }

void note(std::string_view name, const ImRect& rect) {
  State& s = state();
  if (!s.file) return;
  ImRect r = rect;
  if (ImGuiWindow* w = ImGui::GetCurrentWindow()) {
    // A control scrolled out of its window or under a popup's edge is not where a pointer reaches it.
    r.ClipWithFull(w->ClipRect);
    if (w->Hidden || w->SkipItems) return;
  }
  // Clipping squeezes a rectangle that lies wholly outside the window to zero width or height,
  // which drops it here.
  if (r.GetWidth() < 1 || r.GetHeight() < 1) return;
  s.frame.insert_or_assign(s.prefix + std::string(name), r);
}

void note_shown(std::string_view name, const ImRect& rect) {
  State& s = state();
  if (s.file) s.frame.insert_or_assign(std::string(name), rect);
}

void note_last_item(std::string_view name) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  note(name, g.LastItemData.Rect);
}

Prefix::Prefix(std::string_view prefix) : restore_(state().prefix.size()) { state().prefix += prefix; }

// Cuts back to the length found at construction, so nested prefixes must end in reverse order.
Prefix::~Prefix() { state().prefix.resize(restore_); }

void end_frame(bool settled) {
  State& s = state();
  if (!s.file) return;
  if (!settled) {
    s.frame.clear();
    return;
  }
  std::string text;
  for (const auto& [name, r] : s.frame)
    text += fmt::format("{} {:.1f} {:.1f} {:.1f} {:.1f}\n", name, r.Min.x, r.Min.y, r.Max.x, r.Max.y);
  s.frame.clear();
  if (text == s.written) return;
  // A failed write leaves `written` as it was, so the next settled frame tries again.
  if (auto done = base::write_file_atomic(*s.file, text); !done) {
    base::logger("brisolt_desktop::probe")->warn("couldn't write the control rectangles: {}", done.error().message);
    return;
  }
  s.written = std::move(text);
}

}  // namespace brisolt::desktop::probe
