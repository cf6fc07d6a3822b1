/*
 * Draws the Overview side of the Sync window and carries its dialogue through one frame.
 * sync_dialog moves the state out of the App, takes in any reply, draws either the signed-in view
 * or one of three linking stages, and hands state and clicks to syncwin::finish. Closing, signing
 * out, syncing, changing tab and choosing a library are only noted in an Actions value while
 * drawing, so the screen is finished before they take effect. Approving, linking and cancelling
 * are called straight from their buttons.
 */
#include "views/sync_window.h"

#include <imgui_internal.h>

#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "app/sync_window.h"
#include "base/log.h"
#include "toolkit/icons.h"
#include "toolkit/panels.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"
#include "views/overview_tab.h"
#include "views/sync_header.h"

namespace brisolt::desktop::panels {

using syncui::kBody;
using syncui::kError;
using syncui::kHeading;
using syncui::kNotice;
using syncui::kQuiet;
using syncui::space;
using syncui::text;
using theme::Family;

namespace {

// A framed area filled with `fill`, its content drawn by `body` with the given margins.
template <class Body>
void panel(const char* id, theme::Rgba fill, float radius, ImVec2 margin, Body body) {
  // The fill is a callback of its own because its rectangle depends on how high the content turns
  // out. The pushed id keeps widgets with equal labels in different panels apart.
  widgets::boxed(
      syncui::kBodyWidth, {margin.x, margin.y, margin.x, margin.y},
      [&](float inner) {
        ImGui::PushID(id);
        ImGui::PushItemWidth(inner);
        ImGui::Dummy(ImVec2(inner, 0));
        body(inner);
        ImGui::PopItemWidth();
        ImGui::PopID();
      },
      [&](ImDrawList* dl, const ImRect& box) {
        dl->AddRectFilled(box.Min, box.Max, theme::straight(theme::opaque(fill)), radius);
      });
}

// Starts a line whose buttons, `width` together, end at the body's right edge (called at the
// start of a line).
float line_right(float width) {
  // With buttons 180 wide together the line starts 320 in, as the body is 500 wide. `width` has to
  // include the gaps between the buttons.
  const float x = ImGui::GetCursorPosX() + syncui::kBodyWidth - width;
  ImGui::SetCursorPosX(x);
  return x;
}

void signed_in(App& a, SyncDialog& d, bool working, std::uint8_t& keep_mode, syncwin::Actions& act) {
  const OverviewData data = syncwin::overview_data(a, d);
  // The tab changes `keep_mode` in place; sync_dialog passes the old and the new value on to
  // finish.
  panel("overview", syncui::kPanelFill, 12, ImVec2(14, 4), [&](float width) { overview::tab(data, keep_mode, width); });
  space(12);
  const std::string caret = theme::glyph(d.show_link_other ? icons::CARET_DOWN : icons::CARET_RIGHT);
  // The id is given apart from the label, so the button stays the same widget when its caret
  // turns.
  if (syncui::text_button("Link another computer", Family::Medium, 12.5f, kBody,
                          fmt::format("{}  Link another computer", caret)))
    d.show_link_other = !d.show_link_other;
  if (d.show_link_other) {
    text(Family::Proportional, 12, kQuiet,
         "On that computer, open Sync and choose Link this computer, then type the code it shows here.");
    space(6);
    // Taken from the code before this frame's typing, so the button follows an edit one frame
    // later. `working` holds back a second request while one is running.
    const bool can = !working && approvable(d.code);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 8));
    ImGui::PushFont(theme::font(Family::Monospace, 15));
    ImGui::SetNextItemWidth(syncui::kBodyWidth - 110);
    // Nine characters, the length of the hint's pattern, plus the terminator. The zeroed buffer
    // ends the copied text, and a longer code is cut to nine.
    char buf[10] = {};
    std::copy_n(d.code.data(), std::min<std::size_t>(d.code.size(), 9), buf);
    ImGui::InputTextWithHint("##code", "XXXX-XXXX", buf, sizeof buf);
    probe::note_last_item("code");
    d.code = buf;
    // Leaving the field by a click elsewhere also deactivates it, so Enter is tested as well. The
    // test concerns the last item and must therefore come before the Approve button.
    const bool entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
    ImGui::PopFont();
    ImGui::PopStyleVar();
    ImGui::SameLine(0, 10);
    const bool clicked = panels::primary("Approve", can);
    // Enter bypasses the button, so `can` is checked again for it. Without a sync runner nothing
    // is sent.
    if ((clicked || (entered && can)) && a.syncer) syncwin::approve(a, d);
  }
  if (d.notice)
    text(Family::Proportional, 12, kNotice, fmt::format("{}  {}", theme::glyph(icons::CHECK_CIRCLE), *d.notice));
  if (d.message) text(Family::Proportional, 12, kError, *d.message);
  space(14);
  // This row is drawn in two passes from the same start: address and Sign out from the left, then
  // the cursor returns here for the buttons at the right.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string email = data.email;
  const ImVec2 e = theme::text_size(Family::Proportional, 12, email);
  theme::draw_text(ImGui::GetWindowDrawList(), Family::Proportional, 12, ImVec2(at.x, at.y + (34 - e.y) / 2),
                   theme::opaque(kQuiet), email);
  // The gap of 14 is left out without an address. The 8 centres a button 18 high in the row of 34.
  ImGui::SetCursorScreenPos(ImVec2(at.x + e.x + (email.empty() ? 0 : 14), at.y + 8));
  if (syncui::text_button("Sign out", Family::Proportional, 12, kBody, "Sign out")) act.sign_out = true;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("This computer stops syncing; your library stays here");
  ImGui::SetCursorScreenPos(at);
  // The 8 is the gap that SameLine puts between the two buttons; the two must be changed together.
  line_right(panels::primary_width("Sync now") + 8 + panels::secondary_width("Close"));
  if (syncui::secondary_button("Close")) act.close = true;
  ImGui::SameLine(0, 8);
  if (syncui::primary_button("Sync now", true)) act.sync_now = true;
}

void account_screens(App& a, SyncDialog& d, const syncwin::FrameValues& f, bool working, syncwin::Actions& act) {
  const std::string host(kProductHost);
  // The stage is switched on twice, here for the text and below for the buttons, so that the
  // spinner and any error stand between them in the same way for each stage. The calls that start
  // or cancel linking come in the second switch, after the text has been drawn.
  switch (d.stage) {
    case LinkStage::NotLinked: {
      text(Family::Proportional, 12.5f, kBody,
           fmt::format("Link this computer to your Brisolt account. You'll get a code to approve on {}, signed in "
                       "with your passkey. No password, no email.",
                       host));
      space(10);
      ImGui::PushStyleColor(ImGuiCol_Text, theme::straight(theme::opaque(kQuiet)));
      ImGui::PushFont(theme::font(Family::Proportional, 11.5f));
      // The request to show the server works once: it is cleared as it is read, so the user can
      // fold the section again afterwards.
      if (std::exchange(d.show_server, false)) ImGui::SetNextItemOpen(true);
      const bool open = ImGui::CollapsingHeader("Server##sync-server");
      probe::note_last_item("Server");
      ImGui::PopFont();
      ImGui::PopStyleColor();
      if (open) {
        ImGui::PushFont(theme::medium(12));
        ImGui::PushStyleColor(ImGuiCol_Text, theme::straight(theme::opaque(kBody)));
        ImGui::TextUnformatted("Server");
        ImGui::PopStyleColor();
        ImGui::PopFont();
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 7));
        ImGui::SetNextItemWidth(syncui::kBodyWidth);
        const std::string hint = default_server();
        widgets::input_text("##server", hint.c_str(), d.server);
        probe::note_last_item("server");
        ImGui::PopStyleVar();
        space(8);
      }
      text(Family::Proportional, 11.5f, kQuiet, fmt::format("No account yet? Brisolt is invite-only: {}", host));
      break;
    }
    case LinkStage::AwaitingApproval: {
      text(Family::Proportional, 12.5f, kBody,
           fmt::format("Approve this code on {} (the page just opened in your browser):", host));
      space(10);
      panel("code", syncui::kButtonFill, 16, ImVec2(0, 16), [&](float width) {
        const std::string code = d.link ? d.link->code : std::string();
        // Spaced letters: each glyph drawn with 4 points between.
        float total = 0;
        for (char c : code) total += theme::text_size(Family::Monospace, 32, std::string_view(&c, 1)).x + 4;
        // Removes the gap after the last glyph: three glyphs 20 wide give 3 × 24 − 4 = 68. An
        // empty code would give −4 and is held at 0.
        total = std::max(0.0f, total - 4);
        auto bb = widgets::allocate(ImVec2(width, 40));
        if (!bb) return;
        float x = bb->Min.x + (width - total) / 2;
        // Goes byte by byte, which fits codes of single-byte characters; a longer UTF-8 sequence
        // would be split. The step must equal the one used for `total`, or the code would sit off
        // centre.
        for (char c : code) {
          const std::string_view g(&c, 1);
          theme::draw_text(ImGui::GetWindowDrawList(), Family::Monospace, 32, ImVec2(x, bb->Min.y),
                           theme::opaque(kHeading), g);
          x += theme::text_size(Family::Monospace, 32, g).x + 4;
        }
        probe::note("link-code", *bb);
      });
      space(8);
      text(Family::Proportional, 11.5f, kQuiet,
           "Or approve it on a computer that's already linked: Sync › Link another computer.");
      // The link is drawn first and the conditions tested after it, so it stays in place even when
      // there is no page to open.
      if (panels::link("Open the page again", 12) && d.link && a.host().open_page) a.host().open_page(d.link->url);
      break;
    }
    case LinkStage::ChooseLibrary: {
      const std::string email = d.approved ? d.approved->first.email : std::string();
      text(Family::Medium, 12.5f, kHeading,
           fmt::format("{}  Signed in as {}", theme::glyph(icons::USER_CIRCLE), email));
      space(10);
      switch (syncwin::choose_view(f, d)) {
        case syncwin::Choose::JoinList: {
          text(Family::Proportional, 12.5f, kBody, "Join one of your libraries on this computer:");
          space(4);
          // Relies on choose_view answering JoinList only when `d.approved` is set. The ids are in
          // the order of the libraries, as both are read by the same index.
          const std::vector<std::string> ids = syncwin::join_ids(d.approved->second);
          for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto& lib = d.approved->second[i];
            const std::string label = fmt::format("{}  {}  ·  {}", theme::glyph(icons::IMAGES), lib.name, ids[i]);
            const float width = syncui::kBodyWidth;
            auto bb = widgets::allocate(ImVec2(width, 36));
            // A row that is not drawn has still been passed to allocate, and later rows may be
            // visible, so the loop goes on.
            if (!bb) continue;
            // Identified by the library's id, so two libraries of the same name remain separate
            // rows.
            const widgets::Response r = widgets::interact(*bb, widgets::id_of("join/" + lib.id.to_string()));
            probe::note("join/" + lib.name, *bb);
            ImDrawList* dl = ImGui::GetWindowDrawList();
            dl->AddRectFilled(bb->Min, bb->Max,
                              theme::straight(r.hovered ? theme::mix(syncui::kButtonFill, kHeading, 0.08f)
                                                        : theme::opaque(syncui::kButtonFill)),
                              18);
            const ImVec2 t = theme::text_size(Family::Medium, 12.5f, label);
            theme::draw_text(dl, Family::Medium, 12.5f, ImVec2(bb->Min.x + 16, bb->Min.y + (36 - t.y) / 2),
                             theme::opaque(kHeading), label);
            // A choice with an id joins that library; the button further down sends one without an
            // id. While work is running the row still reacts to the pointer but the click is
            // dropped.
            if (r.clicked && !working) act.choice = LibraryChoice{lib.id};
          }
          space(6);
          text(Family::Proportional, 11.5f, kQuiet, "Or start a new library from this computer:");
          break;
        }
        case syncwin::Choose::PutOnAccount:
          text(Family::Proportional, 12.5f, kBody,
               "This library will be put on your account and synced (its edits now; photos come later).");
          break;
        case syncwin::Choose::OnAccount:
          text(Family::Proportional, 12.5f, kBody, "This library is on your account.");
          break;
      }
      break;
    }
  }
  if (working) {
    space(6);
    syncui::spinner(14);
    ImGui::SameLine(0, 8);
    ImGui::PushFont(theme::font(Family::Proportional, 12));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::straight(theme::opaque(kBody)));
    ImGui::TextUnformatted(d.stage == LinkStage::AwaitingApproval ? "Waiting for approval…" : "One moment…");
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  if (d.message) {
    space(6);
    text(Family::Proportional, 12, kError, *d.message);
  }
  space(16);
  switch (d.stage) {
    case LinkStage::NotLinked: {
      line_right(panels::primary_width("Link this computer") + 8 + panels::secondary_width("Close"));
      if (syncui::secondary_button("Close")) act.close = true;
      ImGui::SameLine(0, 8);
      // A server of nothing but blanks keeps the button disabled, even though the field then may
      // show its hint.
      const bool clicked = syncui::primary_button("Link this computer", !working && !trimmed(d.server).empty());
      if (syncwin::should_link(d, clicked, working)) syncwin::start_linking(a, d);
      break;
    }
    case LinkStage::AwaitingApproval:
      line_right(panels::secondary_width("Cancel") + 8 + panels::secondary_width("Close"));
      if (syncui::secondary_button("Close")) act.close = true;
      ImGui::SameLine(0, 8);
      // Cancel acts on the dialogue at once and does not ask for the window to close, unlike the
      // button beside it.
      if (syncui::secondary_button("Cancel")) syncwin::cancel(d);
      break;
    case LinkStage::ChooseLibrary: {
      // The label depends on the same choice as the text above, and its width is needed before the
      // line can be placed.
      const char* label = syncwin::start_label(syncwin::choose_view(f, d));
      line_right(panels::primary_width(label) + 8 + panels::secondary_width("Close"));
      if (syncui::secondary_button("Close")) act.close = true;
      ImGui::SameLine(0, 8);
      if (syncui::primary_button(label, !working)) act.choice = LibraryChoice{};
      break;
    }
  }
}

}  // namespace

void sync_dialog(App& a) {
  if (!a.sync_dialog) return;
  SyncDialog d = std::move(*a.sync_dialog);
  // The App holds no dialogue from here until finish, so code called in between has to use `d`.
  a.sync_dialog.reset();
  // Joining the account (the connect worker) counts as work of the window too.
  const bool working = syncwin::take_reply(a, d) || a.connecting.has_value();
  if (a.connecting && a.host().repaint_after) a.host().repaint_after(0.25);  // the spinner turns
  const syncwin::FrameValues f = syncwin::frame_values(a, d);
  std::uint8_t keep_mode = f.keep_mode;
  syncwin::Actions act;
  bool asked_close = false;
  const bool shown = syncui::begin_window(asked_close);
  // True in the first frame of a showing only, so the log gets one line for each.
  if (shown && ImGui::IsWindowAppearing()) syncwin::window_log()->info("Sync window: shown");
  if (shown) {
    if (auto tab = syncui::header(syncui::kOverviewTab)) act.tab = *tab;
    text(Family::Proportional, 12.5f, kBody, "Keep this library the same on every computer");
    space(14);
    // Its controls share labels with other sheets' ("Link this computer", "Close").
    const probe::Prefix names("sync/");
    // `d.overview` brings up the overview even when the account does not count as signed in.
    if (f.signed_in || d.overview) signed_in(a, d, working, keep_mode, act);
    else account_screens(a, d, f, working, act);
  }
  // Escape and the backdrop join the Close button here, so one path handles them.
  if (asked_close) act.close = true;
  if (act.close || act.sign_out || act.tab)
    syncwin::window_log()->info("Sync window: close={} backdrop={} sign_out={} tab={}", act.close, asked_close,
                                act.sign_out, act.tab.value_or(syncui::kOverviewTab));
  // Runs even when the window was not shown, since `d` is the only copy of the dialogue and would
  // be lost with this call. It comes before the window ends because the next test reads what
  // finish left in the App: the modal is closed only if neither tab is to continue.
  syncwin::finish(a, std::move(d), act, f.keep_mode, keep_mode);
  // The Lightroom tab takes the same window in the next frame.
  if (shown) syncui::end_window(!a.sync_dialog && !a.lr_dialog_open);
}

}  // namespace brisolt::desktop::panels
