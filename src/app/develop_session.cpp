/*
 * Holds one photo's edits and keeps its picture up to date through the develop worker. Edits
 * change `current`; commit saves them through a callback and moves `committed` along, while
 * follow_stored merges in changes listed by the catalog. Each pump first passes the worker's
 * results to take, then compares wanted() with what is shown and already requested to decide on a
 * render. No render is requested until the loaded photo has arrived.
 */
#include "app/develop_session.h"

#include <fmt/format.h>

#include <utility>

#include "develop/geometry.h"

namespace brisolt::desktop::develop_view {

namespace {

// Crop mode renders the uncropped photo, with angle and tones kept, so the parts outside the crop
// stay visible.
model::Develop whole_frame(model::Develop d) {
  d.crop = model::Crop{};
  return d;
}

// Images and analysis of one result, for this session only.
void take(Session& s, Out result, const Gpu& gpu) {
  std::visit(
      [&](auto&& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, out::Loaded>) {
          s.original.reset();  // the old texture goes before the new one is made
          auto t = upload_texture(gpu, "develop-original", std::move(r.image));
          s.original = std::const_pointer_cast<Texture>(std::move(t));
          s.requested.reset();
        } else if constexpr (std::is_same_v<T, out::Rendered>) {
          if (r.suggestions) {
            // A late result for older settings would bring advice about a different picture, so it
            // is dropped. `suggested_for` records the match, which stops pump from asking again.
            if (r.settings == s.current) {
              s.suggestions = std::move(*r.suggestions);
              s.suggested_for = r.settings;
            }
          }
          if (s.rendered) {
            replace_texture(gpu, *s.rendered, std::move(r.image));
          } else {
            s.rendered = std::const_pointer_cast<Texture>(upload_texture(gpu, "develop-rendered", std::move(r.image)));
          }
          s.shown = std::pair(r.settings, r.small);
          s.bins = std::move(r.bins);
        } else if constexpr (std::is_same_v<T, out::Failed>) {
          s.failed = true;
        } else if constexpr (std::is_same_v<T, out::Auto>) {
          // Only parked here; App::develop_frame picks it up after pump and commits it.
          s.auto_settings = r.settings;
        } else if constexpr (std::is_same_v<T, out::Looks>) {
          s.finding = r.finding;
          s.looks.clear();
          for (std::size_t i = 0; i < r.looks.size(); ++i) {
            auto& [look, image] = r.looks[i];
            s.looks.emplace_back(std::move(look), upload_texture(gpu, fmt::format("look-{}", i), std::move(image)));
          }
        }
      },
      std::move(result));
}

}  // namespace

std::string Aspect::label() const {
  switch (kind) {
    case AspectKind::Original: return "Original";
    case AspectKind::Free: return "Free";
    case AspectKind::Ratio: return fmt::format("{}:{}", w, h);
  }
  return "Original";
}

std::optional<float> Aspect::ratio(bool flipped, float image_ratio) const {
  float q = image_ratio;
  switch (kind) {
    case AspectKind::Free: return std::nullopt;
    case AspectKind::Original: break;
    case AspectKind::Ratio:
      if (w == 0 || h == 0) return std::nullopt;
      q = static_cast<float>(w) / static_cast<float>(h);
      // Turns the ratio to the photo's orientation: 3:2 is 1.5, but for a portrait photo of ratio
      // 0.75 it becomes 0.667, and `flipped` makes that 1.5 again. A square photo counts as
      // landscape.
      if ((image_ratio >= 1) != (q >= 1)) q = 1 / q;
      break;
  }
  return flipped ? 1 / q : q;
}

Session::Session(model::AssetId asset_, std::uint64_t seq_, model::Develop settings)
    : asset(asset_), seq(seq_), current(settings), committed(settings), stored(settings) {}

void Session::follow_stored(const model::Develop& now) {
  if (now == stored) return;
  stored = now;
  // This session's own commit, listed back.
  if (now == committed) return;
  model::Develop merged = now;
  const auto keep = [&]<class F>(F model::Develop::* field) {
    if (!(current.*field == committed.*field)) merged.*field = current.*field;
  };
  keep(&model::Develop::exposure);
  keep(&model::Develop::contrast);
  keep(&model::Develop::highlights);
  keep(&model::Develop::shadows);
  keep(&model::Develop::whites);
  keep(&model::Develop::blacks);
  keep(&model::Develop::temperature);
  keep(&model::Develop::tint);
  keep(&model::Develop::vibrance);
  keep(&model::Develop::saturation);
  keep(&model::Develop::angle);
  // The crop is one rectangle: its sides are never mixed from two edits.
  keep(&model::Develop::crop);
  committed = now;
  current = merged;
  // A straighten undone now would put back settings from before the change.
  straightened.reset();
}

// Crop mode wins over a preview, and a preview over the edited settings.
model::Develop Session::wanted() const {
  if (cropping) return whole_frame(current);
  if (preview) return preview->second;
  return current;
}

void Session::pump(Worker& worker, const Gpu& gpu) {
  while (auto result = worker.results.try_recv()) {
    if (seq_of(*result) != seq) continue;
    take(*this, std::move(*result), gpu);
  }
  if (!original) return;
  const model::Develop w = wanted();
  const bool small = interacting;
  const bool suggest = !small && !preview && !cropping;
  // Settings on screen from a preview that was then applied were rendered without suggestions.
  const bool unsuggested = suggest && suggested_for != w;
  // A full render also serves while interacting, but a small one does not suffice afterwards: once
  // a drag ends, the same settings are requested again at full size.
  if (shown && shown->first == w && (!shown->second || small) && !unsuggested) return;
  // Keeps repeated calls from queuing the same render while the worker is busy. A pending request
  // without suggestions does not count when suggestions are needed.
  if (requested && requested->first == w && requested->second == small && (!unsuggested || requested_suggest)) return;
  requested = std::pair(w, small);
  requested_suggest = suggest;
  if (!worker.jobs.send(job::Render{seq, w, small, suggest})) {
    // The worker is gone; `requested` keeps the same settings from being asked again.
  }
}

bool Session::commit(const std::function<bool(model::OpBody)>& save) {
  if (current == committed) return true;
  // `committed` takes this copy, exactly what was handed to `save`, even if `current` changes
  // during the call.
  const model::Develop settings = current;
  if (!save(model::AssetSet{asset, model::DevelopValue{settings}})) return false;
  committed = settings;
  return true;
}

void Session::set_aspect(Aspect aspect, bool flipped) {
  if (!original) return;
  const auto size = develop::geometry::straightened_size(original->width, original->height, current.angle);
  if (!cropping || size.height == 0) return;
  cropping->aspect = aspect;
  cropping->flipped = flipped;
  const float r = static_cast<float>(size.width) / static_cast<float>(size.height);
  const auto target = aspect.ratio(flipped, r);
  if (!target) return;
  const model::Crop& c = current.crop;
  // The frame is measured in photo heights, so both axes share one unit. For 3000 by 2000 pixels r
  // is 1.5, and a crop with x 0.2 and w 0.5 spans 0.3 to 1.05. A Free lock is stored above but
  // never gets here, leaving the crop as it is.
  const Frame frame{r * c.x, c.y, r * (c.x + c.w), c.y + c.h};
  current.crop = develop::crop::fit_aspect(frame, r, 1.0f, *target).to_crop(r, 1.0f);
}

void Session::crop_start() {
  if (cropping) return;
  const bool cropped = current.crop != model::Crop{};
  // An existing crop starts with the Free lock, since it need not have the photo's own ratio.
  cropping = CropState{current, std::nullopt, cropped ? Aspect::free() : Aspect::original(), false};
  before = false;
}

}  // namespace brisolt::desktop::develop_view
