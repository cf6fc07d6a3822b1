/*
 * Draws two modal sheets: the first-run sheet, with a start page and a linking page, and the sheet
 * that asks how many originals to keep. Each frame a sheet collects at most one Event from its
 * buttons and cards, closes its popup if the event ends it, and after end_sheet passes the event
 * to act or keep_act, which change the App. The page shown is a.onboarding_step, where 2 means
 * finished.
 */
#include "views/onboarding.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <mutex>

#include <fmt/format.h>

#include "app/app.h"
#include "app/launch.h"
#include "lightroom/lrcat.h"
#include "runners/requests.h"
#include "toolkit/icons.h"
#include "toolkit/panels.h"
#include "toolkit/widgets.h"
#include "views/import_dialog.h"

namespace brisolt::desktop::onboarding {

using theme::Color32;
using theme::Family;
using theme::Rgba;

namespace {

constexpr float kWidth = 470;

void space(float y) { ImGui::Dummy(ImVec2(0, y)); }

// Text wrapped at `width`, allocated at the cursor; centred on the line when asked.
void text(Family fam, float size, Rgba colour, std::string_view s, float width, bool centred = false) {
  ImFont* font = theme::font(fam, size);
  const ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, width, s.data(), s.data() + s.size());
  // Allocates the full `width` even for shorter text, so centred and left-aligned lines share one
  // column. Without a rectangle nothing is drawn.
  auto bb = widgets::allocate(ImVec2(width, sz.y));
  if (!bb) return;
  const float x = centred ? bb->Min.x + (width - sz.x) / 2 : bb->Min.x;
  ImGui::GetWindowDrawList()->AddText(font, size, ImVec2(x, bb->Min.y), theme::straight(theme::opaque(colour)),
                                      s.data(), s.data() + s.size(), centred ? 0.0f : width);
}

void header(std::string_view glyph, std::string_view title, float title_size, std::string_view subtitle) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (kWidth - 64) / 2);
  mark(glyph);
  space(10 - ImGui::GetStyle().ItemSpacing.y);
  text(Family::Semibold, title_size, theme::TEXT_WHITE, title, kWidth, true);
  space(2 - ImGui::GetStyle().ItemSpacing.y);
  text(Family::Proportional, 13, theme::TEXT_GREY, subtitle, kWidth, true);
}

void step_row(int index, std::string_view s) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Rgba accent = theme::accent();
  dl->AddCircleFilled(ImVec2(at.x + 9, at.y + 9), 9, theme::straight(theme::scaled(theme::opaque(accent), 0.2f)));
  widgets::centred_text(dl, Family::Semibold, 11, ImVec2(at.x + 9, at.y + 9), theme::light_accent(),
                        std::to_string(index + 1));
  // The text starts 28 to the right of the badge and loses the same 28 of width, so its right edge
  // lines up with the sheet's. Afterwards the cursor goes back to the left edge below the text,
  // and an empty item is submitted there.
  ImGui::SetCursorScreenPos(ImVec2(at.x + 28, at.y));
  ImGui::BeginGroup();
  text(Family::Proportional, 12.5f, theme::TEXT_GREY, s, kWidth - 28);
  ImGui::EndGroup();
  ImGui::SetCursorScreenPos(ImVec2(at.x, ImGui::GetCursorScreenPos().y));
  ImGui::Dummy(ImVec2(0, 0));
}

// Lays a footer out right to left from the content's right edge.
void footer_at(float width) { ImGui::SetCursorPosX(ImGui::GetCursorPosX() + kWidth - width); }

}  // namespace

bool lightroom_found(App& a) {
  // 2 stands for not looked up yet, 1 for found and 0 for none. The result is kept, so the lookup
  // is not repeated every frame, and a library that appears later goes unnoticed while the value
  // stays 0.
  if (a.lr_library_found == 2) a.lr_library_found = brisolt::lightroom::lrcat::default_library() ? 1 : 0;
  return a.lr_library_found == 1;
}

std::string_view site_host() {
  std::string_view s = launch::kWebsite;
  if (const auto at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
  // Without a slash, find gives npos and substr keeps the whole rest. The view points into
  // launch::kWebsite; nothing is copied.
  return s.substr(0, s.find('/'));
}

void act(App& a, std::uint8_t page, Event e) {
  // Starts from the page that was shown, so Event::None puts it back after onboarding() has set
  // the step to 2.
  std::uint8_t next = page;
  switch (e) {
    case Event::OtherMac: next = 1; break;
    case Event::Back: next = 0; break;
    case Event::Lightroom:
      next = 2;
      a.open_lightroom();
      break;
    case Event::Folders:
      next = 2;
      panels::open_import(a, false);
      break;
    case Event::Link:
      next = 2;
      a.open_sync_dialog();
      // The flag goes on the dialog that open_sync_dialog has just made, hence the order and the
      // null check.
      if (a.sync_dialog) a.sync_dialog->link_now = true;
      break;
    case Event::LookAround:
    case Event::Dismiss: next = 2; break;
    default: break;
  }
  a.onboarding_step = next;
}

void keep_act(App& a, Event e) {
  switch (e) {
    // The two cards only change the choice and leave the sheet up; Continue hands over whatever is
    // chosen by then.
    case Event::Optimize: a.keep_choice = true; return;
    case Event::KeepAll: a.keep_choice = false; return;
    case Event::Continue: a.keep_chosen(a.keep_choice); return;
    default: return;  // Escape and the backdrop do not end it
  }
}

std::string backup_size(std::uint64_t bytes) {
  // The result is spliced straight after a word, so it carries its own leading space and is empty
  // when the size is unknown. Units are decimal: 1,500,000,000 gives " (1.5 GB)" and 42,400,000
  // gives " (42 MB)".
  if (bytes == 0) return "";
  if (bytes >= 1'000'000'000) return fmt::format(" ({:.1f} GB)", static_cast<double>(bytes) / 1e9);
  return fmt::format(" ({:.0f} MB)", static_cast<double>(bytes) / 1e6);
}

void mark(std::string_view glyph) {
  auto bb = widgets::allocate(ImVec2(64, 64));
  if (!bb) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Color32 accent = theme::opaque(theme::accent());
  const ImVec2 c = bb->GetCenter();
  // The discs overlap, so the tint is stronger in the middle. The outer radius of 32 fills the 64
  // square that header centres.
  dl->AddCircleFilled(c, 32, theme::straight(theme::scaled(accent, 0.08f)), 48);
  dl->AddCircleFilled(c, 22, theme::straight(theme::scaled(accent, 0.12f)), 40);
  widgets::centred_text(dl, Family::Proportional, 26, c, accent, glyph);
}

void onboarding(App& a) {
  const std::uint8_t page = a.onboarding_step;
  // Set to finished while the sheet is drawn; act at the end writes the real next page. A new
  // early return in between would end the onboarding.
  a.onboarding_step = 2;
  if (page == 2) return;
  const bool lr = lightroom_found(a);
  bool asked_close = false;
  Event e = Event::None;
  if (panels::begin_sheet("onboarding", true, asked_close)) {
    theme::pane_rim_radius({26, 26, 26, 26});
    ImGui::BeginGroup();
    // An empty item that holds the group at full width, whatever the page contains.
    ImGui::Dummy(ImVec2(kWidth, 0));
    if (page == 0) {
      header(theme::glyph(icons::APERTURE), "Welcome to Brisolt", 22,
             "Where are your photos now? Brisolt starts there.");
      space(18);
      // The last argument is the height left for the footer. Its 12 matches the space(12) before
      // the footer, as 18 does on the linking page and 16 in keep_sheet, so the pairs must change
      // together.
      panels::begin_sheet_body("onboarding-body", kWidth, 12 + 34 + 2 * ImGui::GetStyle().ItemSpacing.y);
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
      const std::string lr_glyph = theme::glyph(icons::ARROW_SQUARE_IN);
      // The Lightroom card is drawn once: first and with its last argument true when a library was
      // found, otherwise last and with false. Both places raise the same event.
      if (lr &&
          panels::mode_card(lr_glyph, "In Lightroom",
                            "Found on this computer: bring it all over, albums, stars and keywords too", kWidth, true))
        e = Event::Lightroom;
      if (panels::mode_card(theme::glyph(icons::LAPTOP), "On another computer with Brisolt",
                            "Link this computer to your account; it gets the same library", kWidth, false))
        e = Event::OtherMac;
      if (panels::mode_card(theme::glyph(icons::FOLDER_OPEN), "In folders, or on a card",
                            "Import them; Brisolt files them by date", kWidth, false))
        e = Event::Folders;
      if (!lr && panels::mode_card(lr_glyph, "In Lightroom",
                                   "Bring the whole library over: albums, stars, flags, keywords", kWidth, false))
        e = Event::Lightroom;
      ImGui::PopStyleVar();
      space(14);
      text(Family::Proportional, 11.5f, theme::DIM_GREY,
           fmt::format("Syncing and the backup need an account (by invite, at {}); the rest works without.",
                       site_host()),
           kWidth);
      panels::end_sheet_body();
      space(12);
      footer_at(panels::secondary_width("Just look around"));
      if (panels::secondary("Just look around")) e = Event::LookAround;
    } else {
      header(theme::glyph(icons::LAPTOP), "Link this computer", 20,
             "It gets the library your other computer has, and keeps it the same.");
      space(18);
      panels::begin_sheet_body("link-body", kWidth, 18 + 34 + 2 * ImGui::GetStyle().ItemSpacing.y);
      step_row(0, fmt::format(
                      "A code shows here. Approve it on {}, or on your other computer (Sync › Link another computer).",
                      site_host()));
      step_row(1,
               "Choose your library. Its photos and edits come over first; the originals as you open them, or all "
               "of them, as you like.");
      panels::end_sheet_body();
      space(18);
      // The 8 is the gap that SameLine puts between the two buttons; if they differ, the row no
      // longer ends at the right edge.
      footer_at(panels::primary_width("Link this computer") + 8 + panels::secondary_width("Back"));
      if (panels::secondary("Back")) e = Event::Back;
      ImGui::SameLine(0, 8);
      if (panels::primary("Link this computer", true)) e = Event::Link;
    }
    ImGui::EndGroup();
    // A button pressed in the same frame wins over a request to close.
    if (e == Event::None && asked_close) e = Event::Dismiss;
    // OtherMac and Back only change the page, so the popup stays open for them. Closing has to
    // happen before end_sheet, while this popup is still the current one.
    const bool closing = e != Event::None && e != Event::OtherMac && e != Event::Back;
    if (closing) ImGui::CloseCurrentPopup();
    panels::end_sheet();
  }
  // After end_sheet, so the import and sync dialogs it may open do not begin inside this sheet. It
  // also runs when the sheet was not drawn, which restores the page.
  act(a, page, e);
}

void keep_sheet(App& a) {
  if (!a.keep_sheet_open) return;
  std::uint64_t backup = 0;
  if (a.syncer && a.syncer->media_status && a.syncer->media_mutex) {
    // The status is shared, so the size is copied under its mutex and the lock is released before
    // drawing. Without a syncer or status it stays 0 and the text leaves the size out.
    const std::lock_guard lock(*a.syncer->media_mutex);
    backup = a.syncer->media_status->archived_bytes;
  }
  // Required by begin_sheet but not read: a request to close does not end this sheet, only
  // Continue does.
  bool ignored = false;
  Event e = Event::None;
  if (!panels::begin_sheet("keep-sheet", false, ignored)) return;
  theme::pane_rim_radius({26, 26, 26, 26});
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(kWidth, 0));
  header(theme::glyph(icons::HARD_DRIVES), "How much should this computer keep?", 20,
         fmt::format("Your originals are in your backup{}. This computer doesn't need to hold all of them.",
                     backup_size(backup)));
  space(18);
  panels::begin_sheet_body("keep-body", kWidth, 16 + 34 + 2 * ImGui::GetStyle().ItemSpacing.y);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  // Both cards reflect the one keep_choice, so exactly one shows as chosen. A click reaches it
  // through keep_act after the sheet is drawn, so the cards and the note below change on the next
  // frame.
  if (panels::mode_card(theme::glyph(icons::SPARKLE), "Optimize (recommended)",
                        "What you're likely to need; the rest comes back as you open it", kWidth, a.keep_choice))
    e = Event::Optimize;
  if (panels::mode_card(theme::glyph(icons::HARD_DRIVES), "Keep all",
                        "Every original on this computer too, to work offline", kWidth, !a.keep_choice))
    e = Event::KeepAll;
  ImGui::PopStyleVar();
  space(8 - ImGui::GetStyle().ItemSpacing.y);
  text(Family::Proportional, 11.5f, theme::DIM_GREY,
       a.keep_choice ? "Kept here: the last month, picks, edited photos and anything opened lately, plus albums you "
                       "keep on this computer (right-click › Keep on this computer)."
                     : "Every original comes to this computer and stays. Mind the space: that's the whole backup.",
       kWidth);
  space(4 - ImGui::GetStyle().ItemSpacing.y);
  text(Family::Proportional, 11.5f, theme::DIM_GREY, "You can change this any time in Sync.", kWidth);
  panels::end_sheet_body();
  space(16);
  footer_at(panels::primary_width("Continue"));
  if (panels::primary("Continue", true)) e = Event::Continue;
  ImGui::EndGroup();
  if (e == Event::Continue) ImGui::CloseCurrentPopup();
  panels::end_sheet();
  keep_act(a, e);
}

}  // namespace brisolt::desktop::onboarding
