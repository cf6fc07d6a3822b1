// Where the user is in the library (what the grid lists, its filters, the view and the focused
// photo), and the one JSON form in which it is saved between runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "catalog/query.h"
#include "model/ids.h"
#include "model/values.h"

namespace brisolt::desktop {

namespace scope {
struct All {
  friend bool operator==(All, All) = default;
};
struct Picks {
  friend bool operator==(Picks, Picks) = default;
};
struct Trash {
  friend bool operator==(Trash, Trash) = default;
};
struct Collection {
  model::CollectionId id;
  friend bool operator==(const Collection&, const Collection&) = default;
};
struct Keyword {
  model::KeywordId id;
  friend bool operator==(const Keyword&, const Keyword&) = default;
};
struct Duplicates {
  friend bool operator==(Duplicates, Duplicates) = default;
};
struct Tilted {
  friend bool operator==(Tilted, Tilted) = default;
};
}  // namespace scope

// What the grid lists; the alternatives' order is the saved variant order.
using Scope = std::variant<scope::All, scope::Picks, scope::Trash, scope::Collection, scope::Keyword, scope::Duplicates,
                           scope::Tilted>;

enum class View : std::uint8_t { Grid, Loupe, Develop };

std::string_view view_name(View v);  // "Grid", "Loupe", "Develop"

struct Filters {
  std::uint8_t min_rating = 0;            // 0 lists all
  std::optional<model::Flag> flag;        // none: any flag (distinct from Flag::none)
  std::vector<model::ColorLabel> labels;  // empty: any label
  std::string text;                       // search text
  catalog::query::Sort sort = catalog::query::Sort::capture_desc;
  friend bool operator==(const Filters&, const Filters&) = default;
};

struct Place {
  Scope scope = scope::All{};
  Filters filters;
  View view = View::Grid;
  std::optional<model::AssetId> focus;
  friend bool operator==(const Place&, const Place&) = default;
};

// The compact JSON object {"scope":…,"filters":{…},"view":…,"focus":…}.
std::string place_json(const Place& place);

// Reads an object (keys in any order, unknown ones skipped, repeats refused; "scope", "filters"
// and "view" required) or an array of the four values in field order.
[[nodiscard]] std::expected<Place, json::Error> read_place(const json::Value& v);
[[nodiscard]] std::expected<Place, json::Error> parse_place(std::string_view text);
[[nodiscard]] std::expected<Filters, json::Error> read_filters(const json::Value& v);
[[nodiscard]] std::expected<Scope, json::Error> read_scope(const json::Value& v);

}  // namespace brisolt::desktop
