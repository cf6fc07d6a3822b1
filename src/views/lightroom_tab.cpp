/*
 * Draws the Lightroom migration tab of the Sync window and carries out what the user clicks there.
 * Each frame, model copies the job's and the media runner's state into a Model, draw paints from
 * that copy alone and returns an Asked, and lightroom_dialog acts on it once drawing is done. The
 * wording comes from functions that never draw: figures turns the byte counts into limits, and
 * advice, full_warning and the album rows all read those same limits, so they agree within a
 * frame. Cards, rows and steps are small drawing helpers over ImGui's cursor.
 */
#include "views/lightroom_tab.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/app.h"
#include "base/log.h"
#include "base/text.h"
#include "lightroom/lrcat.h"
#include "toolkit/icons.h"
#include "toolkit/panels.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"
#include "views/sync_header.h"

namespace brisolt::desktop::lightroom_tab {

namespace fs = std::filesystem;
namespace phase = lightroom::phase;
using theme::Color32;
using theme::Family;
using theme::Rgba;

namespace {

// The Sync window's body width and colours.
constexpr float kWidth = syncui::kBodyWidth;
constexpr Rgba kLabel = syncui::kHeading;
constexpr Rgba kDim = syncui::kBody;
constexpr Rgba kQuiet = syncui::kQuiet;
constexpr Rgba kGood = syncui::kNotice;
constexpr Rgba kBad = syncui::kError;
// In bytes: an album up to this total counts as worth storing whole, however little of it is new.
constexpr std::uint64_t kWholeAlbum = 2'000'000'000;
// In bytes: with more than this waiting for the backup, advice holds back the next album.
constexpr std::uint64_t kBackupWait = 5'000'000'000;
// The most photo lines an opened album draws; the rest are only counted.
constexpr std::size_t kPhotoLines = 40;

// Decimal gigabytes, 10^9 bytes: 24'540'000'000 gives "24.5 GB".
std::string gb(std::uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9); }

using syncui::space;
using syncui::text;

// A line with `left` and, right-aligned, `right`.
void row(Family lf, float ls, Color32 lc, std::string_view left, Family rf, float rs, Color32 rc,
         std::string_view right, float width) {
  // The taller of the two texts sets the height, as their fonts and sizes can differ.
  const float h = std::max(theme::text_size(lf, ls, left).y, theme::text_size(rf, rs, right).y);
  auto bb = widgets::allocate(ImVec2(width, h));
  if (!bb) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float rw = theme::text_size(rf, rs, right).x;
  // The right text keeps its full width and the left one gets the remainder less a 12 point gap:
  // 400 wide with a 60 point figure leaves 328. The clamp stops a very wide right text from giving
  // a negative width.
  const std::string l = widgets::fit_right(lf, ls, std::string(left), std::max(0.0f, width - rw - 12));
  theme::draw_text(dl, lf, ls, bb->Min, lc, l);
  theme::draw_text(dl, rf, rs, ImVec2(bb->Max.x - rw, bb->Min.y + (h - theme::text_size(rf, rs, right).y) / 2), rc,
                   right);
}

Color32 accent() { return theme::opaque(theme::accent()); }

// The spinner and its text sit in one group, so ImGui lays out what follows below both. The text
// starts 22 points in: 14 for the spinner and a gap of 8.
void spinner_line(std::string_view s) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 1));
  syncui::spinner(14);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 22, at.y));
  text(Family::Proportional, 12.5f, kDim, s, kWidth - 22);
  ImGui::EndGroup();
}

void step_row(int n, std::string_view s) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(ImVec2(at.x + 9, at.y + 9), 9, theme::straight(theme::scaled(accent(), 0.2f)));
  widgets::centred_text(dl, Family::Semibold, 11, ImVec2(at.x + 9, at.y + 9), theme::light_accent(), std::to_string(n));
  ImGui::SetCursorScreenPos(ImVec2(at.x + 28, at.y + 1));
  ImGui::BeginGroup();
  // The first 28 points are the room for the numbered disc, the second are the card's left and
  // right insets of 14 each.
  text(Family::Proportional, 12.5f, kDim, s, kWidth - 28 - 28);
  ImGui::EndGroup();
  // A one-line text can end above the bottom of the 18 point disc, so the next row starts below
  // whichever reaches lower.
  ImGui::SetCursorScreenPos(ImVec2(at.x, std::max(ImGui::GetCursorScreenPos().y, at.y + 18)));
  // An empty item after moving the cursor: ImGui grows the surrounding bounds from items, not from
  // cursor moves alone.
  ImGui::Dummy(ImVec2(0, 0));
}

// A card: a rounded fill behind what `body` draws, 14 by 12 points inside.
template <class F>
void card(float spacing, F&& body) {
  widgets::boxed(
      kWidth, {14, 12, 14, 12},
      [&](float inner) {
        // Pushed and popped outside the body, so a body that returns early, as guidance_card's
        // does, still leaves the style stack balanced.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, spacing));
        body(inner);
        ImGui::PopStyleVar();
      },
      [](ImDrawList* dl, const ImRect& box) {
        const Color32 fill = theme::GLASS_ON ? theme::white_alpha(14) : theme::opaque(44, 44, 49);
        dl->AddRectFilled(box.Min, box.Max, theme::straight(fill), 12);
      });
}

void summary_card(const lightroom::Status& s) {
  card(6, [&](float w) {
    const Color32 dim = theme::opaque(kDim), label = theme::opaque(kLabel);
    row(Family::Proportional, 12.5f, dim, "Photos and videos", Family::Medium, 12.5f, label, thousands(s.photos), w);
    row(Family::Proportional, 12.5f, dim, "Albums", Family::Medium, 12.5f, label, thousands(s.album_count), w);
    row(Family::Proportional, 12.5f, dim, "Originals in Brisolt", Family::Medium, 12.5f, label,
        fmt::format("{} of {}", thousands(s.matched), thousands(s.photos)), w);
    if (auto bb = widgets::allocate(ImVec2(w, 4))) {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddRectFilled(bb->Min, bb->Max, theme::straight(theme::white_alpha(18)), 2);
      // No photos gives an empty bar instead of a division by zero, and the clamp keeps the fill
      // inside its track. 300 matched of 1,200 gives 0.25.
      const float target =
          s.photos == 0 ? 0.0f : std::clamp(static_cast<float>(s.matched) / static_cast<float>(s.photos), 0.0f, 1.0f);
      // The bar is drawn at the eased value, so a jump in the matched count glides to its new
      // length.
      const float v = widgets::animate(ImGui::GetID("lr-bar"), "lr-bar", target, 0.28f);
      if (v > 0)
        dl->AddRectFilled(bb->Min, ImVec2(bb->Min.x + v * bb->GetWidth(), bb->Max.y), theme::straight(accent()), 2);
    }
    row(Family::Proportional, 12.5f, dim, "Downloaded by Lightroom", Family::Medium, 12.5f, label,
        s.lr_files != 0 ? fmt::format("{} · {}", thousands(s.lr_files), size(s.lr_bytes)) : "none yet", w);
  });
}

// The tree node is given an empty label and supplies only the arrow, the click and the open state;
// the name and detail are then drawn over its header by hand, so the detail can be right-aligned.
// `room` is the figure from figures, in bytes.
void album_row(const lightroom::AlbumTodo& album, std::uint64_t room) {
  const bool whole = worth_whole(album);
  // Stored wins over size: an album already coming in keeps the accent colour even when its total
  // exceeds the room.
  const Color32 colour = album.stored               ? accent()
                         : album.total_bytes > room ? theme::opaque(kQuiet)
                                                    : theme::opaque(kDim);
  const char32_t glyph = album.stored ? icons::DOWNLOAD_SIMPLE : icons::IMAGES;
  (void)whole;
  // The open state is kept under the album's name, so it stays with the album when the list
  // changes order.
  ImGui::PushID(("lr-album" + album.name).c_str());
  const ImGuiID id = ImGui::GetID("lr-album");
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(theme::straight(colour)));
  // Measured before the tree node, which moves the cursor and indents when open.
  const float w = ImGui::GetContentRegionAvail().x;
  const std::string detail = album_detail(album, room);
  const float dw = theme::text_size(Family::Proportional, 11.5f, detail).x;
  const bool open = ImGui::TreeNodeBehavior(id, ImGuiTreeNodeFlags_SpanAvailWidth, "");
  // Popped before the photo lines, which then get the usual spacing and text colour.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  // Must be read straight after the tree node, while that is still ImGui's last item.
  const ImRect header = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float x = header.Min.x + ImGui::GetTreeNodeToLabelSpacing();
  // The name gets the header's width less the arrow, the detail and a 12 point gap.
  const std::string name =
      widgets::fit_right(Family::Proportional, 12, fmt::format("{}  {}", theme::glyph(glyph), album.name),
                         std::max(0.0f, w - (x - header.Min.x) - dw - 12));
  const float cy = header.GetCenter().y;
  theme::draw_text(dl, Family::Proportional, 12, ImVec2(x, cy - theme::text_size(Family::Proportional, 12, name).y / 2),
                   colour, name);
  theme::draw_text(dl, Family::Proportional, 11.5f,
                   ImVec2(header.Min.x + w - dw, cy - theme::text_size(Family::Proportional, 11.5f, detail).y / 2),
                   colour, detail);
  if (open) {
    ImGui::Indent(18);
    const float lw = ImGui::GetContentRegionAvail().x;
    const std::size_t shown = std::min(album.photos.size(), kPhotoLines);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& [file, when] = album.photos[i];
      std::string at;
      // A photo without a date keeps an empty right side.
      if (when) {
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // Months count from 1 and the table from 0: January gives 12 % 12 = 0, December 23 % 12 =
        // 11. The modulo also keeps a month of 0 inside the table.
        at = fmt::format("{} {} {} · {:02}:{:02}", when->day, kMonths[(when->month + 11) % 12], when->year, when->hour,
                         when->minute);
      }
      row(Family::Proportional, 11.5f, theme::opaque(kDim), file, Family::Proportional, 11, theme::opaque(kQuiet), at,
          lw);
    }
    if (album.photos.size() > kPhotoLines)
      text(Family::Proportional, 11, kQuiet, fmt::format("and {} more", album.photos.size() - kPhotoLines), lw);
    // Copies the name of every photo in the album, including those past the drawn limit, one per
    // line with no trailing line break.
    if (panels::secondary(fmt::format("Copy {} file names", album.photos.size()), ImVec2(0, 26))) {
      std::string names;
      for (const auto& [file, when] : album.photos) names += (names.empty() ? "" : "\n") + file;
      ImGui::SetClipboardText(names.c_str());
    }
    // Undoes the Indent above by the same amount; TreePop then closes the level that the open tree
    // node pushed.
    ImGui::Unindent(18);
    ImGui::TreePop();
  }
  ImGui::PopID();
}

// Chooses between two sets of steps by all_at_once: turn on the local copy of everything, or go
// album by album. draw shows it while originals are missing or work is under way.
void guidance_card(const Model& m) {
  const auto& s = m.job;
  const Figures f = figures(m);
  card(5, [&](float w) {
    if (f.all_at_once) {
      text(Family::Medium, 12.5f, kLabel, "Lightroom downloads the originals; Brisolt takes each one in", w);
      step_row(1, "In Lightroom, open Settings › Local Storage.");
      step_row(2, "Turn on “Store a copy of all originals locally”.");
      step_row(3, "Keep both apps open while it downloads. You can use Brisolt meanwhile.");
      text(Family::Proportional, 11.5f, kQuiet, all_at_once_note(m), w);
      return;
    }
    // From here on the free space is known, since figures sets all_at_once when it isn't; the 0
    // that stands in for an unknown value below is not reached.
    text(Family::Medium, 12.5f, kLabel, "An album at a time: the disk is too small for all of them", w);
    text(Family::Proportional, 11.5f, kQuiet,
         fmt::format("{} originals still to come ({}), {} free. Each album comes over, is backed up, then leaves the "
                     "disk again.",
                     thousands(s.missing), size(s.missing_bytes), size(s.free.value_or(0))),
         w);
    space(2);
    if (auto warning = full_warning(m)) {
      // Inside the card: a box of its own within the card's.
      widgets::boxed(
          w, {10, 8, 10, 8}, [&](float inner) { text(Family::Proportional, 12, kLabel, *warning, inner); },
          [](ImDrawList* dl, const ImRect& box) {
            dl->AddRectFilled(box.Min, box.Max, theme::straight(Color32{36, 15, 14, 36}), 12);
          });
      space(4);
    }
    step_row(1, advice(m));
    step_row(2, "Brisolt takes in each original as it lands, and backs it up.");
    step_row(3, "When the album is ticked below, turn Store Locally off again.");
    if (!m.optimize)
      text(Family::Proportional, 11.5f, kQuiet,
           fmt::format("{}  On the Overview tab, choose Optimize, so Brisolt frees its copies once they're backed up.",
                       theme::glyph(icons::INFO)),
           w);
    space(4);
    // At most four finished albums are listed, which keeps the card short.
    for (std::size_t i = 0; i < s.notes.size() && i < 4; ++i)
      row(Family::Proportional, 12, theme::opaque(kGood),
          fmt::format("{}  {}", theme::glyph(icons::CHECK_CIRCLE), s.notes[i]), Family::Proportional, 11.5f,
          theme::opaque(kQuiet), "all here · turn Store Locally off", w);
    if (!s.albums.empty()) {
      space(2);
      text(Family::Medium, 12, kLabel, "Albums with originals to come", w);
      // 22 points a row plus 4, up to 220: five albums take 114, and from ten on the list scrolls.
      const float h = std::min(220.0f, static_cast<float>(s.albums.size()) * 22.0f + 4);
      ImGui::BeginChild("lr-albums", ImVec2(w, h), false);
      for (const auto& album : s.albums) album_row(album, f.room);
      // ImGui needs EndChild after every BeginChild, whatever BeginChild returned, so its result
      // isn't tested.
      ImGui::EndChild();
    }
    // The first album better exported than stored is enough: the hint names no album and shows
    // once, however many qualify.
    const auto export_one =
        std::find_if(s.albums.begin(), s.albums.end(), [](const auto& a) { return !worth_whole(a) && !a.stored; });
    if (export_one != s.albums.end())
      text(Family::Proportional, 11.5f, kQuiet,
           "A few new photos in a big album: export just those. In Lightroom select them (open the album above to see "
           "which), File › Export, choose Original; then here File › Import Photos…, Copy into library. Brisolt "
           "recognises them and they replace the previews.",
           w);
    if (s.no_album_photos != 0)
      text(
          Family::Proportional, 11.5f, kQuiet,
          fmt::format("{} photos are in no album ({}). In Lightroom, search Album › Not in any album, select all, File "
                      "› Export, Original; then import them here the same way.",
                      thousands(s.no_album_photos), size(s.no_album_bytes)),
          w);
  });
}

}  // namespace

// The unit is chosen before rounding: 1'500'000 gives "2 MB", 999'999'999 gives "1000 MB" and
// 1'000'000'000 gives "1.0 GB". Less than half a megabyte reads "0 MB".
std::string size(std::uint64_t b) {
  if (b < 1'000'000'000)
    return fmt::format("{} MB", static_cast<std::uint64_t>(std::llround(static_cast<double>(b) / 1e6)));
  return gb(b);
}

// 0 hours still gives "about 1 min", 0.25 gives "about 15 min" and 1.2 gives "about 2 h".
std::string duration(double hours) {
  if (hours < 1)
    return fmt::format("about {} min", std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(hours * 60))));
  return fmt::format("about {} h", static_cast<std::int64_t>(std::ceil(hours)));
}

// An average between the first and last samples; those between don't count. 0 also stands for "not
// known yet", so callers must test the result before dividing by it.
double rate(const media::Pace& pace) {
  if (pace.samples.empty()) return 0;
  const auto& [t0, v0] = pace.samples.front();
  const auto& [t1, v1] = pace.samples.back();
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  if (seconds < 60) return 0;
  // Converted to double before subtracting, so a total that went down gives a negative rate
  // instead of wrapping. 600 MB more over 120 seconds gives 5'000'000.
  return (static_cast<double>(v1) - static_cast<double>(v0)) / seconds;
}

// With 50 GB free and 60 GB to download, usable is 40 GB, all_at_once is false and room is 20 GB.
// Every subtraction stops at 0, because the values are unsigned and would wrap.
Figures figures(const Model& m) {
  const auto& s = m.job;
  Figures f;
  f.to_download = s.library_bytes > s.lr_bytes ? s.library_bytes - s.lr_bytes : 0;
  // Stays empty when the free space is unknown, which differs from 0: empty leads to the
  // all-at-once guidance, 0 allows that only if nothing is left to download.
  if (s.free) f.usable = *s.free > kReserve ? *s.free - kReserve : 0;
  f.all_at_once = !f.usable || *f.usable >= f.to_download;
  // The floor comes off on top of the reserve, so an album has room only beyond 30 GB of free
  // space.
  f.room = f.usable && *f.usable > kFloor ? *f.usable - kFloor : 0;
  for (const auto& a : s.albums)
    if (a.stored) f.stored_backlog += a.missing_bytes;
  // Without a backup nothing is waiting for one, so advice never asks the user to wait for it.
  f.backup_backlog = m.archive_gb != 0 ? m.to_archive_bytes : 0;
  return f;
}

bool worth_whole(const lightroom::AlbumTodo& a) {
  // Past the size limit, at least a third must be missing: a 9 GB album qualifies with 3 GB
  // missing but not with 2 GB.
  return a.total_bytes <= kWholeAlbum || 3 * std::max<std::uint64_t>(a.missing_bytes, 1) >= a.total_bytes;
}

// The first case that applies wins, so the order is the priority: finish the album already coming
// in, let the backup catch up, store an album that fits, export from a big one, free up space.
// Within a case the first album in the job's order is named.
std::string advice(const Model& m) {
  const auto& albums = m.job.albums;
  const Figures f = figures(m);
  for (const auto& a : albums)
    if (a.stored)
      return fmt::format("Let “{}” finish downloading in Lightroom ({} to go).", a.name, size(a.missing_bytes));
  // 9 GB waiting at 10 MB a second reads "9.0 GB to go, about 15 min". Without a usable rate the
  // time is left out, which also avoids dividing by zero.
  if (f.backup_backlog > kBackupWait) {
    const double r = rate(m.backup_pace);
    return fmt::format("Wait for the backup: {} to go{}. Then the next album.", gb(f.backup_backlog),
                       r > 0 ? ", " + duration(static_cast<double>(f.backup_backlog) / r / 3600) : "");
  }
  // Compared by the album's total, not its missing part, because Store Locally brings down the
  // whole album.
  for (const auto& a : albums)
    if (a.total_bytes <= f.room && worth_whole(a))
      return fmt::format("In Lightroom, right-click “{}” › Store Locally ({} download).", a.name, size(a.total_bytes));
  // Whether the album fits doesn't matter here, as only its new photos are exported.
  for (const auto& a : albums)
    if (!worth_whole(a))
      return fmt::format(
          "Export the {} new photos of “{}” from Lightroom (below: which), rather than storing all {} of it.",
          thousands(a.missing), a.name, size(a.total_bytes));
  // Reached only when every album is worth storing whole and none fits, so the smallest shows how
  // much space is needed.
  if (!albums.empty()) {
    std::uint64_t smallest = albums.front().total_bytes;
    for (const auto& a : albums) smallest = std::min(smallest, a.total_bytes);
    return fmt::format(
        "No album fits yet: the smallest needs {} and there's room for {}. Free up space first (Optimize, on the "
        "Overview tab).",
        size(smallest), size(f.room));
  }
  // No albums are listed, so there is none to name.
  return "In Lightroom, right-click an album › Store Locally.";
}

// Concerns only albums already set to Store Locally. Free space must cover what they still have to
// download plus the floor: with 10 GB to come, 25 GB free warns and 30 GB doesn't.
std::optional<std::string> full_warning(const Model& m) {
  const Figures f = figures(m);
  const std::uint64_t free = m.job.free.value_or(0);
  if (f.stored_backlog == 0 || free >= f.stored_backlog + kFloor) return std::nullopt;
  std::string pace;
  const double download = rate(m.job.pace), backup = rate(m.backup_pace);
  // A time is given only when downloads outpace the backup; this also keeps the divisor above zero
  // when both rates are unknown.
  if (download > backup) {
    // The disk counts as full at 2 GB free. With 25 GB free, 20 MB a second coming in and 10 MB a
    // second backed up, 23 GB lasts 2,300 seconds, "about 39 min".
    const double left = free > 2'000'000'000 ? static_cast<double>(free - 2'000'000'000) : 0;
    pace = fmt::format(" At this pace the disk is full in {}.", duration(left / (download - backup) / 3600));
  }
  return fmt::format(
      "{}  Lightroom still has {} to download, with {} free.{} Pause syncing in Lightroom (the cloud icon) until the "
      "backup catches up, or turn Store Locally off for an album.",
      theme::glyph(icons::WARNING), size(f.stored_backlog), size(free), pace);
}

// Tests in the same order as advice, so a row and the first step don't contradict each other. The
// download figure is the album's total, since storing it locally fetches all of it.
std::string album_detail(const lightroom::AlbumTodo& a, std::uint64_t room) {
  if (a.stored) return fmt::format("coming in · {} to go", size(a.missing_bytes));
  // An album that fails worth_whole is over 2 GB, so its total goes straight to gb.
  if (!worth_whole(a))
    return fmt::format("{} new · export them ({}, not {})", thousands(a.missing), size(a.missing_bytes),
                       gb(a.total_bytes));
  return fmt::format("{} new · {} download{}", thousands(a.missing), size(a.total_bytes),
                     a.total_bytes > room ? " · too big for now" : "");
}

std::string all_at_once_note(const Model& m) {
  // A copy on Linux takes blocks of its own: the space is needed twice, once for each app.
  return fmt::format(
      "Lightroom downloads about {}; {} of those originals, about {}, are new to Brisolt. Brisolt keeps its own copy "
      "of each, so they take that space once more on the disk of your library.",
      size(figures(m).to_download), thousands(m.job.missing), size(m.job.missing_bytes));
}

std::string library_label(const fs::path& library) {
  std::string shown = base::lossy_utf8(library.native());
  // With HOME unset or empty the full path is shown.
  if (const char* home = std::getenv("HOME"); home && *home) {
    const std::string h = fs::path(home).lexically_normal().native();
    // The added slash makes the match end at a folder: a home of /home/me doesn't shorten
    // /home/media/Pictures.
    if (shown.starts_with(h + "/")) {
      std::string short_form(1, '~');
      // Copies from the slash after the home folder onwards, giving "~/Pictures/…".
      short_form.append(shown, h.size());
      shown = std::move(short_form);
    }
  }
  return shown;
}

Model model(const App& a) {
  Model m;
  if (a.lr_job) m.job = a.lr_job->status();
  // Without a syncer, its mutex or its status, the backup fields keep their defaults and figures
  // sees no backup.
  if (a.syncer && a.syncer->media_mutex && a.syncer->media_status) {
    // Held for the three reads only, so they belong to the same moment and drawing never holds the
    // lock.
    const std::lock_guard lock(*a.syncer->media_mutex);
    m.archive_gb = a.syncer->media_status->archive_gb;
    m.to_archive_bytes = a.syncer->media_status->to_archive_bytes;
    m.backup_pace = a.syncer->media_status->pace;
  }
  // Replaces the struct's default of true: a missing setting counts as off, and guidance_card then
  // suggests Optimize.
  m.optimize = a.optimize_storage && a.optimize_storage->load();
  m.library = m.job.library;
  return m;
}

// Changes nothing itself; clicks are only recorded in the result. Each phase picks its own body,
// then a button row follows: Planned offers the library folder, Not now and Start, every other
// phase just Close.
Asked draw(const Model& m) {
  Asked asked;
  const auto& s = m.job;
  ImGui::BeginGroup();
  // An item of no height that holds the group at full width even when its texts are short.
  ImGui::Dummy(ImVec2(kWidth, 0));
  text(Family::Proportional, 12.5f, kDim, "Your photos, albums, stars, flags and keywords, from Lightroom");
  space(14);
  // The phases that get the "in the background" line by the buttons. Reading is not among them,
  // though it shows a spinner.
  const bool working = std::holds_alternative<phase::MakingProxies>(s.phase) ||
                       std::holds_alternative<phase::Importing>(s.phase) ||
                       std::holds_alternative<phase::AwaitingOriginals>(s.phase);
  if (std::holds_alternative<phase::Reading>(s.phase)) {
    spinner_line("Reading your Lightroom library…");
  } else if (std::holds_alternative<phase::NoLibrary>(s.phase)) {
    text(Family::Proportional, 12.5f, kDim,
         "There's no Lightroom library on this computer.\nBrisolt looks for “Lightroom Library.lrlibrary” in your "
         "Pictures folder: copy it there from the computer Lightroom runs on.");
  } else if (const auto* failed = std::get_if<phase::Failed>(&s.phase)) {
    text(Family::Proportional, 12.5f, kBad, fmt::format("Couldn't read the Lightroom library: {}", failed->text));
  } else {
    summary_card(s);
    space(10);
    // Three endings under the summary: everything is here, only albums and marks are left to bring
    // over, or originals are still missing or being worked on.
    if (std::holds_alternative<phase::AllHere>(s.phase)) {
      text(Family::Medium, 13, kGood,
           fmt::format("{}  Every original is in Brisolt.", theme::glyph(icons::CHECK_CIRCLE)));
      text(Family::Proportional, 12, kDim,
           fmt::format("In Lightroom you can turn off “Store a copy of all originals locally” again, to free {} there.",
                       size(s.lr_bytes)));
    } else if (std::holds_alternative<phase::Planned>(s.phase) && s.missing == 0) {
      text(Family::Proportional, 12.5f, kDim,
           "Every original is already here: Start brings over the albums, stars, flags and keywords.");
    } else {
      guidance_card(m);
      space(8);
      // Planned matches none of these, so before Start the guidance appears without a spinner.
      if (const auto* p = std::get_if<phase::MakingProxies>(&s.phase))
        spinner_line(
            fmt::format("Setting up your library from Lightroom · {} of {}", thousands(p->done), thousands(p->total)));
      else if (const auto* p = std::get_if<phase::Importing>(&s.phase))
        spinner_line(
            fmt::format("Copying originals into your library · {} of {}", thousands(p->done), thousands(p->total)));
      else if (std::holds_alternative<phase::AwaitingOriginals>(s.phase))
        spinner_line(fmt::format("Waiting for Lightroom to download more… {} copied so far", thousands(s.imported)));
      if (s.warning)
        text(Family::Proportional, 12, kBad, fmt::format("{}  {}", theme::glyph(icons::WARNING), *s.warning));
    }
  }
  space(16);

  // The button row: the library's place on the left while planning, the buttons at the right.
  const float row_y = ImGui::GetCursorPosY();
  const float left = ImGui::GetCursorPosX();
  if (working) {
    // Lowered 9 points to sit level with the button, then the cursor goes back up so that the
    // button starts at the top of the row.
    ImGui::SetCursorPosY(row_y + 9);
    text(Family::Proportional, 11.5f, kQuiet, "It carries on in the background.", 220);
    ImGui::SetCursorPosY(row_y);
  }
  if (std::holds_alternative<phase::Planned>(s.phase)) {
    std::string place = m.library ? library_label(*m.library) : std::string("Lightroom library");
    // The place is fitted to what the two buttons leave, less 60 points, so a long path can't push
    // into them.
    place = widgets::fit_left(Family::Proportional, 13, fmt::format("{}  {}", theme::glyph(icons::FOLDER_OPEN), place),
                              kWidth - panels::primary_width("Start") - panels::secondary_width("Not now") - 60);
    ImGui::SetCursorPosX(left);
    if (panels::secondary(place, ImVec2(70, 34))) asked.show_library = true;
    // The probe and the tooltip both refer to ImGui's last item, so they must come straight after
    // the button.
    probe::note_last_item("lr-library");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Where the Lightroom library was found: open the folder");
    const float buttons = panels::secondary_width("Not now") + 8 + panels::primary_width("Start");
    // The offset counts from the group's left edge, which puts the right end of Start at kWidth.
    ImGui::SameLine(kWidth - buttons, 0);
    if (panels::secondary("Not now")) asked.close = true;
    ImGui::SameLine(0, 8);
    if (panels::primary("Start", true)) asked.go = true;
  } else {
    ImGui::SetCursorPos(ImVec2(left + kWidth - panels::secondary_width("Close"), row_y));
    if (panels::secondary("Close")) asked.close = true;
  }
  ImGui::EndGroup();
  // EndGroup makes the whole group the last item, so this note covers the full body of the tab.
  if (probe::on()) probe::note_last_item(fmt::format("lr-phase/{}", lightroom::phase_name(s.phase)));
  return asked;
}

}  // namespace brisolt::desktop::lightroom_tab

namespace brisolt::desktop::panels {

// Draws first and acts afterwards, so starting the job or switching windows can't change what the
// current frame shows.
void lightroom_dialog(App& a) {
  if (!a.lr_dialog_open) return;
  if (!a.lr_job) {
    // Cleared so that the window doesn't open by itself if a job appears later.
    a.lr_dialog_open = false;
    return;
  }
  namespace tab = lightroom_tab;
  namespace phase = lightroom::phase;
  const tab::Model m = tab::model(a);
  bool asked_close = false;
  tab::Asked asked;
  // The tab picked in the header; it stays empty when none was.
  std::optional<std::uint8_t> other;
  const bool shown = syncui::begin_window(asked_close);
  if (shown) {
    other = syncui::header(syncui::kLightroomTab);
    asked = tab::draw(m);
  }
  // The phases with a spinner, Reading included. They ask for a frame about 15 times a second
  // (0.066 s) to keep it turning; in the others no timer runs.
  const bool moving = std::holds_alternative<phase::Reading>(m.job.phase) ||
                      std::holds_alternative<phase::MakingProxies>(m.job.phase) ||
                      std::holds_alternative<phase::Importing>(m.job.phase) ||
                      std::holds_alternative<phase::AwaitingOriginals>(m.job.phase);
  if (moving && a.host().repaint_after) a.host().repaint_after(0.066);
  // Logged only when something was asked, not on every frame.
  if (asked != tab::Asked{} || asked_close || other)
    base::logger("brisolt_desktop::lightroom")
        ->debug("Lightroom tab: start={} close={} backdrop={} library={} tab={}", asked.go, asked.close, asked_close,
                asked.show_library, other.value_or(syncui::kLightroomTab));
  if (asked.go && a.lr_job) a.lr_job->start();
  if (asked.show_library) a.show_lightroom_library();
  // Picking a tab in the header leaves this one too, just as the close buttons do.
  const bool leave = asked.close || asked_close || other.has_value();
  if (leave) a.lr_dialog_open = false;
  // The job keeps running; the Overview tab takes the same window.
  if (other == syncui::kOverviewTab) a.open_sync_dialog();
  // sync_dialog is read after the Overview hand-over above, so end_window gets true only when the
  // user leaves and no Sync dialog is set to take the window. It must pair with a begin_window
  // that returned true.
  if (shown) syncui::end_window(leave && !a.sync_dialog);
  // What the user asked for shows in the next frame.
  if ((asked != tab::Asked{} || leave) && a.host().repaint) a.host().repaint();
}

}  // namespace brisolt::desktop::panels
