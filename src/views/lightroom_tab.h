// The Lightroom tab: what the migration job found, the go-ahead, and plain steps to follow while
// Lightroom downloads the originals (an album at a time when the disk is too small). One drawing
// call over its own view model, copied once per frame; it changes nothing in the library and says
// what the user asked for in its result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runners/lightroom_job.h"
#include "runners/requests.h"

namespace brisolt::desktop {

class App;

namespace lightroom_tab {

// Free space the library's disk keeps (as the media runner's floor).
inline constexpr std::uint64_t kFloor = 20'000'000'000;
// Kept aside from free space before comparing it with what is still to download.
inline constexpr std::uint64_t kReserve = 10'000'000'000;

struct Model {
  lightroom::Status job;
  std::uint64_t archive_gb = 0;  // 0: no backup
  std::uint64_t to_archive_bytes = 0;
  media::Pace backup_pace;                       // running total of bytes backed up
  bool optimize = true;                          // this computer frees backed-up originals
  std::optional<std::filesystem::path> library;  // where the Lightroom library was found
};

// The copy of this frame: the job's status, the media status (empty without a sync runner).
Model model(const App& a);

struct Asked {
  bool go = false;            // Start
  bool close = false;         // Close or Not now
  bool show_library = false;  // the library's folder, in the file manager
  friend bool operator==(const Asked&, const Asked&) = default;
};

// Draws the tab's body at the cursor, below the Sync window's header, 500 points wide.
Asked draw(const Model& m);

// --- what the tab says, worked out without drawing ---

// "{} MB" (rounded) below 1 GB, else "{:.1f} GB".
std::string size(std::uint64_t bytes);
// "about {} min" below an hour (at least 1), else "about {} h", both rounded up.
std::string duration(double hours);
// Bytes per second over the samples when they span at least a minute, else 0.
double rate(const media::Pace& pace);

struct Figures {
  std::uint64_t to_download = 0;        // Lightroom's originals not downloaded yet
  std::optional<std::uint64_t> usable;  // free less the reserve
  bool all_at_once = true;
  std::uint64_t room = 0;  // for one album: usable less the floor
  std::uint64_t stored_backlog = 0;
  std::uint64_t backup_backlog = 0;
};
Figures figures(const Model& m);

// An album worth storing whole: small, or mostly new.
bool worth_whole(const lightroom::AlbumTodo& album);
// The first step of the album-at-a-time guidance.
std::string advice(const Model& m);
// The warning that Lightroom's downloads would fill the disk, when they would.
std::optional<std::string> full_warning(const Model& m);
// The right-aligned detail of an album row.
std::string album_detail(const lightroom::AlbumTodo& album, std::uint64_t room);
// The guidance for all at once: what Lightroom downloads and what that costs here.
std::string all_at_once_note(const Model& m);
// The button that names where the library was found: "~/Pictures/…" under the home folder.
std::string library_label(const std::filesystem::path& library);

}  // namespace lightroom_tab

namespace panels {

// The Sync window on its Lightroom tab, once a frame while the App's Lightroom flag is set: draws
// the tab and acts on what it asked. Choosing Overview hands the window to the Sync window.
void lightroom_dialog(App& a);

}  // namespace panels
}  // namespace brisolt::desktop
