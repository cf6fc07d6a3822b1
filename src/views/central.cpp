/*
 * Shows a pill over the focused photo in three steps: the sync's media status is copied under its
 * mutex, the copy is turned into text, mark and progress, and the result is drawn on the
 * foreground list. The middle step takes the time as an argument and touches neither ImGui nor the
 * app, so it depends on its inputs alone. The view that draws the photo has to set `image_rect`
 * earlier in the frame, since the pill consumes it.
 */
#include "views/central.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.h"
#include "toolkit/theme.h"

namespace brisolt::desktop::central {

std::string megabytes(std::uint64_t bytes) {
  // Whole megabytes are truncated, not rounded: 12,900,000 gives "12 MB", while 1,260,000 below
  // the limit gives "1.3 MB".
  if (bytes > 9'999'999) return fmt::format("{} MB", bytes / 1'000'000);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

MediaView media_view(const media::MediaStatus& status) {
  MediaView v;
  if (status.fetching_since)
    v.fetch = Fetch{status.fetching_asset, *status.fetching_since, status.fetching_received, status.fetching_total,
                    status.fetching_nearby};
  v.peer_name = status.fetching_from;
  v.only_elsewhere = status.unavailable;
  return v;
}

Pill original_pill_state(const model::AssetId& wanted, const std::optional<MediaView>& media,
                         std::chrono::steady_clock::time_point now) {
  if (!media) return {"Original isn't on this computer \xC2\xB7 sign in to fetch it", Mark::Spinner, std::nullopt};
  // A fetch of another photo, or one whose total isn't known yet, falls through to the plainer
  // texts. The zero test also guards the division by the total.
  if (const auto& f = media->fetch; f && f->asset == wanted && f->total != 0) {
    const double elapsed = std::chrono::duration<double>(now - f->started).count();
    std::string speed;
    // The speed is the average since the start, 30,000,000 bytes in 2 s giving 15 MB/s. It waits
    // half a second so that a tiny elapsed time can't inflate it, and is never shown below 1.
    if (elapsed > 0.5 && f->received > 0)
      speed = fmt::format(" \xC2\xB7 {:.0f} MB/s", std::max(static_cast<double>(f->received) / 1e6 / elapsed, 1.0));
    return {fmt::format("From {} \xC2\xB7 {} of {}{}", f->from_peer ? media->peer_name : "the cloud",
                        megabytes(f->received), megabytes(f->total), speed),
            Mark::Spinner, static_cast<float>(static_cast<double>(f->received) / static_cast<double>(f->total))};
  }
  if (media->only_elsewhere == wanted)
    return {"Original is on another computer \xC2\xB7 open Brisolt there to fetch it", Mark::Ring, std::nullopt};
  return {"Downloading original\xE2\x80\xA6", Mark::Spinner, std::nullopt};
}

void original_pill(App& app) {
  // Taken out before any return, so a rectangle from an earlier frame can't place the pill when no
  // photo was drawn.
  const std::optional<grid::Rect> shown = std::exchange(app.image_rect, std::nullopt);
  if (!app.original_wanted || !shown) return;
  const ImRect image(shown->min, shown->max);
  std::optional<MediaView> media;
  if (app.syncer && app.syncer->media_mutex && app.syncer->media_status) {
    // Held only while the status is copied; wording and drawing work on the copy.
    const std::lock_guard lock(*app.syncer->media_mutex);
    media = media_view(*app.syncer->media_status);
  }
  const Pill p = original_pill_state(*app.original_wanted, media, std::chrono::steady_clock::now());

  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const ImVec2 ts = theme::text_size(theme::Family::Proportional, 11.5f, p.text);
  // The 40 is 27 before the text, where the mark sits, and 13 after it.
  const float w = ts.x + 40, cy = image.Max.y - 27, cx = image.GetCenter().x;
  const ImRect r(cx - w / 2, cy - 13, cx + w / 2, cy + 13);
  dl->AddRectFilled(r.Min, r.Max, theme::straight(theme::black_alpha(165)), 13);
  const ImVec2 mark(r.Min.x + 15, cy);
  if (p.mark == Mark::Ring) {
    dl->AddCircle(mark, 5, theme::straight(theme::Color32{120, 120, 120, 120}), 24, 1.5f);
  } else {
    // An arc of 4.2 radians turning at 5 radians a second, so one turn takes about 1.26 s.
    const float start = 5 * static_cast<float>(ImGui::GetTime());
    dl->PathArcTo(mark, 5, start, start + 4.2f, 12);
    dl->PathStroke(theme::straight(theme::opaque(theme::accent())), 0, 1.5f);
  }
  theme::draw_text(dl, theme::Family::Proportional, 11.5f, ImVec2(r.Min.x + 27, cy - ts.y / 2), theme::white_alpha(220),
                   p.text);
  if (p.progress) {
    const ImRect track(r.Min.x + 13, r.Max.y - 3.5f, r.Max.x - 13, r.Max.y - 2);
    dl->AddRectFilled(track.Min, track.Max, theme::straight(theme::white_alpha(30)), 1);
    const float fill = std::clamp(*p.progress, 0.0f, 1.0f);
    dl->AddRectFilled(track.Min, ImVec2(track.Min.x + fill * track.GetWidth(), track.Max.y),
                      theme::straight(theme::opaque(theme::accent())), 1);
  }
  // Asks for another frame, so the spinner turns and the figures move on without any input.
  if (app.host().repaint_after) app.host().repaint_after(0.033);
}

}  // namespace brisolt::desktop::central
