/*
 * Lays out, runs and reacts to one frame of a scrolling thumbnail grid. Pure arithmetic first
 * turns width, thumbnail size and photo count into a Layout, which then gives cell rectangles, the
 * span of rows to build and the scroll offset for the focused row. The frame builds the cells of
 * that span, and each writes what happened to it into a shared Reports; the App's stacks,
 * selection and view change only after the loop. Scroll offset and viewport height are kept on the
 * App for the next frame's focus scrolling. The closing zoom comes last, since it needs the
 * focused cell's rectangle from the same frame.
 */
#include "views/grid.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "develop/geometry.h"
#include "toolkit/probe.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"
#include "views/empty_grid.h"

namespace brisolt::desktop::grid {

// Example: 1036 points available and thumbnails of 200 give usable 1000, floor(1010 / 210) = 4
// columns, cells floor(970 / 4) = 242 wide and 188 high, and a pitch of 198. Ten photos then take
// 3 rows and 60 + 594 - 10 + 18 = 662 points of content.
Layout layout(float available_width, float thumb_size, std::size_t count) {
  Layout l;
  l.usable = available_width - kMargin;
  // The extra gap in the numerator stands for the one the last column doesn't need: C columns take
  // C * thumb + (C - 1) * gap.
  const float c = std::floor((l.usable + kGap) / (thumb_size + kGap));
  // Also a NaN or a huge count from a degenerate width ends at one column or a bounded count.
  l.columns = c >= 1 ? static_cast<std::size_t>(std::min(c, 4096.0f)) : 1;
  const auto cols = static_cast<float>(l.columns);
  // Cells grow to share out the leftover width, so thumb_size is a wish, not the final width. In a
  // very narrow window kMinCell wins and the cell may be wider than the usable width.
  l.cell = std::max(kMinCell, std::floor((l.usable - (cols - 1) * kGap) / cols));
  l.image = std::floor(l.cell * kAspect);
  l.pitch = l.image + kGap;
  // Rounds up, so a partly filled last row counts. The division relies on columns being at least
  // 1, which cell_rect and focus_target need as well.
  l.rows = (count + l.columns - 1) / l.columns;
  l.content = kTopBand + static_cast<float>(l.rows) * l.pitch - kGap + kSide;
  return l;
}

// With 4 columns of 242 and a pitch of 198, cell 5 is row 1, column 1, and lies at 18 + 252 = 270
// across and 60 + 198 = 258 down from the origin.
Rect cell_rect(const Layout& l, std::size_t n, ImVec2 origin) {
  const auto row = static_cast<float>(n / l.columns);
  const auto col = static_cast<float>(n % l.columns);
  const ImVec2 min(origin.x + kSide + col * (l.cell + kGap), origin.y + kTopBand + row * l.pitch);
  return {min, ImVec2(min.x + l.cell, min.y + l.image)};
}

// With a pitch of 198 and 3 rows, a viewport from 300 to 700 gives first = floor(240 / 198) = 1
// and last = ceil(640 / 198) + 1 = 5, cut to 3. Clamping in double before the casts keeps negative
// values, as when the top band is in view, from reaching an unsigned type.
RowSpan visible_rows(const Layout& l, float top, float bottom) {
  if (l.rows == 0 || !(l.pitch > 0)) return {};
  const double rows = static_cast<double>(l.rows);
  const double first = std::clamp(std::floor((double{top} - kTopBand) / l.pitch), 0.0, rows);
  // Using first as the lower bound keeps the span from running backwards; scrolled past the end it
  // is just empty.
  const double last = std::clamp(std::ceil((double{bottom} - kTopBand) / l.pitch) + 1, first, rows);
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

// Focus 9 in 4 columns is row 2, at 456 with a pitch of 198. With offset 0, viewport 600 and image
// height 188 its bottom, 644, is below the view, so the target is 644 + 18 - 600 = 62.
std::optional<float> focus_target(const Layout& l, std::size_t focus, float offset, float viewport) {
  const float top = l.pitch * static_cast<float>(focus / l.columns) + kTopBand;
  std::optional<float> target;
  // A row under the top band's height of the viewport counts as hidden, so scrolling up brings it
  // to rest below that band.
  if (kTopBand + offset > top) target = top - kTopBand;
  else if (offset + viewport < top + l.image) target = top + l.image + kSide - viewport;
  if (target) target = std::max(*target, 0.0f);
  return target;
}

float fade_in(double now, std::optional<double> loaded) {
  return loaded ? ease_out(progress(now, *loaded, kFadeIn)) : 1.0f;
}

// A 242 by 188 cell leaves 230 by 176 inside. A 300 by 200 texture is scaled by min(0.767, 0.88)
// to about 230 by 153; smaller textures are enlarged the same way.
Rect image_rect(const Rect& cell, const Texture* texture) {
  const Rect inner = cell.inset(6);
  if (!texture) return inner.inset(0.12f * inner.width());
  const float tw = static_cast<float>(texture->width), th = static_cast<float>(texture->height);
  if (!(tw > 0 && th > 0)) return inner;
  const float s = std::min(inner.width() / tw, inner.height() / th);
  const ImVec2 size(tw * s, th * s);
  const ImVec2 c = inner.centre();
  return {ImVec2(c.x - size.x / 2, c.y - size.y / 2), ImVec2(c.x + size.x / 2, c.y + size.y / 2)};
}

Rect stack_badge_rect(const Rect& image) {
  return {ImVec2(image.max.x - 50, image.min.y + 8), ImVec2(image.max.x - 8, image.min.y + 28)};
}

// A photo filling its cell has only 5 points before the bound, so the back sheet's shift of 10 is
// cut there while the front one's 5 just fits.
std::array<Rect, 2> stack_sheets(const Rect& image, const Rect& cell) {
  const Rect bound = cell.inset(1);
  auto cut = [&](Rect r) {
    r.min = ImVec2(std::max(r.min.x, bound.min.x), std::max(r.min.y, bound.min.y));
    r.max = ImVec2(std::min(r.max.x, bound.max.x), std::min(r.max.y, bound.max.y));
    return r;
  };
  return {cut(image.moved(10, -10)), cut(image.moved(5, -5))};
}

// Only the part after the last dot counts: "a.tar.gz" gives "GZ", and a trailing dot gives "".
// Just a to z are changed, so bytes of non-ASCII characters stay intact.
std::string extension_label(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& ch : ext)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return ext;
}

// At 5 degrees a 300 by 200 image gets k = min(0.949, 0.887), so the half sizes grow from 150 by
// 100 to about 169 by 113. As y points down, positive degrees turn the photo clockwise.
std::array<ImVec2, 4> turned_quad(const Rect& image, float degrees) {
  const double t = double{degrees} * std::numbers::pi / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  const double w = image.width(), h = image.height();
  const auto W = static_cast<double>(static_cast<std::int64_t>(8 * w));
  const auto H = static_cast<double>(static_cast<std::int64_t>(8 * h));
  const double k = std::min(W / (W * c + H * std::abs(s)), H / (H * c + W * std::abs(s)));
  // Never above 1, so the quad is not made smaller than the image before turning.
  const double grow = std::min(k, 1.0);
  const double hx = w / grow / 2, hy = h / grow / 2;
  const ImVec2 centre = image.centre();
  std::array<ImVec2, 4> out;
  const double corners[4][2] = {{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}};
  for (int i = 0; i < 4; ++i) {
    const double x = corners[i][0], y = corners[i][1];
    out[i] = ImVec2(centre.x + static_cast<float>(x * c - y * s), centre.y + static_cast<float>(x * s + y * c));
  }
  return out;
}

// Finding points are fractions of the unturned photo. They are turned about its centre, expressed
// as fractions of the straightened frame, then of the crop, and at last placed on the thumbnail.
std::array<ImVec2, 2> tilt_line(const Rect& image, const catalog::LevelFound& finding, const model::Develop& develop) {
  const double theta = double{develop.angle} * std::numbers::pi / 180.0;
  const model::Crop crop = develop.crop;
  // Takes the crop out of the thumbnail's proportions to get the frame's height per 1000 of width:
  // a 300 by 200 image with a crop of half the width and the full height gives 0.667 * 0.5 * 1000
  // = 333.
  const double aspect = (double{image.height()} / image.width()) * (double{crop.w} / crop.h) * 1000.0;
  // A zero-sized image or crop may give a value that isn't finite; it becomes 1, and the cap of
  // 1e7 below keeps the cast within 32 bits.
  const double n = std::max(1.0, std::isfinite(aspect) ? std::round(aspect) : 1.0);
  const auto size =
      develop::geometry::straightened_size(1000, static_cast<std::uint32_t>(std::min(n, 1e7)), develop.angle);
  const double sw = size.width, sh = size.height;
  const double c = std::cos(theta), s = std::sin(theta);
  auto map = [&](double px, double py) {
    const double x = 1000 * px - 500, y = n * py - n / 2;
    double u = (x * c - y * s + sw / 2) / sw, v = (x * s + y * c + sh / 2) / sh;
    u = (u - crop.x) / crop.w;
    v = (v - crop.y) / crop.h;
    return ImVec2(image.min.x + static_cast<float>(u * image.width()),
                  image.min.y + static_cast<float>(v * image.height()));
  };
  return {map(finding.x0, finding.y0), map(finding.x1, finding.y1)};
}

std::string tilt_text(const catalog::LevelFound& finding, bool levelled) {
  if (levelled) return "Levelled";
  return fmt::format("{:.1f}\u00b0", std::abs(finding.angle));
}

ImU32 label_colour(model::ColorLabel label) {
  switch (label) {
    case model::ColorLabel::red: return IM_COL32(224, 79, 79, 255);
    case model::ColorLabel::yellow: return IM_COL32(230, 194, 58, 255);
    case model::ColorLabel::green: return IM_COL32(93, 184, 93, 255);
    case model::ColorLabel::blue: return IM_COL32(79, 141, 224, 255);
    case model::ColorLabel::purple: return IM_COL32(160, 108, 213, 255);
  }
  // Reached for a value without a case above; fully transparent, so a dot in this colour doesn't
  // show.
  return IM_COL32(0, 0, 0, 0);
}

TextureHandle focus_texture(App& app, const catalog::query::AssetRow& row) {
  const auto key = row.cache_key();
  if (!key) return nullptr;
  auto source = [&app, &row] { return app.source_for(row); };
  // The thumbnail is asked for only when the large preview isn't there yet, so it fills in until a
  // later frame finds the large one.
  if (auto large = app.previews->get(*key, previews::PreviewSize::Large, source)) return large;
  return app.previews->get(*key, previews::PreviewSize::Thumb, source);
}

namespace {

// What the cells of one frame report.
struct Reports {
  std::optional<std::size_t> clicked;
  std::optional<std::size_t> double_clicked;
  std::optional<Rect> double_clicked_image;
  std::optional<model::StackId> badge;
  std::vector<model::AssetId> finished;  // straighten animations
  bool hidden_with_texture = false;
  bool repaint = false;
};

// Places the cell's button, then, if the cell is in view, gathers its state into a Cell, paints it
// and adds tilt mark and stack badge. The image rectangle returned by paint_cell places both of
// these, so they must follow it.
void cell_steps(App& app, const Layout& l, std::size_t n, const Rect& rect, float transition, Reports& out) {
  const catalog::query::AssetRow& row = app.rows[n];
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::SetCursorScreenPos(rect.min);
  // The photo's id, so that a cell keeps its hover state while the listing moves.
  const auto* id = reinterpret_cast<const char*>(row.id.bytes().data());
  ImGui::PushID(id, id + row.id.bytes().size());
  const bool clicked = ImGui::InvisibleButton(
      "cell", ImVec2(l.cell, l.image),
      ImGuiButtonFlags_MouseButtonLeft | static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_AllowItemOverlap));
  // Lets the stack badge, a second button submitted later on top of this one, take the mouse.
  ImGui::SetItemAllowOverlap();
  if (probe::on()) probe::note_last_item(fmt::format("cell/{}", row.name));
  const ImGuiID cell_id = ImGui::GetItemID();
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped);
  // True on the second press, while the button above reports on release, so the first click has
  // been handled before the double click arrives.
  bool double_clicked = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);

  // Reaches 5 points out on each side, half of kGap, so the backings of neighbouring cells meet
  // without a seam. Only groups with an even number get one, which sets adjoining groups apart.
  if (auto g = app.duplicate_group.find(row.id); g != app.duplicate_group.end() && g->second % 2 == 0)
    dl->AddRectFilled(ImVec2(rect.min.x - 5, rect.min.y - 5), ImVec2(rect.max.x + 5, rect.max.y + 5),
                      theme::straight({24, 24, 26, 140}));

  // Cells of the span outside the clip rectangle keep their button but request no preview and
  // aren't painted; they also leave focus_cell unset.
  if (ImGui::IsRectVisible(rect.min, rect.max)) {
    Cell cell;
    cell.rect = rect;
    cell.row = &row;
    cell.now = app.now;
    cell.focus = app.focus == n                   ? FocusState::Focused
                 : app.selection.contains(row.id) ? FocusState::Selected
                                                  : FocusState::None;
    TextureHandle texture;
    if (const auto key = row.cache_key()) {
      texture = app.previews->get(*key, previews::PreviewSize::Thumb, [&app, &row] { return app.source_for(row); });
      cell.loaded = app.previews->loaded_at(*key, previews::PreviewSize::Thumb);
    }
    cell.hover = widgets::animate(cell_id, "hover", hovered, static_cast<float>(kHover));
    if (auto p = app.edit_pulses.find(row.id); p != app.edit_pulses.end())
      cell.pulse = progress(app.now, p->second, kPulse);
    if (row.stack) {
      const auto count = app.stack_counts.find(*row.stack);
      // A stack without a known count is taken as 1, which is below the badge's minimum of 2.
      cell.stack.count = count == app.stack_counts.end() ? 1 : count->second;
      cell.stack.open = app.open_stacks.contains(*row.stack);
      cell.stack.cover = row.cover == row.id;
    }
    // While a zoom runs, the focused cell is marked hidden and takes the transition's alpha in
    // place of the normal 1.
    cell.hidden = app.focus == n && app.zoom_anim.state != ZoomState::Idle;
    if (cell.hidden) {
      cell.alpha = transition;
      if (texture) out.hidden_with_texture = true;
    }
    // Until the new thumbnail is there, the old one, held under the animation's own key, is shown
    // turned: from 1 to 3 degrees, q = 0.25 gives 1.5. If the time is up but no new texture has
    // come, the old one stays at the final angle; if the old one is gone too, the animation ends.
    if (auto s = app.straighten_anims.find(row.id); s != app.straighten_anims.end()) {
      const float q = ease_out(progress(app.now, s->second.start, kStraighten));
      if (q >= 1 && texture) {
        out.finished.push_back(row.id);
      } else if (auto old =
                     s->second.key.empty() ? nullptr : app.previews->get(s->second.key, previews::PreviewSize::Thumb)) {
        texture = std::move(old);
        // Without a load time fade_in returns 1, so the old thumbnail doesn't fade in again.
        cell.loaded.reset();
        cell.straightening = true;
        cell.angle = s->second.from + q * (s->second.to - s->second.from);
        out.repaint = true;
      } else if (q >= 1) {
        out.finished.push_back(row.id);
      }
    }
    cell.texture = texture.get();
    const Rect image = paint_cell(dl, cell, out.repaint);

    if (!cell.hidden && std::holds_alternative<scope::Tilted>(app.scope)) {
      if (auto finding = app.levels.find(row.id); finding != app.levels.end()) {
        model::Develop develop = row.develop.value_or(model::Develop{});
        // The line follows the angle on screen, not the stored one, and "Levelled" waits until the
        // turning is over.
        if (cell.straightening) develop.angle = cell.angle;
        tilt_mark(dl, image, finding->second, develop, app.level_undo.contains(row.id) && !cell.straightening);
      }
    }
    // An open stack shows the badge on its cover only, a closed one on whichever member is listed.
    if (row.stack && cell.stack.shown() && (!cell.stack.open || cell.stack.cover)) {
      const Rect badge = stack_badge_rect(image);
      ImGui::SetCursorScreenPos(badge.min);
      if (ImGui::InvisibleButton("stack", ImVec2(badge.width(), badge.height()))) out.badge = *row.stack;
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip(cell.stack.open ? "Close stack (S)" : "Open stack (S)");
        double_clicked = false;  // a double click on the badge toggles twice and opens nothing
      }
    }
    if (cell.focus == FocusState::Focused) app.focus_cell = image;
    if (cell.pulse && *cell.pulse < 1) out.repaint = true;
    if (double_clicked) out.double_clicked_image = image;
  }
  if (clicked) out.clicked = n;
  if (double_clicked) out.double_clicked = n;
  ImGui::PopID();
}

// The Closing transition's photo shrinking back into its cell over a fading backdrop.
void closing_overlay(App& app) {
  // focus_cell is set only when the focused cell was painted this frame. If it is scrolled out of
  // view there is nowhere to shrink to, and the transition ends at once.
  if (!app.focus || !app.focus_cell || *app.focus >= app.rows.size()) {
    app.zoom_anim.state = ZoomState::Idle;
    return;
  }
  const float e = app.zoom_anim.eased(app.now);
  if (app.host().repaint) app.host().repaint();
  // The state goes idle, but this frame is still drawn, with the photo exactly on its cell.
  if (e >= 1) app.zoom_anim.state = ZoomState::Idle;
  const TextureHandle texture = focus_texture(app, app.rows[*app.focus]);
  if (!texture) {
    app.zoom_anim.state = ZoomState::Idle;
    return;
  }
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  if (app.grid_rect) {
    dl->PushClipRect(app.grid_rect->min, app.grid_rect->max, true);
    dl->AddRectFilled(app.grid_rect->min, app.grid_rect->max,
                      theme::straight(theme::scaled(theme::opaque(theme::CANVAS), 1 - e)));
    dl->PopClipRect();
  }
  const Rect& from = app.zoom_anim.start;
  const Rect& to = *app.focus_cell;
  // At e = 0 the photo fills the starting rectangle and at e = 1 the cell's; an edge going from
  // 100 to 300 is at 150 when e = 0.25.
  auto lerp = [e](ImVec2 a, ImVec2 b) { return ImVec2(a.x + (b.x - a.x) * e, a.y + (b.y - a.y) * e); };
  dl->AddImageRounded(texture->id, lerp(from.min, to.min), lerp(from.max, to.max), ImVec2(0, 0), ImVec2(1, 1),
                      IM_COL32_WHITE, std::trunc(3 + 2 * e));
  app.zoom_back = true;
}

// The grid's child window, found before it begins so that a scroll request applies in this frame.
ImGuiWindow* grid_window() {
  ImGuiWindow* parent = ImGui::GetCurrentWindow();
  const ImGuiID id = parent->GetID("grid");
  // Must match the name ImGui builds for a child window: parent name, slash, id string and the id
  // as eight hex digits. Before the child's first frame the lookup gives null.
  const std::string name = fmt::format("{}/grid_{:08X}", parent->Name, id);
  return ImGui::FindWindowByName(name.c_str());
}

}  // namespace

void grid(App& app) {
  // Cleared each frame so that it can't point at a cell that has moved; the focused cell sets it
  // again when painted.
  app.focus_cell.reset();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  if (app.rows.empty()) {
    app.scroll_offset = 0;
    // Pending scroll requests are dropped here, so they don't fire later on a different listing.
    app.scroll_to_focus = app.scroll_to_top = false;
    empty_state(app);
    return;
  }
  const Layout l = layout(avail.x, app.thumb_size, app.rows.size());
  app.columns = l.columns;

  std::optional<float> target;
  // Both requests are taken and cleared even when they lead to no scrolling. If both are set, the
  // focused row wins, unless it is already in view by last frame's offset.
  const bool to_focus = std::exchange(app.scroll_to_focus, false);
  if (std::exchange(app.scroll_to_top, false)) target = 0.0f;
  if (to_focus && app.focus) {
    if (auto t = focus_target(l, *app.focus, app.scroll_offset, app.viewport_height)) target = t;
  }

  const ImGuiIO& io = ImGui::GetIO();
  const bool command = io.KeyCtrl, shift = io.KeyShift;
  float transition = 1;
  if (app.zoom_anim.state != ZoomState::Idle) {
    const float e = app.zoom_anim.eased(app.now);
    // Opening runs from 1 to 0 and closing from 0 to 1: at e = 0.25 the alpha is 0.75 or 0.25.
    transition = app.zoom_anim.state == ZoomState::Opening ? 1 - e : e;
  }

  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kGap, kGap));
  if (target) {
    if (ImGuiWindow* w = grid_window()) ImGui::SetScrollY(w, *target);
  }
  // Only the rows in view are submitted, so ImGui couldn't work out the scroll range itself; it
  // has to be told the full height.
  ImGui::SetNextWindowContentSize(ImVec2(0, l.content));
  ImGui::BeginChild("grid", avail, false, ImGuiWindowFlags_NoBackground);
  // Catches a target that didn't land, as when the child window didn't exist yet. The target is
  // compared after capping at the maximum, since ImGui never scrolls beyond that.
  if (target && ImGui::GetScrollY() != std::min(*target, ImGui::GetScrollMaxY())) ImGui::SetScrollY(*target);

  const float top = ImGui::GetScrollY();
  const float height = ImGui::GetWindowHeight();
  // The cursor's start already includes the scroll, so cell_rect gives screen points from here
  // without subtracting the offset.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const RowSpan span = visible_rows(l, top, top + height);
  Reports reports;
  for (std::size_t i = span.first; i < span.last; ++i) {
    for (std::size_t c = 0; c < l.columns; ++c) {
      const std::size_t n = i * l.columns + c;
      // The last row may be short: with 10 photos in 4 columns it stops after cell 9.
      if (n >= app.rows.size()) break;
      cell_steps(app, l, n, cell_rect(l, n, origin), transition, reports);
    }
  }
  app.scroll_offset = ImGui::GetScrollY();
  app.viewport_height = height;
  ImGui::EndChild();
  ImGui::PopStyleVar();

  if (reports.hidden_with_texture) app.empty_cell_frame = true;
  for (const auto& id : reports.finished) app.straighten_anims.erase(id);
  // Photos out of view never report their animation as finished, so entries are also dropped by
  // age.
  std::erase_if(app.straighten_anims,
                [now = app.now](const auto& e) { return e.second.start <= now - kStraightenDrop; });
  if (reports.repaint && app.host().repaint) app.host().repaint();

  if (reports.badge) {
    // erase returns 0 when the stack wasn't open, and only then is it inserted, which makes this a
    // toggle. A badge click takes precedence over a cell click in the same frame.
    if (!app.open_stacks.erase(*reports.badge)) app.open_stacks.insert(*reports.badge);
    app.needs_refresh = app.lists_stale = app.detail_stale = true;
  } else if (reports.clicked) {
    app.click(*reports.clicked, command, shift);
  }
  if (reports.double_clicked) {
    app.select(*reports.double_clicked);
    if (app.focus) {
      // The loop stored the rectangle of the cell focused before this click, so the zoom must be
      // given the double-clicked one instead.
      if (app.focus == reports.double_clicked && reports.double_clicked_image)
        app.focus_cell = reports.double_clicked_image;
      if (app.view == View::Grid && app.focus_cell) app.zoom_anim = {*app.focus_cell, app.now, ZoomState::Opening};
      app.view = View::Loupe;
    }
  }
  if (app.zoom_anim.state == ZoomState::Closing) closing_overlay(app);
}

}  // namespace brisolt::desktop::grid
