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

#include "desktop/grid.h"
#include "desktop/jobs/source.h"
#include "desktop/texture.h"
#include "model/ids.h"

namespace brisolt::desktop {
class App;
}

namespace brisolt::desktop::loupe {

inline constexpr float kZoomedIn = 1.001f;      // zoom above this counts as zoomed in
inline constexpr float kFullThreshold = 1.05f;  // preview magnified beyond this asks for a full render
inline constexpr double kPoll = 0.1;            // seconds between looks at a running render
inline constexpr float kScrollStep = 40;        // points of pan per wheel notch
inline constexpr float kWheelZoom = 1.1f;       // zoom factor per Ctrl+wheel notch

// Renders a photo at full size; none when no file renders.
using Renderer = std::function<std::optional<Rgba8>(const jobs::Source&)>;

// The "loupe-full" renders: at most one runs at a time, and a newer request replaces the one
// waiting to start, so leaving photos quickly never piles up full-size images. Only the newest
// request's result is kept; older ones are dropped as they finish.
class FullRenders {
 public:
  explicit FullRenders(Renderer renderer = {});
  // Queues a render; the number names its result.
  std::uint64_t request(jobs::Source source);
  enum class Poll : std::uint8_t { Waiting, Arrived, Gone };
  struct Taken {
    Poll poll = Poll::Waiting;
    std::optional<Rgba8> image;  // Arrived: none when the render failed
  };
  // The result of request `ticket`, taken once; Gone when it will never come (superseded, dropped
  // or the thread could not start).
  Taken take(std::uint64_t ticket);
  // Forgets every request: a running render finishes and its result is dropped.
  void drop();
  // Renders running now (0 or 1), and started so far.
  int running() const;
  std::uint64_t started() const;

 private:
  struct Shared;
  // The thread's loop: renders what is pending until nothing is, keeping only the wanted result.
  static void run(const std::shared_ptr<Shared>& s);
  std::shared_ptr<Shared> shared_;
};

// The loupe's state; follows the focused photo.
struct LoupeZoom {
  TextureHandle full;                       // the full-size render of the photo
  std::optional<std::uint64_t> full_rx;     // the render being waited for
  std::optional<std::string> full_key;      // the cache key a full render was asked for
  std::optional<std::string> label;         // the control bar's zoom label
  std::optional<std::uint32_t> full_width;  // the photo's width in pixels, when known
  std::optional<float> request;             // 0 toggles fit / 100 %; others multiply the zoom
  ImVec2 pan{0.5f, 0.5f};                   // the photo's point (fractions) at the loupe's centre
  float zoom = 1;                           // relative to fit
  std::optional<model::AssetId> asset;
  double pointer_moved = -1e9;  // `now` when the pointer last moved
  FullRenders renders;
};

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

// --- the frame and its entry points ---

// One frame of the loupe into `area` (screen points) of the current window.
void draw(App& app, const grid::Rect& area);

// Grid to loupe with the Opening transition when the focused cell is known.
void open(App& app);
// Loupe to grid with the Closing transition when the loupe's rectangle is known.
void close(App& app);
// Selects and focuses the photo `delta` rows from the focus; false when there is none.
bool step(App& app, int delta);
// A zoom request for the next loupe frame: 0 toggles fit / 100 %, others multiply.
void request_zoom(App& app, float value);

}  // namespace brisolt::desktop::loupe
