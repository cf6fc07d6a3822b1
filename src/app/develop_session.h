// The develop view's state for one photo: the settings being edited and the last committed copy,
// what the develop worker sent back, and the crop mode. Lives on the interface thread and talks to
// the worker only through its channels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/develop_worker.h"
#include "develop/crop.h"
#include "model/develop.h"
#include "model/ids.h"
#include "model/op.h"
#include "toolkit/texture.h"

namespace brisolt::desktop::develop_view {

using CropHandle = develop::crop::Handle;
using Frame = develop::crop::Frame;

enum class AspectKind : std::uint8_t { Original, Free, Ratio };

// The crop's aspect lock.
struct Aspect {
  AspectKind kind = AspectKind::Original;
  std::uint8_t w = 0;  // Ratio only
  std::uint8_t h = 0;

  static constexpr Aspect original() { return {AspectKind::Original, 0, 0}; }
  static constexpr Aspect free() { return {AspectKind::Free, 0, 0}; }
  static constexpr Aspect of(std::uint8_t w, std::uint8_t h) { return {AspectKind::Ratio, w, h}; }

  // "Original", "Free" or "w:h".
  std::string label() const;
  // Width / height for a photo of ratio `image_ratio`: a ratio follows the photo's orientation
  // (landscape or square photos get >= 1), `flipped` inverts; none for Free.
  std::optional<float> ratio(bool flipped, float image_ratio) const;

  friend bool operator==(const Aspect&, const Aspect&) = default;
};

struct CropState {
  model::Develop saved;  // `current` when crop mode started; cancelling restores its crop and angle
  std::optional<std::pair<CropHandle, Frame>> drag;
  Aspect aspect;
  bool flipped = false;
};

using Bins = develop::Histogram;

struct Session {
  Session(model::AssetId asset, std::uint64_t seq, model::Develop settings);

  std::shared_ptr<Texture> original;  // "develop-original"
  std::shared_ptr<Texture> rendered;  // "develop-rendered", updated in place
  std::vector<std::pair<develop::suggest::Look, TextureHandle>> looks;
  std::vector<develop::advice::Advice> suggestions;
  std::optional<std::pair<std::string, model::Develop>> preview;
  std::optional<model::Develop> auto_settings;
  std::optional<model::Develop> suggested_for;
  std::optional<std::pair<model::Develop, bool>> shown;
  std::optional<std::pair<model::Develop, bool>> requested;
  bool requested_suggest = false;  // whether `requested` asked for suggestions too
  model::AssetId asset;
  std::uint64_t seq = 0;
  std::unique_ptr<Bins> bins;
  std::optional<LevelFinding> finding;
  std::optional<CropState> cropping;
  model::Develop current;
  model::Develop committed;
  // The photo's settings in the catalog as last listed: a change there that is not this session's
  // own commit came from another computer.
  model::Develop stored;
  // A straighten's settings from before and after it, so that the next straighten with nothing
  // changed in between puts the photo back exactly.
  std::optional<std::pair<model::Develop, model::Develop>> straightened;
  bool before = false;
  bool failed = false;
  bool interacting = false;
  bool show_level = false;
  bool show_grid = false;
  bool force_level = false;
  bool preview_locked = false;

  // What the canvas shows and what `pump` asks the worker to render.
  model::Develop wanted() const;

  // Drains the worker's results (results of another load are dropped whole) and sends at most one
  // render request.
  void pump(Worker& worker, const Gpu& gpu);

  // At most one operation, only when `current` differs from `committed`. `committed` follows only
  // when `save` reports the operation stored, so a failed save is tried again at the next commit.
  // False when the save failed.
  [[nodiscard]] bool commit(const std::function<bool(model::OpBody)>& save);

  // Takes the catalog's settings as listed now. When another computer changed them, the session
  // edits on top of them: with nothing uncommitted it shows them at once; otherwise only the
  // fields edited here since the last commit keep this session's values, so the next commit
  // never writes back settings the user did not see.
  void follow_stored(const model::Develop& now);

  // Stores the aspect lock in crop mode and refits the crop to it (nothing committed here).
  void set_aspect(Aspect aspect, bool flipped);

  // Enters crop mode (when not already in it) and leaves the before view.
  void crop_start();
};

}  // namespace brisolt::desktop::develop_view
