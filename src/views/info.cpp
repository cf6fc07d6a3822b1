/*
 * Fills the side panel with the details of one photo or a summary of several, and sends the user's
 * edits back to App. Functions without drawing first derive the texts and choose the sections; the
 * drawing code then walks those lists in order. `info` is the entry and picks the empty state, the
 * single view or the multi view anew each frame. The views keep no state of their own: half-typed
 * keywords live in `app.keyword_input`, which both views share, and changes go out through App's
 * edit calls or through flags that mark rows, lists or details as stale. Keywords and albums are
 * held as ids and looked up by name when shown.
 */
#include "views/info.h"
#include "views/grid.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include <fmt/format.h>

#include "app/app.h"
#include "toolkit/icons.h"
#include "toolkit/probe.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"
#include "views/frame.h"

namespace brisolt::desktop::info {

using theme::Color32;
using theme::Family;

namespace {

constexpr Color32 kBright = theme::opaque(theme::TEXT_WHITE);
constexpr Color32 kDim = theme::opaque(theme::TEXT_GREY);
constexpr Color32 kFaint = theme::opaque(theme::DIM_GREY);

// Indexed by the result of `weekday`, so Sunday has to stay first.
constexpr std::string_view kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

// 0 = Sunday, for a proleptic Gregorian date.
int weekday(int y, unsigned m, unsigned d) {
  // Sakamoto's method: `t` holds each month's shift in weekdays. For 1 March 2024 the sum is 2024
  // + 506 - 20 + 5 + 2 + 1 = 2518, which leaves 5, a Friday. The month must be 1 to 12, as it
  // indexes the table.
  static constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count towards the year before, so that a leap day affects only the dates
  // after it.
  if (m < 3) y -= 1;
  const int r = (y + y / 4 - y / 100 + y / 400 + t[m - 1] + static_cast<int>(d)) % 7;
  // The remainder takes the sign of the sum in C++, so a negative year can give a negative result;
  // adding 7 brings it back into 0..6.
  return r < 0 ? r + 7 : r;
}

// A plain search through the list. An id that is not in it gives an empty name, so callers have to
// cope with empty text.
std::string name_of(const std::vector<catalog::query::KeywordRow>& list, const model::KeywordId& id) {
  for (const auto& k : list)
    if (k.id == id) return k.name;
  return {};
}

std::string name_of(const std::vector<catalog::query::CollectionRow>& list, const model::CollectionId& id) {
  for (const auto& c : list)
    if (c.id == id) return c.name;
  return {};
}

}  // namespace

// --- derived texts ---

std::string capture_text(const model::CaptureTime& t) {
  // The month indexes two tables, so it is forced into 1..12 first: 0 reads as January and 13 as
  // December. The other fields are printed as they are.
  const unsigned month = std::clamp<unsigned>(t.month, 1, 12);
  return fmt::format("{} {} {} {} · {:02}:{:02}", kWeekdays[weekday(t.year, month, t.day)], t.day, kMonths[month - 1],
                     t.year, t.hour, t.minute);
}

// The space is added only when something is already there, so a missing make or model leaves no
// stray blank, and a photo with neither gives an empty line.
std::string camera_line(const model::AssetMeta& m) {
  std::string out;
  for (const auto* part : {&m.camera_make, &m.camera_model}) {
    if (!*part) continue;
    if (!out.empty()) out += ' ';
    out += **part;
  }
  return out;
}

// Values that are missing leave no gap, because only those present are joined. An aperture of 2.8,
// ISO 100 and 50 mm without an exposure time give "ƒ/2.8   ISO 100   50 mm".
std::string exposure_line(const model::AssetMeta& m) {
  std::vector<std::string> parts;
  if (m.exposure) parts.push_back(fmt::format("{} s", *m.exposure));
  if (m.aperture) parts.push_back(fmt::format("ƒ/{:.1f}", *m.aperture));
  if (m.iso) parts.push_back(fmt::format("ISO {}", *m.iso));
  if (m.focal_length) parts.push_back(fmt::format("{:.0f} mm", *m.focal_length));
  return fmt::format("{}", fmt::join(parts, "   "));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> displayed_size(const model::AssetMeta& m) {
  if (!m.width || !m.height) return std::nullopt;
  // EXIF orientations 5 to 8 include a quarter turn, so width and height change places: 6000 by
  // 4000 stored with orientation 6 is shown as 4000 by 6000.
  const bool quarter_turn = m.orientation && *m.orientation >= 5 && *m.orientation <= 8;
  if (quarter_turn) return std::pair(*m.height, *m.width);
  return std::pair(*m.width, *m.height);
}

std::string dimensions_line(const model::AssetMeta& m) {
  const auto size = displayed_size(m);
  if (!size) return {};
  // Both sides are converted before multiplying, since the product of two 32-bit sizes may not fit
  // in 32 bits. 6000 by 4000 gives "24.0 MP".
  return fmt::format("{} × {} · {:.1f} MP", size->first, size->second,
                     static_cast<double>(size->first) * static_cast<double>(size->second) / 1e6);
}

std::string position_line(const model::AssetMeta& m) {
  if (!m.gps) return {};
  // Four decimals of a degree are about 11 metres of latitude.
  return fmt::format("{:.4f}, {:.4f}", m.gps->latitude, m.gps->longitude);
}

std::string_view role_text(model::FileRole role) {
  switch (role) {
    case model::FileRole::original: return "original";
    case model::FileRole::alternate: return "alternate";
    case model::FileRole::sidecar: return "sidecar";
    case model::FileRole::proxy: return "proxy";
    case model::FileRole::motion: return "Live Photo motion";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string file_size_text(model::FileRole role, std::int64_t bytes) {
  // Megabytes are decimal here: 25,400,000 bytes read "25.4 MB".
  return fmt::format("{} · {:.1f} MB", role_text(role), static_cast<double>(bytes) / 1e6);
}

std::string_view stack_kind_name(std::optional<model::StackKind> kind) {
  // A stack of unknown kind reads the same as one made by hand.
  if (!kind) return "Stack";
  switch (*kind) {
    case model::StackKind::bracket: return "Exposure bracket";
    case model::StackKind::burst: return "Burst";
    case model::StackKind::manual: return "Stack";
    case model::StackKind::pair: return "RAW + JPEG";
  }
  return "Stack";
}

std::string tilted_text(const catalog::LevelFound& finding) {
  // The sign gives only the direction of the tilt, so the text drops it: an angle of -1.24 reads
  // "1.2° off".
  return fmt::format("{} is {:.1f}° off", finding.kind == catalog::LevelKind::horizon ? "The horizon" : "The verticals",
                     std::abs(finding.angle));
}

std::string levelled_text(const catalog::LevelFound& finding) {
  return fmt::format("Straightened by {:.1f}°", std::abs(finding.angle));
}

// --- what the panel shows ---

bool shows_multi(const App& app) { return app.view == View::Grid && app.multi.has_value(); }

// Gives the zero-based index of the first group holding the photo, and that group's size. It
// searches the groups one after another, and an empty result means the photo is in none.
std::optional<std::pair<std::size_t, std::size_t>> duplicate_group(const App& app, const model::AssetId& id) {
  for (std::size_t g = 0; g < app.duplicates.size(); ++g)
    if (std::ranges::find(app.duplicates[g], id) != app.duplicates[g].end())
      return std::pair(g, app.duplicates[g].size());
  return std::nullopt;
}

// The order of the result is the order on screen. The drawing code relies on the conditions here:
// it reads the stack, the duplicate group and the level finding without testing again.
std::vector<Section> single_sections(const App& app, const catalog::query::AssetDetail& d) {
  std::vector<Section> out;
  const auto& id = d.row.id;
  if (d.row.stack) out.push_back(Section::Stack);
  if (std::holds_alternative<scope::Duplicates>(app.scope) && duplicate_group(app, id))
    out.push_back(Section::Duplicates);
  // Both tilt sections need a finding. A photo that can be undone shows as levelled even if it is
  // still in the tilted list, so the two do not appear together.
  if (app.levels.contains(id)) {
    if (app.level_undo.contains(id)) out.push_back(Section::Levelled);
    else if (app.tilted.contains(id)) out.push_back(Section::Tilted);
  }
  const auto& m = d.meta;
  // Camera is left out when there would be nothing in it. Keywords, Albums and Files are listed
  // even when empty, the first two because things can be added there.
  if (!camera_line(m).empty() || !exposure_line(m).empty() || !dimensions_line(m).empty() ||
      !position_line(m).empty() || m.lens)
    out.push_back(Section::Camera);
  out.insert(out.end(), {Section::Keywords, Section::Albums, Section::Files});
  return out;
}

std::size_t tilted_selected(const App& app) { return app.tilted_selected(); }

std::vector<MultiSection> multi_sections(const App& app, const MultiSummary& s) {
  std::vector<MultiSection> out;
  if (tilted_selected(app) > 0) out.push_back(MultiSection::Tilted);
  // The offer to fuse exposures is made for 2 to 9 photos only.
  if (s.count >= 2 && s.count <= 9) out.push_back(MultiSection::Exposures);
  out.insert(out.end(), {MultiSection::Keywords, MultiSection::Albums});
  return out;
}

std::vector<CountRow> keyword_rows(const App& app, const MultiSummary& s) {
  std::vector<CountRow> out;
  // One row per entry, in the order of `s.keywords`; `keywords_multi` pairs the two by index, so
  // nothing may be skipped or sorted here. With 3 of 5 photos tagged the row reads "3/5" and does
  // not count as all.
  for (const auto& [id, n] : s.keywords)
    out.push_back({name_of(app.keywords, id), fmt::format("{}/{}", n, s.count), n >= s.count});
  return out;
}

std::vector<CountRow> album_rows(const App& app, const MultiSummary& s) {
  std::vector<CountRow> out;
  // Keeps the order of `s.albums` for the same pairing in `albums_multi`.
  for (const auto& [id, n] : s.albums)
    out.push_back({name_of(app.albums, id), fmt::format("{}/{}", n, s.count), n >= s.count});
  return out;
}

std::vector<std::pair<model::CollectionId, std::string>> album_candidates(
    const App& app, std::span<const model::CollectionId> already) {
  std::vector<std::pair<model::CollectionId, std::string>> out;
  // Only albums of the manual kind are offered, less those in `already`; an empty `already` offers
  // every manual one.
  for (const auto& a : app.albums)
    if (a.kind == model::CollectionKind::manual && std::ranges::find(already, a.id) == already.end())
      out.emplace_back(a.id, a.name);
  return out;
}

// Returns true only when the keyword was found or made and the photos were tagged. Blank input
// returns false and stays in the field; any other input is cleared, whether or not the catalog
// accepted it.
bool commit_keyword(App& app) {
  std::string_view text = app.keyword_input;
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return false;
  // A character other than white space was found above, so the search from the end finds one too.
  // `text` still points into `app.keyword_input`, which is why the clearing waits until the end.
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  bool tagged = false;
  if (auto k = app.catalog.ensure_keyword_path(text)) {
    app.tag_targets(*k, true);
    // The keyword may be new, so the keyword lists have to be read again.
    app.lists_stale = true;
    tagged = true;
  } else {
    app.flash_failure("Keyword: {}", k.error().display());
  }
  app.keyword_input.clear();
  return tagged;
}

// --- drawing ---

namespace {

// Text of a family and size at the cursor, as one item; its rectangle.
ImRect text(Family fam, float size, Color32 colour, std::string_view s) {
  return widgets::text_item(fam, size, colour, s);
}

std::string icon_text(char32_t glyph, std::string_view s) { return theme::glyph(glyph) + "  " + std::string(s); }

// A section card: a rounded fill behind what `body` lays out, given the inner width.
void card(const std::function<void(float inner)>& body) {
  widgets::boxed(
      ImGui::GetContentRegionAvail().x, {12, 12, 12, 12},
      [&](float inner) {
        // Makes input fields and the combo as wide as the card's inside, unless they set a width
        // themselves.
        ImGui::PushItemWidth(inner);
        body(inner);
        ImGui::PopItemWidth();
      },
      [](ImDrawList* dl, const ImRect& box) {
        dl->AddRectFilled(box.Min, box.Max,
                          theme::straight(theme::GLASS_ON ? theme::white_alpha(14) : theme::opaque(44, 44, 49)), 12);
      });
  ImGui::Dummy(ImVec2(0, 6));
}

void section(std::string_view caption, const std::function<void(float inner)>& body) {
  widgets::caption(caption);
  card(body);
}

bool plain_button(std::string_view label, bool enabled = true, std::string_view tip = {}) {
  ImGui::PushFont(theme::font(Family::Proportional, 12));
  ImGui::PushStyleColor(ImGuiCol_Button, theme::straight_vec4(theme::opaque(theme::PLAIN_TRACK)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme::straight_vec4(theme::opaque(theme::ICON_HOVER)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  if (!enabled) ImGui::BeginDisabled();
  // ImGui reads the label up to a null byte, which a string_view need not have, so it is copied
  // into a string.
  const bool clicked = ImGui::Button(std::string(label).c_str());
  if (!enabled) ImGui::EndDisabled();
  // The tooltip also works on a disabled button, where the user may want to know what it would do.
  // Passing the text through "%.*s" keeps its length and stops a percent sign in it from being
  // read as a format.
  if (!tip.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%.*s", static_cast<int>(tip.size()), tip.data());
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  ImGui::PopFont();
  return clicked && enabled;
}

bool accent_button(std::string_view label, Family fam, std::string_view tip = {}) {
  const theme::Rgba a = theme::accent();
  // Brightness on a 0..255 scale decides the label's colour: an accent of (255, 200, 0) gives
  // about 197 and takes dark text, (0, 100, 255) gives about 90 and takes white.
  const bool light = 0.2126 * a.r + 0.7152 * a.g + 0.0722 * a.b > 150;
  ImGui::PushFont(theme::font(fam, 12));
  ImGui::PushStyleColor(ImGuiCol_Button, theme::straight_vec4(theme::opaque(a)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme::straight_vec4(theme::light_accent()));
  // The pressed colour is set as well, since ImGui would otherwise fall back to its own style
  // colour while the button is held.
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, theme::straight_vec4(theme::opaque(a)));
  ImGui::PushStyleColor(ImGuiCol_Text,
                        theme::straight_vec4(light ? theme::opaque(30, 20, 5) : theme::opaque(theme::WHITE)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  const bool clicked = ImGui::Button(std::string(label).c_str());
  if (!tip.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(tip.size()), tip.data());
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  return clicked;
}

// Lays the next item out from the right edge `right`, given its width.
void at_right(float right, float width) {
  // SameLine comes first to return the cursor to the height of the current row; after that only x
  // is replaced.
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(right - width, ImGui::GetCursorScreenPos().y));
}

void merge_button(App& app) {
  // Without a running merge this is a button; with one, a spinner and the number of photos take
  // its place, so a second merge cannot be started from here.
  if (!app.merge_job) {
    if (accent_button(icon_text(icons::APERTURE, "Merge to HDR"), Family::Medium,
                      "Fuse the exposures into a new photo with the highlights and shadows of all of them (Ctrl+H). "
                      "The frames are kept."))
      app.merge_hdr();
    return;
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(14, 14));
  // The turn of the spinner comes from the clock alone, so nothing has to be kept between frames.
  const auto points = spinner_points(at.x + 7, at.y + 7, static_cast<float>(app.now) * 6, 0, 9);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Starting at 1 joins each point to the one before it, and draws nothing for fewer than two
  // points.
  for (std::size_t i = 1; i < points.size(); ++i)
    dl->AddLine(ImVec2(points[i - 1].first, points[i - 1].second), ImVec2(points[i].first, points[i].second),
                theme::straight(theme::opaque(theme::accent())), 1.5f);
  ImGui::SameLine();
  text(Family::Medium, 12, kDim, fmt::format("Merging {} photos…", app.merge_job->count));
  // Asks for the next frame in a twentieth of a second, so the spinner keeps turning without any
  // input.
  if (app.host().repaint_after) app.host().repaint_after(0.05);
}

// `n` affects only the wording; the photos to act on are App's to determine.
void level_buttons(App& app, std::size_t n) {
  const std::string label =
      n == 1 ? icon_text(icons::RULER, "Level") : icon_text(icons::RULER, fmt::format("Level {} photos", n));
  if (accent_button(label, Family::Medium, "Straighten by the line found (L)")) app.level_selected();
  ImGui::SameLine();
  if (plain_button("Not tilted", true, "Take off the Tilted list")) app.dismiss_tilt();
}

void stack_card(App& app, const catalog::query::AssetDetail& d) {
  // Needs a stack on the photo; `single_sections` lists this card only when there is one.
  const model::StackId stack = *d.row.stack;
  const auto kind_it = app.stacks.find(stack);
  // The stack may be missing from either map. Without a kind it is called just "Stack", and
  // without a count it is taken to hold one photo.
  const std::optional<model::StackKind> kind =
      kind_it == app.stacks.end() ? std::nullopt : std::optional(kind_it->second);
  const auto count_it = app.stack_counts.find(stack);
  const std::size_t count = count_it == app.stack_counts.end() ? 1 : count_it->second;
  const bool open = app.open_stacks.contains(stack);
  section("Stack", [&](float) {
    text(Family::Proportional, 16, theme::opaque(theme::accent()), theme::glyph(icons::STACK));
    ImGui::SameLine(0, 6);
    text(Family::Medium, 12.5f, kBright, fmt::format("{} · {} photos", stack_kind_name(kind), count));
    ImGui::Dummy(ImVec2(0, 2));
    if (plain_button(open ? "Close (S)" : "Open (S)")) {
      // The stack is read again from the focused row, with the index checked against the rows,
      // rather than taken from the detail.
      if (app.focus && *app.focus < app.rows.size() && app.rows[*app.focus].stack) {
        const model::StackId s = *app.rows[*app.focus].stack;
        // A toggle: erase returns 0 when the stack was not open, and only then is it inserted.
        if (!app.open_stacks.erase(s)) app.open_stacks.insert(s);
        // Opening or closing changes which rows exist, so the rows are rebuilt and the view
        // scrolls to the focused photo again.
        app.needs_refresh = app.scroll_to_focus = true;
      }
    }
    ImGui::SameLine();
    // Disabled when this photo is the cover already; a stack without a chosen cover leaves it
    // enabled.
    if (plain_button("Make cover", !d.row.cover || *d.row.cover != d.row.id,
                     "Show this photo when the stack is closed"))
      app.make_cover();
    ImGui::SameLine();
    if (plain_button("Unstack", true, "Shift+Ctrl+G")) app.unstack();
    // Merging is offered here only for brackets; the multi view has its own offer for loose
    // photos.
    if (kind == model::StackKind::bracket) {
      ImGui::Dummy(ImVec2(0, 4));
      merge_button(app);
    }
  });
}

void camera_card(const catalog::query::AssetDetail& d) {
  const auto& m = d.meta;
  // The order here is the order on the card; lines that come out empty are skipped below.
  const std::pair<char32_t, std::string> lines[] = {
      {icons::CAMERA, camera_line(m)},
      {icons::APERTURE, m.lens.value_or("")},
      {icons::SLIDERS_HORIZONTAL, exposure_line(m)},
      {icons::FRAME_CORNERS, dimensions_line(m)},
      {icons::MAP_PIN, position_line(m)},
  };
  section("Camera", [&](float inner) {
    bool any = false;
    for (const auto& [glyph, line] : lines) {
      if (line.empty()) continue;
      any = true;
      const float left = ImGui::GetCursorScreenPos().x;
      text(Family::Proportional, 14, kFaint, theme::glyph(glyph));
      ImGui::SameLine(0, 6);
      // Cut with "…" at the card's edge, never mid-letter by the clip.
      const float room = std::max(0.0f, left + inner - ImGui::GetCursorScreenPos().x);
      // The room runs from behind the icon to the card's inner edge, and text that is too long is
      // shortened to it.
      const std::string shown = widgets::fit_right(Family::Proportional, 12.5f, line, room);
      text(Family::Proportional, 12.5f, kBright, shown);
      // The tooltip gives the full line, and only when it was cut.
      if (shown != line && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", line.c_str());
    }
    // A lens that is present but blank passes the test for this card and still leaves no line to
    // show. The empty item then gives the card something to lay out.
    if (!any) ImGui::Dummy(ImVec2(0, 0));
  });
}

void files_card(const catalog::query::AssetDetail& d) {
  section("Files", [&](float inner) {
    const float left = ImGui::GetCursorScreenPos().x;
    for (std::size_t i = 0; i < d.files.size(); ++i) {
      const auto& f = d.files[i];
      // Two files may share a name, so the index tells their items apart.
      ImGui::PushID(static_cast<int>(i));
      const std::string size = file_size_text(f.role, f.size);
      const float size_w = theme::text_size(Family::Proportional, 11, size).x;
      // The size is measured first and the name gets the rest less a gap of 8: with 260 inside and
      // a size 90 wide, the name has 162.
      text(Family::Medium, 12, kBright, widgets::fit_left(Family::Medium, 12, f.name, inner - size_w - 8));
      at_right(left + inner, size_w);
      text(Family::Proportional, 11, kFaint, size);
      const std::string where = f.path ? *f.path : std::string("not on this computer");
      text(Family::Proportional, 10.5f, kFaint, widgets::fit_left(Family::Proportional, 10.5f, where, inner));
      // Hovering the path line shows the file's BLAKE3 hash.
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", f.blake3.c_str());
      ImGui::PopID();
    }
    if (d.files.empty()) ImGui::Dummy(ImVec2(0, 0));
  });
}

void keyword_field(App& app, std::string_view hint) {
  ImGui::Dummy(ImVec2(0, 2));
  char buf[512];
  // The field edits a fixed buffer that is refilled from `app.keyword_input` each frame. At most
  // 511 bytes are copied, which leaves room for the terminating null.
  const std::size_t n = std::min(app.keyword_input.size(), sizeof buf - 1);
  std::copy_n(app.keyword_input.data(), n, buf);
  buf[n] = 0;
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, theme::straight_vec4(kFaint));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  const bool enter = ImGui::InputTextWithHint("##keyword", icon_text(icons::TAG, hint).c_str(), buf, sizeof buf,
                                              ImGuiInputTextFlags_EnterReturnsTrue);
  probe::note_last_item("keyword-field");
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  // Stored before Enter is handled, because `commit_keyword` reads the text from App and not from
  // the buffer.
  app.keyword_input = buf;
  if (enter) {
    commit_keyword(app);
    // -1 means the item just drawn, so the field takes the focus again and the next keyword can be
    // typed at once.
    ImGui::SetKeyboardFocusHere(-1);
  }
}

void add_to_album(App& app, std::span<const model::CollectionId> already) {
  const auto candidates = album_candidates(app, already);
  // With nothing to offer there is no combo; the album cards write "No albums" themselves when
  // they are otherwise empty.
  if (candidates.empty()) return;
  ImGui::PushID(static_cast<int>(already.size()));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_vec4(kDim));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  // The list gets room of its own: the combo's own sizing takes the pane's item spacing and fonts.
  ImGui::SetNextWindowSizeConstraints(ImVec2(220, 0), ImVec2(FLT_MAX, 320));
  const bool open = ImGui::BeginCombo("##add-album", icon_text(icons::PLUS, "Add to album").c_str());
  probe::note_last_item("add-album");
  // The styles are popped whether or not the list opened, and before its entries are drawn, so
  // they affect only the closed box.
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  if (open) {
    for (const auto& [id, name] : candidates) {
      // From the value: the candidates are a new vector every frame.
      ImGui::PushID(id.to_string().c_str());
      const bool chosen = ImGui::Selectable(name.c_str());
      probe::note_last_item(fmt::format("album/{}", name));
      if (chosen) app.member_targets(id, true);
      ImGui::PopID();
    }
    // ImGui allows EndCombo only after a BeginCombo that returned true.
    ImGui::EndCombo();
  }
  ImGui::PopID();
}

void keywords_single(App& app, const catalog::query::AssetDetail& d) {
  section("Keywords", [&](float inner) {
    const float left = ImGui::GetCursorScreenPos().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The chips are placed by hand like words in a paragraph: `x` and `y` mark the next chip's
    // corner, and a row is 24 high with 6 below it.
    float x = left;
    float y = ImGui::GetCursorScreenPos().y;
    bool any = false;
    for (const auto& k : d.keywords) {
      const std::string name = name_of(app.keywords, k);
      // The 38 is 10 pixels before the name and 28 after it for the cross.
      const float w = theme::text_size(Family::Proportional, 12, name).x + 38;
      // The first chip does not wrap even if it is too wide, which would only leave an empty row
      // above it. With 200 inside and chips 90 wide, the second starts at 96 and ends at 186; the
      // third would end at 282 and moves down.
      if (any && x + w > left + inner) {
        x = left;
        y += 24 + 6;
      }
      any = true;
      const ImRect chip(ImVec2(x, y), ImVec2(x + w, y + 24));
      ImGui::PushID(k.to_string().c_str());
      ImGui::SetCursorScreenPos(chip.Min);
      ImGui::InvisibleButton("chip", chip.GetSize());
      // The cross lies on top of the chip; without this the chip, which comes first, would take
      // the mouse from it.
      ImGui::SetItemAllowOverlap();
      const bool hovered = ImGui::IsItemHovered();
      dl->AddRectFilled(chip.Min, chip.Max,
                        theme::straight(theme::opaque(hovered ? theme::ICON_HOVER : theme::PLAIN_TRACK)), 12);
      dl->AddRect(chip.Min, chip.Max, theme::straight(theme::opaque(52, 52, 57)), 12, 0, 1);
      const ImVec2 tsz = theme::text_size(Family::Proportional, 12, name);
      theme::draw_text(dl, Family::Proportional, 12, ImVec2(chip.Min.x + 10, chip.GetCenter().y - tsz.y / 2), kBright,
                       name);
      const ImVec2 xc(chip.Max.x - 13, chip.GetCenter().y);
      // The button is 16 square around a centre 13 pixels from the chip's right end, matching the
      // circle drawn on hover.
      ImGui::SetCursorScreenPos(ImVec2(xc.x - 8, xc.y - 8));
      const bool remove = ImGui::InvisibleButton("x", ImVec2(16, 16));
      probe::note_last_item(fmt::format("keyword-x/{}", name));
      const bool x_hovered = ImGui::IsItemHovered();
      if (x_hovered) dl->AddCircleFilled(xc, 8, theme::straight(theme::white_alpha(20)));
      const std::string g = theme::glyph(icons::X);
      const ImVec2 gsz = theme::text_size(Family::Proportional, 11, g);
      theme::draw_text(dl, Family::Proportional, 11, ImVec2(xc.x - gsz.x / 2, xc.y - gsz.y / 2),
                       x_hovered ? kBright : kFaint, g);
      // Takes the keyword off this photo alone, unlike the multi view, which goes through
      // `tag_targets`.
      if (remove) app.commit_batch({model::Tag{d.row.id, k, false}});
      ImGui::PopID();
      x += w + 6;
    }
    // Placing chips by hand leaves the cursor at the last cross, so it is set below the last row,
    // or back to the start when there were no chips.
    ImGui::SetCursorScreenPos(ImVec2(left, any ? y + 24 + 6 : y));
    keyword_field(app, "Add a keyword…");
  });
}

// The name is cut to leave `trailing_width` for the count and buttons at the row's right end.
void count_row(char32_t glyph, const CountRow& row, Color32 name_colour, float left, float inner, float trailing_width,
               const std::function<void(float right)>& trailing) {
  text(Family::Proportional, 13, kDim, theme::glyph(glyph));
  ImGui::SameLine(0, 6);
  // What is left between the icon and the trailing part, less a gap of 8. `trailing` then draws
  // from the card's right inner edge, so it must take up no more than `trailing_width`.
  const float room = left + inner - trailing_width - 8 - ImGui::GetCursorScreenPos().x;
  text(Family::Proportional, 12.5f, name_colour, widgets::fit_right(Family::Proportional, 12.5f, row.name, room));
  trailing(left + inner);
}

void keywords_multi(App& app, const MultiSummary& s) {
  section("Keywords", [&](float inner) {
    const float left = ImGui::GetCursorScreenPos().x;
    const auto rows = keyword_rows(app, s);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // The row carries only text, so the id comes from the same index in the summary.
      const model::KeywordId id = s.keywords[i].first;
      ImGui::PushID(static_cast<int>(i));
      const float count_w = theme::text_size(Family::Proportional, 11, r.count).x;
      // Each icon button takes 28: one for removing, and a second for adding when some photos lack
      // the keyword.
      const float buttons = r.all ? 28 : 56;
      count_row(icons::TAG, r, r.all ? kBright : kDim, left, inner, buttons + 6 + count_w, [&](float right) {
        at_right(right, buttons + 6 + count_w);
        const float y = ImGui::GetCursorScreenPos().y;
        // The small count is moved down 6 pixels to line up with the taller buttons, and `y` is
        // put back before they are drawn.
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y + 6));
        text(Family::Proportional, 11, kFaint, r.count);
        ImGui::SameLine(0, 6);
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y));
        if (!r.all) {
          if (widgets::icon_button(theme::glyph(icons::PLUS), "Add to all selected", false).clicked)
            app.tag_targets(id, true);
          ImGui::SameLine(0, 0);
        }
        if (widgets::icon_button(theme::glyph(icons::X), "Remove from all selected", false).clicked)
          app.tag_targets(id, false);
      });
      ImGui::PopID();
    }
    keyword_field(app, "Add a keyword to all…");
  });
}

void albums_single(App& app, const catalog::query::AssetDetail& d) {
  section("Albums", [&](float inner) {
    const float left = ImGui::GetCursorScreenPos().x;
    for (const auto& c : d.collections) {
      ImGui::PushID(c.to_string().c_str());
      text(Family::Proportional, 13, kDim, theme::glyph(icons::IMAGE_SQUARE));
      ImGui::SameLine(0, 6);
      const ImRect link = text(Family::Proportional, 12.5f, kBright, name_of(app.albums, c));
      // The name is already drawn; an invisible button is laid over it to make it clickable.
      ImGui::SetCursorScreenPos(link.Min);
      // ImGui does not accept a button of zero size, and an album missing from the list has an
      // empty name, so each side is at least 1.
      if (ImGui::InvisibleButton("link", ImVec2(std::max(1.0f, link.GetWidth()), std::max(1.0f, link.GetHeight())))) {
        // A click on the name shows that album in place of the current scope, so the rows, the
        // lists and the detail all have to be read again.
        app.scope = scope::Collection{c};
        app.needs_refresh = app.lists_stale = app.detail_stale = true;
      }
      if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::GetWindowDrawList()->AddLine(ImVec2(link.Min.x, link.Max.y), link.Max, theme::straight(kBright));
      }
      at_right(left + inner, 28);
      if (widgets::icon_button(theme::glyph(icons::X), "Remove from album", false).clicked)
        app.commit_batch({model::Membership{c, d.row.id, false}});
      ImGui::PopID();
    }
    add_to_album(app, d.collections);
    // Said only when the photo is in no album and there is none to add it to; otherwise the links
    // or the combo fill the card.
    if (d.collections.empty() && album_candidates(app, d.collections).empty())
      text(Family::Proportional, 12, kFaint, "No albums");
  });
}

void albums_multi(App& app, const MultiSummary& s) {
  section("Albums", [&](float inner) {
    const float left = ImGui::GetCursorScreenPos().x;
    const auto rows = album_rows(app, s);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      const model::CollectionId id = s.albums[i].first;
      ImGui::PushID(static_cast<int>(i));
      const float count_w = theme::text_size(Family::Proportional, 11, r.count).x;
      // The trailing width is one 28 wide button, a gap of 6 and the count. There is no button to
      // add the remaining photos here; that goes through the combo below.
      count_row(icons::IMAGE_SQUARE, r, theme::opaque(theme::TEXT_WHITE), left, inner, 28 + 6 + count_w,
                [&](float right) {
                  at_right(right, 28 + 6 + count_w);
                  const float y = ImGui::GetCursorScreenPos().y;
                  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y + 6));
                  text(Family::Proportional, 11, kFaint, r.count);
                  ImGui::SameLine(0, 6);
                  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y));
                  if (widgets::icon_button(theme::glyph(icons::X), "Remove selected from album", false).clicked)
                    app.member_targets(id, false);
                });
      ImGui::PopID();
    }
    // The empty list means that no album is left out, since one that holds only some of the
    // selected photos must still be on offer for the rest.
    add_to_album(app, {});
    // Without this the card is an empty box when the library has no albums yet.
    if (rows.empty() && album_candidates(app, {}).empty()) text(Family::Proportional, 12, kFaint, "No albums");
  });
}

void empty_state() {
  ImGui::Dummy(ImVec2(0, 40));
  const float width = ImGui::GetContentRegionAvail().x;
  const float left = ImGui::GetCursorScreenPos().x;
  // Centres one line in the pane: with 280 available and text 100 wide it starts 90 from the left.
  // Only x is set, so the lines still follow one another downwards.
  auto centred_line = [&](Family fam, float size, Color32 colour, std::string_view s) {
    const float w = theme::text_size(fam, size, s).x;
    ImGui::SetCursorScreenPos(ImVec2(left + (width - w) / 2, ImGui::GetCursorScreenPos().y));
    text(fam, size, colour, s);
  };
  centred_line(Family::Proportional, 28, kFaint, theme::glyph(icons::IMAGE_SQUARE));
  centred_line(Family::Medium, 13, kDim, "Nothing selected");
  centred_line(Family::Proportional, 12, kFaint, "Click a photo to see its details");
}

void single(App& app, const catalog::query::AssetDetail& d) {
  const float width = ImGui::GetContentRegionAvail().x;
  text(Family::Semibold, 15, kBright, widgets::fit_left(Family::Semibold, 15, d.row.name, width));
  if (d.meta.capture_time) text(Family::Proportional, 12, kDim, capture_text(*d.meta.capture_time));
  ImGui::Dummy(ImVec2(0, 8));
  if (d.row.proxy_only) {
    const theme::Rgba a = theme::accent();
    // These colours carry their alpha in the channels as well, so both are scaled alike: 30% of
    // 255 rounds to 77 and 10% to 26.
    auto part = [](std::uint8_t c, float f) { return static_cast<std::uint8_t>(std::lround(c * f)); };
    const Color32 stroke{part(a.r, 0.3f), part(a.g, 0.3f), part(a.b, 0.3f), 77};
    const Color32 fill{part(a.r, 0.1f), part(a.g, 0.1f), part(a.b, 0.1f), 26};
    widgets::boxed(
        width, {10, 10, 10, 10},
        [&](float inner) {
          text(Family::Medium, 12.5f, kBright, icon_text(icons::CLOUD_ARROW_DOWN, "Showing Lightroom's preview"));
          ImGui::PushTextWrapPos(ImGui::GetCursorScreenPos().x + inner);
          ImGui::PushFont(theme::font(Family::Proportional, 11.5f));
          ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_vec4(kDim));
          ImGui::TextWrapped(
              "The original isn't on this computer yet. When it's imported it replaces this preview, and your edits "
              "stay.");
          ImGui::PopStyleColor();
          ImGui::PopFont();
          ImGui::PopTextWrapPos();
        },
        [&](ImDrawList* dl, const ImRect& box) {
          dl->AddRectFilled(box.Min, box.Max, theme::straight(fill), 10);
          dl->AddRect(box.Min, box.Max, theme::straight(stroke), 10, 0, 1);
        },
        6);
  }
  // The photo's id is part of the row's id, so hover animations do not carry over from one photo
  // to the next.
  edit_row(app, fmt::format("edit{}", d.row.id.to_string()), d.row.rating.value(), d.row.flag, d.row.label);
  for (const Section s : single_sections(app, d)) {
    switch (s) {
      case Section::Stack: stack_card(app, d); break;
      case Section::Duplicates: {
        // Read without a test because this section is listed only when the photo has a group. The
        // index starts at 0, hence the plus one in the text.
        const auto [index, size] = *duplicate_group(app, d.row.id);
        section("Duplicates", [&](float) {
          text(Family::Medium, 12.5f, kBright,
               fmt::format("{} near-identical photos · group {} of {}", size, index + 1, app.duplicates.size()));
          text(Family::Proportional, 11.5f, kDim, "Compare them, then keep the best.");
          ImGui::Dummy(ImVec2(0, 4));
          if (accent_button(icon_text(icons::CHECK, fmt::format("Keep this, trash the other {}", size - 1)),
                            Family::Proportional))
            app.keep_duplicate();
        });
        break;
      }
      case Section::Levelled: {
        // `at` would throw for a photo without a finding; both tilt sections are listed only when
        // there is one.
        const auto finding = app.levels.at(d.row.id);
        section("Levelled", [&](float) {
          text(Family::Medium, 12.5f, kBright, levelled_text(finding));
          text(Family::Proportional, 11.5f, kDim, "The green line should now run level. Space for a closer look.");
          if (plain_button(icon_text(icons::ARROW_COUNTER_CLOCKWISE, "Undo"), true, "Put it back as it was (L)"))
            app.level_selected();
        });
        break;
      }
      case Section::Tilted: {
        const auto finding = app.levels.at(d.row.id);
        section("Tilted", [&](float) {
          text(Family::Medium, 12.5f, kBright, tilted_text(finding));
          text(Family::Proportional, 11.5f, kDim, "The line found is drawn on the photo in Tilted.");
          ImGui::Dummy(ImVec2(0, 4));
          level_buttons(app, 1);
        });
        break;
      }
      case Section::Camera: camera_card(d); break;
      case Section::Keywords: keywords_single(app, d); break;
      case Section::Albums: albums_single(app, d); break;
      case Section::Files: files_card(d); break;
    }
  }
}

void multi(App& app, const MultiSummary& s) {
  // The header: up to three selected thumbnails fanned out, then the count.
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // Reserves the header's height in the layout; the thumbnails and the title are then painted over
  // it without being items themselves.
  ImGui::Dummy(ImVec2(width, 58));
  std::vector<const catalog::query::AssetRow*> firsts;
  // Takes the first three selected photos in the order of the rows and stops there, so a large
  // selection does not cost a full walk. Fewer are found when selected photos are not among the
  // rows.
  for (const auto& r : app.rows) {
    if (firsts.size() == 3) break;
    if (app.selection.contains(r.id)) firsts.push_back(&r);
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Runs backwards so that the first photo is painted last and lies on top. Testing before the
  // decrement keeps the unsigned index from wrapping and skips the loop when there are none.
  for (std::size_t k = firsts.size(); k-- > 0;) {
    const auto& row = *firsts[k];
    const ImVec2 a(top.x + 9 * static_cast<float>(k), top.y + 3 * static_cast<float>(k));
    const ImVec2 b(a.x + 46, a.y + 46);
    dl->AddRectFilled(ImVec2(a.x, a.y + 2), ImVec2(b.x, b.y + 2), theme::straight(theme::black_alpha(90)), 7);
    // Stays null when the photo has no cache key or the preview is not available yet; a plain grey
    // square is drawn then.
    TextureHandle tex;
    if (auto key = row.cache_key())
      tex = app.previews->get(*key, previews::PreviewSize::Thumb, [&app, &row] { return app.source_for(row); });
    if (tex) {
      // Shows the centre square of the photo, so it is cropped and not squeezed. The height is
      // held at 1 or more before it is used in the ratio.
      const ImRect uv = widgets::centre_square_uv(static_cast<float>(tex->width), std::max(1.0f, float(tex->height)));
      dl->AddImageRounded(tex->id, a, b, uv.Min, uv.Max, IM_COL32_WHITE, 7);
    } else {
      dl->AddRectFilled(a, b, theme::straight(theme::opaque(theme::ICON_HOVER)), 7);
    }
    dl->AddRect(a, b, theme::straight(theme::opaque(theme::PANEL_FILL)), 7, 0, 1.5f);
  }
  // The title starts 16 pixels right of the last thumbnail: 62 for one, 80 for three. With no
  // thumbnail it starts at 62 as well.
  const float tx = firsts.empty() ? top.x + 62 : top.x + 46 + 9 * static_cast<float>(firsts.size() - 1) + 16;
  const std::string title = fmt::format("{} photos", s.count);
  const ImVec2 tsz = theme::text_size(Family::Semibold, 15, title);
  theme::draw_text(dl, Family::Semibold, 15, ImVec2(tx, top.y + 16 - tsz.y / 2), kBright, title);
  theme::draw_text(dl, Family::Proportional, 12, ImVec2(tx, top.y + 36), kDim, "Edits apply to all of them");

  // Passing no rating when the photos differ makes the row say "mixed" instead of showing one
  // photo's stars.
  edit_row(app, "multi-edit", s.rating_same ? std::optional(s.rating) : std::nullopt, s.flag, s.label);
  for (const MultiSection m : multi_sections(app, s)) {
    switch (m) {
      case MultiSection::Tilted: {
        const std::size_t n = tilted_selected(app);
        section("Tilted", [&](float) {
          text(Family::Proportional, 12, kDim, fmt::format("{} of these have a horizon that's off", n));
          ImGui::Dummy(ImVec2(0, 2));
          level_buttons(app, n);
        });
        break;
      }
      case MultiSection::Exposures:
        section("Exposures", [&](float) {
          text(Family::Proportional, 11.5f, kDim, "Shot as a bracket? Fuse them into one photo.");
          ImGui::Dummy(ImVec2(0, 2));
          merge_button(app);
        });
        break;
      case MultiSection::Keywords: keywords_multi(app, s); break;
      case MultiSection::Albums: albums_multi(app, s); break;
    }
  }
  ImGui::Dummy(ImVec2(0, 10));
  // One flag decides both the label and the value sent, so the button restores inside the trash
  // and moves to it elsewhere.
  const bool in_trash = std::holds_alternative<scope::Trash>(app.scope);
  const std::string label = in_trash ? icon_text(icons::ARROW_COUNTER_CLOCKWISE, "Restore all from Trash")
                                     : icon_text(icons::TRASH, "Move all to Trash");
  ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_vec4(theme::opaque(255, 107, 99)));
  ImGui::PushStyleColor(ImGuiCol_Button, theme::straight_vec4(theme::opaque(43, 43, 47)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme::straight_vec4(theme::opaque(theme::ICON_HOVER)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  if (ImGui::Button(label.c_str())) app.edit_selected(model::TrashedValue{!in_trash});
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
}

constexpr std::pair<model::ColorLabel, std::string_view> kLabels[] = {{model::ColorLabel::red, "red"},
                                                                      {model::ColorLabel::yellow, "yellow"},
                                                                      {model::ColorLabel::green, "green"},
                                                                      {model::ColorLabel::blue, "blue"},
                                                                      {model::ColorLabel::purple, "purple"}};

}  // namespace

// For each value an empty outer optional means the photos differ. A label has a second level: a
// present but empty inner value means that all of them have none.
void edit_row(App& app, std::string_view id, std::optional<std::uint8_t> rating, std::optional<model::Flag> flag,
              std::optional<std::optional<model::ColorLabel>> label) {
  ImGui::PushID(id.data(), id.data() + id.size());
  card([&](float inner) {
    const float left = ImGui::GetCursorScreenPos().x;
    const auto stars = widgets::stars(fmt::format("{}stars", id), rating.value_or(0), theme::opaque(114, 114, 125), 18);
    if (stars.clicked) {
      // A star count that is not a valid rating is dropped without an edit.
      if (auto r = model::Rating::try_from(stars.rating)) app.edit_selected(model::RatingValue{*r});
    }
    if (!rating) {
      ImGui::SameLine(0, 6);
      const float y = ImGui::GetCursorScreenPos().y;
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y + 6));
      text(Family::Proportional, 11, kFaint, "mixed");
    }
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    const std::tuple<char32_t, std::string_view, model::Flag> flags[] = {
        {icons::FLAG, "Pick (P)", model::Flag::pick},
        {icons::CIRCLE_DASHED, "Unflagged (U)", model::Flag::none},
        {icons::PROHIBIT, "Reject (X)", model::Flag::reject}};
    for (const auto& [glyph, tip, value] : flags) {
      // An empty `flag` equals none of the three values, so with mixed photos no button is lit and
      // each one can be pressed. Pressing the lit one sends no edit.
      if (widgets::icon_button(theme::glyph(glyph), tip, flag == value).clicked && flag != value)
        app.edit_selected(model::FlagValue{value});
      ImGui::SameLine();
    }
    ImGui::Dummy(ImVec2(4, 0));
    ImGui::SameLine();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, at.y + 4), ImVec2(at.x + 1, at.y + 22),
                                              theme::straight(theme::opaque(52, 52, 57)));
    ImGui::Dummy(ImVec2(1, 26));
    ImGui::SameLine(0, 8);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // In the narrowest panel, a scrollbar beside it, the dots close up rather than run off the card.
    const float room = left + inner - ImGui::GetCursorScreenPos().x;
    // Five dots share the room left after four gaps. With gaps of 4, a room of 90 gives (90 - 16)
    // / 5 = 14.8; a room of 120 would give 20.8 and is held at 18. Below 12 they stop shrinking.
    const float dot = std::clamp((room - 4 * ImGui::GetStyle().ItemSpacing.x) / 5, 12.0f, 18.0f);
    for (const auto& [value, name] : kLabels) {
      const bool current = label && *label == value;
      ImGui::PushID(static_cast<int>(value));
      const bool clicked = ImGui::InvisibleButton("dot", ImVec2(dot, 26));
      probe::note_last_item(fmt::format("label/{}", name));
      const bool hovered = ImGui::IsItemHovered();
      const float t = widgets::animate(ImGui::GetItemID(), "t", hovered || current, 0.12f);
      const ImVec2 c(ImGui::GetItemRectMin().x + dot / 2, ImGui::GetItemRectMin().y + 13);
      const ImU32 col = grid::label_colour(value);
      // The colour channels are dimmed by this factor: 1 for the current label, 0.55 for one at
      // rest and up to 0.9 under the mouse.
      const float w = current ? 1.0f : 0.55f + 0.35f * t;
      const ImVec4 v = ImGui::ColorConvertU32ToFloat4(col);
      dl->AddCircleFilled(c, 5 + 1.5f * t, ImGui::GetColorU32(ImVec4(v.x * w, v.y * w, v.z * w, 1)), 20);
      if (current) dl->AddCircle(c, 8.5f, col, 24, 1.5f);
      if (hovered) ImGui::SetTooltip("%s (6–9)", std::string(name).c_str());
      // Clicking the current label takes it off; clicking another one sets it.
      if (clicked) app.edit_selected(model::LabelValue{current ? std::nullopt : std::optional(value)});
      ImGui::PopID();
      ImGui::SameLine();
    }
    // Ends the row that the last SameLine left open, so what follows starts on a new line.
    ImGui::NewLine();
    ImGui::PopStyleVar();
  });
  ImGui::PopID();
}

void info(App& app, const ImRect& pane) {
  widgets::begin_side_pane("info", pane, app.pane_rects);
  probe::note("pane/info", pane);
  chrome::pane_edge("edge/info", pane.Min.x, pane, -1, chrome::info_range(ImGui::GetIO().DisplaySize.x),
                    app.info_width);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0));
  // The body is a child window so that it can scroll inside the pane; the -4 leaves 4 pixels free
  // at the bottom. EndChild has to follow whatever BeginChild returns, which is why the result is
  // not tested.
  ImGui::BeginChild("info-body", ImVec2(0, -4), false, ImGuiWindowFlags_NoBackground);
  // Pushed inside the child and popped before it ends, since ImGui expects each window to leave
  // the style stack as it found it.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
  // A summary of several photos counts only in the grid view; in other views the panel shows the
  // single photo even if a summary exists.
  if (!shows_multi(app)) {
    if (app.detail) single(app, *app.detail);
    else empty_state();
  } else {
    multi(app, *app.multi);
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  widgets::end_side_pane();
}

}  // namespace brisolt::desktop::info
