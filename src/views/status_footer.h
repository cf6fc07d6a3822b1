// The card at the bottom of the sidebar: one summary of what sync, backup and a Lightroom
// migration are doing, chosen by a fixed precedence from copies of their status records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <imgui.h>

#include "runners/lightroom_job.h"
#include "runners/media.h"
#include "runners/sync_runner.h"
#include "toolkit/theme.h"

namespace brisolt::desktop {

class App;

namespace footer {

namespace phase {
struct Syncing {};
struct Idle {};
struct Waiting {
  std::chrono::steady_clock::time_point until;
};
struct Retrying {
  std::chrono::steady_clock::time_point until;
};
struct Stopped {
  std::string message;
};
}  // namespace phase
using Phase = std::variant<phase::Syncing, phase::Idle, phase::Waiting, phase::Retrying, phase::Stopped>;

struct SyncStatus {
  Phase phase = phase::Idle{};
  std::optional<std::chrono::system_clock::time_point> last_sync;
  bool live = false;
};

// A Lightroom job in one of its working phases.
struct LrStatus {
  enum class Stage : std::uint8_t { SettingUp, Bringing, Waiting };
  Stage stage = Stage::SettingUp;
  std::uint64_t done = 0, total = 0;  // setting up and bringing originals
  std::optional<std::string> paused;
  std::uint64_t originals_here = 0, originals_total = 0;
};

struct Inputs {
  std::optional<SyncStatus> sync;  // none: no sync runner
  media::MediaStatus media;        // a copy; empty without a sync runner
  std::optional<LrStatus> lr;
  std::uint64_t photos = 0;
  std::uint64_t expected_originals = 0;
  std::chrono::steady_clock::time_point now;
  std::chrono::system_clock::time_point wall_now;
};

struct Summary {
  std::string title, detail;
  std::string glyph;
  theme::Color32 colour;
  bool busy = false;
  std::optional<float> progress;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// "just now", "{} min ago", "{} h ago".
std::string age_text(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now);
// "{} MB", "{:.1} GB", "{:.0} GB".
std::string size_text(std::uint64_t bytes);
Summary summary(const Inputs& in);

// The footer's Lightroom line of a job's status: only in the phases where the job is at work.
std::optional<LrStatus> lr_status(const lightroom::Status& s);

// The sync runner's status as the card reads it.
SyncStatus sync_status(const sync::Status& s);
// Copies of the App's status records for one frame.
Inputs inputs(const App& a);

// The card, below the sidebar's list.
void draw(App& a);

}  // namespace footer
}  // namespace brisolt::desktop
