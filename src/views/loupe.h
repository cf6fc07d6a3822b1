// The loupe: the focused photo alone, fitted to the central area, with zoom beyond 100 %, panning,
// previous and next, and a full-size render swapped in when the preview is magnified. Also the
// loupe's half of the grid-loupe transition and the entry points the keys and menus call.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/loupe_state.h"
#include "views/grid.h"

namespace brisolt::desktop {
class App;
}

namespace brisolt::desktop::loupe {

// --- the arithmetic of one frame ---

// The fit rectangle in the loupe rectangle: the texture's size (none: no texture) scaled into L
// inset by 32 × 48 and centred; a zero-sized texture gives that inset; no texture L inset by 80.
grid::Rect fit_rect(const grid::Rect& loupe, std::optional<ImVec2> texture);

// The photo's width in pixels: the full render's, else the known width, else twice the preview's,
// else 4096.
float pixel_width(std::optional<std::uint32_t> full, std::optional<std::uint32_t> known,
                  std::optional<std::uint32_t> preview);

// One image pixel per display pixel, and the largest zoom.
float one_to_one(float pixel_width, float fit_width, float ppp);
float max_zoom(float z1);

// The image rectangle for a zoom and pan: a side larger than the loupe covers it, a smaller one is
// centred.
grid::Rect place(const grid::Rect& loupe, const grid::Rect& fit, float zoom, ImVec2 pan);

// The pan that puts I where it is: (L centre − I top-left) / I size.
ImVec2 pan_of(const grid::Rect& loupe, const grid::Rect& image);

// Zooms to `target` (clamped to 1..zmax) keeping the photo's point under `anchor`; updates the
// state's zoom and pan and returns the new image rectangle.
grid::Rect zoom_and_pan(LoupeZoom& z, const grid::Rect& loupe, const grid::Rect& fit, const grid::Rect& image,
                        float zmax, float target, ImVec2 anchor);

// The zoom a request value asks for: 0 toggles between fit and Z1, others multiply.
float request_target(float value, float zoom, float z1);

// "100%", or "250% · sharpening…" while a full render is awaited.
std::string zoom_label(float image_width, float ppp, float pixel_width, bool sharpening);

// Whether the preview is shown magnified enough to want the full-size render.
bool wants_full(float image_width, float ppp, std::uint32_t preview_width);

// --- the frame ---

// One frame of the loupe into `area` (screen points) of the current window.
void draw(App& app, const grid::Rect& area);

}  // namespace brisolt::desktop::loupe
