// The info panel on the right: the focused photo's details and edits, a multi-selection's shared
// controls, or an empty state; with its section cards (stack, duplicates, tilt, camera, keywords,
// albums, files). It owns nothing: every change goes through an App action or op batch.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/listing.h"
#include "catalog/levels.h"
#include "catalog/query.h"
#include "model/meta.h"
#include "model/values.h"

namespace brisolt::desktop {
class App;
}

namespace brisolt::desktop::info {

// --- derived texts ---

// "Tuesday 3 June 2025 · 14:05": the wall-clock time as stored.
std::string capture_text(const model::CaptureTime& t);
// Make and model joined by a space; the present ones only.
std::string camera_line(const model::AssetMeta& m);
// "1/250 s   ƒ/2.8   ISO 200   35 mm", the present ones only.
std::string exposure_line(const model::AssetMeta& m);
// Width and height as the photo is shown: the stored sides swapped for orientations 5 to 8 (a
// quarter turn); none unless both are known.
std::optional<std::pair<std::uint32_t, std::uint32_t>> displayed_size(const model::AssetMeta& m);
// "6000 × 4000 · 24.0 MP" when both sides are known, as shown.
std::string dimensions_line(const model::AssetMeta& m);
// "48.8566, 2.3522" when the position is known.
std::string position_line(const model::AssetMeta& m);
std::string_view role_text(model::FileRole role);
// "original · 24.5 MB".
std::string file_size_text(model::FileRole role, std::int64_t bytes);
// "Exposure bracket", "Burst", "Stack", "RAW + JPEG"; a kind not known yet is "Stack".
std::string_view stack_kind_name(std::optional<model::StackKind> kind);
// "The horizon is 2.3° off" / "Straightened by 2.3°".
std::string tilted_text(const catalog::LevelFound& finding);
std::string levelled_text(const catalog::LevelFound& finding);

// --- what the panel shows ---

enum class Section : std::uint8_t { Stack, Duplicates, Levelled, Tilted, Camera, Keywords, Albums, Files };
// The single-photo sections in order.
std::vector<Section> single_sections(const App& app, const catalog::query::AssetDetail& detail);
// The multi-selection sections in order.
enum class MultiSection : std::uint8_t { Tilted, Exposures, Keywords, Albums };
std::vector<MultiSection> multi_sections(const App& app, const MultiSummary& summary);
// Selected photos (list order) that are tilted.
std::size_t tilted_selected(const App& app);
// The panel describes the multi-selection (grid, two or more selected) rather than one photo.
bool shows_multi(const App& app);
// The first duplicate group holding the photo: its index and size.
std::optional<std::pair<std::size_t, std::size_t>> duplicate_group(const App& app, const model::AssetId& id);

// One row of the multi-selection's keyword or album card.
struct CountRow {
  std::string name;   // empty when the id is not in the App's lists
  std::string count;  // "2/5"
  bool all = false;   // every selected photo carries it
};
std::vector<CountRow> keyword_rows(const App& app, const MultiSummary& summary);
std::vector<CountRow> album_rows(const App& app, const MultiSummary& summary);

// Manual albums not in `already`, in the App's order.
std::vector<std::pair<model::CollectionId, std::string>> album_candidates(const App& app,
                                                                          std::span<const model::CollectionId> already);

// The keyword field's Enter: tags the edit targets with the trimmed path (levels created as
// needed); "Keyword: {}" on failure. Empties the field unless it held only white space. False when
// nothing was tagged.
bool commit_keyword(App& app);

// --- drawing ---

// Draws the panel into the pane rectangle the layout gave it.
void info(App& app, const ImRect& pane);

// The rating, flag and label controls in a card; `flag` none and `label` none mean mixed.
void edit_row(App& app, std::string_view id, std::optional<std::uint8_t> rating, std::optional<model::Flag> flag,
              std::optional<std::optional<model::ColorLabel>> label);

}  // namespace brisolt::desktop::info
