// The loupe's state that the App keeps: its zoom and pan, the full-size renders, and the entry
// points the keys and menus call. The loupe itself is drawn by views/loupe.h.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "jobs/source.h"
#include "model/ids.h"
#include "toolkit/texture.h"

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

// Grid to loupe with the Opening transition when the focused cell is known.
void open(App& app);
// Loupe to grid with the Closing transition when the loupe's rectangle is known.
void close(App& app);
// Selects and focuses the photo `delta` rows from the focus; false when there is none.
bool step(App& app, int delta);
// A zoom request for the next loupe frame: 0 toggles fit / 100 %, others multiply.
void request_zoom(App& app, float value);

}  // namespace brisolt::desktop::loupe
