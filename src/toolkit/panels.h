// The frame and controls every modal sheet shares: the sheet frame over a dark backdrop, the
// accent (primary) button, the secondary button and the selectable option card. Immediate-mode:
// each draws at the cursor of the current window and tells whether it was clicked.
#pragma once

#include <optional>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "toolkit/theme.h"

namespace brisolt::desktop::panels {

// Text on an accent fill: dark when the accent is light (luminance above 150), else white.
theme::Color32 on_accent(theme::Rgba accent);

// Begins a sheet: a modal with `id` centred over the window in the sheet frame. With
// `dismissable`, Escape or a click on the backdrop sets `asked_close`. False when the sheet is not
// shown this frame (then end_sheet is not called).
bool begin_sheet(const char* id, bool dismissable, bool& asked_close);
// Where the modal that is up (shown this frame or the last) lies; none when no modal is up.
std::optional<ImRect> modal_rect();
void end_sheet();
// The part of a sheet between begin_sheet_body and end_sheet_body, `width` wide, scrolls when the
// window is too short for the whole sheet; what follows it (the sheet's buttons, `footer` high)
// stays in view.
void begin_sheet_body(const char* id, float width, float footer);
void end_sheet_body();
// Whether a sheet body's content changed its height in this frame (it takes it in the next one);
// asking clears it.
bool sheet_body_resized();

bool primary(std::string_view text, bool enabled);
bool secondary(std::string_view text, ImVec2 min_size = ImVec2(70, 34));
bool mode_card(std::string_view glyph, std::string_view title, std::string_view description, float width,
               bool selected);

// The width a footer button will take, for laying a footer out right to left.
float primary_width(std::string_view text);
float secondary_width(std::string_view text, float min_width = 70);

// A clickable line of text in the light accent, with the pointing hand while hovered.
bool link(std::string_view text, float size);

}  // namespace brisolt::desktop::panels
