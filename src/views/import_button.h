// The toolbar's import button, which turns into a progress pill that cancels the running import,
// and the toast pill near the bottom of the window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "toolkit/theme.h"

namespace brisolt::desktop {

class App;
enum class ToastKind : std::uint8_t;

namespace toolbar {

// The button (or the pill while an import runs) at the cursor of the current window.
void import_button(App& a);
// The width `import_button` takes this frame (the pill grows with its counts).
float import_button_width(const App& a);

// The toast over `area` (the central panel) on a foreground layer; false while it waits for a sheet
// that leaves it no room (its time does not run then).
bool toast(App& a, const ImRect& area);
// Where the toast's `pill` goes while `sheet` is up, between `top` and `bottom` of the window: where
// it is when clear of the sheet, else centred in the room below the sheet, else above it; none when
// neither has room.
std::optional<ImRect> toast_place(const ImRect& pill, const std::optional<ImRect>& sheet, float top, float bottom);

// done / total, or 0 when nothing is counted yet.
float pill_fraction(std::uint64_t done, std::uint64_t total);
// The arc's points around `centre` for the shown fraction: from twelve o'clock clockwise, one per
// 48th of the circle; fewer than two points draw nothing.
std::vector<ImVec2> arc_points(ImVec2 centre, float fraction);

// The toast's icon: a check for something done, a cross for a failure, an "i" for a hint; `probe`
// names it for tests.
struct ToastIcon {
  char32_t glyph = 0;
  theme::Color32 colour;
  const char* probe = "";
};
ToastIcon toast_icon(ToastKind kind);

// The toast's look at `left` seconds before it goes.
struct ToastLook {
  float opacity = 0;  // min(eased entry, fade-out)
  float entry = 0;    // eased entry, 0..1
  bool rim = false;   // the glass rim shows only when nearly opaque
};
ToastLook toast_look(double left);

}  // namespace toolbar
}  // namespace brisolt::desktop
