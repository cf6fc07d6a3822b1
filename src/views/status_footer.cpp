/*
 * Reduces the state of sync, the media steps and a Lightroom job to one title, detail line, glyph,
 * colour and optional progress, and paints that as a clickable card. Each frame draw calls inputs,
 * which copies the App's records, and passes the copy to summary, which returns at the first state
 * that matches. Beyond its argument summary reads just the theme, so it can be run on values built
 * by hand. Two clocks travel in the copy and must not be mixed: the steady one is compared with
 * retry deadlines, the wall one with the time of the last sync.
 */
#include "views/status_footer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/side_lists.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"

namespace brisolt::desktop::footer {

namespace {

using theme::Color32;

// The same components as kError and kNotice of the Sync window; card and window match only while
// both pairs are kept equal.
constexpr Color32 kRed{255, 107, 99, 255};
constexpr Color32 kGreen{93, 200, 110, 255};

// An empty side drops the separator too, so callers can add a part without testing it first.
std::string join(std::string a, const std::string& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  return a + " · " + b;
}

Color32 accent() { return theme::opaque(theme::accent()); }

}  // namespace

// Divisions truncate: 119 s gives "1 min ago", 3599 s "59 min ago" and 3600 s "1 h ago". Hours are
// the largest unit, so two days read "48 h ago". A time ahead of the wall clock, as after the
// clock was set back, counts as just now instead of a negative age.
std::string age_text(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now) {
  if (t > now) return "just now";
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  if (s < 60) return "just now";
  if (s < 3600) return fmt::format("{} min ago", s / 60);
  return fmt::format("{} h ago", s / 3600);
}

// Units are decimal. Megabytes are truncated, so 999,999 bytes give "0 MB", while gigabytes are
// rounded by the format: 1,540,000,000 gives "1.5 GB" and 12,400,000,000 gives "12 GB". The limits
// test the bytes before rounding, so 9,960,000,000 still takes the one-decimal form and reads
// "10.0 GB".
std::string size_text(std::uint64_t b) {
  if (b < 1'000'000'000) return fmt::format("{} MB", b / 1'000'000);
  const double gb = static_cast<double>(b) / 1e9;
  if (b < 10'000'000'000ULL) return fmt::format("{:.1f} GB", gb);
  return fmt::format("{:.0f} GB", gb);
}

Summary summary(const Inputs& in) {
  using Stage = LrStatus::Stage;
  const std::string busy_glyph = theme::glyph(0xE094);
  // A job waiting for originals has no rank of its own: it skips step 3 and is added to the detail
  // of a media step, or becomes the base line in step 5.
  const bool lr_waiting = in.lr && in.lr->stage == Stage::Waiting;
  const std::string lr_part = in.lr ? fmt::format("{} of {} from Lightroom", thousands(in.lr->originals_here),
                                                  thousands(in.lr->originals_total))
                                    : std::string();

  // 1. A stopped sync wins over everything.
  if (in.sync) {
    // Only Stopped is taken here. An offline or waiting sync falls through, so a migration or
    // media step at work hides it until step 5.
    if (const auto* stopped = std::get_if<phase::Stopped>(&in.sync->phase))
      return {"Sync stopped", stopped->message, theme::glyph(0xE4E0), kRed, false, std::nullopt};
  }
  // 2. A paused migration.
  if (in.lr && in.lr->paused) return {"Paused", *in.lr->paused, theme::glyph(0xE4E0), kRed, false, std::nullopt};
  // 3. A migration at work.
  if (in.lr && !lr_waiting) {
    std::string detail = fmt::format("{} of {}", thousands(in.lr->done), thousands(in.lr->total));
    // The migration outranks the media step, so this is the one place where that step can still
    // show while both run.
    if (in.media.stage) detail = join(detail, side::lower(*in.media.stage));
    std::optional<float> progress;
    // A total of 0 leaves progress empty, which avoids the division and makes draw leave out the
    // bar.
    if (in.lr->total > 0) progress = static_cast<float>(in.lr->done) / static_cast<float>(in.lr->total);
    return {in.lr->stage == Stage::SettingUp ? "Setting up from Lightroom" : "Bringing originals from Lightroom",
            detail,
            busy_glyph,
            accent(),
            true,
            progress};
  }
  // 4. A media step.
  if (in.media.stage) {
    const std::string activity = *in.media.stage;
    // The backup is recognised by its exact text. If the wording changes where the stage is set,
    // the step drops to the general branch below, which shows plain counts instead of sizes and a
    // time estimate. For this step the counts are in megabytes, hence the factors of one million.
    if (activity == "Backing up originals") {
      const double done = static_cast<double>(in.media.stage_done) * 1e6,
                   total = static_cast<double>(in.media.stage_total) * 1e6;
      const double fraction = total > 0 ? done / total : 0;
      std::string estimate;
      if (!in.media.pace.samples.empty()) {
        const auto& first = in.media.pace.samples.front();
        const auto& last = in.media.pace.samples.back();
        const double elapsed = std::chrono::duration<double>(last.first - first.first).count();
        // The rate is the gain from the oldest to the newest sample, and under a minute between
        // them gives no estimate. With 600,000,000 bytes gained in 120 s the rate is 5,000,000 a
        // second, so 9,000,000,000 left takes 1800 s: "about 30 min left".
        if (elapsed >= 60) {
          // A count that fell between the samples becomes a gain of 0, which leaves the estimate
          // out.
          const double gained = last.second > first.second ? static_cast<double>(last.second - first.second) : 0;
          const double rate = gained / elapsed;
          if (rate > 0) {
            // Rounding is upwards at both steps: 59.2 minutes become 60 and read "about 1 h left",
            // 61 read "about 2 h left". With nothing left the minutes are 0 and are raised to 1.
            const double m = std::ceil(std::max(total - done, 0.0) / rate / 60);
            estimate = m < 60
                           ? fmt::format("about {} min left", std::max<std::uint64_t>(static_cast<std::uint64_t>(m), 1))
                           : fmt::format("about {} h left", static_cast<std::uint64_t>(std::ceil(m / 60)));
          }
        }
      }
      std::string detail =
          fmt::format("{} of {}{}", size_text(in.media.stage_done * 1'000'000),
                      size_text(in.media.stage_total * 1'000'000), estimate.empty() ? std::string() : " · " + estimate);
      if (lr_waiting) detail = join(detail, lr_part);
      return {fmt::format("Backing up originals · {:.0f}%", fraction * 100),
              detail,
              busy_glyph,
              accent(),
              true,
              static_cast<float>(fraction)};
    }
    // Shows one more than the number done: with 4 of 10 done the text reads "5 of 10" and the bar
    // stands at half.
    std::string detail = fmt::format("{} of {}", thousands(in.media.stage_done + 1), thousands(in.media.stage_total));
    if (lr_waiting) detail = join(detail, lr_part);
    std::optional<float> progress;
    if (in.media.stage_total > 0)
      progress = static_cast<float>(in.media.stage_done + 1) / static_cast<float>(in.media.stage_total);
    return {activity, detail, busy_glyph, accent(), true, progress};
  }

  // 5. The sync state over the base line.
  std::string base;
  // Originals being waited for come before those merely expected, and the plain photo count is
  // used when neither applies.
  if (lr_waiting)
    base = fmt::format("Waiting for Lightroom · {} of {} here", thousands(in.lr->originals_here),
                       thousands(in.lr->originals_total));
  else if (in.expected_originals != 0)
    base = fmt::format("{} originals still in Lightroom", thousands(in.expected_originals));
  else base = fmt::format("{} photos", thousands(in.photos));
  const Color32 grey = theme::opaque(theme::TEXT_GREY);
  // The hint to sign in gives way to the base line while Lightroom is awaited, as otherwise that
  // wait would show nowhere.
  if (!in.sync)
    return {"Sync is off",
            lr_waiting ? base : "Sign in to keep every computer the same",
            theme::glyph(0xE1B6),
            theme::opaque(theme::DIM_GREY),
            false,
            std::nullopt};
  // The alternatives carry different members, so the branches must be `if constexpr`: a plain `if`
  // would not compile for a phase without `until`. The last branch repeats Stopped, already
  // returned in step 1, because the visitor has to give a Summary for every alternative.
  return std::visit(
      [&](const auto& p) -> Summary {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, phase::Syncing>) {
          return {"Syncing edits…", base, busy_glyph, accent(), true, std::nullopt};
        } else if constexpr (std::is_same_v<P, phase::Idle>) {
          const std::string age = in.sync->last_sync ? age_text(*in.sync->last_sync, in.wall_now) : std::string();
          return {fmt::format("Synced {}{}", age, in.sync->live ? "" : " · reconnecting"),
                  base,
                  theme::glyph(0xE1B0),
                  kGreen,
                  false,
                  std::nullopt};
        } else if constexpr (std::is_same_v<P, phase::Waiting>) {
          // Whole minutes, cut down: 150 s left show 2. Less than a minute, or a deadline already
          // past, shows 1.
          const auto left = std::chrono::duration_cast<std::chrono::minutes>(p.until - in.now).count();
          return {fmt::format("Taking a break · {} min", std::max<std::int64_t>(1, left)),
                  "The server asked to slow down",
                  theme::glyph(0xE2B8),
                  grey,
                  false,
                  std::nullopt};
        } else if constexpr (std::is_same_v<P, phase::Retrying>) {
          // A deadline that has passed shows 0 s until the phase changes, not a negative count.
          const auto left = std::chrono::duration_cast<std::chrono::seconds>(p.until - in.now).count();
          return {"Offline",
                  fmt::format("Trying again in {} s", std::max<std::int64_t>(0, left)),
                  theme::glyph(0xE1B6),
                  grey,
                  false,
                  std::nullopt};
        } else {
          return {"Sync stopped", p.message, theme::glyph(0xE4E0), kRed, false, std::nullopt};
        }
      },
      in.sync->phase);
}

// A phase other than these three gives none, so its warning does not reach the card either. For a
// job at work any warning becomes `paused`, which summary ranks above the job's progress.
std::optional<LrStatus> lr_status(const lightroom::Status& s) {
  LrStatus out;
  if (const auto* p = std::get_if<lightroom::phase::MakingProxies>(&s.phase)) {
    out.stage = LrStatus::Stage::SettingUp;
    out.done = p->done;
    out.total = p->total;
  } else if (const auto* p = std::get_if<lightroom::phase::Importing>(&s.phase)) {
    out.stage = LrStatus::Stage::Bringing;
    out.done = p->done;
    out.total = p->total;
  } else if (std::holds_alternative<lightroom::phase::AwaitingOriginals>(s.phase)) {
    // `done` and `total` stay 0 here; the waiting texts use the matched and photo counts set
    // below.
    out.stage = LrStatus::Stage::Waiting;
  } else {
    return std::nullopt;
  }
  out.paused = s.warning;
  out.originals_here = s.matched;
  out.originals_total = s.photos;
  return out;
}

// Phases are told apart by type, and the last branch takes whatever is left. A new phase without a
// `message` therefore fails to compile here instead of passing as stopped.
SyncStatus sync_status(const sync::Status& s) {
  SyncStatus out;
  out.phase = std::visit(
      [](const auto& p) -> Phase {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, sync::Phase::Syncing>) return phase::Syncing{};
        else if constexpr (std::is_same_v<P, sync::Phase::Idle>) return phase::Idle{};
        else if constexpr (std::is_same_v<P, sync::Phase::Waiting>) return phase::Waiting{p.until};
        else if constexpr (std::is_same_v<P, sync::Phase::Retrying>) return phase::Retrying{p.until};
        else return phase::Stopped{p.message};
      },
      s.phase.value);
  // The cast is needed where the system clock ticks more coarsely than a nanosecond, since such a
  // conversion is not implicit. Without a last sync the field stays empty.
  if (s.last_synced)
    out.last_sync =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(s.last_synced->seconds) + std::chrono::nanoseconds(s.last_synced->nanos)));
  out.live = s.live;
  return out;
}

Inputs inputs(const App& a) {
  Inputs in;
  if (a.lr_job) in.lr = lr_status(a.lr_job->status());
  if (a.syncer && a.syncer->sync_status) in.sync = sync_status(a.syncer->status());
  if (a.syncer && a.syncer->media_mutex && a.syncer->media_status) {
    // The lock covers just the copy, so the stage and its counts come from the same moment and the
    // mutex is free again before drawing starts.
    const std::lock_guard lock(*a.syncer->media_mutex);
    in.media = *a.syncer->media_status;
  }
  // A negative count would turn into a huge unsigned number, so it is taken as 0.
  in.photos = a.stats.assets > 0 ? static_cast<std::uint64_t>(a.stats.assets) : 0;
  in.expected_originals = a.expected_originals;
  in.now = std::chrono::steady_clock::now();
  in.wall_now = std::chrono::system_clock::now();
  return in;
}

void draw(App& a) {
  const Summary s = summary(inputs(a));
  ImGui::Dummy(ImVec2(0, 4));
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect card(at, ImVec2(at.x + std::max(ImGui::GetContentRegionAvail().x, 1.0f), at.y + 46));
  probe::note("sync-footer", card);
  // What the card says, for tests that wait for it to change.
  if (probe::on()) probe::note("sync-footer/" + s.title, card);
  // The space is claimed before the clipping test, so the layout keeps its height when the card is
  // scrolled out of view. The return below then also skips the repaint requests.
  ImGui::ItemSize(card.GetSize());
  const ImGuiID id = w->GetID("status-footer");
  if (!ImGui::ItemAdd(card, id)) return;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(card, id, &hovered, &held);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float h = widgets::animate(id, "hover", hovered, 0.12f);
  dl->AddRectFilled(card.Min, card.Max,
                    theme::straight(theme::white_alpha(static_cast<std::uint8_t>(std::floor(8 + 8 * h)))), 12);

  const ImVec2 c(card.Min.x + 18, card.GetCenter().y);
  // The arc is 16 segments over 4.2 radians, about 240 degrees, and turns 5 radians a second, a
  // full turn in about 1.26 s.
  if (s.busy) {
    dl->AddCircle(c, 6, theme::straight(theme::white_alpha(22)), 24, 1.5f);
    const float start = static_cast<float>(ImGui::GetTime()) * 5;
    ImVec2 pts[17];
    for (int i = 0; i <= 16; ++i) {
      const float ang = start + static_cast<float>(i) / 16 * 4.2f;
      pts[i] = ImVec2(c.x + 6 * std::cos(ang), c.y + 6 * std::sin(ang));
    }
    dl->AddPolyline(pts, 17, theme::straight(accent()), 0, 1.5f);
    // About 15 frames a second while the window has focus, one a second otherwise, to keep a long
    // backup from redrawing at full rate in the background.
    if (a.host().repaint_after)
      a.host().repaint_after(ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) ? 0.066 : 1.0);
  } else {
    const ImVec2 sz = theme::text_size(theme::Family::Proportional, 15, s.glyph);
    theme::draw_text(dl, theme::Family::Proportional, 15, ImVec2(c.x - sz.x / 2, c.y - sz.y / 2), s.colour, s.glyph);
  }

  // The text starts 34 in, clear of the glyph centred at 18. These margins must stay equal to
  // those in `room`, or the fitted text would be clipped or cut too early.
  dl->PushClipRect(ImVec2(card.Min.x + 34, card.Min.y), ImVec2(card.Max.x - 8, card.Max.y), true);
  // A narrow window cuts the lines with "…" rather than at the card's edge.
  const float room = card.Max.x - 8 - (card.Min.x + 34);
  const std::string title = widgets::fit_right(theme::Family::Medium, 12, s.title, room);
  const std::string detail = widgets::fit_right(theme::Family::Proportional, 11, s.detail, room);
  const ImVec2 ts = theme::text_size(theme::Family::Medium, 12, title);
  theme::draw_text(dl, theme::Family::Medium, 12, ImVec2(card.Min.x + 34, c.y - 8 - ts.y / 2),
                   theme::opaque(theme::TEXT_WHITE), title);
  const ImVec2 ds = theme::text_size(theme::Family::Proportional, 11, detail);
  theme::draw_text(dl, theme::Family::Proportional, 11, ImVec2(card.Min.x + 34, c.y + 8 - ds.y / 2),
                   theme::opaque(theme::DIM_GREY), detail);
  dl->PopClipRect();

  if (s.progress) {
    // The bar eases towards the new value. The clamp keeps the fill inside the track when the
    // ratio exceeds 1.
    const float v = widgets::animate(id, "progress", *s.progress, 0.28f);
    const ImRect track(card.Min.x + 34, card.Max.y - 4, card.Max.x - 12, card.Max.y - 2.5f);
    dl->AddRectFilled(track.Min, track.Max, theme::straight(theme::white_alpha(14)), 1);
    dl->AddRectFilled(track.Min, ImVec2(track.Min.x + std::clamp(v, 0.0f, 1.0f) * track.GetWidth(), track.Max.y),
                      theme::straight(theme::scaled(accent(), 0.8f)), 1);
  }
  // Ages, countdowns and estimates move with time alone; without a sync runner nothing does.
  if (a.syncer && a.host().repaint_after) a.host().repaint_after(1.0);
  if (hovered) ImGui::SetTooltip("Sync, backup and Lightroom");
  if (clicked) a.open_sync_dialog();
}

}  // namespace brisolt::desktop::footer
