/*
 * Draws the album sharing sheet anew in each frame from the ShareSheet kept in the App.
 * share_sheet() lets before_drawing decide whether there is a sheet, gathers the form, cover and
 * photo count into a Frame, and has Frame::layout() draw the sections from top to bottom. Typed
 * text and switches change the ShareSheet in place, while requests, stopping and closing are only
 * recorded in a Chosen. That goes to after_drawing once the sheet's drawing has ended, so the
 * sections can rely on the same sheet for the whole frame.
 */
#include "views/share_sheet.h"

#include <algorithm>
#include <cfloat>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/listing.h"
#include "app/share_sheet.h"
#include "base/text.h"
#include "runners/requests.h"
#include "toolkit/icons.h"
#include "toolkit/panels.h"
#include "toolkit/probe.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"

namespace brisolt::desktop::share_sheet {

using theme::Color32;
using theme::Family;
using theme::Rgba;

namespace {

constexpr float kWidth = 520;
constexpr Rgba kBox{43, 43, 47}, kDivider{52, 52, 57}, kGood{93, 200, 110}, kBad{255, 107, 99};
// Counted in characters by clip_chars, not in bytes: 400 two-byte letters take 800 bytes.
constexpr std::size_t kNoteLimit = 400, kNameLimit = 80;

ImU32 col(Color32 c) { return theme::straight(c); }
Color32 link_colour() { return theme::mix(theme::accent(), theme::WHITE, 0.22f); }

void space(float y) { ImGui::Dummy(ImVec2(0, y)); }

// Text of a family and size at the cursor, as one item.
ImRect text(Family fam, float size, Color32 colour, std::string_view s) {
  return widgets::text_item(fam, size, colour, s);
}

// Text wrapped at `width`, as one item.
void wrapped(Family fam, float size, Color32 colour, std::string_view s, float width) {
  ImFont* font = theme::font(fam, size);
  // Measured with the same font, size and wrap width as the drawing below, so the reserved height
  // fits the lines drawn.
  const ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, width, s.data(), s.data() + s.size());
  auto bb = widgets::allocate(ImVec2(width, sz.y));
  if (!bb) return;
  ImGui::GetWindowDrawList()->AddText(font, size, bb->Min, col(colour), s.data(), s.data() + s.size(), width);
}

// The first `limit` characters of a text.
void clip_chars(std::string& s, std::size_t limit) {
  // Steps over whole UTF-8 sequences, so the cut does not split a character: with a limit of 2,
  // "aéb" advances by 1 and then 2 bytes and is resized to 3, which leaves "aé". A text within the
  // limit ends the loop at its full size and stays as it is.
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < limit) {
    i += base::utf8_at(s, i).size;
    ++chars;
  }
  s.resize(i);
}

// A look with `fill` is a framed button with wide padding that lightens its frame under the
// pointer; one without is bare text that lightens its ink instead. `min` is a lower bound, so a
// long label still widens the button.
struct ButtonLook {
  Family fam = Family::Medium;
  float size = 12;
  ImVec2 min{0, 0};
  float radius = 12;
  std::optional<Color32> fill;  // none: no frame
  Color32 ink = theme::opaque(theme::TEXT_WHITE);
  std::optional<Color32> disabled_fill;
  Color32 disabled_ink = theme::opaque(theme::DIM_GREY);
};

// Also called by code that places a button from the right before drawing it, which must pass the
// same look to both. A framed label 60 wide gives 60 + 28 = 88, and a minimum of 90 raises that to
// 90.
float button_width(std::string_view label, const ButtonLook& look) {
  const float pad = look.fill ? 14 : 2;
  return std::max(look.min.x, theme::text_size(look.fam, look.size, label).x + 2 * pad);
}

// A button of our own look whose id is `name` (also its name for the pointer tests).
bool button(std::string_view name, std::string_view label, const ButtonLook& look, bool enabled,
            std::string_view tip = {}) {
  const ImVec2 t = theme::text_size(look.fam, look.size, label);
  const ImVec2 size(button_width(label, look), std::max(look.min.y, t.y + (look.fill ? 12 : 4)));
  auto bb = widgets::allocate(size);
  if (!bb) return false;
  // The item is still submitted when disabled, so that it keeps its place and id and can show its
  // tip.
  if (!enabled) ImGui::BeginDisabled();
  const widgets::Response r = widgets::interact(*bb, widgets::id_of(name));
  if (!enabled) ImGui::EndDisabled();
  probe::note(name, *bb);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A disabled button falls back from disabled_fill to its normal fill and then to an empty
  // colour; the alpha test below skips a frame that would be fully transparent.
  const std::optional<Color32> fill = enabled ? look.fill : look.disabled_fill.value_or(look.fill.value_or(Color32{}));
  if (fill && fill->a != 0) {
    Color32 f = *fill;
    if (enabled && r.hovered) f = theme::mix(Rgba{f.r, f.g, f.b, 255}, theme::WHITE, 0.1f);
    dl->AddRectFilled(bb->Min, bb->Max, col(f), look.radius);
  }
  Color32 ink = enabled ? look.ink : look.disabled_ink;
  if (enabled && r.hovered && !look.fill) ink = theme::mix(Rgba{ink.r, ink.g, ink.b, 255}, theme::WHITE, 0.25f);
  widgets::centred_text(dl, look.fam, look.size, bb->GetCenter(), ink, label);
  // Asks about the item that interact submitted, so nothing may submit another one before this.
  // The flag lets a disabled button show its tip too.
  if (!tip.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) widgets::tooltip(true, tip);
  if (enabled && r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return enabled && r.clicked;
}

// The order here is left, right, top, bottom, while widgets::boxed takes left, top, right, bottom;
// boxed() below does the swap. {14, 5, 4, 4} therefore means 14 on the left and 5 on the right.
struct Margins {
  float left, right, top, bottom;
};

// A rounded box filled behind what `body` lays out at the given inner width.
void boxed(float width, float radius, Margins m, const std::function<void(float inner)>& body) {
  widgets::boxed(width, {m.left, m.top, m.right, m.bottom}, body, [radius](ImDrawList* dl, const ImRect& box) {
    dl->AddRectFilled(box.Min, box.Max, col(theme::opaque(kBox)), radius);
  });
}

// A single-line field in the sheet's look; `name` is its id and its name for the pointer tests.
// True when it lost the keyboard in a frame in which Enter was pressed.
bool field(std::string_view name, const char* hint, std::string& value, float width, ImVec2 padding, float font_size,
           ImGuiInputTextFlags flags = 0) {
  ImGui::PushFont(theme::font(Family::Proportional, font_size));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, theme::straight_vec4(theme::opaque(theme::DIM_GREY)));
  ImGui::SetNextItemWidth(width);
  // ImGui does not display what follows "##", so the name serves as the id without a visible
  // label.
  const std::string id = "##" + std::string(name);
  widgets::input_text(id.c_str(), hint, value, flags);
  probe::note_last_item(name);
  if (ImGui::IsItemActive()) probe::note_last_item(std::string(name) + "/typing");
  // Both Enter keys count, and passing false ignores key repeat, so holding the key down does not
  // submit again.
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  // ImGui ends editing of a single-line field on Enter. Tab or a click elsewhere ends it as well,
  // so the key test is what tells a submission from merely leaving the field.
  const bool submitted = ImGui::IsItemDeactivated() && enter;
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  return submitted;
}

void spinner(App& a) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(14, 14));
  probe::note_last_item("share/working");
  // The arc's angle comes from the App's clock, so its speed does not depend on how many frames
  // are drawn.
  const auto points = spinner_points(at.x + 7, at.y + 7, static_cast<float>(a.now) * 6, 0, 9);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (std::size_t i = 1; i < points.size(); ++i)
    dl->AddLine(ImVec2(points[i - 1].first, points[i - 1].second), ImVec2(points[i].first, points[i].second),
                col(theme::opaque(theme::accent())), 1.5f);
  // Asks for another frame in 0.05 seconds, about 20 a second; without it the arc would stand
  // still while no input arrives.
  if (a.host().repaint_after) a.host().repaint_after(0.05);
}

// Lays the next item out so that it ends at `right`.
void from_right(float right, float width) {
  // SameLine returns the cursor to the previous item's line, whose height is kept while x is
  // replaced: a right edge of 500 and a width of 84 start the item at 416.
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(right - width, ImGui::GetCursorScreenPos().y));
}

// What the sections share while one frame is drawn. It holds references to the App, the sheet and
// a form that is local to share_sheet(), so it must not outlive that call.
struct Frame {
  App& a;
  ShareSheet& s;
  const ShareForm& form;
  TextureHandle cover;
  std::uint64_t count = 0;
  std::int64_t now = 0;
  Chosen chosen;

  // While a request is under way, the buttons for inviting, removing an invite, setting the
  // password and stopping are disabled.
  bool pending() const { return s.pending.has_value(); }
  // There is one slot per frame: a second call in the same frame replaces the first request.
  void choose(ShareAction action) { chosen.request = std::move(action); }

  void header() {
    auto bb = widgets::allocate(ImVec2(56, 56));
    if (bb) {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      // Without a texture, because there is no cover or it is not ready yet, the placeholder takes
      // the same square and the title does not shift.
      if (cover) {
        const ImRect uv = square_uv(static_cast<float>(cover->width), static_cast<float>(cover->height));
        dl->AddImageRounded(cover->id, bb->Min, bb->Max, uv.Min, uv.Max, IM_COL32_WHITE, 12);
      } else {
        dl->AddRectFilled(bb->Min, bb->Max, col(theme::opaque(kBox)), 12);
        widgets::centred_text(dl, Family::Proportional, 22, bb->GetCenter(), theme::opaque(theme::DIM_GREY),
                              theme::glyph(icons::IMAGES));
      }
    }
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    space(6);
    // The 64 taken off is the cover's 56 and the gap of 8.
    text(Family::Semibold, 19, theme::opaque(theme::TEXT_WHITE),
         widgets::fit_right(Family::Semibold, 19, s.title, kWidth - 64));
    text(Family::Proportional, 12.5f, theme::opaque(theme::TEXT_GREY), subtitle(count, s));
    ImGui::EndGroup();
  }

  void people() {
    widgets::caption("People");
    // Parsed before the field below is drawn, so a key typed in this frame reaches the count and
    // the button's label in the next one.
    const std::vector<std::string> list = addresses(s.emails);
    const std::size_t n = list.size();
    const bool can_invite = n > 0 && !pending();
    bool submit = false;
    boxed(kWidth, 18, {14, 5, 4, 4}, [&](float inner) {
      const float row_h = 28;
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 g = theme::text_size(Family::Proportional, 14, theme::glyph(icons::ENVELOPE_SIMPLE));
      ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + (row_h - g.y) / 2));
      text(Family::Proportional, 14, theme::opaque(theme::DIM_GREY), theme::glyph(icons::ENVELOPE_SIMPLE));
      ImGui::SameLine(0, 4);
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + 1));
      const float used = ImGui::GetCursorScreenPos().x - at.x;
      // The field's own background is made transparent in all three states so that the rounded box
      // shows through.
      ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
      ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
      ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
      // 92 is the button's 84 and a gap of 8; the field keeps at least 40 when little room is
      // left.
      const bool entered =
          field("share/emails", "Add people by email", s.emails, std::max(40.0f, inner - used - 92), ImVec2(4, 6), 13);
      ImGui::PopStyleColor(3);
      // Enter without a usable address, or during a request, does nothing and leaves the text in
      // place.
      if (entered && can_invite) submit = true;
      from_right(at.x + inner, 84);
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y));
      ButtonLook look;
      look.fam = Family::Semibold;
      look.size = 12.5f;
      look.min = ImVec2(84, 28);
      look.radius = 14;
      look.fill = theme::opaque(theme::accent());
      look.ink = panels::on_accent(theme::accent());
      look.disabled_fill = theme::white_alpha(8);
      if (button("share/invite", invite_label(n), look, can_invite)) submit = true;
    });
    // The request is built from the list and the note before both are emptied. `n` still holds the
    // old count, so the note box is drawn once more in this frame and goes in the next.
    if (submit) {
      choose(invite(form, list, s.note));
      s.emails.clear();
      s.note.clear();
    }
    // A note already written keeps its box on screen even when the addresses are deleted again.
    if (n > 0 || !s.note.empty()) {
      space(0);
      boxed(kWidth, 14, {14, 14, 4, 4}, [&](float inner) {
        ImGui::PushFont(theme::font(Family::Proportional, 13));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 4));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // Two lines and the 4 of padding above and below: a font size of 13 gives 34.
        const float h = ImGui::GetFontSize() * 2 + 8;
        // ImGui edits the string's own storage; the + 1 counts the terminating zero that
        // std::string keeps beyond its capacity.
        ImGui::InputTextMultiline(
            "##share-note", s.note.data(), s.note.capacity() + 1, ImVec2(inner, h), ImGuiInputTextFlags_CallbackResize,
            [](ImGuiInputTextCallbackData* d) {
              // Resizing may move the storage, so ImGui must be handed the new pointer or it would
              // go on writing to the old one.
              auto* t = static_cast<std::string*>(d->UserData);
              t->resize(static_cast<std::size_t>(d->BufTextLen));
              d->Buf = t->data();
              return 0;
            },
            &s.note);
        probe::note_last_item("share/note");
        clip_chars(s.note, kNoteLimit);
        // The multi-line input has no hint of its own, so it is painted by hand, 4 down to match
        // the frame padding, and hidden as soon as the field has the keyboard.
        if (s.note.empty() && !ImGui::IsItemActive())
          theme::draw_text(ImGui::GetWindowDrawList(), Family::Proportional, 13, ImVec2(at.x, at.y + 4),
                           theme::opaque(theme::DIM_GREY), "Add a note (optional)");
        ImGui::PopStyleColor(3);
        ImGui::PopStyleVar();
        ImGui::PopFont();
      });
    }
    space(2);
    // The explanation stands in for the list until there is a first invite.
    if (s.share && !s.share->invites.empty()) {
      for (const auto& invite : s.share->invites) invitee(invite);
    } else {
      wrapped(Family::Proportional, 11.5f, theme::opaque(theme::DIM_GREY),
              "Only the people you invite can open it: each gets a personal link, and confirms with a code the "
              "first time on a device.",
              kWidth);
    }
    sender();
  }

  void invitee(const brisolt::sync::shares::Invite& inv) {
    // The token scopes the ids, so the buttons of one row do not share theirs with another row.
    ImGui::PushID(inv.token.c_str());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float h = 34;
    // The pointer test below widens this by 400 on either side, so the pointer need only be level
    // with the row to bring up its buttons.
    const ImRect row(at, ImVec2(at.x + kWidth, at.y + h));
    // While its × is held too: a row that hid it then would lose the release, and the click.
    const bool over =
        ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
        ImRect(row.Min.x - 400, row.Min.y, row.Max.x + 400, row.Max.y).Contains(ImGui::GetIO().MousePos);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 c(at.x + 14, at.y + h / 2);
    const Rgba accent = theme::accent();
    // A fifth of the value, rounded in whole numbers: 255 gives 515 / 10 = 51, and 93 gives 191 /
    // 10 = 19. The colour below scales that by its alpha of 51 out of 255, which makes them 10 and
    // 3.
    auto fifth = [](std::uint8_t v) { return static_cast<std::uint8_t>((v * 2 + 5) / 10); };
    const Color32 avatar{static_cast<std::uint8_t>(fifth(accent.r) * 51 / 255),
                         static_cast<std::uint8_t>(fifth(accent.g) * 51 / 255),
                         static_cast<std::uint8_t>(fifth(accent.b) * 51 / 255), 51};
    dl->AddCircleFilled(c, 14, col(avatar), 32);
    widgets::centred_text(dl, Family::Semibold, 12.5f, c, link_colour(), initial(inv.email));
    ImGui::Dummy(ImVec2(28, h));
    ImGui::SameLine(0, 4 + 8);
    // Measured on a fixed sample and not on the address, so the text sits at the same height in
    // every row.
    const float y = at.y + (h - theme::text_size(Family::Medium, 12.5f, "Ag").y) / 2;
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y));
    text(Family::Medium, 12.5f, theme::opaque(theme::TEXT_WHITE), inv.email);
    ImGui::SameLine(0, 8);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + 7));
    const auto [label, green] = invite_pill(inv, now);
    pill(label, green);
    // During a request the buttons appear in all rows, with × disabled. Copying stays possible
    // because it only reads the invite.
    if (over || pending()) {
      ButtonLook look;
      look.fam = Family::Proportional;
      look.size = 13;
      look.ink = theme::opaque(theme::TEXT_GREY);
      const std::string x = theme::glyph(icons::X), copy = theme::glyph(icons::COPY);
      const float xw = button_width(x, look), cw = button_width(copy, look);
      // Worked out from the right edge: the ×, a gap of 8, then the copy button, so both stay in
      // one column whatever the address's length.
      ImGui::SetCursorScreenPos(ImVec2(row.Max.x - xw - 8 - cw, at.y + 8));
      if (button("share/copy-invite/" + inv.email, copy, look, true, "Copy their link (it only opens for them)")) {
        ImGui::SetClipboardText(inv.url.c_str());
        s.notice = fmt::format("{}'s link copied", inv.email);
      }
      ImGui::SameLine(0, 8);
      if (button("share/remove-invite/" + inv.email, x, look, over && !pending(),
                 "Remove: their link stops working at once"))
        choose(remove_invite(form, inv.token));
    }
    probe::note("share/invitee/" + inv.email, row);
    // The pieces above were placed by hand, so the cursor is set to the row's end; the empty item
    // makes ImGui count the row in the surrounding layout.
    ImGui::SetCursorScreenPos(ImVec2(at.x, row.Max.y));
    ImGui::Dummy(ImVec2(kWidth, 0));
    ImGui::PopID();
  }

  void sender() {
    // Either a line of text with a "change" button or the field that replaces it; editing_name
    // remembers which between frames.
    if (!s.editing_name) {
      text(Family::Proportional, 11.5f, theme::opaque(theme::DIM_GREY), sender_line(s.from_name));
      ImGui::SameLine(0, 4);
      ButtonLook look;
      look.fam = Family::Proportional;
      look.size = 11.5f;
      look.ink = link_colour();
      // A button without a frame is 4 taller than its text, so moving it up by 2 brings its label
      // level with the sentence before it.
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y - 2));
      if (button("share/change-name", "change", look, true)) s.editing_name = true;
      return;
    }
    const bool entered = field("share/name", "Your name", s.from_name, 200, ImVec2(8, 4), 12.5f);
    clip_chars(s.from_name, kNameLimit);
    ImGui::SameLine(0, 8);
    ButtonLook look;
    look.fill = theme::opaque(kBox);
    look.radius = 12;
    // The button comes first in the condition because `||` would otherwise skip drawing it in the
    // frame in which Enter was pressed.
    if (button("share/name-ok", "OK", look, true) || entered) s.editing_name = false;
  }

  void password_link() {
    // The switch changes link_on in place, so its old value is kept to notice the moment it is
    // turned off.
    const bool was_on = s.link_on;
    setting(icons::LINK, "Anyone with the link and password", "For a group whose addresses you don't have", 34, [&] {
      widgets::switch_(s.link_on);
      probe::note_last_item("share/link-switch");
    });
    // Turning the switch off sends a request only if a link exists. Turning it on sends nothing:
    // the link is made once a password is set below.
    if (was_on && !s.link_on && s.share && s.share->link) choose(remove_password_link(form));
    if (!s.link_on) return;
    ImGui::PushID("pw");
    ImGui::Indent(20);
    const bool has_link = s.share && s.share->link;
    ButtonLook look;
    look.fam = Family::Medium;
    look.size = 12;
    look.radius = 12;
    look.fill = theme::opaque(kBox);
    look.disabled_fill = theme::white_alpha(8);
    if (has_link) {
      const std::string copy = fmt::format("{}  Copy", theme::glyph(icons::COPY));
      const float bw = button_width(copy, look);
      // The box gets what the indent of 20, the copy button and the gap of 8 leave of the sheet's
      // width.
      boxed(kWidth - 20 - bw - 8, 10, {10, 10, 6, 6}, [&](float inner) {
        text(Family::Monospace, 11, theme::opaque(theme::TEXT_GREY),
             widgets::fit_right(Family::Monospace, 11, *s.share->link, inner));
      });
      const ImRect box(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      ImGui::SameLine(0, 8);
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, box.Min.y - 22));
      if (button("share/copy-link", copy, look, true)) {
        ImGui::SetClipboardText(s.share->link->c_str());
        s.notice = "Link copied: send the password some other way";
      }
    }
    field("share/password", has_link ? "New password" : "Password, 6 or more characters", s.password, 240,
          ImVec2(10, 6), 12.5f, ImGuiInputTextFlags_Password);
    ImGui::SameLine(0, 8);
    if (button("share/set-password", has_link ? "Change" : "Make the link", look,
               !pending() && password_ok(s.password))) {
      // The request takes the password before the field is emptied, so the typed text does not
      // stay in the sheet afterwards.
      choose(set_password(form, s.password));
      s.password.clear();
    }
    ImGui::Unindent(20);
    ImGui::PopID();
  }

  void how_long() {
    std::vector<widgets::Segment> segs;
    // setting() needs the control's width before the control is drawn, so it is added up here:
    // three labels of 40 give 4 + 3 × 64 = 196.
    float w = 4;
    for (Lasts l : kAllLasts) {
      segs.push_back({static_cast<std::uint8_t>(l), std::string(label(l))});
      w += theme::text_size(Family::Medium, 12, label(l)).x + 24;
    }
    setting(icons::CLOCK, "Open for", "", w, [&] {
      // The control works on a plain number, so the enum is copied out and written back only when
      // the choice changed.
      auto v = static_cast<std::uint8_t>(s.lasts);
      if (widgets::segmented_in("share-lasts", segs, v, false)) {
        s.lasts = static_cast<Lasts>(v);
        // Before there is a share the choice is only remembered in the sheet; with one, it is sent
        // at once.
        if (s.share) choose(change_lasts(form, s.lasts));
      }
    });
    if (s.share && s.share->expired)
      text(Family::Proportional, 11.5f, theme::opaque(kBad),
           "The links have expired: pick how long to open them again.");
    space(4);
  }

  void originals() {
    setting(icons::DOWNLOAD_SIMPLE, "Allow downloading originals", "Full-size files, from your backup", 34, [&] {
      // The switch has already stored the new value when the condition is tested, so that is the
      // one sent. Without a share it just stays in the sheet.
      if (widgets::switch_(s.allow_originals).changed && s.share) choose(change_originals(form, s.allow_originals));
      probe::note_last_item("share/originals-switch");
    });
    space(6);
  }

  void messages() {
    // A notice and an error can show together; each is noted with its text in the name, so a
    // pointer test can look for the exact message.
    if (s.notice) {
      const ImRect r = text(Family::Proportional, 12, theme::opaque(kGood),
                            fmt::format("{}  {}", theme::glyph(icons::CHECK_CIRCLE), *s.notice));
      probe::note("share/notice/" + *s.notice, r);
    }
    if (s.error) {
      const ImRect r = text(Family::Proportional, 12, theme::opaque(kBad), *s.error);
      probe::note("share/error/" + *s.error, r);
    }
    space(10);
  }

  void bottom() {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float h = 32;
    // Says whether the stop button was drawn: the spinner follows it, or starts at the left edge
    // in its place.
    bool any = false;
    if (s.share) {
      ButtonLook look;
      look.fam = Family::Proportional;
      look.size = 12.5f;
      look.ink = theme::opaque(kBad);
      ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 6));
      if (button("share/stop", "Stop sharing", look, !pending(), "Every link to this album stops working"))
        chosen.stop = true;
      any = true;
    }
    if (pending()) {
      if (any) ImGui::SameLine(0, 10);
      else ImGui::SetCursorScreenPos(ImVec2(at.x, at.y));
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + 9));
      spinner(a);
    }
    ButtonLook done;
    done.fam = Family::Semibold;
    done.size = 13;
    done.min = ImVec2(90, 32);
    done.radius = 18;
    done.fill = theme::opaque(theme::accent());
    done.ink = panels::on_accent(theme::accent());
    // Placed from the right edge, so the button stays put whether or not the stop button and
    // spinner are there: at its minimum width of 90 it starts at 430.
    ImGui::SetCursorScreenPos(ImVec2(at.x + kWidth - button_width("Done", done), at.y));
    if (button("share/done", "Done", done, true)) chosen.close = true;
    // Ends the row at a fixed height whatever was drawn in it. layout() reserves the same 32 below
    // the scrolling part, so the two numbers must change together.
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + h));
    ImGui::Dummy(ImVec2(kWidth, 0));
  }

  void layout() {
    header();
    space(14);
    // Until the first listing is in there is nothing to edit and no Done button; the sheet can
    // then be closed only through begin_sheet's own request to close.
    if (!s.loaded) {
      spinner(a);
      ImGui::SameLine(0, 8);
      text(Family::Proportional, 12, theme::opaque(theme::TEXT_GREY), "One moment…");
      return;
    }
    // The title stays above and Done below what scrolls in a short window.
    panels::begin_sheet_body("share-body", kWidth, 32 + ImGui::GetStyle().ItemSpacing.y);
    people();
    divider();
    password_link();
    divider();
    how_long();
    originals();
    messages();
    panels::end_sheet_body();
    bottom();
  }
};

// Closes the sheet's modal when the sheet went in a frame that did not draw it.
void close_modal() {
  // CloseCurrentPopup works only from inside the popup, which is not being drawn here, so its
  // level is looked up in ImGui's internal stack. Closing to that level also closes any popup
  // opened on top of it, and `true` gives the focus back to the window below.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = ImGui::GetID("share-sheet");
  for (int i = 0; i < g.OpenPopupStack.Size; ++i) {
    if (g.OpenPopupStack[i].PopupId == id) {
      ImGui::ClosePopupToLevel(i, true);
      return;
    }
  }
}

}  // namespace

void pill(std::string_view label, bool on) {
  const ImVec2 t = theme::text_size(Family::Proportional, 11, label);
  // 8 on either side of the label; the radius of 10 is half the height of 20, which makes the ends
  // round.
  auto bb = widgets::allocate(ImVec2(t.x + 16, 20));
  if (!bb) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The colours are already multiplied by their alpha: kGood at alpha 36 gives 93 × 36 / 255 = 13,
  // then 28 and 15.
  dl->AddRectFilled(bb->Min, bb->Max, col(on ? Color32{13, 28, 15, 36} : theme::white_alpha(10)), 10);
  widgets::centred_text(dl, Family::Proportional, 11, bb->GetCenter(),
                        on ? theme::opaque(kGood) : theme::opaque(theme::DIM_GREY), label);
}

void divider() {
  space(8);
  // Takes all the room there is, but is never shorter than the sheet's width.
  const float w = std::max(ImGui::GetContentRegionAvail().x, kWidth);
  auto bb = widgets::allocate(ImVec2(w, 1));
  if (bb) {
    const float y = bb->GetCenter().y;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(bb->Min.x, y), ImVec2(bb->Max.x, y), col(theme::opaque(kDivider)), 1);
  }
  space(8);
}

void setting(char32_t glyph, std::string_view title, std::string_view subtitle, float control_width,
             const std::function<void()>& control) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // At least 1 wide, so that the item below keeps a positive width when no room is left.
  const float right = at.x + std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float title_h = theme::text_size(Family::Medium, 13, title).y;
  const float sub_h = subtitle.empty() ? 0 : theme::text_size(Family::Proportional, 11.5f, subtitle).y + 1;
  // A title of 16 and a subtitle of 14 + 1 make 31, which is raised to 36; taller text makes the
  // row grow, and icon and text stay centred on `mid`.
  const float h = std::max(36.0f, title_h + sub_h);
  const float mid = at.y + h / 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const std::string g = theme::glyph(glyph);
  const ImVec2 gs = theme::text_size(Family::Proportional, 15, g);
  theme::draw_text(dl, Family::Proportional, 15, ImVec2(at.x, mid - gs.y / 2), theme::opaque(theme::TEXT_GREY), g);
  const float tx = at.x + gs.x + 2 + 8;
  const float ty = mid - (title_h + sub_h) / 2;
  theme::draw_text(dl, Family::Medium, 13, ImVec2(tx, ty), theme::opaque(theme::TEXT_WHITE), title);
  if (!subtitle.empty())
    theme::draw_text(dl, Family::Proportional, 11.5f, ImVec2(tx, ty + title_h + 1), theme::opaque(theme::DIM_GREY),
                     subtitle);
  // Reserves the row under the painted text. The cursor position after it is kept because the
  // control is then laid over the row's right end, starting 10 above the middle, which centres a
  // control 20 high.
  ImGui::Dummy(ImVec2(right - at.x, h));
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // The control sits at the row's right edge, centred on it when its height is known by its kind.
  ImGui::SetCursorScreenPos(ImVec2(right - control_width, mid - 10));
  // Grouped so that the control may submit several items and still be measured as one below.
  ImGui::BeginGroup();
  control();
  ImGui::EndGroup();
  // A control that reaches below the row pushes the next item down. The spacing is added because
  // `after` already includes it.
  const float bottom = std::max(after.y, ImGui::GetItemRectMax().y + ImGui::GetStyle().ItemSpacing.y);
  ImGui::SetCursorScreenPos(ImVec2(after.x, bottom));
}

ImRect square_uv(float width, float height) {
  // A cover without a usable size is treated as a square, so no zero goes into the crop.
  if (width <= 0 || height <= 0) return widgets::centre_square_uv(1, 1);
  return widgets::centre_square_uv(width, height);
}

void share_sheet(App& a) {
  // The sheet may be gone by now, so a.share_sheet is dereferenced only after this returned true.
  // A modal that is still open is closed here, as ImGui would otherwise keep it on its stack.
  if (!before_drawing(a)) {
    if (ImGui::IsPopupOpen("share-sheet")) close_modal();
    return;
  }
  ShareSheet& s = *a.share_sheet;
  const ShareForm form = form_of(s, a.catalog.library.to_string());
  Frame f{a, s, form, {}, 0, 0, {}};
  f.now = now_ms();
  // The cover needs an album entry, the preview store, a cache key and a texture; if one is
  // missing, it stays empty and header() draws the icon.
  if (auto c = a.album_covers.find(s.collection); c != a.album_covers.end() && a.previews) {
    if (auto key = c->second.cache_key()) {
      const auto& photo = c->second;
      if (auto tex = a.previews->get(*key, previews::PreviewSize::Thumb, [&a, &photo] { return a.source_for(photo); }))
        f.cover = std::move(tex);
    }
  }
  // A negative count is raised to 0 before the cast, since -1 would become a huge unsigned number.
  // An album without a count leaves 0.
  for (const auto& row : a.albums)
    if (row.id == s.collection && row.count)
      f.count = static_cast<std::uint64_t>(std::max<std::int64_t>(*row.count, 0));
  // The spinner of the first listing keeps frames coming, so that a failed listing is tried again.
  if (!s.loaded && a.host().repaint_after) a.host().repaint_after(kPollSeconds);

  bool asked_close = false;
  // When this returns false nothing is drawn and end_sheet is not called, yet after_drawing still
  // runs, with an empty Chosen.
  if (panels::begin_sheet("share-sheet", true, asked_close)) {
    theme::pane_rim_radius({24, 24, 24, 24});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(kWidth, 0));
    f.layout();
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    // A request to close from the sheet itself takes the same path as the Done button.
    if (asked_close) f.chosen.close = true;
    // Must come before end_sheet, because it acts on the popup being drawn.
    if (f.chosen.close) ImGui::CloseCurrentPopup();
    panels::end_sheet();
  }
  // Comes last because it acts on the choices and may change the sheet that `s` and `f` refer to;
  // neither is used after it.
  after_drawing(a, std::move(f.chosen));
}

}  // namespace brisolt::desktop::share_sheet
