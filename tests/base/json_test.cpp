/*
 * Checks a JSON library from both ends: text is parsed into values or into errors with a line and
 * column, and values are written back to text. Most tests are tables of named cases run through
 * one loop, where SCOPED_TRACE puts the case name or text into a failure report. The reader tests
 * cover whole-document parsing and a pull reader that must be stepped in a fixed order, then come
 * the error messages and the typed reads built on parsed values. The writer tests compare exact
 * text and often parse that text again, so they also depend on the reader being right. Tests share
 * no state beyond a few helper functions.
 */
#include "base/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brisolt::json {
namespace {

// Turns either outcome into text, so that a bad input which parses by mistake shows up as a
// readable mismatch against "(no error)" instead of a call to error() on a result that holds a
// value.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  if (v) return "(no error)";
  return v.error().to_string();
}

// ---------------------------------------------------------------------------------------
// Syntax

TEST(JsonReader, SyntaxMessagesWithPositions) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Columns start at 1 and count bytes on the current line. An unexpected character is reported at
  // its own column, as the `1` in `{"a" 1}` at column 6. When the text runs out, the column is
  // that of the last byte read, so `[1` gives 2 and empty text gives 0. Malformed UTF-8 is
  // reported at the first byte of its sequence, and a number out of range at its last digit.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only spaces", "   ", "EOF while parsing a value at line 1 column 3"},
      {"not a value", "x", "expected value at line 1 column 1"},
      {"object cut short", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"object just opened", "{", "EOF while parsing an object at line 1 column 1"},
      {"object key without value", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"object key without colon at end", R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"comma first in object", "{,}", "key must be a string at line 1 column 2"},
      {"list cut short", "[1", "EOF while parsing a list at line 1 column 2"},
      {"list just opened", "[", "EOF while parsing a list at line 1 column 1"},
      {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"comma then end of text", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"trailing characters", R"({"a":1}x)", "trailing characters at line 1 column 8"},
      {"trailing after white space", "[1]\n\n x", "trailing characters at line 3 column 2"},
      {"literal cut short", "tru", "EOF while parsing a value at line 1 column 3"},
      {"literal misspelt", "trux", "expected ident at line 1 column 4"},
      {"null misspelt", "nul1", "expected ident at line 1 column 4"},
      {"string cut short", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"bad escape", R"("a\qb")", "invalid escape at line 1 column 4"},
      {"bad hex escape", R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"escape cut short", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate alone", R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then non-surrogate", R"("\ud800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"raw control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"invalid UTF-8 byte", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"overlong UTF-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"UTF-8 surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"UTF-8 cut short", "\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"minus alone", "-", "invalid number at line 1 column 1"},
      {"minus then letter", "-a", "invalid number at line 1 column 2"},
      {"point without digits", "1.", "invalid number at line 1 column 2"},
      {"point then exponent", "1.e5", "invalid number at line 1 column 3"},
      {"exponent without digits", "1e", "invalid number at line 1 column 2"},
      {"exponent sign without digits", "1e+]", "invalid number at line 1 column 4"},
      {"number too large", "1e400", "number out of range at line 1 column 5"},
      {"negative number too large", "[-1.5e309]", "number out of range at line 1 column 9"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"error on a later line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"error after CRLF lines", "[\r\n1,\r\n2 3]", "expected `,` or `]` at line 3 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.text), c.error);
  }
}

// The deepest accepted nesting is 127 levels, for arrays and objects alike. The depths sit on both
// sides of that limit, with 1 as the plain case.
TEST(JsonReader, NestingLimitOnBothSides) {
  struct Case {
    const char* name;
    // One level's worth of text on each side. For objects the opening part includes a key and
    // colon, because an object can only nest inside another as a member's value.
    std::string open, close;
  };
  const Case kinds[] = {{"arrays", "[", "]"}, {"objects", "{\"k\":", "}"}};
  for (const Case& k : kinds) {
    for (int depth : {1, 126, 127, 128, 129}) {
      SCOPED_TRACE(std::string(k.name) + " depth " + std::to_string(depth));
      std::string text;
      for (int i = 0; i < depth; ++i) text += k.open;
      // The innermost level of objects holds a value; arrays stay empty.
      if (k.open[0] == '{') {
        // Drops the five characters of the last `{"k":` and puts back a bare brace, since a key
        // with nothing after it would be a syntax error. At depth 1 this leaves `{}`.
        text.resize(text.size() - 5);
        text += "{";
      }
      for (int i = 0; i < depth; ++i) text += k.close;
      auto v = parse(text);
      if (depth <= 127) {
        // The streamed message is evaluated only when the expectation fails, which is the only
        // time v holds an error to read. The same pattern is used after the other has_value checks
        // that print an error.
        EXPECT_TRUE(v.has_value()) << v.error().to_string();
      } else {
        ASSERT_FALSE(v.has_value());
        // The error points at the opening bracket of level 128.
        const std::size_t col = 127 * k.open.size() + 1;
        // Each of the 127 accepted levels takes open.size() columns and the next bracket follows
        // them: 127 * 1 + 1 = 128 for arrays, 127 * 5 + 1 = 636 for objects. Depth 129 expects the
        // same column as 128, because reading stops at the first level over the limit.
        EXPECT_EQ(v.error().to_string(), "recursion limit exceeded at line 1 column " + std::to_string(col));
      }
    }
  }
}

// The spelling of a number decides its type: whole numbers without a sign become u64, negative
// ones i64, and anything with a point or exponent f64. Integers too big for their type fall back
// to f64 instead of failing, and so does `-0`, whose sign an integer would lose.
TEST(JsonReader, NumbersKeepTheirWrittenKind) {
  struct Case {
    const char* text;
    Type type;
    // Only the field that matches `type` is compared; the other two keep their zero defaults.
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };
  // Results too small for a double become a zero that keeps its sign, unlike results too large,
  // which are errors. For -9223372036854775809 the type matters more than the value: the nearest
  // double is exactly -2^63, the same number as the smallest i64, so only Type::f64 shows that the
  // fallback happened.
  const Case cases[] = {
      {"0", Type::u64, 0},
      {"1", Type::u64, 1},
      {"18446744073709551615", Type::u64, 18446744073709551615ull},
      {"18446744073709551616", Type::f64, 0, 0, 18446744073709551616.0},
      {"-1", Type::i64, 0, -1},
      {"-9223372036854775808", Type::i64, 0, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", Type::f64, 0, 0, -9223372036854775809.0},
      {"-0", Type::f64, 0, 0, -0.0},
      {"1.0", Type::f64, 0, 0, 1.0},
      {"1e2", Type::f64, 0, 0, 100.0},
      {"1.5E-3", Type::f64, 0, 0, 0.0015},
      {"-2.5e+2", Type::f64, 0, 0, -250.0},
      {"1e-400", Type::f64, 0, 0, 0.0},
      {"-1e-400", Type::f64, 0, 0, -0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000001e-300", Type::f64, 0, 0, 0.0},
      {"4.9406564584124654e-324", Type::f64, 0, 0, 4.9406564584124654e-324},
      {"1.7976931348623157e308", Type::f64, 0, 0, 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    // Fatal on purpose, because the accessor picked in the switch below must match the kind that
    // the value holds.
    ASSERT_EQ(v->type(), c.type);
    switch (c.type) {
      case Type::u64: EXPECT_EQ(v->as_u64(), c.u); break;
      case Type::i64: EXPECT_EQ(v->as_i64(), c.i); break;
      case Type::f64:
        EXPECT_EQ(v->as_f64(), c.d);
        // -0.0 == 0.0 is true, so the comparison above cannot tell the two zeros apart; the sign
        // bit can.
        EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(c.d));
        break;
      default: FAIL();
    }
  }
}

// Escapes are decoded to UTF-8 and raw UTF-8 is passed through unchanged, so both spellings of a
// character give the same bytes.
TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  struct Case {
    const char* name;
    std::string text;
    // A std::string rather than a C string, because a decoded value may contain a NUL. That case
    // gives its length explicitly; without the 3, construction would stop at the NUL and expect
    // just "a".
    std::string value;
  };
  // The surrogate pair joins two escapes into one code point: 0x10000 + (0xd83d - 0xd800) * 0x400
  // + (0xde00 - 0xdc00) = 0x1f600, which takes four bytes in UTF-8.
  const Case cases[] = {
      {"plain", R"("abc")", "abc"},
      {"empty", R"("")", ""},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"escape between runs", R"("ab\ncd\tef")", "ab\ncd\tef"},
      {"unicode escape", R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {"NUL escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"raw UTF-8", "\"h\xc3\xa9llo \xf0\x9f\x98\x80\"", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"largest code point", "\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->as_string(), c.value);
  }
}

// An object is an ordered list of members, not a map: a repeated key is kept as a separate member
// and sizes count it.
TEST(JsonReader, ObjectsKeepOrderAndDuplicates) {
  auto v = parse(R"({"b":1,"a":[true,false,null],"b":"x","c":{}})");
  ASSERT_TRUE(v.has_value());
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[3].key, "c");
  EXPECT_EQ(o[2].value, Value("x"));
  // Lookup by key returns the first match, here 1 and not "x". Later duplicates can be reached
  // only by index. Sorting, tested further down, keeps the last one instead.
  EXPECT_EQ(*v->find("b"), Value(std::uint64_t{1}));
  EXPECT_EQ(v->find("zz"), nullptr);
  ASSERT_EQ(o[1].value.as_array().size(), 3u);
  EXPECT_EQ(o[1].value.as_array()[2], Value());
  EXPECT_TRUE(o[3].value.is_object());
}

// end() is the position of the last character that belongs to the value, inclusive: the closing
// quote or bracket, or the last digit. In `  "a": 12,` the 2 stands in column 9, and the comma
// after it is not counted.
TEST(JsonReader, ValuesRecordWhereReadingStopped) {
  auto v = parse("{\n  \"a\": 12,\n  \"b\": [true, \"xy\"]\n}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->end(), (Position{4, 1}));
  EXPECT_EQ(v->find("a")->end(), (Position{2, 9}));
  const Value* b = v->find("b");
  EXPECT_EQ(b->end(), (Position{3, 19}));
  EXPECT_EQ(b->as_array()[0].end(), (Position{3, 12}));
  EXPECT_EQ(b->as_array()[1].end(), (Position{3, 18}));
}

// Walks a document by hand. After enter_object, each next_key that yields true must be followed by
// consuming that member's value, whether whole, skipped or stepped into, before next_key is called
// again. A yield of false means that the closing brace has been read.
TEST(JsonReader, PullReaderStepsThroughMembers) {
  Reader r(R"( {"type": "tag", "n": [1, {"x": 2}], "s": "t"} )");
  // peek skips the leading space and reports the next significant character without consuming it,
  // so enter_object still finds the brace.
  ASSERT_EQ(r.peek(), '{');
  ASSERT_TRUE(r.enter_object().has_value());
  std::string key;
  std::vector<std::string> keys;
  std::vector<Value> values;
  for (;;) {
    auto more = r.next_key(key);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    if (!*more) break;
    keys.push_back(key);
    if (key == "n") {
      // By now the reader has only passed the key. peek moves beyond the colon and the white space
      // to the start of the value, which lets a caller choose how to read it.
      ASSERT_EQ(r.peek(), '[');
      ASSERT_TRUE(r.enter_array().has_value());
      int count = 0;
      // Runs until next_element yields false, which also consumes the closing bracket. Leaving
      // earlier would put the outer next_key in the middle of the array.
      for (;;) {
        auto el = r.next_element();
        ASSERT_TRUE(el.has_value());
        if (!*el) break;
        // Skips a number first and then a whole object, so a nested value counts as one element
        // and its inner key does not surface in the outer loop.
        ASSERT_TRUE(r.skip_value().has_value());
        ++count;
      }
      EXPECT_EQ(count, 2);
      // A placeholder that keeps values in step with keys, so that values[2] below belongs to the
      // third key, "s".
      values.emplace_back();
    } else {
      auto v = r.value();
      ASSERT_TRUE(v.has_value());
      values.push_back(*v);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "n", "s"}));
  EXPECT_EQ(values[0], Value("tag"));
  EXPECT_EQ(values[2], Value("t"));
  // Column 46 is the object's closing brace. The space after it is still unread, and finish
  // accepts it because only white space may follow the document.
  EXPECT_EQ(r.position(), (Position{1, 46}));
  EXPECT_TRUE(r.finish().has_value());
}

TEST(JsonReader, PullReaderChecksColonsAndTrailingText) {
  {
    Reader r(R"({"a" 1})");
    ASSERT_TRUE(r.enter_object().has_value());
    std::string key;
    ASSERT_TRUE(r.next_key(key).value());
    // The key is read before its colon is checked, so a caller can refuse a key first.
    EXPECT_EQ(r.position(), (Position{1, 4}));
    // The missing colon surfaces only now, when the value is asked for, and the column is that of
    // the `1` found in its place.
    auto v = r.value();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(), "expected `:` at line 1 column 6");
  }
  {
    Reader r("[1] ,");
    ASSERT_TRUE(r.skip_value().has_value());
    // Skips the space after the array and stops at the comma in column 5. Reading a complete value
    // does not by itself reject what follows it; that takes a call to finish.
    auto f = r.finish();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().to_string(), "trailing characters at line 1 column 5");
  }
  {
    Reader r(R"({"a":[1,2]})");
    ASSERT_TRUE(r.enter_object().has_value());
    std::string key;
    ASSERT_TRUE(r.next_key(key).value());
    // Builds a type error for the value about to be read. The position is column 10, the closing
    // bracket of `[1,2]`, so the array is read through before the error is placed, in line with
    // where end() puts a value.
    Error e = r.invalid_type_here("a boolean");
    EXPECT_EQ(e.to_string(), "invalid type: sequence, expected a boolean at line 1 column 10");
  }
  {
    // The nesting level counts across pull steps and whole values alike.
    std::string text(126, '[');
    // With 126 arrays entered by hand, the outer bracket added here is level 127 and still
    // allowed, while the inner one is level 128 and refused. It is also the 128th character, hence
    // the column.
    text += "[[]]";
    text += std::string(126, ']');
    Reader r(text);
    for (int i = 0; i < 126; ++i) {
      ASSERT_EQ(r.peek(), '[');
      ASSERT_TRUE(r.enter_array().has_value());
      // Must come between two enter_array calls: it moves the reader to the element, which is the
      // next nested array.
      ASSERT_TRUE(r.next_element().value());
    }
    auto v = r.value();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(), "recursion limit exceeded at line 1 column 128");
  }
}

// ---------------------------------------------------------------------------------------
// Typed readers' messages

TEST(JsonMessages, TemplatesWithAndWithoutPosition) {
  struct Case {
    const char* name;
    Error error;
    const char* text;
  };
  const std::string_view enum_names[] = {"red", "yellow", "green"};
  // The list of expected names changes form with its length: a sentence of its own for none, the
  // bare name for one, "or" for two, and "one of" with commas from three up. elements_in_sequence
  // likewise switches between singular and plural.
  const Case cases[] = {
      {"missing", missing_field("present"), "missing field `present`"},
      {"duplicate", duplicate_field("asset"), "duplicate field `asset`"},
      {"unknown variant", unknown_variant("Tag", enum_names),
       "unknown variant `Tag`, expected one of `red`, `yellow`, `green`"},
      {"unknown variant of two", unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`"},
      {"unknown variant of one", unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`"},
      {"unknown variant of none", unknown_variant("x", std::span<const std::string_view>()),
       "unknown variant `x`, there are no variants"},
      {"invalid type", invalid_type(Value(std::uint64_t{1}), "a boolean"),
       "invalid type: integer `1`, expected a boolean"},
      {"invalid value", invalid_value(Value(std::uint64_t{300}), "u8"), "invalid value: integer `300`, expected u8"},
      {"invalid length", invalid_length(1, "struct Stamp with 2 elements"),
       "invalid length 1, expected struct Stamp with 2 elements"},
      {"surplus elements", invalid_length(4, elements_in_sequence(3)),
       "invalid length 4, expected 3 elements in sequence"},
      {"surplus element", invalid_length(2, elements_in_sequence(1)),
       "invalid length 2, expected 1 element in sequence"},
      {"with position", missing_field("type").at(Position{1, 2}), "missing field `type` at line 1 column 2"},
      {"first position kept", Error(duplicate_field("type")).at(Position{2, 9}).at(Position{3, 1}),
       "duplicate field `type` at line 2 column 9"},
  };
  for (const Case& c : cases) {
    // An error without a position prints no "at line" part. Once a position is set, a later at()
    // leaves it alone, so code further out can add its own position without hiding the more exact
    // inner one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.text);
    // Errors can also be passed straight to fmt, and that route must give the same text as
    // to_string.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// Descriptions follow the parsed kind, not the source text: `-0` was read as a double and so
// appears as floating point `-0.0`. Strings are quoted with debug escapes, while arrays and
// objects are named without their contents.
TEST(JsonMessages, DescribeUnexpectedValues) {
  struct Case {
    const char* text;
    const char* description;
  };
  // Whole doubles keep a `.0` so that they differ from integers. Exponents have no plus sign here,
  // `1e16`, whereas the JSON writer gives `1e+16` for the same number, so the two layouts cannot
  // share expected texts.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"1", "integer `1`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"100.0", "floating point `100.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e-7", "floating point `1e-7`"},
      {"1e16", "floating point `1e16`"},
      {"0.00001", "floating point `0.00001`"},
      {R"("x")", "string \"x\""},
      {R"("a\"b\n")", "string \"a\\\"b\\n\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(describe(*v), c.description);
  }
}

// Two different failures are told apart. An integer outside the target's range is an "invalid
// value"; a value of the wrong kind is an "invalid type". So -1 and 1.5 both fail as u8, but with
// different messages.
TEST(JsonMessages, TypedReadsOfPrimitives) {
  struct Case {
    const char* name;
    const char* text;
    // A plain function pointer, which lambdas without captures convert to. Each one hides its
    // reader's result type behind a string, so one table can hold every reader, and `result` is
    // either the value's text or the error's.
    std::string (*read)(const Value&);
    const char* result;
  };
  const Case cases[] = {
      {"u8 top", "255",
       [](const Value& v) {
         auto r = read_u8(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "255"},
      {"u8 above", "256",
       [](const Value& v) {
         auto r = read_u8(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid value: integer `256`, expected u8"},
      {"u8 negative", "-1",
       [](const Value& v) {
         auto r = read_u8(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid value: integer `-1`, expected u8"},
      {"u8 fraction", "1.5",
       [](const Value& v) {
         auto r = read_u8(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid type: floating point `1.5`, expected u8"},
      {"u8 whole float", "2.0",
       [](const Value& v) {
         // Having no fractional part is not enough: 2.0 was parsed as f64, and the integer readers
         // take integer kinds only.
         auto r = read_u8(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid type: floating point `2.0`, expected u8"},
      {"u8 string", R"("1")",
       [](const Value& v) {
         auto r = read_u8(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid type: string \"1\", expected u8"},
      {"i16 bottom", "-32768",
       [](const Value& v) {
         auto r = read_i16(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "-32768"},
      {"i16 below", "-32769",
       [](const Value& v) {
         auto r = read_i16(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid value: integer `-32769`, expected i16"},
      {"i16 above", "40000",
       [](const Value& v) {
         auto r = read_i16(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid value: integer `40000`, expected i16"},
      {"u32 top", "4294967295",
       [](const Value& v) {
         auto r = read_u32(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "4294967295"},
      {"u32 above", "4294967296",
       [](const Value& v) {
         auto r = read_u32(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid value: integer `4294967296`, expected u32"},
      {"u64 top", "18446744073709551615",
       [](const Value& v) {
         auto r = read_u64(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "18446744073709551615"},
      {"u64 negative", "-5",
       [](const Value& v) {
         auto r = read_u64(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid value: integer `-5`, expected u64"},
      {"i64 above", "9223372036854775808",
       [](const Value& v) {
         // The input is one above the largest i64. The parser stored it as u64, so the reader has
         // to check the range across signedness and not merely copy the bits.
         auto r = read_i64(v);
         return r ? std::to_string(*r) : r.error().to_string();
       },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"bool", "true",
       [](const Value& v) {
         auto r = read_bool(v);
         return r ? std::string(*r ? "true" : "false") : r.error().to_string();
       },
       "true"},
      {"bool from integer", "1",
       [](const Value& v) {
         auto r = read_bool(v);
         return r ? std::string(*r ? "true" : "false") : r.error().to_string();
       },
       "invalid type: integer `1`, expected a boolean"},
      {"bool from string", R"("true")",
       [](const Value& v) {
         auto r = read_bool(v);
         return r ? std::string(*r ? "true" : "false") : r.error().to_string();
       },
       "invalid type: string \"true\", expected a boolean"},
      {"string", R"("x")",
       [](const Value& v) {
         auto r = read_string(v);
         return r ? *r : r.error().to_string();
       },
       "x"},
      {"string from null", "null",
       [](const Value& v) {
         auto r = read_string(v);
         return r ? *r : r.error().to_string();
       },
       "invalid type: null, expected a string"},
      {"f32 integer", "7",
       [](const Value& v) {
         auto r = read_f32(v);
         return r ? f32_text(*r) : r.error().to_string();
       },
       "7.0"},
      {"f32 large integer rounds once", "16777217",
       [](const Value& v) {
         // 16777217 is 2^24 + 1, which a float cannot hold. It lies exactly between 16777216 and
         // 16777218, and rounding to even picks the lower.
         auto r = read_f32(v);
         return r ? f32_text(*r) : r.error().to_string();
       },
       "16777216.0"},
      {"f32 beyond range", "1e39",
       [](const Value& v) {
         auto r = read_f32(v);
         // Going beyond the float range is no error here; the result is infinity. f32_text writes
         // that as null, so the suffix is added to prove that the value really is infinite and not
         // NaN.
         return r ? f32_text(*r) + (std::isinf(*r) ? " inf" : "") : r.error().to_string();
       },
       "null inf"},
      {"f32 just above max rounds down", "3.4028235677973362e38",
       [](const Value& v) {
         // The input lies just under the midpoint between the largest float and 2^128, so the
         // nearest float is still the largest one. A plain comparison against the float maximum
         // would wrongly treat it as overflow.
         auto r = read_f32(v);
         return r ? f32_text(*r) : r.error().to_string();
       },
       "3.4028235e+38"},
      {"f32 null", "null",
       [](const Value& v) {
         // The writer produces null for infinities and NaN, but null is refused on reading, so
         // such values do not survive a round trip.
         auto r = read_f32(v);
         return r ? f32_text(*r) : r.error().to_string();
       },
       "invalid type: null, expected f32"},
      {"f32 from string", R"("1")",
       [](const Value& v) {
         auto r = read_f32(v);
         return r ? f32_text(*r) : r.error().to_string();
       },
       "invalid type: string \"1\", expected f32"},
      {"f64 negative integer", "-3",
       [](const Value& v) {
         // Float readers do accept integer kinds, the reverse of the integer readers' refusal of
         // 2.0.
         auto r = read_f64(v);
         return r ? f64_text(*r) : r.error().to_string();
       },
       "-3.0"},
      {"f64 map", "{}",
       [](const Value& v) {
         auto r = read_f64(v);
         return r ? f64_text(*r) : r.error().to_string();
       },
       "invalid type: map, expected f64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(c.read(*v), c.result);
  }
}

TEST(JsonMessages, DebugQuote) {
  struct Case {
    const char* name;
    std::string input;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"single quote kept", "it's", R"("it's")"},
      {"named controls", std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"other controls", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"C1 control", "\xc2\x85", R"("\u{85}")"},
      {"printable non-ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u{a0}b")"},
      {"soft hyphen", "\xc2\xad", R"("\u{ad}")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u{200b}")"},
      {"line separator", "\xe2\x80\xa8", R"("\u{2028}")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
      {"combining mark", "e\xcc\x81", R"("e\u{301}")"},
      {"private use", "\xee\x80\x80", R"("\u{e000}")"},
      {"invalid byte", "a\xff", "\"a\xef\xbf\xbd\""},
      {"hyphenated id with space", " 0190a5c4-0000-7000-8000-000000000000",
       R"(" 0190a5c4-0000-7000-8000-000000000000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quote(c.input), c.quoted);
  }
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    std::string input;
    const char* json;
  };
  // Only what JSON requires is escaped: the quote, the backslash and bytes below 0x20, with the
  // short form where one exists and four hex digits otherwise. DEL and U+2028 go out as raw bytes,
  // although debug_quote escapes both.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\", R"("a\"b\\")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"solidus and DEL kept", "/\x7f", "\"/\x7f\""},
      {"non-ASCII as bytes", "\xc3\xa9\xe2\x80\xa8", "\"\xc3\xa9\xe2\x80\xa8\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    write_string(out, c.input);
    EXPECT_EQ(out, c.json);
    // Reading the text back guards against an expected string that is itself wrong, and shows that
    // the NUL survives.
    auto back = parse(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->as_string(), c.input);
  }
}

TEST(JsonWriter, F32NumberText) {
  struct Case {
    const char* name;
    float value;
    const char* text;
  };
  // Plain notation covers decimal exponents -6 to 12, and the exponent form on either side writes
  // a plus sign for large values. Digits are the fewest that read back to the same float, padded
  // with zeros: 123456789.0f is stored as 123456792 and written as 123456790.0. When two
  // candidates are equally near, the even last digit wins, so 0.000244140625 ends in 62 and
  // 0.00146484375 in 38.
  const Case cases[] = {
      {"zero", 0.0f, "0.0"},
      {"negative zero", -0.0f, "-0.0"},
      {"one", 1.0f, "1.0"},
      {"whole", 45.0f, "45.0"},
      {"hundred", 100.0f, "100.0"},
      {"minus hundred", -100.0f, "-100.0"},
      {"rounded whole", 123456789.0f, "123456790.0"},
      {"fraction", 1.5f, "1.5"},
      {"fraction two places", 12.25f, "12.25"},
      {"half", 0.5f, "0.5"},
      {"small", 0.02f, "0.02"},
      {"third", 1.0f / 3.0f, "0.33333334"},
      {"exponent -6 plain", 0.000001f, "0.000001"},
      {"exponent -6 with digits", 0.0000012345f, "0.0000012345"},
      {"exponent -7", 1e-7f, "1e-7"},
      {"exponent -7 with digits", 1.5e-7f, "1.5e-7"},
      {"exponent -7 five", 5e-7f, "5e-7"},
      {"just below a millionth", std::nextafter(0.000001f, 0.0f), "9.999999e-7"},
      {"exponent 12 plain", 1e12f, "1000000000000.0"},
      {"exponent 12 with digits", 1.5e12f, "1500000000000.0"},
      {"exponent 13", 1e13f, "1e+13"},
      {"exponent 13 with digits", 1.2345678e13f, "1.2345678e+13"},
      {"largest", std::numeric_limits<float>::max(), "3.4028235e+38"},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(), "1e-45"},
      {"smallest normal", std::numeric_limits<float>::min(), "1.1754944e-38"},
      {"tie to even", std::ldexp(1.0f, -12), "0.00024414062"},
      {"tie to even again", 3.0f * std::ldexp(1.0f, -11), "0.0014648438"},
      {"develop example", -1.25f, "-1.25"},
      {"crop example", 0.05f, "0.05"},
      {"infinity", std::numeric_limits<float>::infinity(), "null"},
      {"minus infinity", -std::numeric_limits<float>::infinity(), "null"},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f32_text(c.value), c.text);
  }
}

TEST(JsonWriter, F64NumberText) {
  struct Case {
    const char* name;
    double value;
    const char* text;
  };
  // For doubles the plain range is -5 to 15, not the -6 to 12 of floats. Hence 0.000001 is written
  // plainly as a float but as 1e-6 here, and 1e15 is plain here but not as a float.
  const Case cases[] = {
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"tenth", 0.1, "0.1"},
      {"latitude", 48.858844, "48.858844"},
      {"longitude", -122.41941550000001, "-122.41941550000001"},
      {"exponent -5 plain", 0.00001, "0.00001"},
      {"exponent -6", 0.000001, "1e-6"},
      {"exponent -6 with digits", 0.0000015, "1.5e-6"},
      {"exponent 15 plain", 1e15, "1000000000000000.0"},
      {"two to the 53", 9007199254740992.0, "9007199254740992.0"},
      {"exponent 16", 1e16, "1e+16"},
      {"exponent 16 with digits", 1.5e16, "1.5e+16"},
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f64_text(c.value), c.text);
  }
}

// Significant digits of a number text: no sign, point, exponent, leading or trailing zeros.
std::string significant_digits(std::string_view text) {
  std::string d;
  for (char c : text) {
    // Digits of the exponent say nothing about precision and must not be counted.
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  const auto first = d.find_first_not_of('0');
  // A text for zero has no significant digits. Returning here also means that the erase calls
  // below have a non-zero digit to find.
  if (first == std::string::npos) return "";
  d.erase(0, first);
  // For "120.0" the collected digits are 1200, and cutting the trailing zeros leaves 12, so
  // padding in one layout does not count against another.
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

// Our layout against the bits and against an independent shortest-digit generator.
template <typename F, typename Bits>
void check_random_texts(int lo, int hi, std::uint64_t seed) {
  // A fixed seed makes each run test the same values, so a failure can be repeated.
  std::mt19937_64 rng(seed);
  int checked = 0;
  while (checked < 200000) {
    // Random bits rather than random numbers spread the values over the whole exponent range,
    // subnormals included. For float the cast keeps the low 32 bits.
    const Bits bits = static_cast<Bits>(rng());
    const F v = std::bit_cast<F>(bits);
    // Infinities and NaN are written as null and have nothing to compare. They are skipped before
    // counting, so the total is 200000 finite values.
    if (!std::isfinite(v)) continue;
    ++checked;
    std::string text;
    if constexpr (sizeof(F) == 4) {
      text = f32_text(v);
    } else {
      text = f64_text(v);
    }
    F back;
    if constexpr (sizeof(F) == 4) {
      // Parses directly to float. Going through double would round twice and could land on a
      // neighbouring float.
      back = std::strtof(text.c_str(), nullptr);
    } else {
      back = std::strtod(text.c_str(), nullptr);
    }
    // Compares bits, not numbers, so a lost minus sign on zero is caught as well.
    ASSERT_EQ(std::bit_cast<Bits>(back), bits) << text;
    // Zero has passed the round trip, but it has no logarithm for the exponent estimate below.
    if (v == 0) continue;
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest, its own layout
    // At most as many digits, not equally many: to_chars aims for the fewest characters and may
    // write a large whole number exactly, as 123456792 with nine digits where eight are enough.
    // The pointer bounds the view because to_chars adds no terminator.
    ASSERT_LE(significant_digits(text).size(), significant_digits({buf, r.ptr}).size()) << text;
    // The layout: exponent form exactly outside lo..hi.
    const auto e = text.find('e');
    // An estimate only, since log10 can round across a power of ten. The plain-form check
    // therefore allows one step of slack at each end, while the exponent form is checked exactly
    // from its own text.
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(static_cast<double>(back)))));
    if (e == std::string::npos) {
      // Without the point, a whole number would be read back as an integer kind instead of f64.
      ASSERT_NE(text.find('.'), std::string::npos) << text;
      ASSERT_TRUE(exponent >= lo - 1 && exponent <= hi + 1) << text;
    } else {
      // atoi accepts the leading sign, giving 13 for "+13" and -7 for "-7".
      int f = std::atoi(text.c_str() + e + 1);
      ASSERT_TRUE(f < lo || f > hi) << text;
      ASSERT_EQ(text[e + 1] == '+', f > 0) << text;
    }
  }
}

// The two bounds are the inclusive plain-notation range for f32 and must match the writer's
// layout.
TEST(JsonWriter, F32TextDifferentialOnRandomBits) { check_random_texts<float, std::uint32_t>(-6, 12, 0x5eed1234); }

TEST(JsonWriter, F64TextDifferentialOnRandomBits) { check_random_texts<double, std::uint64_t>(-5, 15, 0xfeedbeef); }

TEST(JsonWriter, StreamingWriterPlacesSeparators) {
  std::string out;
  // The writer appends to the string it is given and places commas and colons itself; callers only
  // make calls in document order, with a key before each member's value and an end for each begin.
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.u64(1);
  w.key("b");
  w.begin_array();
  w.i64(-2);
  w.f32(0.5f);
  w.boolean(true);
  w.null();
  // Empty containers inside an array check that the separator state is restored after a nested
  // end: a comma follows `{}`, and there is none before the first element.
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("c\n");
  w.string("x\"y");
  w.key("d");
  // The text goes in verbatim, without checking or escaping here, but it still counts as the
  // member's value, so the next key gets its comma.
  w.raw(R"({"k":[]})");
  w.key("e");
  w.f64(1e16);
  w.end_object();
  EXPECT_EQ(out, R"({"a":1,"b":[-2,0.5,true,null,{},[]],"c\n":"x\"y","d":{"k":[]},"e":1e+16})");
  auto back = parse(out);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
}

TEST(JsonWriter, ValueTreesRoundTrip) {
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null,-3,1.5,"x"],"b":{"c":[]},"d":{}})",
      R"([18446744073709551615,-9223372036854775808,-0.0,1e-7,1e+300,"\u0000\n\u001f"])",
      R"("h\u00e9")",
      "0",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto v = parse(t);
    ASSERT_TRUE(v.has_value());
    const std::string once = to_string(*v);
    auto again = parse(once);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(to_string(*again), once);
  }
  // White space goes and numbers take the shortest form, 1.50 to 1.5 and 2e0 to 2.0, but members
  // stay in their original order with "b" first.
  EXPECT_EQ(to_string(*parse(R"( { "b" : 1 , "a" : [ 1.50 , 2e0 ] } )")), R"({"b":1,"a":[1.5,2.0]})");
}

TEST(JsonWriter, SortedWritingAndCanonicalForm) {
  struct Case {
    const char* name;
    const char* input;
    const char* sorted;
  };
  // Keys are ordered by their UTF-8 bytes, not alphabetically: B (0x42), _ (0x5f), a (0x61), then
  // ab after its own prefix, and é last because its first byte is 0xc3. Sorting reaches objects
  // inside arrays but leaves the elements in place. Of duplicate keys only the last value remains,
  // so a:1 is dropped for a:3.
  const Case cases[] = {
      {"flat", R"({"b":1,"a":2,"c":3})", R"({"a":2,"b":1,"c":3})"},
      {"nested in arrays", R"([{"z":1,"y":[{"b":0,"a":0}]}])", R"([{"y":[{"a":0,"b":0}],"z":1}])"},
      {"byte order", R"({"a":1,"B":2,"_":3,"\u00e9":4,"ab":5})", R"({"B":2,"_":3,"a":1,"ab":5,"é":4})"},
      {"last duplicate kept", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"arrays keep order", R"([3,1,2])", R"([3,1,2])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.input);
    ASSERT_TRUE(v.has_value());
    std::string out;
    write_sorted(out, *v);
    EXPECT_EQ(out, c.sorted);
    Value canon = *v;
    // Changes the tree in place, hence the copy. to_string writes members in stored order, so a
    // match shows that the tree itself was sorted and stripped of duplicates, and that both routes
    // agree.
    canonicalize(canon);
    EXPECT_EQ(to_string(canon), c.sorted);
  }
}

}  // namespace
}  // namespace brisolt::json
