/*
 * Pins the JSON text form of a Place. One test compares what place_json writes with exact strings,
 * one sends a range of places through place_json and parse_place and expects equal values back,
 * and one feeds hand-written texts to parse_place to fix what it accepts and how its error
 * messages begin. parse_place returns a value or an error, so the tests check which one they hold
 * before dereferencing it.
 */
#include "app/place.h"

#include <gtest/gtest.h>

#include <string>

namespace brisolt::desktop {
namespace {

// The round-trip test parses this same string as a keyword id too, so it has to stay valid for
// both id types.
constexpr const char* kAlbum = "0190a1b2-c3d4-7e5f-8a6b-1c2d3e4f5a6b";
constexpr const char* kPhoto = "0190a1b2-c3d4-7e5f-8a6b-000000000001";

// The parse result is dereferenced unchecked, which relies on kAlbum being a well-formed id.
model::CollectionId album() { return *model::CollectionId::from_str(kAlbum); }
model::AssetId photo() { return *model::AssetId::from_str(kPhoto); }

// Whole strings are compared, so key order, the absence of spaces and the spelling of enum values
// all count. Reordering the fields breaks this test even though parse_place takes keys in any
// order.
TEST(PlaceJson, WritesCompactObjectsInFieldOrder) {
  Place deflt;
  // Unset values are written out, not left off: an empty flag or focus becomes null and empty
  // labels become [].
  EXPECT_EQ(place_json(deflt),
            R"({"scope":"All","filters":{"min_rating":0,"flag":null,"labels":[],"text":"","sort":"capture_desc"},)"
            R"("view":"Grid","focus":null})");

  Place full;
  full.scope = scope::Collection{album()};
  full.filters.min_rating = 3;
  // Flag::none is a filter that is set and is written as "none". An empty optional means no flag
  // filter and is written as null, as in the default place above.
  full.filters.flag = model::Flag::none;
  full.filters.labels = {model::ColorLabel::red, model::ColorLabel::purple};
  // The quotes inside the text have to come out escaped. The expected raw string holds the
  // backslashes literally.
  full.filters.text = "say \"hi\"";
  full.filters.sort = catalog::query::Sort::import_desc;
  full.view = View::Develop;
  full.focus = photo();
  // The ids are plain character pointers, so the expected text starts as a std::string for + to
  // join the pieces.
  EXPECT_EQ(place_json(full),
            std::string(R"({"scope":{"Collection":")") + kAlbum +
                R"("},"filters":{"min_rating":3,"flag":"none","labels":["red","purple"],"text":"say \"hi\"",)"
                R"("sort":"import_desc"},"view":"Develop","focus":")" +
                kPhoto + R"("})");
}

// The first loop varies the scope and leaves the rest at defaults; the second varies the flag with
// the other fields moved off their defaults.
TEST(PlaceJson, EveryPlaceReadsBackAsItself) {
  std::vector<Place> places;
  for (Scope s : {Scope(scope::All{}), Scope(scope::Picks{}), Scope(scope::Trash{}), Scope(scope::Collection{album()}),
                  Scope(scope::Keyword{*model::KeywordId::from_str(kAlbum)}), Scope(scope::Duplicates{}),
                  Scope(scope::Tilted{})}) {
    Place p;
    p.scope = s;
    places.push_back(p);
  }
  // Covers the four states of the filter: unset, none, pick and reject. Unset and none would
  // collapse into one if the writer or reader confused null with "none".
  for (auto flag : {std::optional<model::Flag>(), std::optional(model::Flag::none), std::optional(model::Flag::pick),
                    std::optional(model::Flag::reject)}) {
    Place p;
    p.filters.flag = flag;
    // The largest rating the reader takes; the table in the next test has 256 rejected.
    p.filters.min_rating = 255;
    p.view = View::Loupe;
    p.focus = photo();
    places.push_back(p);
  }
  for (const Place& p : places) {
    const std::string text = place_json(p);
    SCOPED_TRACE(text);
    auto back = parse_place(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, p);
  }
}

TEST(PlaceJson, ReadingRules) {
  const std::string filters = R"({"min_rating":0,"flag":null,"labels":[],"text":"","sort":"capture_desc"})";
  // Wraps a scope in an otherwise complete object. The scope is passed as JSON with its own
  // quotes, so the argument "All" in quotes gives {"scope":"All","filters":{...},"view":"Grid"}.
  // The second argument replaces everything after the filters.
  auto with = [&](std::string scope, std::string rest = R"("view":"Grid")") {
    return "{\"scope\":" + scope + ",\"filters\":" + filters + "," + rest + "}";
  };
  Place album_place;
  album_place.scope = scope::Collection{album()};
  Place picks;
  picks.scope = scope::Picks{};
  Place focused;
  focused.focus = photo();
  focused.view = View::Develop;
  Place none_flag;
  none_flag.filters.flag = model::Flag::none;
  // The result expected from the array [4,null,["green"]]: its elements fill min_rating, flag and
  // labels in written order, and the absent text and sort keep their defaults.
  Place rated;
  rated.filters.min_rating = 4;
  rated.filters.labels = {model::ColorLabel::green};

  struct Row {
    const char* name;
    std::string text;
    std::optional<Place> want;  // none: an error whose message starts with `error`
    std::string error;
  };
  // A missing focus or filter key falls back to its default, while scope, filters and view must be
  // present. Unknown keys are skipped but a repeated known key is an error. Arrays stand in for
  // objects by position: filters may stop early, but neither six filter elements nor a place of
  // three elements is accepted.
  const std::vector<Row> rows = {
      {"default object", with(R"("All")"), Place{}, ""},
      {"focus absent", with(R"("All")"), Place{}, ""},
      {"focus null", with(R"("All")", R"("view":"Grid","focus":null)"), Place{}, ""},
      {"focus and view", with(R"("All")", std::string(R"("view":"Develop","focus":")") + kPhoto + "\""), focused, ""},
      {"keys in any order, unknown skipped",
       std::string(R"({"extra":[1,{"a":2}],"view":"Grid","filters":{},"scope":"All"})"), Place{}, ""},
      {"empty filters take defaults", R"({"scope":"All","filters":{},"view":"Grid"})", Place{}, ""},
      {"filters as a short array", R"({"scope":"All","filters":[4,null,["green"]],"view":"Grid"})", rated, ""},
      {"filters with unknown key", R"({"scope":"All","filters":{"zoom":3},"view":"Grid"})", Place{}, ""},
      {"flag none stays distinct", R"({"scope":"All","filters":{"flag":"none"},"view":"Grid"})", none_flag, ""},
      {"place as an array", std::string(R"(["Picks",{},"Grid",null])"), picks, ""},
      {"unit scope as object with null", with(R"({"Picks":null})"), picks, ""},
      {"collection object", with(std::string(R"({"Collection":")") + kAlbum + "\"}"), album_place, ""},
      {"min_rating 255", R"({"scope":"All","filters":{"min_rating":255},"view":"Grid"})",
       [] {
         Place p;
         p.filters.min_rating = 255;
         return p;
       }(),
       ""},
      // Errors.
      {"lower-case scope", with(R"("all")"), std::nullopt, "unknown variant `all`"},
      {"lower-case view", with(R"("All")", R"("view":"grid")"), std::nullopt, "unknown variant `grid`"},
      {"collection without id", with(R"("Collection")"), std::nullopt, "invalid type"},
      {"collection id not a uuid", with(R"({"Collection":"x"})"), std::nullopt, "UUID parsing failed"},
      {"unit scope with payload", with(R"({"All":1})"), std::nullopt, "invalid type"},
      {"scope missing", R"({"filters":{},"view":"Grid"})", std::nullopt, "missing field `scope`"},
      {"filters missing", R"({"scope":"All","view":"Grid"})", std::nullopt, "missing field `filters`"},
      {"view missing", R"({"scope":"All","filters":{}})", std::nullopt, "missing field `view`"},
      {"duplicate key", R"({"scope":"All","scope":"All","filters":{},"view":"Grid"})", std::nullopt,
       "duplicate field `scope`"},
      {"duplicate filter key", R"({"scope":"All","filters":{"text":"a","text":"b"},"view":"Grid"})", std::nullopt,
       "duplicate field `text`"},
      {"min_rating 256", R"({"scope":"All","filters":{"min_rating":256},"view":"Grid"})", std::nullopt,
       "invalid value"},
      {"min_rating -1", R"({"scope":"All","filters":{"min_rating":-1},"view":"Grid"})", std::nullopt, "invalid value"},
      {"unknown label", R"({"scope":"All","filters":{"labels":["pink"]},"view":"Grid"})", std::nullopt,
       "unknown variant `pink`"},
      {"unknown sort", R"({"scope":"All","filters":{"sort":"name"},"view":"Grid"})", std::nullopt,
       "unknown variant `name`"},
      {"filters array too long", R"({"scope":"All","filters":[0,null,[],"","capture_desc",1],"view":"Grid"})",
       std::nullopt, "invalid length 6"},
      {"place array too short", R"(["All",{},"Grid"])", std::nullopt, "invalid length 3"},
      {"not json", "{scope", std::nullopt, "key must be a string"},
      {"not an object", "42", std::nullopt, "invalid type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_place(row.text);
    if (row.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *row.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Just the start of the message is fixed, so details that follow it, such as a position, may
      // change freely.
      EXPECT_TRUE(got.error().message.starts_with(row.error)) << got.error().to_string();
    }
  }
}

}  // namespace
}  // namespace brisolt::desktop
