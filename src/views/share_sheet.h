// The share sheet: the modal in which a signed-in user shares one album, drawn once per frame
// while App::share_sheet is set. What it does apart from drawing is app/share_sheet.h.
#pragma once

#include <functional>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

namespace brisolt::desktop {

class App;

namespace share_sheet {

// The frame's sheet: before_drawing, the layout, after_drawing.
void share_sheet(App& a);

// Pieces of the layout.
void pill(std::string_view text, bool on);
void divider();
// A row at least 36 high: glyph, title (and subtitle when not empty), and `control` laid out at the
// row's right edge, `control_width` wide.
void setting(char32_t glyph, std::string_view title, std::string_view subtitle, float control_width,
             const std::function<void()>& control);
// The centred square of a texture of that size (1 by 1 when unknown) as texture coordinates.
ImRect square_uv(float width, float height);

}  // namespace share_sheet
}  // namespace brisolt::desktop
