/*
 * Checks the JSON writer and readers for operations and their bodies against fixed texts: exact
 * output, accepted input variants, and the exact wording and position of errors. Texts use
 * three-character placeholders that expand() swaps for full identifiers, while id() turns the same
 * placeholders into typed values, so a value and its text stay in step. goldens() pairs body
 * values with their texts and feeds several tests. Tables of ReadCase go through run_read_cases(),
 * which writes a successful read back as JSON or renders the error, so one string comparison
 * settles both outcomes. The last tests cover the value-tree readers, non-finite numbers and a
 * larger round trip.
 */
#include "model/op.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brisolt::model {
namespace {

// Fixed identifiers; texts stand for them as short placeholders in the tables below.
struct Named {
  // Must be exactly three bytes, because expand() cuts out that many at each match.
  const char* short_name;
  // Lower-case hyphenated form, as the writer puts it out. Expected texts are compared byte for
  // byte, so another spelling of the same identifier would not match.
  const char* text;
};
// Pairs such as `@K1` and `@K0` let one text name two ids of the same type, for example a keyword
// and its parent.
constexpr Named kIds[] = {
    {"@A1", "01900000-0000-7000-8000-0000000000a1"}, {"@A2", "01900000-0000-7000-8000-0000000000a2"},
    {"@K1", "01900000-0000-7000-8000-0000000000b1"}, {"@K0", "01900000-0000-7000-8000-0000000000b0"},
    {"@C1", "01900000-0000-7000-8000-0000000000c1"}, {"@C0", "01900000-0000-7000-8000-0000000000c0"},
    {"@S1", "01900000-0000-7000-8000-0000000000d1"}, {"@F1", "01900000-0000-7000-8000-0000000000e1"},
    {"@OP", "01900000-0000-7000-8000-0000000000f1"}, {"@LB", "01900000-0000-7000-8000-0000000000f2"},
    {"@DV", "01900000-0000-7000-8000-0000000000f3"},
};

// Replaces each placeholder by its identifier text.
std::string expand(std::string text) {
  // The short names are distinct and no identifier text contains `@`, so the order of the entries
  // does not matter and inserted text is not expanded again.
  for (const Named& n : kIds) {
    // The search resumes at the replaced position, not past it, and still ends because the
    // inserted text holds no placeholder. Each match grows the text by 33 bytes (3 out, 36 in), so
    // offsets taken before expansion do not hold afterwards.
    for (std::size_t at = text.find(n.short_name); at != std::string::npos; at = text.find(n.short_name, at)) {
      text.replace(at, 3, n.text);
    }
  }
  return text;
}

// Finds the placeholder in kIds and parses its text as the requested id type. Nothing here ties a
// placeholder to one type, so the caller has to pair them, such as `@A1` with AssetId.
template <typename IdT>
IdT id(const char* short_name) {
  for (const Named& n : kIds) {
    if (std::string_view(n.short_name) == short_name) return IdT::from_str(n.text).value();
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has to
  // be returned.
  ADD_FAILURE() << "no id " << short_name;
  return IdT();
}

// Must change together with kMetaText. The lens is deliberately not set here, which puts one null
// among the filled members.
AssetMeta sample_meta() {
  AssetMeta m;
  // The last argument is in nanoseconds: 250'000'000 becomes the `.250` at the end of the time in
  // kMetaText.
  m.capture_time = CaptureTime::make(2024, 5, 1, 12, 30, 45, 250'000'000);
  m.capture_offset_minutes = 120;
  m.camera_make = "Canon";
  m.camera_model = "EOS R5";
  m.width = 8192;
  m.height = 5464;
  m.orientation = 1;
  m.gps = GpsPosition{48.8584, 2.2945};
  m.iso = 100;
  m.exposure = "1/250";
  m.aperture = 2.8f;
  m.focal_length = 50.0f;
  return m;
}
// Expected text of sample_meta(): fixed member order, no spaces, and null for the unset lens
// instead of a left-out member. Whole floats keep a decimal part (`50.0`), and 2.8f appears as
// `2.8`, not as the 2.79999995... it would show when widened to double.
constexpr const char* kMetaText =
    R"({"capture_time":"2024-05-01T12:30:45.250","capture_offset_minutes":120,"camera_make":"Canon",)"
    R"("camera_model":"EOS R5","lens":null,"width":8192,"height":5464,"orientation":1,)"
    R"("gps":[48.8584,2.2945],"iso":100,"exposure":"1/250","aperture":2.8,"focal_length":50.0})";

FileMeta sample_file() {
  FileMeta f;
  f.file = id<FileId>("@F1");
  f.role = FileRole::original;
  f.blake3 = std::string(64, 'a');
  f.sha256 = std::string(64, 'b');
  // Larger than 4294967295, so passing the size through 32 bits anywhere would change the number
  // and fail the comparison.
  f.size = 12345678901ull;
  f.format = "jpg";
  f.name = "IMG_0001.JPG";
  return f;
}
// Built as a std::string because the digests are made by repeating a character 64 times. It has to
// match sample_file() member for member.
const std::string kFileText = R"({"file":"@F1","role":"original","blake3":")" + std::string(64, 'a') +
                              R"(","sha256":")" + std::string(64, 'b') +
                              R"(","size":12345678901,"format":"jpg","name":"IMG_0001.JPG"})";

// Sets only some members; kDevelopText shows the remaining ones as `0.0`, because the writer does
// not leave out members that hold their default.
Develop sample_develop() {
  Develop d;
  d.exposure = 0.5f;
  d.contrast = 12.0f;
  d.angle = -1.25f;
  // None of these four numbers is exact in binary. They must still come out in their short form:
  // 0.1f is written as `0.1`, not as 0.10000000149.
  d.crop = Crop{0.1f, 0.05f, 0.8f, 0.9f};
  return d;
}
constexpr const char* kDevelopText =
    R"({"exposure":0.5,"contrast":12.0,"highlights":0.0,"shadows":0.0,"whites":0.0,"blacks":0.0,)"
    R"("temperature":0.0,"tint":0.0,"vibrance":0.0,"saturation":0.0,"angle":-1.25,)"
    R"("crop":{"x":0.1,"y":0.05,"w":0.8,"h":0.9}})";

// The text has to be valid JSON, since the result is unwrapped without a check. Members keep the
// order given, which lets a query value start out unsorted.
json::Value query_value(std::string_view text) { return json::parse(text).value(); }

// One value with the exact text it must produce. The name only labels failures through
// SCOPED_TRACE.
struct Golden {
  const char* name;
  OpBody body;
  std::string text;  // with placeholders
};

// Needs at least one entry for each body kind, because GoldenBodiesOfEveryKind fails for a kind
// without one. An added entry is also picked up by the whole-operation test and by the short-array
// check at the end of the error test.
std::vector<Golden> goldens() {
  std::vector<Golden> g;
  g.push_back({"asset_create", AssetCreate{id<AssetId>("@A1"), sample_meta()},
               std::string(R"({"type":"asset_create","asset":"@A1","meta":)") + kMetaText + "}"});
  // Empty metadata is written with every member present as null, so a missing value and a missing
  // member do not look alike in the output.
  g.push_back({"asset_create with empty meta", AssetCreate{id<AssetId>("@A1"), AssetMeta{}},
               R"({"type":"asset_create","asset":"@A1","meta":{"capture_time":null,)"
               R"("capture_offset_minutes":null,"camera_make":null,"camera_model":null,"lens":null,)"
               R"("width":null,"height":null,"orientation":null,"gps":null,"iso":null,"exposure":null,)"
               R"("aperture":null,"focal_length":null}})"});
  g.push_back({"asset_set rating", AssetSet{id<AssetId>("@A1"), RatingValue{Rating::try_from(3).value()}},
               R"({"type":"asset_set","asset":"@A1","value":{"field":"rating","value":3}})"});
  // An unset label is written as an explicit null value; the `value` member stays.
  g.push_back({"asset_set label removed", AssetSet{id<AssetId>("@A1"), LabelValue{}},
               R"({"type":"asset_set","asset":"@A1","value":{"field":"label","value":null}})"});
  g.push_back(
      {"asset_set develop", AssetSet{id<AssetId>("@A1"), DevelopValue{sample_develop()}},
       std::string(R"({"type":"asset_set","asset":"@A1","value":{"field":"develop","value":)") + kDevelopText + "}}"});
  g.push_back({"asset_set stack", AssetSet{id<AssetId>("@A1"), StackValue{id<StackId>("@S1")}},
               R"({"type":"asset_set","asset":"@A1","value":{"field":"stack","value":"@S1"}})"});
  g.push_back({"file_add", FileAdd{id<AssetId>("@A1"), sample_file()},
               R"({"type":"file_add","asset":"@A1","file":)" + kFileText + "}"});
  g.push_back({"keyword_create at the top", KeywordCreate{id<KeywordId>("@K1"), std::nullopt, "Birds"},
               R"({"type":"keyword_create","keyword":"@K1","parent":null,"name":"Birds"})"});
  g.push_back({"keyword_create with parent and escapes",
               KeywordCreate{id<KeywordId>("@K1"), id<KeywordId>("@K0"), "V\xc3\xb6gel \"wild\"\n\x01"},
               R"({"type":"keyword_create","keyword":"@K1","parent":"@K0","name":"V)"
               "\xc3\xb6"
               R"(gel \"wild\"\n\u0001"})"});
  // An empty name is a value of its own and is written as `""`, not treated as missing.
  g.push_back({"keyword_rename to empty", KeywordRename{id<KeywordId>("@K1"), ""},
               R"({"type":"keyword_rename","keyword":"@K1","name":""})"});
  g.push_back({"tag", Tag{id<AssetId>("@A1"), id<KeywordId>("@K1"), true},
               R"({"type":"tag","asset":"@A1","keyword":"@K1","present":true})"});
  // An absent query is left out of the text altogether, unlike an absent parent, which is written
  // as null in the next entry.
  g.push_back({"collection_create without query",
               CollectionCreate{id<CollectionId>("@C1"), id<CollectionId>("@C0"), "Trips", CollectionKind::manual,
                                std::nullopt},
               R"({"type":"collection_create","collection":"@C1","parent":"@C0","name":"Trips","kind":"manual"})"});
  // The query goes in as text, min_rating, a and comes out as a, min_rating, text. Sorting also
  // reaches the object inside the array (y, x becomes x, y), while array elements keep their
  // order.
  g.push_back({"collection_create with query",
               CollectionCreate{id<CollectionId>("@C1"), std::nullopt, "Best", CollectionKind::smart,
                                query_value(R"({"text":"x","min_rating":4,"a":[{"y":2,"x":1.5}]})")},
               R"({"type":"collection_create","collection":"@C1","parent":null,"name":"Best","kind":"smart",)"
               R"("query":{"a":[{"x":1.5,"y":2}],"min_rating":4,"text":"x"}})"});
  g.push_back({"collection_rename", CollectionRename{id<CollectionId>("@C1"), "Trips 2024"},
               R"({"type":"collection_rename","collection":"@C1","name":"Trips 2024"})"});
  g.push_back({"collection_trash", CollectionTrash{id<CollectionId>("@C1"), false},
               R"({"type":"collection_trash","collection":"@C1","trashed":false})"});
  g.push_back({"membership", Membership{id<CollectionId>("@C1"), id<AssetId>("@A1"), false},
               R"({"type":"membership","collection":"@C1","asset":"@A1","present":false})"});
  g.push_back({"stack_create", StackCreate{id<StackId>("@S1"), StackKind::bracket, id<AssetId>("@A2")},
               R"({"type":"stack_create","stack":"@S1","kind":"bracket","cover":"@A2"})"});
  g.push_back({"stack_cover", StackCover{id<StackId>("@S1"), id<AssetId>("@A2")},
               R"({"type":"stack_cover","stack":"@S1","cover":"@A2"})"});
  return g;
}

TEST(OpJson, GoldenBodiesOfEveryKind) {
  // Indexed by the position of the alternative in the OpBody variant. The size here and the bound
  // of the final loop must both follow the number of kinds when one is added.
  bool seen[12] = {};
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    seen[g.body.index()] = true;
    const std::string text = expand(g.text);
    EXPECT_EQ(to_json(g.body), text);
    auto back = parse_op_body(text);
    // ASSERT leaves the test on failure, which the dereferences below depend on. The streamed
    // message is evaluated only when the check fails, so error() is not called on a good result.
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(to_json(*back), text);
    // Equal values, except that the query is kept sorted.
    if (kind_of(g.body) != OpKind::collection_create) {
      // The golden query holds `text` first while the value read back holds `a` first, so
      // collection_create is checked only through its text, in the comparison above.
      EXPECT_EQ(*back, g.body);
    }
    // The value-tree reader agrees with the text reader.
    auto tree = read_op_body(json::parse(text).value());
    ASSERT_TRUE(tree.has_value()) << tree.error().to_string();
    EXPECT_EQ(*tree, *back);
  }
  for (int k = 0; k < 12; ++k) EXPECT_TRUE(seen[k]) << "kind " << k << " has no golden text";
}

Op sample_op() {
  // The stamp packs a number into the bits above the low 16 and a 3 into those low bits:
  // 1718000000000 * 65536 + 3 = 112590848000000003, the `hlc` in kOpText. That is beyond 2^53, so
  // a detour through double would lose the 3.
  return Op{id<OpId>("@OP"), id<LibraryId>("@LB"), Stamp{(1718000000000ull << 16) | 3, id<DeviceId>("@DV")},
            Tag{id<AssetId>("@A1"), id<KeywordId>("@K1"), true}};
}
// Expected text of sample_op(), in the member order the writer uses: id, library, stamp, body.
// Many reader cases below also expect it as their result.
const std::string kOpText = R"({"id":"@OP","library":"@LB","stamp":{"hlc":112590848000000003,"device":"@DV"},)"
                            R"("body":{"type":"tag","asset":"@A1","keyword":"@K1","present":true}})";

TEST(OpJson, GoldenWholeOperation) {
  const std::string text = expand(kOpText);
  const Op op = sample_op();
  EXPECT_EQ(to_json(op), text);
  auto back = parse_op(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, op);
  EXPECT_EQ(to_json(*back), text);
  // The body member is exactly the text the catalog stores for the body.
  const std::string body = to_json(op.body);
  // Looks for the separately written body text verbatim, followed by the brace that closes the
  // operation, so the nested writer may not format a body differently from the standalone one.
  EXPECT_NE(text.find("\"body\":" + body + "}"), std::string::npos);
  auto tree = read_op(json::parse(text).value());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(*tree, op);
}

TEST(OpJson, EveryGoldenBodyInsideAnOperation) {
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    Op op = sample_op();
    // Only the body changes between rounds; id, library and stamp stay those of sample_op().
    op.body = g.body;
    const std::string text = to_json(op);
    auto back = parse_op(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Compares texts and not values, since a query comes back with its members sorted and would
    // not equal the value that went in.
    EXPECT_EQ(to_json(*back), text);
  }
}

// Column of the last byte of `marker` (its first occurrence, or `nth` occurrence) in a
// one-line text.
std::size_t column_after(const std::string& text, const std::string& marker, int nth = 1) {
  // npos also means "nothing found yet" and makes the first search start at offset 0.
  std::size_t at = std::string::npos;
  // Later rounds start one byte after the previous match. In `{"type":"tag","type":"tag"}` the
  // marker `"type"` is found at offset 1, then at 14 for nth = 2.
  for (int i = 0; i < nth; ++i) at = text.find(marker, at == std::string::npos ? 0 : at + 1);
  // EXPECT only records the failure and goes on, so a misspelt marker shows up here by its own
  // text, before the column derived from it fails to match.
  EXPECT_NE(at, std::string::npos) << marker;
  // Offset counted from 0 plus length gives the column of the last marker byte counted from 1: 14
  // + 6 = 20 in the example above. Columns count bytes, not characters.
  return at + marker.size();
}

// A case may stop after `expected`; the defaults then mean that no position is appended.
struct ReadCase {
  const char* name;
  std::string input;        // with placeholders
  std::string expected;     // the body's text as written back, or the exact error
  std::string marker = {};  // when set, the error ends in " at line 1 column C" after it
  // Counts from 1 and has an effect only together with a marker.
  int nth = 1;
};

// Reads each case's input with `parse`; the value written back, or the exact error, must match.
template <class Parse>
void run_read_cases(const std::vector<ReadCase>& cases, Parse parse) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Input, expected text and marker are all expanded before anything is measured, because the
    // parser reports columns in the expanded text, where each identifier takes 36 bytes and not 3.
    const std::string input = expand(c.input);
    std::string expected = expand(c.expected);
    if (!c.marker.empty()) {
      // Assumes that the input is a single line up to the error. Cases with line breaks before the
      // error are checked separately in PositionsCountLines.
      expected += " at line 1 column " + std::to_string(column_after(input, expand(c.marker), c.nth));
    }
    auto value = parse(input);
    // A case does not say whether it should succeed. An unexpected error, or an unexpected
    // success, appears as a readable difference between the two strings.
    EXPECT_EQ(value ? to_json(*value) : value.error().to_string(), expected);
  }
}

void run_body_cases(const std::vector<ReadCase>& cases) {
  run_read_cases(cases, [](std::string_view text) { return parse_op_body(text); });
}

const std::string kTagText = R"({"type":"tag","asset":"@A1","keyword":"@K1","present":true})";
// Tail shared by the unknown-kind errors. It lists the kinds in a fixed order, so a new kind has
// to be added here at the same place as in the reader's message.
const std::string kUnknownKind =
    "expected one of `asset_create`, `asset_set`, `file_add`, `keyword_create`, `keyword_rename`, "
    "`tag`, `collection_create`, `collection_rename`, `collection_trash`, `membership`, "
    "`stack_create`, `stack_cover`";

TEST(OpJson, BodyReaderAcceptsEveryShape) {
  // Each input here must read, so no case has a marker. Names match by exact case: `Present` is
  // skipped as unknown. Left-out and null mean the same for parent, query, label and stack.
  // Repeated members inside a query are tolerated, with the last one kept, and its numbers are
  // rewritten (`2.50` to `2.5`, `-0` to `-0.0`, `1e16` to `1e+16`). In array form the kind comes
  // first, then the fields in order; only the final query may be dropped.
  run_body_cases({
      {"type last", R"({"asset":"@A1","keyword":"@K1","present":true,"type":"tag"})", kTagText},
      {"members in any order", R"({"present":true,"type":"tag","keyword":"@K1","asset":"@A1"})", kTagText},
      {"unknown members skipped",
       R"({"type":"tag","extra":{"deep":[1,2,{"x":null}]},"asset":"@A1","Present":7,"keyword":"@K1","present":true})",
       kTagText},
      {"white space everywhere",
       " \n\t{ \"type\" : \"tag\" ,\r\n \"asset\" : \"@A1\", \"keyword\":\"@K1\", \"present\" : true } \n\t ",
       kTagText},
      {"ids in other forms",
       R"({"type":"tag","asset":"{01900000-0000-7000-8000-0000000000A1}","keyword":"urn:uuid:01900000-0000-7000-8000-0000000000b1","present":true})",
       kTagText},
      {"parent left out", R"({"type":"keyword_create","keyword":"@K1","name":"Birds"})",
       R"({"type":"keyword_create","keyword":"@K1","parent":null,"name":"Birds"})"},
      {"parent null", R"({"type":"keyword_create","parent":null,"keyword":"@K1","name":"Birds"})",
       R"({"type":"keyword_create","keyword":"@K1","parent":null,"name":"Birds"})"},
      {"query null is no query",
       R"({"type":"collection_create","collection":"@C1","name":"x","kind":"smart","query":null})",
       R"({"type":"collection_create","collection":"@C1","parent":null,"name":"x","kind":"smart"})"},
      {"query sorted, last duplicate kept",
       R"({"type":"collection_create","query":{"b":1,"a":{"d":[3,{"z":0,"y":-0}],"c":2.50},"b":"last"},"collection":"@C1","name":"x","kind":"smart"})",
       R"({"type":"collection_create","collection":"@C1","parent":null,"name":"x","kind":"smart","query":{"a":{"c":2.5,"d":[3,{"y":-0.0,"z":0}]},"b":"last"}})"},
      {"query of other types",
       R"({"type":"collection_create","collection":"@C1","name":"x","kind":"smart","query":[1e16,"s",true]})",
       R"({"type":"collection_create","collection":"@C1","parent":null,"name":"x","kind":"smart","query":[1e+16,"s",true]})"},
      {"kind as a one-key map", R"({"type":"stack_create","stack":"@S1","kind":{"burst":null},"cover":"@A1"})",
       R"({"type":"stack_create","stack":"@S1","kind":"burst","cover":"@A1"})"},
      {"kind as a one-key map with an empty object",
       R"({"type":"stack_create","stack":"@S1","kind":{"pair":{}},"cover":"@A1"})",
       R"({"type":"stack_create","stack":"@S1","kind":"pair","cover":"@A1"})"},
      {"asset value with value first", R"({"type":"asset_set","asset":"@A1","value":{"value":5,"field":"rating"}})",
       R"({"type":"asset_set","asset":"@A1","value":{"field":"rating","value":5}})"},
      {"label without value", R"({"type":"asset_set","asset":"@A1","value":{"field":"label"}})",
       R"({"type":"asset_set","asset":"@A1","value":{"field":"label","value":null}})"},
      {"stack without value", R"({"type":"asset_set","asset":"@A1","value":{"field":"stack"}})",
       R"({"type":"asset_set","asset":"@A1","value":{"field":"stack","value":null}})"},
      {"array form", R"(["tag","@A1","@K1",true])", kTagText},
      {"array form with a query", R"(["collection_create","@C1",null,"x","set",{"b":1,"a":2}])",
       R"({"type":"collection_create","collection":"@C1","parent":null,"name":"x","kind":"set","query":{"a":2,"b":1}})"},
      {"array form without the query", R"(["collection_create","@C1","@C0","x","set"])",
       R"({"type":"collection_create","collection":"@C1","parent":"@C0","name":"x","kind":"set"})"},
      {"array form with a null query", R"(["collection_create","@C1","@C0","x","set",null])",
       R"({"type":"collection_create","collection":"@C1","parent":"@C0","name":"x","kind":"set"})"},
      {"array form of one field", R"(["keyword_rename","@K1",""])",
       R"({"type":"keyword_rename","keyword":"@K1","name":""})"},
  });
}

TEST(OpJson, BodyReaderErrorsAndWhereTheyArePlaced) {
  // The presence of a marker is part of the expectation: without one, the error must carry no
  // position. The empty text spells out its position because a marker cannot express column 0. An
  // array's length leaves out the kind, so `["tag","@A1","@K1"]` has length 2. With the parent
  // missing from an array, `Birds` is read as an id: `B` passes as a hex digit, so `i` at index 1
  // is the first bad character.
  run_body_cases({
      // Found while scanning or finding the kind: with a position.
      {"null body", "null", "invalid type: null, expected internally tagged enum OpBody", "null"},
      {"string body", R"("tag")", "invalid type: string \"tag\", expected internally tagged enum OpBody", R"("tag")"},
      {"number body", " 12", "invalid type: integer `12`, expected internally tagged enum OpBody", "12"},
      {"boolean body", "false", "invalid type: boolean `false`, expected internally tagged enum OpBody", "false"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"empty object", "{}", "missing field `type`", "{}"},
      {"no type", R"({"asset":"@A1","present":true})", "missing field `type`", "true}"},
      {"empty array", "[]", "missing field `type`", "[]"},
      {"two types", R"({"type":"tag","type":"tag"})", "duplicate field `type`", R"("type")", 2},
      {"unknown kind capital", R"({"type":"Tag","asset":"@A1"})", "unknown variant `Tag`, " + kUnknownKind, R"("Tag")"},
      {"unknown kind with a space", R"({"asset":"@A1","type":"tag "})", "unknown variant `tag `, " + kUnknownKind,
       R"("tag ")"},
      {"unknown kind found before a later syntax error", R"({"type":"nope",)",
       "unknown variant `nope`, " + kUnknownKind, R"("nope")"},
      {"unknown kind in array form", R"(["retag","@A1"])", "unknown variant `retag`, " + kUnknownKind, R"("retag")"},
      {"type is a number", R"({"type":5})", "invalid type: integer `5`, expected variant identifier", "5"},
      {"type is null", R"({"asset":"@A1","type":null})", "invalid type: null, expected variant identifier", "null"},
      {"array kind is a number", "[1,2]", "invalid type: integer `1`, expected variant identifier", "1"},
      {"trailing characters", kTagText + " x", "trailing characters", " x"},
      {"trailing second value", kTagText + "{}", "trailing characters", "}{"},
      {"cut short", R"({"type":"tag",)", "EOF while parsing a value", ","},
      {"missing comma", R"({"type":"tag" "asset":"@A1"})", "expected `,` or `}`", R"(" ")"},
      {"syntax error in a skipped member", R"({"type":"tag","x":[1,]})", "trailing comma", ",]"},
      // Found in the kind's fields: no position.
      {"tag without present", R"({"type":"tag","asset":"@A1","keyword":"@K1"})", "missing field `present`"},
      {"membership without present", R"({"type":"membership","collection":"@C1","asset":"@A1"})",
       "missing field `present`"},
      {"collection_trash without trashed", R"({"type":"collection_trash","collection":"@C1"})",
       "missing field `trashed`"},
      {"collection_create without kind", R"({"type":"collection_create","collection":"@C1","name":"x"})",
       "missing field `kind`"},
      {"missing fields reported in field order", R"({"type":"tag","present":true})", "missing field `asset`"},
      {"keyword_create without name", R"({"type":"keyword_create","keyword":"@K1","parent":null})",
       "missing field `name`"},
      {"two assets", R"({"type":"tag","asset":"@A1","asset":"@A1","keyword":"@K1","present":true})",
       "duplicate field `asset`"},
      {"two null parents", R"({"type":"keyword_create","keyword":"@K1","parent":null,"parent":null,"name":"x"})",
       "duplicate field `parent`"},
      {"bad value before a repeated member", R"({"type":"tag","present":1,"present":true})",
       "invalid type: integer `1`, expected a boolean"},
      {"present is 1", R"({"type":"tag","asset":"@A1","keyword":"@K1","present":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"present is a string", R"({"type":"tag","asset":"@A1","keyword":"@K1","present":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"present is null", R"({"type":"tag","asset":"@A1","keyword":"@K1","present":null})",
       "invalid type: null, expected a boolean"},
      {"name is a number", R"({"type":"keyword_rename","keyword":"@K1","name":5})",
       "invalid type: integer `5`, expected a string"},
      {"name is a float", R"({"type":"keyword_rename","keyword":"@K1","name":1.5})",
       "invalid type: floating point `1.5`, expected a string"},
      {"name is a map", R"({"type":"collection_rename","collection":"@C1","name":{}})",
       "invalid type: map, expected a string"},
      {"id is a number", R"({"type":"stack_cover","stack":7,"cover":"@A1"})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {"id is not a UUID", R"({"type":"stack_cover","stack":"abcd","cover":"@A1"})",
       "UUID parsing failed: invalid length: found 4"},
      {"unknown collection kind", R"({"type":"collection_create","collection":"@C1","name":"x","kind":"Smart"})",
       "unknown variant `Smart`, expected one of `manual`, `smart`, `set`"},
      {"kind as an empty map", R"({"type":"stack_create","stack":"@S1","kind":{},"cover":"@A1"})",
       "invalid value: map, expected map with a single key"},
      {"kind as a number", R"({"type":"stack_create","stack":"@S1","kind":1,"cover":"@A1"})",
       "invalid type: integer `1`, expected string or map"},
      {"rating out of range", R"({"type":"asset_set","asset":"@A1","value":{"field":"rating","value":6}})",
       "rating 6 out of range 0..=5"},
      {"rating without value", R"({"type":"asset_set","asset":"@A1","value":{"field":"rating"}})",
       "missing field `value`"},
      {"meta as a string", R"({"type":"asset_create","asset":"@A1","meta":"x"})",
       "invalid type: string \"x\", expected struct AssetMeta"},
      {"file meta without size",
       R"({"type":"file_add","asset":"@A1","file":{"file":"@F1","role":"original","blake3":"","sha256":"","format":"","name":""}})",
       "missing field `size`"},
      {"develop value with null exposure",
       R"({"type":"asset_set","asset":"@A1","value":{"field":"develop","value":{"exposure":null}}})",
       "invalid type: null, expected f32"},
      // The array forms.
      {"array too short", R"(["tag","@A1","@K1"])",
       "invalid length 2, expected struct variant OpBody::Tag with 3 elements"},
      {"array with only the kind", R"(["stack_cover"])",
       "invalid length 0, expected struct variant OpBody::StackCover with 2 elements"},
      {"array too long", R"(["tag","@A1","@K1",true,1])", "invalid length 4, expected 3 elements in sequence"},
      {"array parent cannot be skipped", R"(["keyword_create","@K1","Birds"])",
       "UUID parsing failed: invalid character: found `i` at 1"},
      {"array parent null, name missing", R"(["keyword_create","@K1",null])",
       "invalid length 2, expected struct variant OpBody::KeywordCreate with 3 elements"},
      {"array collection too short", R"(["collection_create","@C1",null,"x"])",
       "invalid length 3, expected struct variant OpBody::CollectionCreate with 5 elements"},
      {"array collection too long", R"(["collection_create","@C1",null,"x","set",null,1])",
       "invalid length 6, expected 5 elements in sequence"},
      {"array bad element before missing ones", R"(["tag",1])",
       "invalid type: integer `1`, expected a formatted UUID string"},
  });
  // Every kind's too-short and too-long messages.
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    // Takes the kind's JSON name from the value itself, so this loop follows goldens() without a
    // list of its own.
    std::string kind(name(kind_of(g.body)));
    // An array holding only the kind has no field elements, hence the length 0 in the message
    // below.
    auto short_body = parse_op_body("[\"" + kind + "\"]");
    ASSERT_FALSE(short_body.has_value());
    // Compares just the beginning, because the rest names the variant and its element count, which
    // differ by kind.
    EXPECT_TRUE(short_body.error().message.starts_with("invalid length 0, expected struct variant OpBody::"))
        << short_body.error().message;
    // A field error in a body read on its own has no position. Inside an operation the same kind
    // of error does get one, as OperationReader checks.
    EXPECT_FALSE(short_body.error().position.has_value());
  }
}

TEST(OpJson, BodyNestingLimit) {
  // The body is level 1, the query level 2: a query of depth 126 reads, 127 does not.
  for (int query_depth : {125, 126, 127}) {
    SCOPED_TRACE(query_depth);
    std::string text = R"({"type":"collection_create","collection":"@C1","name":"x","kind":"smart","query":)";
    // Offset of the query's first bracket in the text that still has placeholders; the prefix is
    // expanded below before it is measured.
    const std::size_t open_at = text.size();
    // The brackets are balanced and the body is closed, so depth is the only thing that can make
    // the read fail.
    text += std::string(static_cast<std::size_t>(query_depth), '[') +
            std::string(static_cast<std::size_t>(query_depth), ']') + "}";
    // A query at level 2 reaches level 128 with its 127th bracket, and the error is placed on that
    // bracket. The prefix has 81 bytes, or 114 once `@C1` is expanded, which gives column 114 +
    // 127 = 241. The value is used only for depth 127.
    const std::size_t column = expand(text.substr(0, open_at)).size() + 127;
    auto body = parse_op_body(expand(text));
    if (query_depth <= 126) {
      EXPECT_TRUE(body.has_value()) << body.error().to_string();
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().to_string(), "recursion limit exceeded at line 1 column " + std::to_string(column));
    }
  }
}

// Same procedure as run_body_cases(), but for whole operations, so good results are written back
// with the writer for Op.
void run_op_cases(const std::vector<ReadCase>& cases) {
  run_read_cases(cases, [](std::string_view text) { return parse_op(text); });
}

// The stamp of sample_op() as text, kept apart so that cases can place it anywhere among the
// members or in the array form.
const std::string kStamp = R"({"hlc":112590848000000003,"device":"@DV"})";
const std::string kTagBody = R"({"type":"tag","asset":"@A1","keyword":"@K1","present":true})";

TEST(OpJson, OperationReader) {
  // Unlike a body read alone, a field error in a nested body gets a position: where the
  // operation's reader stopped. With the body last that is the operation's closing brace; with
  // more members after it, the comma behind the body. Errors met while scanning the body, such as
  // an unknown kind, point at their own spot. A repeated member is reported at its second name,
  // before its value is read. An array with a fifth element is reported as trailing characters.
  run_op_cases({
      {"reverse order", R"({"body":)" + kTagBody + R"(,"stamp":)" + kStamp + R"(,"library":"@LB","id":"@OP"})",
       kOpText},
      {"unknown members skipped",
       R"({"v":2,"id":"@OP","library":"@LB","x":[{"y":null}],"stamp":)" + kStamp + R"(,"body":)" + kTagBody + "}",
       kOpText},
      {"stamp as an array",
       R"({"id":"@OP","library":"@LB","stamp":[112590848000000003,"@DV"],"body":)" + kTagBody + "}", kOpText},
      {"body as an array", R"({"id":"@OP","library":"@LB","stamp":)" + kStamp + R"(,"body":["tag","@A1","@K1",true]})",
       kOpText},
      {"array form", R"(["@OP","@LB",)" + kStamp + "," + kTagBody + "]", kOpText},
      {"white space around", "\n " + expand(kOpText) + " \r\n", kOpText},
      {"missing stamp", R"({"id":"@OP","library":"@LB","body":)" + kTagBody + "}", "missing field `stamp`", "}}"},
      {"missing id checked first", R"({"body":)" + kTagBody + "}", "missing field `id`", "}}"},
      {"empty object", "{}", "missing field `id`", "{}"},
      {"two ids", R"({"id":"@OP","id":"@OP"})", "duplicate field `id`", R"("id")", 2},
      {"two bodies", R"({"body":)" + kTagBody + R"(,"body":1})", "duplicate field `body`", R"("body")", 2},
      {"null", "null", "invalid type: null, expected struct Op", "null"},
      {"string", R"("op")", "invalid type: string \"op\", expected struct Op", R"("op")"},
      {"array too short", R"(["@OP","@LB",)" + kStamp + "]", "invalid length 3, expected struct Op with 4 elements",
       "}]"},
      {"empty array", "[]", "invalid length 0, expected struct Op with 4 elements", "[]"},
      {"array too long", R"(["@OP","@LB",)" + kStamp + "," + kTagBody + ",5]", "trailing characters", ",5"},
      {"bad id", R"({"id":"a","library":"@LB"})", "UUID parsing failed: invalid length: found 1", R"("a")"},
      {"id of the wrong type", R"({"id":true})", "invalid type: boolean `true`, expected a formatted UUID string",
       "true"},
      {"stamp of the wrong type", R"({"stamp":"now"})", "invalid type: string \"now\", expected struct Stamp",
       R"("now")"},
      {"stamp missing device", R"({"stamp":{"hlc":1}})", "missing field `device`", R"(1})"},
      // Errors in the body's fields are placed where reading of the operation stopped.
      {"body field missing, body last",
       R"({"id":"@OP","library":"@LB","stamp":)" + kStamp + R"(,"body":{"type":"tag","asset":"@A1","keyword":"@K1"}})",
       "missing field `present`", "}}"},
      {"body field missing, body first", R"({"body":{"type":"tag","asset":"@A1","keyword":"@K1"},"id":"@OP"})",
       "missing field `present`", R"("@K1"},)"},
      {"body field of the wrong type", R"({"body":{"type":"tag","present":1}})",
       "invalid type: integer `1`, expected a boolean", "}}"},
      {"body too long in array form", R"({"body":["tag","@A1","@K1",true,1]})",
       "invalid length 4, expected 3 elements in sequence", "]}"},
      // Errors found while scanning the body keep their own place.
      {"body kind unknown", R"({"body":{"type":"Tag"},"id":"@OP"})", "unknown variant `Tag`, " + kUnknownKind,
       R"("Tag")"},
      {"body without type", R"({"body":{"present":true},"id":"@OP"})", "missing field `type`", "true}"},
      {"body null", R"({"body":null})", "invalid type: null, expected internally tagged enum OpBody", "null"},
      {"trailing characters", expand(kOpText) + "\n", kOpText},
      {"trailing text", expand(kOpText) + " ;", "trailing characters", ";"},
      {"cut short", R"({"id":"@OP",)", "EOF while parsing a value", ","},
  });
}

TEST(OpJson, PositionsCountLines) {
  const std::string text = expand("{\n  \"id\": \"@OP\",\n  \"body\": {\"type\": \"tag\",\n    \"x\": ]\n}");
  auto op = parse_op(text);
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error().to_string(), "expected value at line 4 column 10");
  auto body = parse_op_body("\n\n  {\"type\": 1}");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().to_string(), "invalid type: integer `1`, expected variant identifier at line 3 column 12");
}

// A parsed tree has no text positions, so these errors end after the message. One message also
// differs from the text reader: an operation array with a fifth element gives a length error here
// instead of trailing characters. Repeated members are still reported, so the tree has to keep
// both of them.
TEST(OpJson, ValueTreeReaders) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"body without type", R"({"asset":"@A1"})", "missing field `type`"},
      {"body with two types", R"({"type":"tag","type":"tag"})", "duplicate field `type`"},
      {"body of the wrong type", "7", "invalid type: integer `7`, expected internally tagged enum OpBody"},
      {"body with an unknown kind", R"(["Tag"])", "unknown variant `Tag`, " + kUnknownKind},
      {"body with a missing field", R"({"type":"tag"})", "missing field `asset`"},
      {"body in array form", R"(["tag","@A1","@K1",true])", kTagText},
      {"op without body", R"({"id":"@OP","library":"@LB","stamp":)" + kStamp + "}", "missing field `body`"},
      {"op with two libraries", R"({"library":"@LB","library":"@LB"})", "duplicate field `library`"},
      {"op in array form", R"(["@OP","@LB",)" + kStamp + "," + kTagBody + "]", kOpText},
      {"op array too short", R"(["@OP"])", "invalid length 1, expected struct Op with 4 elements"},
      {"op array too long", R"(["@OP","@LB",)" + kStamp + "," + kTagBody + ",1]",
       "invalid length 5, expected 4 elements in sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Inputs have to be valid JSON, because the parse is unwrapped directly; only the readers that
    // work on the tree are under test.
    const json::Value v = json::parse(expand(c.input)).value();
    // The start of the case name selects the reader: names beginning with `op` go to read_op(),
    // the others to read_op_body(). A new case has to be named accordingly.
    const bool is_op = std::string_view(c.name).starts_with("op");
    std::string got;
    if (is_op) {
      auto op = read_op(v);
      got = op ? to_json(*op) : op.error().to_string();
    } else {
      auto body = read_op_body(v);
      got = body ? to_json(*body) : body.error().to_string();
    }
    EXPECT_EQ(got, expand(c.expected));
  }
}

// JSON has no notation for NaN or infinity, so such numbers must be written in a form the reader
// accepts. They come back as unset members, and the body as a whole stays readable.
TEST(OpJson, NonFiniteMetadataIsWrittenSoItReadsBack) {
  AssetMeta m = sample_meta();
  m.aperture = std::numeric_limits<float>::quiet_NaN();
  m.focal_length = std::numeric_limits<float>::infinity();
  // Only one of the two coordinates is NaN, yet the whole position is expected to be unset after
  // reading; the finite 2.0 is not kept alone.
  m.gps = GpsPosition{std::numeric_limits<double>::quiet_NaN(), 2.0};
  const OpBody body = AssetCreate{id<AssetId>("@A1"), m};
  const std::string text = to_json(body);
  auto back = parse_op_body(text);
  ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
  // A reference into back, which stays alive to the end of the test. std::get throws if another
  // kind was read.
  const AssetMeta& read = std::get<AssetCreate>(*back).meta;
  EXPECT_FALSE(read.aperture.has_value());
  EXPECT_FALSE(read.focal_length.has_value());
  EXPECT_FALSE(read.gps.has_value());
  // A member with an ordinary value must come through unchanged next to the ones that were
  // dropped.
  EXPECT_EQ(read.camera_make, m.camera_make);
}

TEST(OpJson, RandomBodiesRoundTrip) {
  // Fresh identifiers and varied texts: writing, reading and writing again is stable.
  std::vector<OpBody> bodies;
  // 200 is 16 full rounds of the 12 kinds plus 8, so cases 0 to 7 run 17 times and cases 8 to 11
  // run 16 times.
  for (int i = 0; i < 200; ++i) {
    std::string name = "n" + std::to_string(i);
    // Appended as one char, so a zero byte becomes part of the string and does not end it: i = 64
    // renames a keyword to a name that contains one. For i = 13 the title holds a carriage return.
    name.push_back(static_cast<char>(i % 32));  // control characters get escaped
    // Adds a quote, a backslash and a two-byte UTF-8 letter: two characters that need escaping and
    // one that is more than a single byte.
    name += "\"\\\xc3\xa9";
    switch (i % 12) {
      case 0: bodies.push_back(AssetCreate{AssetId(), i % 2 ? sample_meta() : AssetMeta{}}); break;
      case 1: bodies.push_back(AssetSet{AssetId(), TitleValue{name}}); break;
      case 2: bodies.push_back(FileAdd{AssetId(), sample_file()}); break;
      case 3:
        bodies.push_back(
            KeywordCreate{KeywordId(), i % 2 ? std::optional<KeywordId>(KeywordId()) : std::nullopt, name});
        break;
      case 4: bodies.push_back(KeywordRename{KeywordId(), name}); break;
      case 5: bodies.push_back(Tag{AssetId(), KeywordId(), i % 2 == 0}); break;
      case 6:
        // `z` is placed before `a` on purpose: the writer has to sort them, and the second writing
        // must give the same order as the first.
        bodies.push_back(CollectionCreate{CollectionId(), std::nullopt, name, CollectionKind::smart,
                                          query_value(R"({"z":[1,-2,0.25],"a":")" + std::to_string(i) + "\"}")});
        break;
      case 7: bodies.push_back(CollectionRename{CollectionId(), name}); break;
      case 8: bodies.push_back(CollectionTrash{CollectionId(), i % 2 == 0}); break;
      case 9: bodies.push_back(Membership{CollectionId(), AssetId(), i % 2 == 0}); break;
      case 10: bodies.push_back(StackCreate{StackId(), static_cast<StackKind>(i % 4), AssetId()}); break;
      case 11: bodies.push_back(StackCover{StackId(), AssetId()}); break;
    }
  }
  for (const OpBody& b : bodies) {
    const std::string text = to_json(b);
    auto back = parse_op_body(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
    // Stability is checked on the text, since a query comes back sorted and the values would
    // differ.
    EXPECT_EQ(to_json(*back), text);
    // Wraps the same body in an operation with its own fresh ids, so that the nested path is
    // covered for these bodies as well.
    Op op{OpId(), LibraryId(), Stamp{12345, DeviceId()}, b};
    auto op_back = parse_op(to_json(op));
    ASSERT_TRUE(op_back.has_value());
    EXPECT_EQ(to_json(*op_back), to_json(op));
  }
}

}  // namespace
}  // namespace brisolt::model
