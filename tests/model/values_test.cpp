/*
 * Checks how the model's values are read from plain text and JSON, how they are written, and the
 * exact wording of the errors. Each test walks a table of rows, and SCOPED_TRACE names the row in
 * a failure. JSON rows pass through one helper that turns text into a json::Value, which then goes
 * to read_enum or read_asset_value. The last test starts from values instead, writes them and
 * reads its own output back. The tests share only that helper and one id constant, so they can run
 * in any order.
 */
#include "model/values.h"

#include <gtest/gtest.h>

namespace brisolt::model {
namespace {

// Bad JSON in a row is recorded as a failure showing the text, and a default value is handed back
// so that the caller can go on. EXPECT is used because ASSERT returns without a value, which
// doesn't compile in a function that returns one.
json::Value parse_values_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Kept in lower case with hyphens: the round-trip test expects to_json to give back exactly this
// text.
constexpr const char* kStack = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Values, FlagAndLabelParsing) {
  struct FlagCase {
    const char* text;
    std::optional<Flag> want;
  };
  // Flags match exactly: another case, a trailing space or an empty string gives nullopt.
  const FlagCase flags[] = {
      {"none", Flag::none},   {"pick", Flag::pick}, {"reject", Flag::reject},
      {"Pick", std::nullopt}, {"", std::nullopt},   {"pick ", std::nullopt},
  };
  for (const FlagCase& c : flags) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_flag(c.text), c.want);
  }
  struct LabelCase {
    const char* text;
    std::optional<ColorLabel> want;
  };
  // Labels, unlike flags, match in any mix of cases, but spaces aren't trimmed. This leniency
  // belongs to parse_color_label alone: the JSON reader below refuses "Green".
  const LabelCase labels[] = {
      {"red", ColorLabel::red}, {"PURPLE", ColorLabel::purple}, {"YeLLow", ColorLabel::yellow},
      {" red", std::nullopt},   {"red ", std::nullopt},         {"orange", std::nullopt},
      {"", std::nullopt},
  };
  for (const LabelCase& c : labels) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_color_label(c.text), c.want);
  }
  // Names reach text by two routes, stream output and fmt, so both are checked.
  std::ostringstream os;
  os << ColorLabel::blue << ' ' << StackKind::pair << ' ' << CollectionKind::set;
  EXPECT_EQ(os.str(), "blue pair set");
  EXPECT_EQ(fmt::format("Label: {}", ColorLabel::red), "Label: red");
  EXPECT_EQ(fmt::format("{}/{}", FileRole::motion, AssetField::develop), "motion/develop");
}

TEST(Values, RatingRange) {
  // Both ends of the accepted range and one value near the lower end.
  for (uint8_t n : {0, 1, 5}) {
    // Widened to int because a uint8_t would be streamed as a character, unreadable for 0 or 5.
    SCOPED_TRACE(int{n});
    auto r = Rating::try_from(n);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value(), n);
  }
  // The first value past the range and the largest a uint8_t can hold.
  for (uint8_t n : {6, 255}) {
    SCOPED_TRACE(int{n});
    auto r = Rating::try_from(n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, fmt::format("rating {} out of range 0..=5", n));
  }
}

TEST(ValuesJson, EnumerationReading) {
  // A null `error` marks a row that must succeed, and such a row needs `want` set because the loop
  // dereferences it.
  struct Case {
    const char* name;
    const char* json;
    std::optional<StackKind> want;
    const char* error;
  };
  // A variant may come as a string or as an object with one key whose value is null or {}. So
  // {"pair":null} reads as pair, while {"pair":1} fails on the 1 and two keys fail whatever their
  // names are.
  const Case cases[] = {
      {"string", R"("burst")", StackKind::burst, nullptr},
      {"key with null", R"({"pair":null})", StackKind::pair, nullptr},
      {"key with empty object", R"({"manual":{}})", StackKind::manual, nullptr},
      {"wrong case", R"("Burst")", std::nullopt,
       "unknown variant `Burst`, expected one of `bracket`, `burst`, `manual`, `pair`"},
      {"unknown key", R"({"stack":null})", std::nullopt,
       "unknown variant `stack`, expected one of `bracket`, `burst`, `manual`, `pair`"},
      {"empty object", "{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {"two keys", R"({"pair":null,"burst":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"key with a value", R"({"pair":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {"number", "3", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {"null", "null", std::nullopt, "invalid type: null, expected string or map"},
      {"array", R"(["pair"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = read_enum<StackKind>(parse_values_json(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(k.has_value()) << k.error().to_string();
      EXPECT_EQ(*k, *c.want);
    } else {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error().to_string(), c.error);
    }
  }
  // A second enumeration shows that the expected names come from the type being read.
  auto role = read_enum<FileRole>(parse_values_json(R"("raw")"));
  ASSERT_FALSE(role.has_value());
  EXPECT_EQ(role.error().message,
            "unknown variant `raw`, expected one of `original`, `alternate`, `sidecar`, `proxy`, "
            "`motion`");
}

TEST(ValuesJson, AssetValueReading) {
  const StackId stack = StackId::from_str(kStack).value();
  // Only exposure is set, so the develop rows also require members absent from the JSON to keep
  // their defaults. 1.5 is exact in binary, so plain equality works.
  Develop exposed;
  exposed.exposure = 1.5f;
  struct Case {
    const char* name;
    // Owns its text because the stack row is joined from pieces at run time.
    std::string json;
    std::optional<AssetValue> want;
    const char* error;
  };
  // The order matters twice: the error text lists the names this way, and the array form accepts a
  // position counted from 0, so 6 is `develop`, 7 is `stack` and 8 is out of range.
  const std::string fields = "`rating`, `flag`, `label`, `title`, `caption`, `trashed`, `develop`, `stack`";
  // Must outlive `cases`, where a row keeps only its c_str() pointer.
  const std::string unknown = "unknown variant `Rating`, expected one of " + fields;
  // Members may come in either order, so a value seen first has to wait for its field. Rating
  // fails at two levels: 256 doesn't fit a u8, while 6 fits but breaks the rating's own range.
  // Only label and stack may omit `value` in object form, meaning none; the array form needs two
  // elements even for label. A repeated `field` or `value` is an error even once a complete pair
  // has been read.
  const Case cases[] = {
      {"rating", R"({"field":"rating","value":3})", RatingValue{Rating::try_from(3).value()}, nullptr},
      {"value before field", R"({"value":3,"field":"rating"})", RatingValue{Rating::try_from(3).value()}, nullptr},
      {"other members skipped", R"({"x":{"y":[]},"field":"flag","z":null,"value":"pick"})", FlagValue{Flag::pick},
       nullptr},
      {"field as single-key object", R"({"field":{"trashed":null},"value":true})", TrashedValue{true}, nullptr},
      {"rating 5", R"({"field":"rating","value":5})", RatingValue{Rating::try_from(5).value()}, nullptr},
      {"rating 6", R"({"field":"rating","value":6})", std::nullopt, "rating 6 out of range 0..=5"},
      {"rating 256", R"({"field":"rating","value":256})", std::nullopt, "invalid value: integer `256`, expected u8"},
      {"rating -1", R"({"field":"rating","value":-1})", std::nullopt, "invalid value: integer `-1`, expected u8"},
      {"rating fractional", R"({"field":"rating","value":2.5})", std::nullopt,
       "invalid type: floating point `2.5`, expected u8"},
      {"rating string", R"({"field":"rating","value":"3"})", std::nullopt, "invalid type: string \"3\", expected u8"},
      {"flag unknown", R"({"field":"flag","value":"maybe"})", std::nullopt,
       "unknown variant `maybe`, expected one of `none`, `pick`, `reject`"},
      {"label", R"({"field":"label","value":"green"})", LabelValue{ColorLabel::green}, nullptr},
      {"label null", R"({"field":"label","value":null})", LabelValue{}, nullptr},
      {"label without value", R"({"field":"label"})", LabelValue{}, nullptr},
      {"label upper case", R"({"field":"label","value":"Green"})", std::nullopt,
       "unknown variant `Green`, expected one of `red`, `yellow`, `green`, `blue`, `purple`"},
      {"stack", std::string(R"({"field":"stack","value":")") + kStack + "\"}", StackValue{stack}, nullptr},
      {"stack without value", R"({"field":"stack"})", StackValue{}, nullptr},
      {"stack bad id", R"({"field":"stack","value":"abc"})", std::nullopt,
       "UUID parsing failed: invalid length: found 3"},
      {"title", R"({"field":"title","value":"Sea \u00e9"})", TitleValue{"Sea \xC3\xA9"}, nullptr},
      {"caption empty", R"({"field":"caption","value":""})", CaptionValue{""}, nullptr},
      {"caption number", R"({"field":"caption","value":1})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"trashed false", R"({"field":"trashed","value":false})", TrashedValue{false}, nullptr},
      {"trashed 1", R"({"field":"trashed","value":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"trashed string", R"({"field":"trashed","value":"true"})", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {"develop", R"({"field":"develop","value":{"exposure":1.5}})", DevelopValue{exposed}, nullptr},
      {"develop bad", R"({"field":"develop","value":{"exposure":null}})", std::nullopt,
       "invalid type: null, expected f32"},
      {"no field", R"({"value":3})", std::nullopt, "missing field `field`"},
      {"empty object", "{}", std::nullopt, "missing field `field`"},
      {"rating without value", R"({"field":"rating"})", std::nullopt, "missing field `value`"},
      {"title without value", R"({"field":"title"})", std::nullopt, "missing field `value`"},
      {"field twice", R"({"field":"rating","field":"flag","value":3})", std::nullopt, "duplicate field `field`"},
      {"value twice", R"({"field":"rating","value":3,"value":4})", std::nullopt, "duplicate field `value`"},
      {"field again after a complete pair", R"({"value":3,"field":"rating","field":"rating"})", std::nullopt,
       "duplicate field `field`"},
      {"unknown field", R"({"field":"Rating","value":3})", std::nullopt, unknown.c_str()},
      {"field number in object form", R"({"field":0,"value":3})", std::nullopt,
       "invalid type: integer `0`, expected string or map"},
      {"array", R"(["rating",4])", RatingValue{Rating::try_from(4).value()}, nullptr},
      {"array with index 6", R"([6,{"exposure":1.5}])", DevelopValue{exposed}, nullptr},
      {"array with index 7", R"([7,null])", StackValue{}, nullptr},
      {"array with index 8", R"([8,null])", std::nullopt,
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"array label without value", R"(["label"])", std::nullopt,
       "invalid length 1, expected adjacently tagged enum AssetValue"},
      {"empty array", "[]", std::nullopt, "invalid length 0, expected adjacently tagged enum AssetValue"},
      {"array of three", R"(["rating",4,4])", std::nullopt, "invalid length 3, expected 2 elements in sequence"},
      {"string", R"("rating")", std::nullopt,
       "invalid type: string \"rating\", expected adjacently tagged enum AssetValue"},
      {"null", "null", std::nullopt, "invalid type: null, expected adjacently tagged enum AssetValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = read_asset_value(parse_values_json(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(v.has_value()) << v.error().to_string();
      // Compared inside EXPECT_TRUE so that a failure prints the value as JSON.
      EXPECT_TRUE(*v == *c.want) << to_json(*v);
    } else {
      // The message is evaluated only when the assertion fails, which is when `v` holds a value to
      // dereference.
      ASSERT_FALSE(v.has_value()) << to_json(*v);
      EXPECT_EQ(v.error().to_string(), c.error);
    }
  }
}

TEST(ValuesJson, AssetValueWritesAndReadsBackEveryVariant) {
  Develop d;
  d.contrast = -12.5f;
  // 0.1f and 0.2f have no exact binary form, so the written digits must be enough to restore the
  // same floats.
  d.crop = Crop{0.1f, 0.2f, 0.5f, 0.5f};
  struct Case {
    AssetValue value;
    std::string text;
  };
  // An empty label or stack is written as an explicit null, though the reader also accepts a
  // missing `value`. Quotes, newlines and control characters must come out escaped. The develop
  // row builds its expected text with to_json(d), so it pins the wrapper around the settings and
  // not their own layout.
  const Case cases[] = {
      {RatingValue{Rating::try_from(3).value()}, R"({"field":"rating","value":3})"},
      {FlagValue{Flag::reject}, R"({"field":"flag","value":"reject"})"},
      {LabelValue{ColorLabel::purple}, R"({"field":"label","value":"purple"})"},
      {LabelValue{}, R"({"field":"label","value":null})"},
      {TitleValue{"a \"b\"\n"}, R"({"field":"title","value":"a \"b\"\n"})"},
      {CaptionValue{"\x01"}, R"({"field":"caption","value":"\u0001"})"},
      {TrashedValue{true}, R"({"field":"trashed","value":true})"},
      {DevelopValue{d}, R"({"field":"develop","value":)" + to_json(d) + "}"},
      {StackValue{StackId::from_str(kStack).value()}, std::string(R"({"field":"stack","value":")") + kStack + "\"}"},
      {StackValue{}, R"({"field":"stack","value":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = to_json(c.value);
    EXPECT_EQ(text, c.text);
    // Reads the text just produced, not the expected one, so the round trip is tested even when
    // the comparison above fails.
    auto back = read_asset_value(parse_values_json(text));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_TRUE(*back == c.value);
    // Writing again would reveal a difference that the equality above doesn't look at.
    EXPECT_EQ(to_json(*back), text);
  }
}

}  // namespace
}  // namespace brisolt::model
