/*
 * Writes a Place as JSON and reads it back strictly: the first mismatch comes back as a
 * json::Error and the partly filled result is dropped. parse_place turns text into a tree for
 * read_place, which hands the parts to read_scope, read_filters and read_view. Names live in
 * tables whose positions double as case numbers, enum values or variant indices, so a table, its
 * switch and its type have to change together. place_json writes one form, while the readers also
 * take arrays and single-key maps.
 */
#include "app/place.h"

#include <array>

namespace brisolt::desktop {
namespace {

// A name's position is its Scope::index(), which place_json uses to look it up. Positions 3 and 4
// carry an id. A new scope needs the same position here and in the variant, and a matching case in
// unit_scope or is_newtype.
constexpr std::array<std::string_view, 7> kScopeNames = {"All",     "Picks",      "Trash", "Collection",
                                                         "Keyword", "Duplicates", "Tilted"};
// The position is the View value: view_name indexes with it and read_view casts a found position
// back.
constexpr std::array<std::string_view, 3> kViewNames = {"Grid", "Loupe", "Develop"};
// This order is both the element order of the array form and the case numbers of
// read_filter_field.
constexpr std::array<std::string_view, 5> kFilterFields = {"min_rating", "flag", "labels", "text", "sort"};
constexpr std::array<std::string_view, 4> kPlaceFields = {"scope", "filters", "view", "focus"};

std::expected<std::size_t, json::Error> scope_index(std::string_view name) {
  for (std::size_t i = 0; i < kScopeNames.size(); ++i)
    if (kScopeNames[i] == name) return i;
  return std::unexpected(json::unknown_variant(name, std::span<const std::string_view>(kScopeNames)));
}

// The default stands for index 6, Tilted. Callers rule out 3 and 4 with is_newtype first; without
// that, a scope that needs an id would come out as Tilted.
Scope unit_scope(std::size_t i) {
  switch (i) {
    case 0: return scope::All{};
    case 1: return scope::Picks{};
    case 2: return scope::Trash{};
    case 5: return scope::Duplicates{};
    default: return scope::Tilted{};
  }
}

bool is_newtype(std::size_t i) { return i == 3 || i == 4; }

std::expected<View, json::Error> read_view(const json::Value& v) {
  auto by_name = [](std::string_view name) -> std::expected<View, json::Error> {
    for (std::size_t i = 0; i < kViewNames.size(); ++i)
      if (kViewNames[i] == name) return static_cast<View>(i);
    return std::unexpected(json::unknown_variant(name, std::span<const std::string_view>(kViewNames)));
  };
  if (v.is_string()) return by_name(v.as_string());
  // A variant without data may also be a map with one key and a null value, so {"Loupe": null}
  // reads like "Loupe". An unknown name is reported before a wrong value, as view then already
  // holds the error.
  if (v.is_object()) {
    const auto& m = v.as_object();
    if (m.size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    auto view = by_name(m[0].key);
    if (view && !m[0].value.is_null()) return std::unexpected(json::invalid_type(m[0].value, "unit variant"));
    return view;
  }
  return std::unexpected(json::invalid_type(v, "string or map"));
}

std::expected<void, json::Error> read_filter_field(Filters& f, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
      if (auto r = json::read_u8(v)) f.min_rating = *r;
      else return std::unexpected(r.error());
      return {};
    case 1:
      // null is how place_json writes "any flag"; Flag::none is written as a name instead.
      if (v.is_null()) f.flag.reset();
      else if (auto r = model::read_enum<model::Flag>(v)) f.flag = *r;
      else return std::unexpected(r.error());
      return {};
    case 2: {
      if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
      // Collected aside, so f.labels changes only after the whole array was read. Order and
      // repeats are kept as they come.
      std::vector<model::ColorLabel> labels;
      for (const auto& e : v.as_array()) {
        auto l = model::read_enum<model::ColorLabel>(e);
        if (!l) return std::unexpected(l.error());
        labels.push_back(*l);
      }
      f.labels = std::move(labels);
      return {};
    }
    case 3:
      if (auto r = json::read_string(v)) f.text = std::move(*r);
      else return std::unexpected(r.error());
      return {};
    default:
      if (auto r = catalog::query::read_sort(v)) f.sort = *r;
      else return std::unexpected(r.error());
      return {};
  }
}

}  // namespace

std::string_view view_name(View v) { return kViewNames[static_cast<std::size_t>(v)]; }

std::string place_json(const Place& place) {
  // The calls below fix the order of the text: each key is followed directly by its value, and
  // each begin needs its end. A collection comes out as a map from "Collection" to its id, a scope
  // without data as a plain string such as "Picks", and a missing flag or focus as null.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("scope");
  const std::size_t si = place.scope.index();
  if (const auto* c = std::get_if<scope::Collection>(&place.scope)) {
    w.begin_object();
    w.key("Collection");
    model::write_json(w, c->id);
    w.end_object();
  } else if (const auto* k = std::get_if<scope::Keyword>(&place.scope)) {
    w.begin_object();
    w.key("Keyword");
    model::write_json(w, k->id);
    w.end_object();
  } else {
    w.string(kScopeNames[si]);
  }
  w.key("filters");
  w.begin_object();
  w.key("min_rating");
  w.u64(place.filters.min_rating);
  w.key("flag");
  if (place.filters.flag) w.string(model::name(*place.filters.flag));
  else w.null();
  w.key("labels");
  w.begin_array();
  for (auto l : place.filters.labels) w.string(model::name(l));
  w.end_array();
  w.key("text");
  w.string(place.filters.text);
  w.key("sort");
  w.string(catalog::query::sort_name(place.filters.sort));
  w.end_object();
  w.key("view");
  w.string(view_name(place.view));
  w.key("focus");
  if (place.focus) model::write_json(w, *place.focus);
  else w.null();
  w.end_object();
  return out;
}

std::expected<Scope, json::Error> read_scope(const json::Value& v) {
  if (v.is_string()) {
    auto i = scope_index(v.as_string());
    if (!i) return std::unexpected(i.error());
    // A bare "Collection" or "Keyword" has no id with it, so the name alone is refused.
    if (is_newtype(*i)) return std::unexpected(json::invalid_type("unit variant", "newtype variant"));
    return unit_scope(*i);
  }
  if (v.is_object()) {
    const auto& m = v.as_object();
    if (m.size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    auto i = scope_index(m[0].key);
    if (!i) return std::unexpected(i.error());
    if (!is_newtype(*i)) {
      // {"Picks": null} passes and means the same as "Picks"; any other value beside such a name
      // is an error.
      if (!m[0].value.is_null()) return std::unexpected(json::invalid_type(m[0].value, "unit variant"));
      return unit_scope(*i);
    }
    if (*i == 3) {
      auto id = model::read_id<model::CollectionId>(m[0].value);
      if (!id) return std::unexpected(id.error());
      return scope::Collection{*id};
    }
    auto id = model::read_id<model::KeywordId>(m[0].value);
    if (!id) return std::unexpected(id.error());
    return scope::Keyword{*id};
  }
  return std::unexpected(json::invalid_type(v, "string or map"));
}

std::expected<Filters, json::Error> read_filters(const json::Value& v) {
  Filters f;
  if (v.is_object()) {
    // No filter field is required, so {} gives the defaults of Filters. An unknown key matches no
    // table entry and is skipped, while a second "text" is refused instead of overwriting the
    // first.
    std::array<bool, kFilterFields.size()> seen{};
    for (const auto& m : v.as_object()) {
      for (std::size_t i = 0; i < kFilterFields.size(); ++i) {
        if (m.key != kFilterFields[i]) continue;
        if (seen[i]) return std::unexpected(json::duplicate_field(m.key));
        seen[i] = true;
        if (auto r = read_filter_field(f, i, m.value); !r) return std::unexpected(r.error());
      }
    }
    return f;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    // A short array leaves the remaining fields at their defaults: [3] sets only min_rating. Six
    // elements are one too many.
    if (a.size() > kFilterFields.size())
      return std::unexpected(json::invalid_length(a.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = read_filter_field(f, i, a[i]); !r) return std::unexpected(r.error());
    return f;
  }
  return std::unexpected(json::invalid_type(v, "struct Filters"));
}

std::expected<Place, json::Error> read_place(const json::Value& v) {
  Place p;
  // Shared by the object and the array form, so both accept the same values for a field. The index
  // is the position in kPlaceFields.
  auto field = [&p](std::size_t i, const json::Value& value) -> std::expected<void, json::Error> {
    switch (i) {
      case 0:
        if (auto s = read_scope(value)) p.scope = std::move(*s);
        else return std::unexpected(s.error());
        return {};
      case 1:
        if (auto f = read_filters(value)) p.filters = std::move(*f);
        else return std::unexpected(f.error());
        return {};
      case 2:
        if (auto view = read_view(value)) p.view = *view;
        else return std::unexpected(view.error());
        return {};
      default:
        if (auto id = model::read_optional_id<model::AssetId>(value)) p.focus = *id;
        else return std::unexpected(id.error());
        return {};
    }
  };
  if (v.is_object()) {
    std::array<bool, kPlaceFields.size()> seen{};
    for (const auto& m : v.as_object()) {
      for (std::size_t i = 0; i < kPlaceFields.size(); ++i) {
        if (m.key != kPlaceFields[i]) continue;
        if (seen[i]) return std::unexpected(json::duplicate_field(m.key));
        seen[i] = true;
        if (auto r = field(i, m.value); !r) return std::unexpected(r.error());
      }
    }
    // Stops before index 3: focus may be missing, which leaves no photo focused.
    for (std::size_t i = 0; i < 3; ++i)
      if (!seen[i]) return std::unexpected(json::missing_field(kPlaceFields[i]));
    return p;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    // Unlike the filters, an array here needs exactly four elements, so an absent focus has to be
    // written as null.
    if (a.size() != kPlaceFields.size())
      return std::unexpected(json::invalid_length(a.size(), "struct Place with 4 elements"));
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = field(i, a[i]); !r) return std::unexpected(r.error());
    return p;
  }
  return std::unexpected(json::invalid_type(v, "struct Place"));
}

std::expected<Place, json::Error> parse_place(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto p = read_place(*v);
  // read_place sees only the tree, so the end of the parsed value is added to its error as the
  // position. An error of json::parse is passed on unchanged.
  if (!p) return std::unexpected(std::move(p.error()).at(v->end()));
  return p;
}

}  // namespace brisolt::desktop
