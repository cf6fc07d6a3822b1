/*
 * Draws the toolbar's import control and the toast, with the sums behind them kept in separate
 * functions that need no window. Each frame the presence of `a.import_job` decides between the
 * round button and the progress pill, and the width function makes the same choice with the same
 * constants, so the two must change together. A click on the pill only raises the job's cancel
 * flag. The toast takes its opacity and slide from the time left, then its place from any open
 * sheet, and only then is drawn.
 */
#include "views/import_button.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "base/text.h"
#include "toolkit/icons.h"
#include "toolkit/panels.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"
#include "views/frame.h"
#include "views/import_dialog.h"

namespace brisolt::desktop::toolbar {

namespace fs = std::filesystem;
using theme::Color32;
using theme::Family;

namespace {

ImU32 col(Color32 c) { return theme::straight(c); }

// If no rectangle is allocated, the function returns before it makes an id or reads the mouse, so
// there is no click to handle either.
void idle_button(App& a) {
  auto bb = widgets::allocate(ImVec2(36, 32));
  if (!bb) return;
  const ImGuiID id = widgets::id_of("tb-import");
  const widgets::Response r = widgets::interact(*bb, id);
  const float h = widgets::animate(id, "h", r.hovered, 0.12f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const theme::Rgba accent = theme::accent();
  dl->AddRectFilled(ImVec2(bb->Min.x, bb->Min.y + 2), ImVec2(bb->Max.x, bb->Max.y + 2), col(theme::black_alpha(60)),
                    16);
  const Color32 light = theme::light_accent();
  dl->AddRectFilled(bb->Min, bb->Max, col(theme::mix(accent, theme::Rgba{light.r, light.g, light.b, 255}, h)), 16);
  theme::glass_rim(dl, *bb, 16);
  widgets::centred_text(dl, Family::Proportional, 17, bb->GetCenter(), panels::on_accent(accent),
                        theme::glyph(icons::TRAY_ARROW_DOWN));
  widgets::tooltip(r.hovered, "Import photos from a folder, card or drive (or drop one on the window)");
  if (r.clicked) panels::open_import(a, a.copy_dest.has_value());
}

// Shared by the drawing and by `import_button_width`, so the measured text is the text shown.
std::string pill_label(const jobs::ImportJob& job) {
  return fmt::format("{} / {}", thousands(job.counters.done), thousands(job.counters.groups));
}

// Needs `a.import_job` to hold a job; `import_button` checks that first.
void progress_pill(App& a) {
  const jobs::ImportJob& job = *a.import_job;
  const std::uint64_t done = job.counters.done, total = job.counters.groups;
  const std::string label = pill_label(job);
  const ImVec2 ls = theme::text_size(Family::Medium, 12, label);
  // The 58 is 36 pixels before the text, where the ring sits, and 22 after it.
  auto bb = widgets::allocate(ImVec2(ls.x + 58, 32));
  if (!bb) return;
  const ImGuiID id = widgets::id_of("tb-import-progress");
  const widgets::Response r = widgets::interact(*bb, id);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  theme::glass(dl, *bb, r.hovered ? 1.0f : 0.0f);
  const float shown = widgets::animate(id, "f", pill_fraction(done, total), 0.28f);
  const ImVec2 centre(bb->Min.x + 20, bb->GetCenter().y);
  dl->AddCircle(centre, 8, col(theme::white_alpha(30)), 32, 2.5f);
  const auto points = arc_points(centre, shown);
  if (points.size() >= 2)
    dl->AddPolyline(points.data(), static_cast<int>(points.size()), col(theme::opaque(theme::accent())), 0, 2.5f);
  theme::draw_text(dl, Family::Medium, 12, ImVec2(bb->Min.x + 36, centre.y - ls.y / 2),
                   theme::opaque(theme::TEXT_WHITE), label);
  // The flag is only stored here, so the pill stays until `a.import_job` is emptied elsewhere.
  // Further clicks store the same value again.
  if (r.clicked && job.cancel) job.cancel->store(true);
  if (r.hovered) {
    const fs::path folder(job.folder);
    // A path ending in a separator has an empty last component, so its parent supplies the name:
    // "/media/card/" gives "card".
    const fs::path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
    widgets::tooltip(true, fmt::format("Importing from {}. Click to cancel", base::lossy_utf8(name.native())));
  }
}

}  // namespace

float pill_fraction(std::uint64_t done, std::uint64_t total) {
  // The division is done in double because a float cannot hold large counts exactly; the zero test
  // avoids 0 / 0.
  return total == 0 ? 0.0f : static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
}

std::vector<ImVec2> arc_points(ImVec2 centre, float fraction) {
  // Rounding down means a step shows only once it is complete: 0.5 gives 24 steps and 25 points,
  // while 0.01 gives 0.48, so no step and no points. Fractions above 1 stop at 48 steps, and a
  // value that is not finite counts as 0, since casting it to int would be undefined.
  const float steps = std::floor(fraction * 48);
  const int n = std::isfinite(steps) ? static_cast<int>(std::clamp(steps, 0.0f, 48.0f)) : 0;
  std::vector<ImVec2> out;
  if (n == 0) return out;  // one point is no arc
  for (int i = 0; i <= n; ++i) {
    // Subtracting a quarter turn starts the arc at the top. Screen y grows downwards, so a growing
    // angle runs clockwise.
    const double angle = i * 2 * std::numbers::pi / 48 - std::numbers::pi / 2;
    out.emplace_back(centre.x + 8 * static_cast<float>(std::cos(angle)),
                     centre.y + 8 * static_cast<float>(std::sin(angle)));
  }
  return out;
}

ToastIcon toast_icon(ToastKind kind) {
  switch (kind) {
    case ToastKind::Done: return {icons::CHECK_CIRCLE, theme::opaque(theme::accent()), "toast/done"};
    case ToastKind::Failed: return {icons::X_CIRCLE, theme::opaque(255, 107, 99), "toast/failed"};
    case ToastKind::Note: return {icons::INFO, theme::opaque(theme::TEXT_GREY), "toast/note"};
  }
  // Reached only for a value outside the enumerators, which then looks like a note.
  return {icons::INFO, theme::opaque(theme::TEXT_GREY), "toast/note"};
}

ToastLook toast_look(double left) {
  // The fade covers the last 0.35 seconds and the entry the first 0.2 of a four-second life. With
  // 3.9 left, x is 0.5 and the cubic ease gives 0.875; with 0.07 left, the fade has dropped to
  // 0.2.
  const double fade = std::clamp(left / 0.35, 0.0, 1.0);
  const double x = std::clamp((4 - left) / 0.2, 0.0, 1.0);
  const double eased = x >= 1 ? 1 : 1 - std::pow(1 - x, 3);
  ToastLook t;
  t.entry = static_cast<float>(eased);
  t.opacity = static_cast<float>(std::min(eased, fade));
  t.rim = t.opacity > 0.9f;
  return t;
}

void import_button(App& a) {
  if (a.import_job) progress_pill(a);
  else idle_button(a);
}

float import_button_width(const App& a) {
  if (!a.import_job) return 36;
  return theme::text_size(Family::Medium, 12, pill_label(*a.import_job)).x + 58;
}

std::optional<ImRect> toast_place(const ImRect& pill, const std::optional<ImRect>& sheet, float top, float bottom) {
  if (!sheet || !pill.Overlaps(*sheet)) return pill;
  // The toast needs its own height plus 8 pixels of air on each side. For a toast 40 high that is
  // 56, so a sheet ending at 700 in a window ending at 780 leaves 80, and the toast is centred at
  // 740.
  const float h = pill.GetHeight(), need = h + 16;
  auto centred_at = [&](float y) { return ImRect(pill.Min.x, y - h / 2, pill.Max.x, y + h / 2); };
  if (bottom - sheet->Max.y >= need) return centred_at((sheet->Max.y + bottom) / 2);
  if (sheet->Min.y - top >= need) return centred_at((top + sheet->Min.y) / 2);
  return std::nullopt;
}

bool toast(App& a, const ImRect& area) {
  if (!a.toast) return false;
  const ToastLook look = toast_look(a.toast_left);
  const float op = look.opacity;
  // A toast with four seconds left has opacity 0. Returning true lets its time run on; false would
  // mean it is waiting and would hold it at that point.
  if (op <= 0) return true;
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const std::string& text = *a.toast;
  ImFont* font = theme::font(Family::Medium, 13);
  // Long text wraps 40 pixels short of each side of the area, but the wrap width does not go below
  // 200 in a narrow one.
  const float wrap = std::max(area.GetWidth() - 80, 200.0f);
  const ImVec2 ts = font->CalcTextSizeA(13, FLT_MAX, wrap, text.data(), text.data() + text.size());
  const float hw = (ts.x + 48) / 2, hh = (ts.y + 22) / 2;
  const float cx = area.GetCenter().x;
  // Drawn over everything: over a sheet it would hide the sheet's controls.
  const auto placed = toast_place(ImRect(cx - hw, area.Max.y - 36 - 2 * hh, cx + hw, area.Max.y - 36),
                                  panels::modal_rect(), chrome::TOP, area.Max.y);
  if (!placed) return false;
  if (op < 1 && a.host().repaint) a.host().repaint();  // easing in or fading out
  // The toast slides up into its place: it starts 14 pixels lower and the offset shrinks to
  // nothing as the entry reaches 1.
  const float cy = placed->GetCenter().y + (1 - look.entry) * 14;
  const ImRect pill(cx - hw, cy - hh, cx + hw, cy + hh);
  const float radius = std::min(hh, 255.0f);
  dl->AddRectFilled(ImVec2(pill.Min.x - 2, pill.Min.y + 4), ImVec2(pill.Max.x + 2, pill.Max.y + 8),
                    col(theme::black_alpha(static_cast<std::uint8_t>(80 * op))), radius);
  dl->AddRectFilled(pill.Min, pill.Max, col(theme::scaled(theme::opaque(42, 42, 46), 0.96f * op)), radius);
  dl->AddRect(pill.Min, pill.Max, col(theme::white_alpha(static_cast<std::uint8_t>(20 * op))), radius, 0, 1);
  if (look.rim) theme::glass_rim(dl, pill, radius);
  const ToastIcon icon = toast_icon(a.toast_kind);
  const std::string glyph = theme::glyph(icon.glyph);
  const ImVec2 gs = theme::text_size(Family::Proportional, 15, glyph);
  theme::draw_text(dl, Family::Proportional, 15, ImVec2(pill.Min.x + 18, cy - gs.y / 2), theme::scaled(icon.colour, op),
                   glyph);
  probe::note_shown(icon.probe, ImRect(pill.Min.x + 18, cy - gs.y / 2, pill.Min.x + 18 + gs.x, cy + gs.y / 2));
  dl->AddText(font, 13, ImVec2(pill.Min.x + 38, cy - ts.y / 2),
              col(theme::scaled(theme::opaque(theme::TEXT_WHITE), op)), text.data(), text.data() + text.size(), wrap);
  return true;
}

}  // namespace brisolt::desktop::toolbar
