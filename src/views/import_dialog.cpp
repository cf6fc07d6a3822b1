/*
 * Draws the import sheet and turns what the user does in it into at most one action per frame. The
 * folder, the mode and the keywords are edited directly in `a.import_dialog`, while buttons and
 * links only record an ImportAsk, which `import_act` carries out once the sheet is closed off.
 * Picking a folder goes through `a.folder_chooser` and a callback in `a.on_folder_chosen`; while
 * the chooser is up the sheet is not drawn, and the state in App carries it over.
 */
#include "views/import_dialog.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "base/text.h"
#include "toolkit/icons.h"
#include "toolkit/panels.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"
#include "views/onboarding.h"

namespace brisolt::desktop::panels {

namespace fs = std::filesystem;
using theme::Color32;
using theme::Family;
using theme::Rgba;

namespace {

// The width of the sheet's content. The drop zone, the pair of cards, the keyword field and the
// right-aligned footer are all measured from it.
constexpr float kWidth = 460;
constexpr const char* kId = "import-dialog";

ImU32 col(Color32 c) { return theme::straight(c); }

// The folder's last component as text, or the whole path when it has none (a root).
std::string folder_title(const fs::path& p) {
  // "/media/card/" has an empty last component, so its parent gives "card". For "/" both attempts
  // are empty and the full path is used.
  const fs::path name = p.filename().empty() ? p.parent_path().filename() : p.filename();
  return base::lossy_utf8(name.empty() ? p.native() : name.native());
}

// Reopening the chooser starts from the folder already picked; only without one does App suggest a
// start.
fs::path chooser_start(const App& a, const ImportDialog& d) {
  if (d.folder) return *d.folder;
  return a.chooser_start(FolderUse::Import);
}

// Lets ImGui edit a std::string of any length. Resizing may move the characters, so `Buf` has to
// be pointed at the new storage before returning. `UserData` must be the very string whose data
// was passed as the buffer.
int resize_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

void dashed_border(ImDrawList* dl, const ImRect& zone, Color32 colour) {
  // The half-pixel inset puts the thin line on pixel centres.
  const ImRect r(zone.Min.x + 0.5f, zone.Min.y + 0.5f, zone.Max.x - 0.5f, zone.Max.y - 0.5f);
  auto side = [&](ImVec2 a, ImVec2 b) {
    const float len = std::hypot(b.x - a.x, b.y - a.y);
    const ImVec2 dir((b.x - a.x) / len, (b.y - a.y) / len);
    // Dashes are 6 long and start every 10, with 10 left free at both ends for the rounded
    // corners. A side of 100 gets eight, starting at 10 to 80. The 0.01 keeps rounding errors from
    // dropping a last dash that just fits.
    for (float t = 10; t + 6 <= len - 10 + 0.01f; t += 10) {
      dl->AddLine(ImVec2(a.x + dir.x * t, a.y + dir.y * t), ImVec2(a.x + dir.x * (t + 6), a.y + dir.y * (t + 6)),
                  col(colour), 1.2f);
    }
  };
  side(r.Min, ImVec2(r.Max.x, r.Min.y));
  side(ImVec2(r.Max.x, r.Min.y), r.Max);
  side(r.Max, ImVec2(r.Min.x, r.Max.y));
  side(ImVec2(r.Min.x, r.Max.y), r.Min);
}

// The drop zone: true when clicked.
bool drop_zone(const ImportDialog& d, float width) {
  auto bb = widgets::allocate(ImVec2(width, 74));
  if (!bb) return false;
  const ImGuiID id = widgets::id_of("drop-zone");
  const widgets::Response r = widgets::interact(*bb, id);
  probe::note("import/folder", *bb);
  if (d.folder) probe::note("import/folder/" + base::lossy_utf8(d.folder->native()), *bb);
  const float h = widgets::animate(id, "h", r.hovered, 0.12f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Rgba accent = theme::accent();
  dl->AddRectFilled(bb->Min, bb->Max, col(theme::mix(theme::PLAIN_TRACK, theme::ICON_HOVER, h)), 14);
  // The border goes from 30% accent at rest to 80% when fully hovered.
  dashed_border(dl, *bb, theme::mix(Rgba{52, 52, 57}, accent, 0.3f + 0.5f * h));
  const float cy = bb->GetCenter().y;
  const std::string glyph = theme::glyph(d.folder ? icons::FOLDER_OPEN : icons::FOLDER_SIMPLE_PLUS);
  widgets::centred_text(dl, Family::Proportional, 24, ImVec2(bb->Min.x + 26, cy), theme::opaque(accent), glyph);
  const std::string title = d.folder ? folder_title(*d.folder) : "Choose a folder…";
  probe::note("drop-zone", *bb);
  // What it shows, for tests that wait for the chosen folder.
  if (probe::on()) probe::note("drop-zone/" + title, *bb);
  const std::string second = d.folder ? base::lossy_utf8(d.folder->native()) : "or drop one on the window";
  const ImVec2 ts = theme::text_size(Family::Medium, 13.5f, title);
  const float x = bb->Min.x + 50;
  // A long path is cut 12 pixels before the zone's right edge rather than running over the border.
  dl->PushClipRect(ImVec2(x, bb->Min.y), ImVec2(bb->Max.x - 12, bb->Max.y), true);
  theme::draw_text(dl, Family::Medium, 13.5f, ImVec2(x, cy - 9 - ts.y / 2), theme::opaque(theme::TEXT_WHITE), title);
  const ImVec2 ss = theme::text_size(Family::Proportional, 11.5f, second);
  theme::draw_text(dl, Family::Proportional, 11.5f, ImVec2(x, cy + 10 - ss.y / 2), theme::opaque(theme::DIM_GREY),
                   second);
  dl->PopClipRect();
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r.clicked;
}

void text_at(float size, Rgba colour, std::string_view text, Family fam = Family::Proportional) {
  auto bb = widgets::allocate(theme::text_size(fam, size, text));
  if (bb) theme::draw_text(ImGui::GetWindowDrawList(), fam, size, bb->Min, theme::opaque(colour), text);
}

void space(float y) { ImGui::Dummy(ImVec2(0, y)); }

}  // namespace

void import_dialog(App& a) {
  if (!a.import_dialog) return;
  // The folder chooser is a modal of its own; the sheet waits under it.
  if (a.folder_chooser) return;
  bool asked_close = false;
  ImportAsk ask = ImportAsk::None;
  // When the sheet does not begin, nothing has been pushed yet, so returning here leaves no style,
  // group or popup to close.
  if (!begin_sheet(kId, true, asked_close)) return;
  ImportDialog& d = *a.import_dialog;
  theme::pane_rim_radius({24, 24, 24, 24});
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  ImGui::BeginGroup();
  // An item without height that fixes the group's width, so the sheet does not shrink to its
  // longest text.
  ImGui::Dummy(ImVec2(kWidth, 0));
  text_at(18, theme::TEXT_WHITE, "Import photos", Family::Semibold);
  text_at(12.5f, theme::TEXT_GREY, "From a folder, memory card or drive");
  if (onboarding::lightroom_found(a)) {
    const std::string text =
        fmt::format("{}  Coming from Lightroom? Bring your whole library over…", theme::glyph(icons::ARROW_SQUARE_IN));
    if (link(text, 12.5f)) ask = ImportAsk::Lightroom;
  }
  space(14);
  // The last argument is the height of what follows the body: the 18 gap, the 34 high buttons and
  // two item spacings. With the spacing of 4 set above that is 60. Changing the gap or the button
  // height below means changing it here too.
  panels::begin_sheet_body("import-body", kWidth, 18 + 34 + 2 * ImGui::GetStyle().ItemSpacing.y);
  if (drop_zone(d, kWidth)) {
    a.folder_chooser.emplace("Import from", chooser_start(a, d), a.host().repaint);
    // The callback runs later and captures nothing; it gets App again and checks that the dialog
    // is still open before storing the folder in it.
    a.on_folder_chosen = [](App& app, const fs::path& folder) {
      app.folder_chosen(FolderUse::Import, folder);
      if (app.import_dialog) app.import_dialog->folder = folder;
    };
  }
  space(14);
  // Two cards and the gap of 10 fill the row: 225 + 10 + 225 = 460.
  const float card = (kWidth - 10) / 2;
  if (mode_card(theme::glyph(icons::LINK_SIMPLE), "Add in place", "Keep files where they are", card, !d.copy))
    d.copy = false;
  ImGui::SameLine(0, 10);
  if (mode_card(theme::glyph(icons::COPY), "Copy into library", "Filed by date, verified", card, d.copy)) d.copy = true;
  if (d.copy) {
    space(8);
    const std::string glyph = theme::glyph(icons::ARROW_ELBOW_DOWN_RIGHT);
    auto gb = widgets::allocate(theme::text_size(Family::Proportional, 13, glyph));
    if (gb)
      theme::draw_text(ImGui::GetWindowDrawList(), Family::Proportional, 13, gb->Min, theme::opaque(theme::DIM_GREY),
                       glyph);
    ImGui::SameLine(0, 8);
    if (a.copy_dest) text_at(12, theme::TEXT_GREY, base::lossy_utf8(a.copy_dest->native()));
    else text_at(12, theme::DIM_GREY, "Choose a library folder");
    ImGui::SameLine(0, 10);
    if (link("Change…", 12)) {
      // The import makes a library folder that is not there yet.
      a.folder_chooser.emplace("Library folder", a.chooser_start(FolderUse::Library), a.host().repaint,
                               FolderChooser::Options{.make_missing = true});
      a.on_folder_chosen = [](App& app, const fs::path& folder) {
        // A refused folder is reported to the user.
        if (auto set = app.set_copy_dest(folder); !set) app.flash_failure(set.error());
      };
    }
  }
  space(12);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 7));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, col(theme::opaque(theme::DIM_GREY)));
  ImGui::SetNextItemWidth(kWidth);
  const std::string hint = fmt::format("{}  Keywords for everything, comma separated", theme::glyph(icons::TAG));
  // The size passed includes the terminating null, hence capacity plus one. When the text outgrows
  // it, `resize_string` enlarges the string.
  ImGui::InputTextWithHint("##import-keywords", hint.c_str(), d.keywords.data(), d.keywords.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize, resize_string, &d.keywords);
  probe::note_last_item("import/keywords");
  if (ImGui::IsItemActive()) probe::note_last_item("import/keywords/typing");
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  panels::end_sheet_body();
  space(18);

  // Footer, right to left: Import, then Cancel.
  const std::string import_text = fmt::format("{}  Import", theme::glyph(icons::TRAY_ARROW_DOWN));
  const float import_w = primary_width(import_text), cancel_w = secondary_width("Cancel", 80);
  const float left = ImGui::GetCursorPosX();
  // The row is placed from its right end by subtracting both widths and the gap of 8: an Import
  // button 110 wide and a Cancel of 80 start the row at left + 262.
  ImGui::SetCursorPosX(left + kWidth - import_w - 8 - cancel_w);
  if (secondary("Cancel", ImVec2(80, 34))) ask = ImportAsk::Close;
  ImGui::SameLine(0, 8);
  // Worked out after the widgets above, so a mode or keyword changed in this frame already counts.
  const Readiness ready = import_readiness(d, a.copy_dest, a.import_job.has_value());
  if (primary(import_text, ready == Readiness::Ready)) ask = ImportAsk::Start;
  // A disabled item does not report hovering unless asked to, and this is just when the user needs
  // to know why Import is off.
  if (ready != Readiness::Ready && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    widgets::tooltip(true, readiness_text(ready));
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  // A button's choice takes precedence; closing the sheet by other means counts only when nothing
  // was chosen.
  if (ask == ImportAsk::None && asked_close) ask = ImportAsk::Close;
  // ImGui closes the popup that is current, so this has to come before `end_sheet`.
  if (ask != ImportAsk::None) ImGui::CloseCurrentPopup();
  end_sheet();
  // Runs last, when the group, the style and the sheet are closed and `d` is no longer used.
  import_act(a, ask);
}

}  // namespace brisolt::desktop::panels
