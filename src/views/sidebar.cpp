/*
 * Builds the pane afresh in each frame from the App's lists. draw opens the pane, places the title
 * strip and runs the sections inside one scrolling child, where a row that stands for a.scope
 * leaves its rectangle in the frame's NavHighlight; highlight then paints the shape behind the
 * finished rows. Clicks on places end in choose, and the album actions in create_album and
 * delete_collection, which commit first and then set the App's scope and stale flags. Open states
 * live in ImGui's state storage under ids seeded by the current window, so the code that reads or
 * writes them must run inside that child.
 */
#include "views/sidebar.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include <fmt/format.h>

#include "app/app.h"
#include "toolkit/probe.h"
#include "views/frame.h"
#include "views/status_footer.h"
#include "views/toolbar.h"

namespace brisolt::desktop::sidebar {

namespace {

using theme::Family;

constexpr theme::Rgba kIdle = theme::DIM_GREY;
constexpr theme::Rgba kHover = theme::TEXT_GREY;

// Returns a copy without surrounding whitespace, empty when there is nothing else. For "  Trip 1 "
// the first kept index is 2 and the last 7, so 7 - 2 + 1 = 6 characters remain.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  // Cannot fail: a character other than whitespace was found above.
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The keyboard cannot reach rows outside the scrolled view, so they only take their place.
bool row_visible() {
  // Tests a sliver 1 wide and 28 high at the cursor, so it must run before the row is laid out. A
  // row that only touches the clip edge does not count: one spanning 100 to 128 is hidden when the
  // clip starts at 128.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect r(at, ImVec2(at.x + 1, at.y + 28));
  return ImGui::GetCurrentWindow()->ClipRect.Overlaps(r);
}

// Stands in for a row outside the view: it moves the layout on by the row's height without drawing
// or taking input, so the scroll length stays the same. The rectangle is returned because a
// selected row still has to tell the highlight where it is.
std::optional<ImRect> skip_row() {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect r(at, ImVec2(at.x + std::max(ImGui::GetContentRegionAvail().x, 1.0f), at.y + 28));
  ImGui::ItemSize(r.GetSize());
  return r;
}

// The id depends on the current window and its id stack, so draw and section_header get the same
// one only when both call this inside the scrolling child.
ImGuiID section_id(std::string_view key) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  return ImHashStr(key.data(), key.size(), w->GetID("section"));
}

// The section header: returns whether the body is open; `add` is set when the add button was clicked.
bool section_header(std::string_view key, std::string_view title, bool with_add, bool& add) {
  ImGui::Dummy(ImVec2(0, 8));
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID id = section_id(key);
  // Until the user toggles a section nothing is stored, and the default applies: open, except for
  // Keywords.
  const bool open = st->GetInt(id, key != "keywords") != 0;

  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect row(at, ImVec2(at.x + std::max(ImGui::GetContentRegionAvail().x, 1.0f), at.y + 22));
  ImGui::ItemSize(row.GetSize());
  ImDrawList* dl = w->DrawList;

  // The add button first, so that over it the header itself is not hovered.
  add = false;
  bool add_hovered = false;
  if (with_add) {
    const ImVec2 c(row.Max.x - 10, row.GetCenter().y);
    const ImRect box(c.x - 9, c.y - 9, c.x + 9, c.y + 9);
    // Derived from the section's own id, so the button has a separate identity from the header row
    // it lies on.
    const ImGuiID add_id = ImHashStr("add", 0, id);
    const widgets::Response resp = widgets::interact(box, add_id);
    probe::note(fmt::format("section-add/{}", key), box);
    add = resp.clicked;
    add_hovered = resp.hovered;
    if (add_hovered) {
      dl->AddRectFilled(box.Min, box.Max, theme::straight(theme::opaque(theme::ICON_HOVER)), 9);
      ImGui::SetTooltip("New album");
    }
    const std::string plus = theme::glyph(0xE3D4);
    const ImVec2 sz = theme::text_size(Family::Proportional, 12, plus);
    theme::draw_text(dl, Family::Proportional, 12, ImVec2(c.x - sz.x / 2, c.y - sz.y / 2),
                     theme::opaque(add_hovered ? theme::TEXT_WHITE : kIdle), plus);
  }

  const widgets::Response resp = widgets::interact(row, id);
  probe::note(fmt::format("section/{}", key), row);
  const bool hovered = resp.hovered, clicked = resp.clicked;
  const ImVec2 ts = theme::text_size(Family::Semibold, 11.5f, title);
  theme::draw_text(dl, Family::Semibold, 11.5f, ImVec2(row.Min.x + 10, row.GetCenter().y - ts.y / 2),
                   theme::opaque(hovered ? kHover : kIdle), title);

  const float theta = widgets::animate(id, "open", open, 0.12f);
  // The chevron shows while the section is closed or still moving, and on hover once it is fully
  // open, so an open section at rest shows none.
  const float v = widgets::animate(id, "chev", theta < 1 || hovered, 0.12f);
  if (v > 0) {
    const float angle = theta * std::numbers::pi_v<float> / 2;
    // d points along the chevron and n across it. At theta 0 d is (1, 0) and the tip lies 2 to the
    // right of the centre; at theta 1 the angle is a quarter turn, d is (0, 1) and the tip points
    // down.
    const ImVec2 d(std::cos(angle), std::sin(angle)), n(std::sin(angle), -std::cos(angle));
    // The add button's box covers 1 to 19 from the right edge, so beside it the chevron's centre
    // moves in to 30.
    const ImVec2 c(row.Max.x - (with_add ? 30 : 10), row.GetCenter().y);
    const ImVec2 pts[3] = {ImVec2(c.x - 2 * d.x + 3.5f * n.x, c.y - 2 * d.y + 3.5f * n.y),
                           ImVec2(c.x + 2 * d.x, c.y + 2 * d.y),
                           ImVec2(c.x - 2 * d.x - 3.5f * n.x, c.y - 2 * d.y - 3.5f * n.y)};
    theme::Color32 col = theme::opaque(kIdle);
    col = theme::scaled(col, v);
    dl->AddPolyline(pts, 3, theme::straight(col), 0, 1.4f);
  }
  // The row's rectangle also covers the add button, so a click there must not fold the section as
  // well.
  if (clicked && !add && !add_hovered) {
    st->SetInt(id, open ? 0 : 1);
    // Returns the new state and not the one read above, so the body appears or goes in the frame
    // of the click.
    return !open;
  }
  return open;
}

// A folder's or keyword's open state under (prefix, id), with its default.
bool node_open(const char* prefix, const std::string& id_text, bool by_default) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID id = ImHashStr(id_text.c_str(), id_text.size(), w->GetID(prefix));
  return ImGui::GetStateStorage()->GetInt(id, by_default) != 0;
}
void set_node_open(const char* prefix, const std::string& id_text, bool open) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID id = ImHashStr(id_text.c_str(), id_text.size(), w->GetID(prefix));
  ImGui::GetStateStorage()->SetInt(id, open ? 1 : 0);
}
// Gives the eased open state from 0 to 1, which turns the row's chevron. It is asked for before
// the visibility test, so it is also kept up for rows scrolled out of view.
float node_theta(const char* prefix, const std::string& id_text, bool open) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID id = ImHashStr(id_text.c_str(), id_text.size(), w->GetID(prefix));
  return widgets::animate(id, "theta", open, 0.12f);
}

// Draws one row that stands for a place and makes that place current on a click. A row out of view
// returns an empty response, without hover, click or rectangle, but still passes its position to
// the highlight.
widgets::Response scope_row(App& a, NavHighlight& hl, const Scope& s, char32_t glyph, const std::string& title,
                            std::optional<std::uint64_t> count, unsigned depth) {
  const bool selected = is_current(a.scope, s);
  if (!row_visible()) {
    const auto r = skip_row();
    // Keeps the highlight on the selected row while it is scrolled away; without a rectangle it
    // would fade out as if the row were gone.
    if (selected) hl.rect = r;
    return {};
  }
  widgets::NavRow row;
  row.count = count;
  row.icon = theme::glyph(glyph);
  row.title = title;
  row.depth = depth;
  row.selected = selected;
  // Collections alone carry badges and a cover. The glyph set above stays as the icon unless the
  // cover has a cache key and the previews return a texture for it.
  if (const auto* c = std::get_if<scope::Collection>(&s)) {
    row.trailing = badges(a, c->id);
    if (auto cover = a.album_covers.find(c->id); cover != a.album_covers.end() && a.previews) {
      if (auto key = cover->second.cache_key()) {
        const auto& photo = cover->second;
        if (auto tex =
                a.previews->get(*key, previews::PreviewSize::Thumb, [&a, &photo] { return a.source_for(photo); }))
          row.icon = widgets::NavTexture{tex->id, static_cast<float>(tex->width), static_cast<float>(tex->height)};
      }
    }
  }
  const widgets::NavResult r = widgets::nav_item(row);
  if (selected) hl.rect = r.response.rect;
  if (r.response.clicked && !selected) choose(a, s);
  return r.response;
}

// Draws the Library rows and, while a level check reports progress, a thin bar along the bottom of
// the Tilted row.
void library_section(App& a, NavHighlight& hl) {
  for (const LibraryRow& row : library_rows(a)) {
    const widgets::Response r = scope_row(a, hl, row.scope, row.glyph, row.title, row.count, 0);
    if (!std::holds_alternative<scope::Tilted>(row.scope) || !a.level_progress) continue;
    const auto [done, total] = std::pair<std::uint64_t, std::uint64_t>(a.level_progress->done, a.level_progress->total);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImRect track(r.rect.Min.x + 38, r.rect.Max.y - 4, r.rect.Max.x - 10, r.rect.Max.y - 2);
    dl->AddRectFilled(track.Min, track.Max, theme::straight(theme::opaque(theme::ICON_HOVER)), 1);
    // With 30 of 120 done the bar fills a quarter of the track. A total of 0 is divided as 1, and
    // a share above 1 is cut to the full track when drawn.
    const float share = static_cast<float>(done) / static_cast<float>(std::max<std::uint64_t>(total, 1));
    dl->AddRectFilled(track.Min, ImVec2(track.Min.x + track.GetWidth() * std::min(share, 1.0f), track.Max.y),
                      theme::straight(theme::scaled(theme::opaque(theme::accent()), 0.8f)), 1);
    if (r.hovered)
      ImGui::SetTooltip("Checking horizons… %llu of %llu", static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(total));
  }
}

// The label's glyph and the new value both come from the state before the click, so one item
// serves to keep an album and to stop keeping it.
void keep_here_item(App& a, const model::CollectionId& id) {
  const bool stored = a.stored_albums.contains(id);
  const std::string label = fmt::format("{}  Keep on this computer", theme::glyph(stored ? 0xE182 : 0xE586));
  const bool clicked = ImGui::MenuItem(label.c_str());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", keep_here_hint(a, id).c_str());
  if (clicked) a.set_stored(id, !stored);
}

// A menu item that the real-pointer tests can find.
bool menu_item(std::string_view glyph_text, std::string_view name) {
  const bool chosen = ImGui::MenuItem(fmt::format("{}  {}", glyph_text, name).c_str());
  probe::note_last_item(fmt::format("menu/{}", name));
  return chosen;
}

// The popup is named by the collection's id, which gives each row its own menu. Call it after the
// row, since ImGui opens such a popup on a right click over the last item.
void context_menu(App& a, const catalog::query::CollectionRow& row, bool album) {
  if (!ImGui::BeginPopupContextItem(row.id.to_string().c_str())) return;
  // Albums are shared; a folder is only a way of ordering them.
  if (album && menu_item(theme::glyph(0xE408), "Share…")) a.open_share_sheet(row.id);
  if (album) keep_here_item(a, row.id);
  if (menu_item(theme::glyph(0xE4A6), "Delete")) delete_collection(a, row.id);
  ImGui::EndPopup();
}

// Draws a collection and, below an open folder, its children by recursion. Smart and manual albums
// are leaves handled by scope_row; a set is a folder, which is no place of its own, so a click on
// it only opens or closes it.
void collection_node(App& a, NavHighlight& hl, const catalog::query::CollectionRow& row, unsigned depth) {
  using model::CollectionKind;
  switch (row.kind) {
    case CollectionKind::smart:
    case CollectionKind::manual: {
      // Smart albums show no number, and neither does a manual one whose count is unknown. A
      // negative count is shown as 0.
      std::optional<std::uint64_t> count;
      if (row.kind == CollectionKind::manual && row.count)
        count = static_cast<std::uint64_t>(std::max<int64_t>(*row.count, 0));
      scope_row(a, hl, scope::Collection{row.id}, row.kind == CollectionKind::smart ? 0xE2DE : 0xE2CC, row.name, count,
                depth);
      context_menu(a, row, true);
      return;
    }
    case CollectionKind::set: break;
  }
  const std::string key = row.id.to_string();
  // Folders at the top level start open and nested ones closed.
  const bool open = node_open("folder", key, depth == 0);
  const float theta = node_theta("folder", key, open);
  widgets::NavRow nav;
  // The icon changes halfway through the movement, so it does not jump ahead of the turning
  // chevron.
  nav.icon = theme::glyph(theta > 0.5f ? 0xE256 : 0xE24A);
  nav.title = row.name;
  nav.count = folder_count(a.albums, a.album_tree, row.id);
  nav.chevron = theta;
  nav.depth = depth;
  if (row_visible()) {
    const widgets::NavResult r = widgets::nav_item(nav);
    // Stores the state for the next frame; `open` keeps the value read above, so the children
    // follow one frame after the click.
    if (r.response.clicked || r.chevron_clicked) set_node_open("folder", key, !open);
  } else {
    skip_row();
  }
  context_menu(a, row, false);
  if (!open) return;
  for (std::size_t i : a.album_tree.of(row.id)) collection_node(a, hl, a.albums[i], depth + 1);
}

// Draws the name field for a new album when it is open, a note when there are no albums, then the
// tree from its roots.
void albums_section(App& a, NavHighlight& hl) {
  ImGuiStorage* st = ImGui::GetStateStorage();
  // Remembers in the window's storage that the open field has already been given the keyboard. It
  // is reset while the field is closed, so the next opening asks again.
  const ImGuiID asked = ImGui::GetCurrentWindow()->GetID("##new-album-asked");
  if (!a.album_field_open) st->SetBool(asked, false);
  if (a.album_field_open) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 5));
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The field takes the keyboard once, when it appears; losing it closes the field.
    if (!st->GetBool(asked)) {
      ImGui::SetKeyboardFocusHere();
      st->SetBool(asked, true);
    }
    widgets::input_text("##new-album", "Album name", a.new_album_name);
    probe::note_last_item("new-album");
    if (ImGui::IsItemActive()) probe::note_last_item("new-album/typing");
    ImGui::PopStyleVar();
    // True in the one frame in which the field loses the keyboard. Only when Enter is pressed in
    // that frame is an album created; leaving by Escape or by a click elsewhere drops the text.
    if (ImGui::IsItemDeactivated()) {
      st->SetBool(asked, false);
      const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
      if (enter) create_album(a, a.new_album_name);
      // Cleared after create_album, which takes a view into this very string.
      a.new_album_name.clear();
      a.album_field_open = false;
    }
  }
  // Waits for lists_read, so the note does not flash up before the albums have been read.
  if (a.albums.empty() && !a.album_field_open && a.lists_read) {
    ImGui::Dummy(ImVec2(0, 2));
    const char* empty = "   No albums yet";
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 sz = theme::text_size(Family::Proportional, 12, empty);
    theme::draw_text(ImGui::GetWindowDrawList(), Family::Proportional, 12, at, theme::opaque(theme::DIM_GREY), empty);
    ImGui::Dummy(sz);
  }
  for (std::size_t i : a.album_tree.roots) {
    if (i < a.albums.size()) collection_node(a, hl, a.albums[i], 0);
  }
}

// Draws a keyword and, when open, its children. A total of 0 hides the keyword together with
// everything below it.
void keyword_node(App& a, NavHighlight& hl, std::size_t i, unsigned depth) {
  const auto& row = a.keywords[i];
  const std::uint64_t total = a.keyword_tree.totals[i];
  if (total == 0) return;
  const auto& children = a.keyword_tree.of(row.id);
  // Children with a total of 0 would draw nothing, so a keyword that has only such children gets a
  // plain row without a chevron.
  const bool parent =
      std::any_of(children.begin(), children.end(), [&](std::size_t c) { return a.keyword_tree.totals[c] > 0; });
  const Scope s = scope::Keyword{row.id};
  if (!parent) {
    scope_row(a, hl, s, 0xE478, row.name, total, depth);
    return;
  }
  const std::string key = row.id.to_string();
  const bool open = node_open("kw", key, false);
  const float theta = node_theta("kw", key, open);
  const bool selected = is_current(a.scope, s);
  if (row_visible()) {
    widgets::NavRow nav;
    nav.icon = theme::glyph(0xE478);
    nav.title = row.name;
    nav.count = total;
    nav.chevron = theta;
    nav.depth = depth;
    nav.selected = selected;
    const widgets::NavResult r = widgets::nav_item(nav);
    if (selected) hl.rect = r.response.rect;
    // A keyword is both a place and a parent: the chevron only opens or closes it, and a click
    // elsewhere on the row chooses it. The chevron is tested first so that folding leaves the grid
    // alone.
    if (r.chevron_clicked) set_node_open("kw", key, !open);
    else if (r.response.clicked && !selected) choose(a, s);
  } else {
    const auto r = skip_row();
    if (selected) hl.rect = r;
  }
  if (!open) return;
  for (std::size_t c : children) keyword_node(a, hl, c, depth + 1);
}

void keywords_section(App& a, NavHighlight& hl) {
  for (std::size_t i : a.keyword_tree.roots) {
    if (i < a.keywords.size()) keyword_node(a, hl, i, 0);
  }
}

// Paints the selection shape, sliding to a new row and fading out when no row gave a rectangle, as
// when the selected album's folder is closed. Must run after all rows and before the layers are
// merged.
void highlight(NavHighlight& hl) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID id = w->GetID("nav-highlight");
  const float vis = widgets::animate(id, "vis", hl.rect.has_value(), 0.12f);
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID kx0 = ImHashStr("x0", 0, id), ky0 = ImHashStr("y0", 0, id), kx1 = ImHashStr("x1", 0, id),
                ky1 = ImHashStr("y1", 0, id);
  std::optional<ImRect> r = hl.rect;
  // While fading, the last stored rectangle is used. NAN as the default tells a frame in which
  // nothing was ever stored from a stored position of 0.
  if (!r && !std::isnan(st->GetFloat(kx0, NAN)))
    r = ImRect(st->GetFloat(kx0), st->GetFloat(ky0), st->GetFloat(kx1), st->GetFloat(ky1));
  if (!r) return;
  if (hl.rect) {
    // Remembered relative to the list's top, so that scrolling carries the shape along.
    st->SetFloat(kx0, r->Min.x);
    // With the list's top at 100, a row at 340 is stored as 240; after scrolling by 50 the top is
    // 50 and the shape is drawn at 290.
    st->SetFloat(ky0, r->Min.y - hl.top);
    st->SetFloat(kx1, r->Max.x);
    st->SetFloat(ky1, r->Max.y - hl.top);
  } else {
    r->Min.y += hl.top;
    r->Max.y += hl.top;
  }
  // Only the vertical position slides; left, right and height come straight from the rectangle.
  // Being relative to the top, the value does not change on scrolling, so scrolling starts no
  // slide.
  const float y = widgets::animate(id, "y", r->Min.y - hl.top, 0.2f);
  // The alpha reaches 24 of 255 at full visibility; at 0.5 it is 12. At 0 there is nothing to
  // draw.
  const auto c = static_cast<std::uint8_t>(std::clamp(std::floor(24 * vis), 0.0f, 255.0f));
  if (c == 0) return;
  // Channel 0 is merged beneath the rows. The switch back to 1 below keeps later drawing in front.
  hl.layers->SetCurrentChannel(w->DrawList, 0);
  w->DrawList->AddRectFilled(ImVec2(r->Min.x, hl.top + y), ImVec2(r->Max.x, hl.top + y + r->GetHeight()),
                             theme::straight(theme::white_alpha(c)), 9);
  hl.layers->SetCurrentChannel(w->DrawList, 1);
}

}  // namespace

WidthRange width_range(float window_width) {
  WidthRange r;
  // A window 1000 wide gives a maximum of 240, which also pulls the initial width down from 252 to
  // 240; at 800 the product 192 is raised to 210. The maximum thus never falls below the minimum,
  // which the next clamp requires.
  r.max = std::clamp(0.24f * window_width, 210.0f, 380.0f);
  r.initial = std::clamp(252.0f, r.min, r.max);
  return r;
}

std::vector<LibraryRow> library_rows(const App& a) {
  std::vector<LibraryRow> rows;
  rows.push_back(
      {"All Photographs", 0xE836, scope::All{}, static_cast<std::uint64_t>(std::max<int64_t>(a.stats.assets, 0))});
  rows.push_back({"Picks", 0xE244, scope::Picks{}, a.stats_extra});
  if (!a.duplicates.empty()) rows.push_back({"Duplicates", 0xE1CA, scope::Duplicates{}, a.duplicates.size()});
  // Also listed while the check is running with nothing found yet, because library_section draws
  // the progress on this row.
  if (!a.tilted.empty() || a.level_progress) rows.push_back({"Tilted", 0xE6B8, scope::Tilted{}, a.tilted.size()});
  rows.push_back({"Trash", 0xE4A6, scope::Trash{}, std::nullopt});
  return rows;
}

// Compares the whole scope, so two collection places match only when their ids do too.
bool is_current(const Scope& current, const Scope& row) { return current == row; }

// Moves the grid to another place and marks what depended on the old one as stale. Choosing the
// current place returns early, so it neither reloads nor changes the view.
void choose(App& a, const Scope& s) {
  if (is_current(a.scope, s)) return;
  a.scope = s;
  a.view = View::Grid;
  a.needs_refresh = a.lists_stale = a.detail_stale = true;
}

std::optional<std::string> badges(const App& a, const model::CollectionId& album) {
  std::vector<std::string> parts;
  if (a.syncer && a.syncer->media_mutex && a.syncer->media_status) {
    // The share list is read under the mutex that the syncer provides for it; both pointers are
    // tested first because either may be missing.
    const std::lock_guard lock(*a.syncer->media_mutex);
    const std::string id = album.to_string();
    for (const auto& share : a.syncer->media_status->shares) {
      if (share.collection == id && !share.expired) {
        parts.push_back(theme::glyph(0xE408));
        // One badge is enough however many live shares the album has; expired ones do not count.
        break;
      }
    }
  }
  if (a.stored_albums.contains(album)) parts.push_back(theme::glyph(0xE586));
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += " " + parts[i];
  return out;
}

// The id is generated here, before the commit, so the new album can become the current place
// without looking it up.
bool create_album(App& a, std::string_view text) {
  const std::string name = trimmed(text);
  if (name.empty()) return false;
  const auto id = model::CollectionId::generate();
  // Only a committed album becomes the current place: a failed commit would list nothing.
  if (!a.commit_batch({model::CollectionCreate{id, std::nullopt, name, model::CollectionKind::manual, std::nullopt}}))
    return false;
  a.scope = scope::Collection{id};
  a.view = View::Grid;
  a.needs_refresh = a.lists_stale = a.detail_stale = true;
  return true;
}

// A failed commit leaves the scope and the flags as they were. After a successful one, a current
// place that is this collection falls back to All, while a different place is kept.
bool delete_collection(App& a, const model::CollectionId& id) {
  if (!a.commit_batch({model::CollectionTrash{id, true}})) return false;
  if (is_current(a.scope, scope::Collection{id})) a.scope = scope::All{};
  a.needs_refresh = a.lists_stale = a.detail_stale = true;
  return true;
}

// Picks the text by whether the album is stored and what the syncer reports. A stored album
// without a report yet, or without a syncer, gets the general sentence.
std::string keep_here_hint(const App& a, const model::CollectionId& album) {
  const bool stored = a.stored_albums.contains(album);
  const bool media = a.syncer && a.syncer->media_mutex && a.syncer->media_status;
  if (stored) {
    if (media) {
      const std::lock_guard lock(*a.syncer->media_mutex);
      if (auto p = a.syncer->media_status->kept_albums.find(album); p != a.syncer->media_status->kept_albums.end()) {
        // With 12 here of 40 the text counts the originals; once here reaches total it says that
        // all are here. The lock is held until the return, as the entry belongs to the shared
        // status.
        const auto [here, total] = p->second;
        if (here < total) return fmt::format("{} of {} originals here; the rest are coming.", here, total);
        return fmt::format("All {} originals are here, and stay.", total);
      }
    }
    return "Its originals come here, and stay.";
  }
  if (media && a.optimize_storage->load()) {
    const std::lock_guard lock(*a.syncer->media_mutex);
    if (a.syncer->media_status->archived_bytes != 0)
      return "Its originals come here and stay, whatever Optimize frees.";
  }
  return "Every original is on this computer already (Keep all). This counts once you choose Optimize.";
}

// Lays out the pane from top to bottom: rim and resizing edge, title strip, scrolling list,
// footer. The pushes and pops around the child are nested and must keep their order.
void draw(App& a) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const chrome::Panes panes = chrome::pane_layout(a, display);
  if (!panes.sidebar) return;
  const ImRect outer = *panes.sidebar;

  widgets::begin_glass_pane("sidebar", outer, ImVec2(10, 0),
                            ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoScrollbar);
  widgets::pop_glass_style();
  {
    // The pane is the panel's own rectangle: the content area grown by the inner margins.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The last argument replaces the current clip rectangle instead of intersecting with it;
    // otherwise the rim could not reach the 2 points outside the window's content.
    dl->PushClipRect(ImVec2(outer.Min.x - 2, outer.Min.y - 2), ImVec2(outer.Max.x + 2, outer.Max.y + 2), false);
    theme::glass_rim(dl, outer, 18);
    dl->PopClipRect();
    a.pane_rects.push_back(outer);
    probe::note("pane/sidebar", outer);
  }
  chrome::pane_edge("edge/sidebar", outer.Max.x, outer, 1, chrome::sidebar_range(display.x), a.sidebar_width);

  // Title strip: moves the window, holds the import button at its right end.
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float strip_h = chrome::BAND - 8;
    // The button first: the first item under the pointer takes the click, not the drag strip.
    const ImRect slot(ImVec2(at.x, at.y + 20 - 16), ImVec2(at.x + width, at.y + 20 + 16));
    toolbar::import_slot(a, slot);
    chrome::move_strip("sidebar-drag", ImVec2(width, strip_h), a.host().window);
    // Sets the cursor by hand, so the list starts exactly strip_h below the top wherever the
    // button and the drag strip left it.
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + strip_h));
  }

  // The list, leaving 52 points for the footer.
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - 8 - 52, 60.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("sidebar-scroll", ImVec2(0, list_h), false, ImGuiWindowFlags_NoBackground);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 1));
  ImDrawListSplitter layers;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  // The cursor's screen position already includes the scroll offset, so top moves with the list.
  // It must be read before the first section is laid out.
  NavHighlight hl{&layers, ImGui::GetCursorScreenPos().y, std::nullopt};

  // Sections the screenshot mode asked to open.
  for (const std::string& key : a.open_sections) ImGui::GetStateStorage()->SetInt(section_id(key), 1);
  a.open_sections.clear();

  bool add = false;
  if (section_header("library", "Library", false, add)) library_section(a, hl);
  bool add_album = false;
  if (section_header("albums", "Albums", true, add_album)) albums_section(a, hl);
  // Without any counted keyword even the header is left out.
  if (a.keyword_tree.any_counted) {
    if (section_header("keywords", "Keywords", false, add)) keywords_section(a, hl);
  }
  // The Albums section has been drawn by now, so the change shows in the next frame.
  if (add_album) a.album_field_open = !a.album_field_open;
  ImGui::Dummy(ImVec2(0, 10));
  highlight(hl);
  layers.Merge(dl);
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleVar();

  footer::draw(a);
  ImGui::End();
}

}  // namespace brisolt::desktop::sidebar
