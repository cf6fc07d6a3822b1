// Writes the seed corpora of the fuzz harnesses from our own builders: `fuzz_seeds <folder>` makes
// <folder>/<harness>/<name> for every harness. The committed corpora under fuzz/corpus are its
// output; run `make fuzz-seeds` after changing it.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "catalog/internal/listing_index.h"
#include "listing_catalog.h"
#include "metadata/containers.h"
#include "metadata/dng_builder.h"
#include "model/op.h"
#include "peers/punch.h"
#include "peers/stun.h"
#include "support/fixtures.h"
#include "support/imaging_fixtures.h"
#include "support/lightroom/lightroom_library.h"
#include "support/metadata_tiff_writer.h"

namespace fs = std::filesystem;
namespace json = brisolt::json;
namespace model = brisolt::model;
namespace mt = brisolt::metadata::testing;
using brisolt::testing::TiffWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {

// main sets this once from its single argument before it calls a seed writer, and put builds every
// path on it. While it is empty, a seed would land relative to the working directory.
fs::path g_root;

// The folder is made on each call, which succeeds when it already exists, so the writers need no
// set-up. Within one harness each name must be different, since the same pair gives the same path.
// Nothing here clears old output: a seed that is renamed leaves its former file behind.
void put(const std::string& harness, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_root / harness);
  brisolt::testing::write_file(g_root / harness / name, bytes);
}
// Copies the characters as they are, with the length taken from the view. A plain literal stops at
// its first zero byte, so text holding one needs a view with an explicit length.
void put(const std::string& harness, const std::string& name, std::string_view text) {
  put(harness, name, Bytes(text.begin(), text.end()));
}

// Identifiers from a counter, so the corpus comes out the same on every run.
template <typename IdT>
IdT id(std::uint8_t n) {
  // The high half of byte 6 marks UUID version 7 and the top bits of byte 8 the standard variant,
  // so the result has the form of a real identifier. Only the last byte varies: 9 gives
  // 01900000-0000-7000-8000-000000000009. The same number under two identifier types gives equal
  // bytes, which the types keep apart.
  brisolt::model::UuidBytes b{};
  b[0] = 0x01;
  b[1] = 0x90;
  b[6] = 0x70;
  b[8] = 0x80;
  b[15] = n;
  return IdT::from_bytes(b);
}

void json_seeds() {
  json::Object inner;
  // The largest unsigned 64-bit number; the "numbers" text below holds the value one above it,
  // which no longer fits.
  inner.push_back({"u", json::Value(std::uint64_t{18446744073709551615u})});
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
  // before the minus is applied.
  inner.push_back({"i", json::Value(std::int64_t{-9223372036854775807 - 1})});
  inner.push_back({"f", json::Value(1.5e-7)});
  inner.push_back({"s", json::Value("tab\t quote\" \xc3\xa9 \x01")});
  // Members are appended, not looked up, so the object really holds the key "s" twice and in this
  // order.
  inner.push_back({"s", json::Value("duplicate key")});
  json::Array list{json::Value(true), json::Value(false), json::Value(nullptr), json::Value(std::move(inner))};
  json::Object top;
  // "z" goes in ahead of "a", so the tree is out of key order and the harness's comparison of the
  // sorted form has something to reorder.
  top.push_back({"z", json::Value(std::move(list))});
  top.push_back({"a", json::Value(json::Object{})});
  put("json", "tree", json::to_string(json::Value(std::move(top))));
  // Raw texts, several of them malformed: for those the harness checks that the pull and tree
  // readers report the same error. Counted as the harness's depth does, "deep-127" nests 126
  // arrays, because the number inside adds no level, "deep-127-arrays" nests 127 and "deep-128"
  // nests 128.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"numbers", "[0,-0,1e308,-1.7976931348623157e308,5e-324,1e-400,18446744073709551616,0.1,12.5e+3]"},
      {"escapes", R"(["\u00e9\ud83d\ude00\n\/\\\"", "\u0000", "caf\u00e9"])"},
      {"spaces", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n"},
      {"deep-127", std::string(126, '[') + "1" + std::string(126, ']')},
      {"deep-128", std::string(128, '[') + std::string(128, ']')},
      // 127 arrays are within the limit whatever they hold.
      {"deep-127-arrays", std::string(127, '[') + "1" + std::string(127, ']')},
      {"trailing-comma", R"({"a":1,})"},
      {"unterminated", R"(["abc)"},
      {"bad-escape", R"("\x")"},
      {"lone-surrogate", R"("\ud800")"},
      {"trailing-characters", "{} x"},
  };
  for (const auto& [name, text] : texts) put("json", name, text);
}

// The order matters: op_seeds puts each position into its file names, oplog_seeds derives sequence
// numbers and identifiers from it and picks element 1 by index. Inserting in the middle therefore
// renames or changes the later seeds; appending leaves the existing ones alone.
std::vector<model::OpBody> bodies() {
  model::AssetMeta meta;
  // The last argument is in nanoseconds, so this is a quarter of a second past 12:30:45.
  meta.capture_time = model::CaptureTime::make(2024, 5, 1, 12, 30, 45, 250'000'000);
  meta.capture_offset_minutes = -90;
  meta.camera_make = "Canon";
  meta.width = 8192;
  meta.orientation = 6;
  meta.gps = model::GpsPosition{48.8584, -2.2945};
  meta.exposure = "1/250";
  meta.aperture = 2.8f;
  model::FileMeta file;
  file.file = id<model::FileId>(9);
  file.blake3 = std::string(64, 'a');
  file.sha256 = std::string(64, 'b');
  // Above 4294967295, so a size squeezed into 32 bits would not come back the same.
  file.size = 12345678901ull;
  file.format = "jpg";
  file.name = "IMG_0001.JPG";
  model::Develop develop;
  develop.exposure = 0.5f;
  develop.crop = model::Crop{0.1f, 0.05f, 0.8f, 0.9f};
  const auto a = id<model::AssetId>(1);
  const auto k = id<model::KeywordId>(2);
  const auto c = id<model::CollectionId>(3);
  const auto s = id<model::StackId>(4);
  // Absent and empty values are covered next to full ones: a label with no value, a keyword
  // renamed to empty text and a collection without a parent.
  return {
      model::AssetCreate{a, meta},
      model::AssetSet{a, model::RatingValue{model::Rating::try_from(3).value()}},
      model::AssetSet{a, model::DevelopValue{develop}},
      model::AssetSet{a, model::TitleValue{"t\xc3\xa9"}},
      model::AssetSet{a, model::LabelValue{}},
      model::FileAdd{a, file},
      model::KeywordCreate{k, id<model::KeywordId>(5), "V\xc3\xb6gel"},
      model::KeywordRename{k, ""},
      model::Tag{a, k, true},
      model::CollectionCreate{c, std::nullopt, "Best", model::CollectionKind::smart,
                              json::parse(R"({"text":"x","min_rating":4})").value()},
      model::CollectionRename{c, "Trips"},
      model::CollectionTrash{c, true},
      model::Membership{c, a, false},
      model::StackCreate{s, model::StackKind::bracket, a},
      model::StackCover{s, a},
  };
}

void op_seeds() {
  int n = 0;
  for (const auto& body : bodies()) {
    // The index of the body's alternative picks the name, which is right only while the names are
    // listed in the same order as the alternatives of OpBody.
    const std::string kind(model::EnumNames<model::OpKind>::names[body.index()]);
    // Shifting by 16 leaves the low bits clear, so the 3 is stored beside the larger number
    // without changing it. Every op here shares one id and stamp, which does no harm because each
    // is written to its own file.
    const model::Op op{id<model::OpId>(10), id<model::LibraryId>(11),
                       model::Stamp{(1718000000000ull << 16) | 3, id<model::DeviceId>(12)}, body};
    put("op", std::to_string(n) + "-" + kind, model::to_json(op));
    // The body is also written alone, since the harness tries each input both as a whole operation
    // and as a bare body.
    put("op", std::to_string(n) + "-" + kind + "-body", model::to_json(body));
    ++n;
  }
  put("op", "unknown-kind", R"({"type":"nothing","asset":"x"})");
  put("op", "duplicate-field", R"({"type":"tag","asset":"x","asset":"y"})");
}

// Both byte orders get the same entries, so the two TIFF seeds describe one photo. Directory 0 is
// there from the start; the two added ones hang from it through the link entries.
Bytes exif_block(bool little) {
  TiffWriter w(little);
  const int exif_dir = w.add_dir();
  const int gps_dir = w.add_dir();
  w.link(0, 34665, exif_dir);
  w.link(0, 34853, gps_dir);
  w.ascii(0, 271, "Canon");
  w.ascii(0, 272, "Canon EOS R5");
  w.shorts(0, 274, {6});
  w.ascii(0, 306, "2023:07:15 10:00:00");
  // Differs from the date in directory 0 by most of a day, so the capture time that is read shows
  // which of the two entries was used.
  w.ascii(exif_dir, 36867, "2023:07:14 18:05:09");
  w.ascii(exif_dir, 36881, "+02:00");
  w.ascii(exif_dir, 42036, "RF24-105mm F4 L IS USM");
  w.longs(exif_dir, 40962, {8192});
  w.shorts(exif_dir, 40963, {5464});
  w.shorts(exif_dir, 34855, {400});
  w.rationals(exif_dir, 33434, {{1, 250}});
  w.rationals(exif_dir, 33437, {{28, 10}});
  w.rationals(exif_dir, 37386, {{50, 1}});
  w.ascii(gps_dir, 1, "N");
  // Degrees, minutes and seconds as fractions: 52 + 22/60 + 12/3600 = 52.37.
  w.rationals(gps_dir, 2, {{52, 1}, {22, 1}, {12, 1}});
  w.ascii(gps_dir, 3, "W");
  // 4 + 53/60 + 42/3600 = 4.895, which the "W" before it turns into -4.895.
  w.rationals(gps_dir, 4, {{4, 1}, {53, 1}, {42, 1}});
  return w.build();
}

void exif_seeds() {
  const Bytes little = exif_block(true);
  put("exif", "tiff-little", little);
  put("exif", "tiff-big", exif_block(false));
  put("exif", "jpeg", mt::jpeg_with_exif(little));
  put("exif", "png", mt::png_with_exif(little));
  put("exif", "webp", mt::webp_with_exif(little));
  put("exif", "orientation-only", brisolt::testing::exif_tiff_orientation(8));
  // Offsets in a TIFF block count from the block's own start, so offset n here is file byte 64 +
  // n, and a reader has to find the block before it can follow any of them.
  Bytes raw(64, 0);
  raw.insert(raw.end(), little.begin(), little.end());
  put("exif", "block-inside-raw", raw);
  // A directory whose one entry is cut after 8 of its 12 bytes.
  put("exif", "short-last-entry", Bytes{'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0});
}

void xmp_seeds() {
  // Ends inside the still open start tag of rdf:Description. Each seed adds its attributes and the
  // closing ">", or just the ">" when it uses child elements; tail then closes what was opened.
  const std::string head =
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
      R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" )"
      R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:lr="http://ns.adobe.com/lightroom/1.0/" )";
  const std::string tail = "</rdf:Description></rdf:RDF></x:xmpmeta>";
  put("xmp", "attributes", head + R"(xmp:Rating="3" xmp:Label="Red">)" + tail);
  put("xmp", "reject", head + R"(xmp:Rating="-1">)" + tail);
  // The list names "bird" twice and the rating is not a whole number, so the seed reaches repeated
  // keywords and fractional ratings.
  put("xmp", "children",
      head +
          "><xmp:Rating>4.5</xmp:Rating><dc:subject><rdf:Bag><rdf:li>bird</rdf:li><rdf:li>sea</rdf:li>"
          "<rdf:li>bird</rdf:li></rdf:Bag></dc:subject><lr:hierarchicalSubject><rdf:Bag><rdf:li>animal|bird"
          "</rdf:li></rdf:Bag></lr:hierarchicalSubject><dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">"
          "Gull &amp; sea</rdf:li></rdf:Alt></dc:title><dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">"
          "Windy</rdf:li></rdf:Alt></dc:description>" +
          tail);
  // The metadata sits between other bytes, so it has to be located first; parsing from byte 0
  // would meet bytes that are not XML.
  put("xmp", "inside-file", "\xff\xd8 junk <?xpacket begin?>" + head + R"(xmp:Rating="5">)" + tail + " more\xff\xd9");
  // Once its character references are resolved, the entity's value is "&e;&e;", so it contains
  // itself twice. XML forbids that, and plain expansion would double at every step: 1, 2, 4, 8 and
  // so on without end.
  put("xmp", "doctype",
      R"(<?xml version="1.0"?><!DOCTYPE x:xmpmeta [<!ENTITY e "&#x26;e;&#x26;e;">]>)" + head + R"(xmp:Rating="&e;">)" +
          tail);
  // Leaves out tail, so the text stops inside a list item with every outer element still open.
  put("xmp", "truncated", head + R"(xmp:Rating="2"><dc:subject><rdf:Bag><rdf:li>cut)");
}

void dng_seeds() {
  put("dng", "default", mt::build_dng(mt::DngSpec{}));
  mt::DngSpec big;
  big.little = false;
  big.in_subifd = true;
  // Neither side is a multiple of the 16-pixel tile: 40 needs 3 columns with 8 pixels used in the
  // last, and 70 needs 5 rows with 6 used in the last, 15 tiles in all.
  big.width = 40;
  big.height = 70;
  big.tile_w = 16;
  big.tile_h = 16;
  put("dng", "big-endian-subifd", mt::build_dng(big));
  mt::DngSpec curves;
  // The coefficients add up to 1, so an input of 1 stays 1 while values between are bent.
  curves.opcodes_chosen = mt::opcode_list({mt::MapPolynomial(0, 3, {0.0, 0.5, 0.5})});
  curves.white_level = 200;
  put("dng", "opcodes", mt::build_dng(curves));
}

void decode_seeds() {
  using namespace brisolt::testing;
  const auto rgb = gradient_rgb(24, 16, 3);
  put("decode", "jpeg", write_jpeg(rgb, 24, 16, 80, 6));
  put("decode", "jpeg-grey", write_jpeg_grey(std::vector<std::uint8_t>(24 * 16, 90), 24, 16));
  put("decode", "png", write_png(rgb_image(rgb, 24, 16), 3));
  // 8 by 8 pixels with 4 channels make 256 samples; 40000 does not fit in 8 bits, so it takes the
  // 16-bit form to hold it.
  TestImage rgba{8, 8, 4, 16, std::vector<std::uint16_t>(8 * 8 * 4, 40000)};
  put("decode", "png-16-rgba", write_png(rgba));
  put("decode", "tiff", write_tiff(rgb_image(rgb, 24, 16), 5));
  put("decode", "webp", write_webp_lossless(rgb, 24, 16, 3, 2));
  // When the writer returns nothing, the seed is left out without an error, so a run can succeed
  // with no heic or avif file.
  if (auto heic = write_heif(rgb, 24, 16, false)) put("decode", "heic", *heic);
  if (auto avif = write_heif(rgb, 24, 16, true)) put("decode", "avif", *avif);
  put("decode", "dng", write_dng(quadrant_rgb(16, 16), 16, 16, 6));
}

void embedded_seeds() {
  using namespace brisolt::testing;
  const auto small = write_jpeg(gradient_rgb(32, 24, 1), 32, 24, 90);
  const auto large = write_jpeg(gradient_rgb(64, 48, 2), 64, 48, 90);
  put("embedded", "fake-raw", fake_raw({small, large}));
  put("embedded", "dng-trailer", write_dng(quadrant_rgb(16, 16), 16, 16, std::nullopt, small));
  Bytes nested = large;
  // Position 2 is just behind the large image's start marker, so two start markers follow each
  // other and the small image's end marker comes before the large one's. Pairing a start with the
  // first end marker would cut the outer image short.
  nested.insert(nested.begin() + 2, small.begin(), small.end());
  put("embedded", "nested", nested);
}

void oplog_seeds() {
  std::string page;
  std::int64_t seq = 1;
  for (const auto& body : bodies()) {
    // The sequence number feeds both the id and the low 16 bits of the stamp, so no two ops on the
    // page are alike: the 15 bodies get ids 21 to 35, clear of the 40 used in the next seed.
    const model::Op op{
        id<model::OpId>(static_cast<std::uint8_t>(20 + seq)), id<model::LibraryId>(11),
        model::Stamp{(1718000000000ull << 16) | static_cast<std::uint64_t>(seq), id<model::DeviceId>(12)}, body};
    // The number goes up only here, after the op was built from it, so a line and its op agree.
    page += "{\"seq\":" + std::to_string(seq++) + ",\"op\":" + model::to_json(op) + "}\n";
  }
  put("oplog", "page", page);
  // Two of these four lines are blank, one empty and one of spaces, so the splitter should keep
  // two: an object whose kind the model does not list, and the array form of a record, which ends
  // without a line break.
  put("oplog", "page-crlf-blank-lines",
      "\r\n{\"seq\":7,\"op\":{\"type\":\"later_kind\"}}\r\n  \n[8," +
          model::to_json(model::Op{id<model::OpId>(40), id<model::LibraryId>(11),
                                   model::Stamp{1, id<model::DeviceId>(12)}, bodies()[1]}) +
          "]");
  // One acknowledgement is an object and the other a pair in an array, so both spellings meet in
  // one reply.
  put("oplog", "push-reply",
      "{\"acks\":[{\"id\":\"" + id<model::OpId>(21).to_string() + "\",\"seq\":41},[\"" +
          id<model::OpId>(22).to_string() + "\",42]]}");
  // If the reply is accepted, the harness collects two ids but keeps one after removing repeats,
  // so acks_match has to answer false.
  put("oplog", "push-reply-repeated-id",
      "{\"acks\":[{\"id\":\"" + id<model::OpId>(21).to_string() + "\",\"seq\":1},{\"id\":\"" +
          id<model::OpId>(21).to_string() + "\",\"seq\":2}]}");
  put("oplog", "seq-only", R"({"seq":9223372036854775807,"op":{"type":"x"}})");
  put("oplog", "gone", R"({"trimmed":120})");
  put("oplog", "gone-array", "[120]");
}

void live_seeds() {
  put("live", "seq", R"({"seq":42})");
  // Has a null and a member that notes do not carry; the harness likewise writes an absent number
  // as null when it reads a note back.
  put("live", "ring", R"({"ring":"0190a1b2","seq":null,"other":[1,2]})");
  put("live", "both", R"({"seq":-9223372036854775808,"ring":"caf\u00e9"})");
  put("live", "repeated", R"({"seq":1,"seq":2})");
  put("live", "mistyped", R"({"seq":"1"})");
  put("live", "not-object", R"([{"seq":1}])");
}

void stun_seeds() {
  namespace stun = brisolt::peers::stun;
  const stun::TxId tx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  auto reply = [&](const Bytes& attrs) {
    const auto request = stun::binding_request(tx);
    Bytes out(request.begin(), request.end());
    out[1] = 0x01;
    // The length is stored high byte first and counts the attributes alone, not the header before
    // them: one 12-byte attribute gives 00 0C, three give 00 24.
    out[2] = static_cast<std::uint8_t>(attrs.size() >> 8);
    out[3] = static_cast<std::uint8_t>(attrs.size());
    out.insert(out.end(), attrs.begin(), attrs.end());
    return out;
  };
  const Bytes xor_mapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE2, 0x42, 0xEA, 0x12, 0xD5, 0x47};
  const Bytes mapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0F, 0xA0, 198, 51, 100, 7};
  // The length says 5, but STUN pads values to a multiple of 4, so the next attribute starts 4 + 8
  // = 12 bytes on. Stepping by the bare length would land in the padding.
  const Bytes software = {0x80, 0x22, 0x00, 0x05, 't', 'e', 's', 't', '!', 0, 0, 0};
  const Bytes xor_v6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The first list is taken by value, so the named attributes stay unchanged and can be used again
  // in other seeds.
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  put("stun", "xor-mapped", reply(xor_mapped));
  put("stun", "mapped", reply(mapped));
  // The plain address comes before the XOR form, so taking the first address found and preferring
  // the XOR form give different results.
  put("stun", "software-then-both", reply(join(join(software, mapped), xor_mapped)));
  put("stun", "ipv6-then-mapped", reply(join(xor_v6, mapped)));
  Bytes trailing = reply(xor_mapped);
  // Added after the length was set, so the header still announces 12 bytes while 15 follow it.
  trailing.insert(trailing.end(), {1, 2, 3});
  put("stun", "trailing-bytes", trailing);
  const auto request = stun::binding_request(tx);
  put("stun", "request", Bytes(request.begin(), request.end()));
}

void punch_seeds() {
  namespace punch = brisolt::peers::punch;
  using brisolt::peers::Addr;
  punch::Nonce nonce{};
  // Fixed patterns instead of random bytes keep the corpus the same on every run; the cast wraps
  // values above 255.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
  brisolt::peers::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(200 - i);
  // The results are dereferenced directly, so each text has to be one that parse accepts. They
  // cover IPv4, IPv6 and an IPv4 address mapped into IPv6, the last with the highest port.
  const std::vector<Addr> candidates = {*Addr::parse("10.1.0.2", 4000), *Addr::parse("2001:db8::5", 443),
                                        *Addr::parse("::ffff:198.18.1.1", 65535)};
  put("punch", "call", punch::encode({punch::Kind::Call, nonce, key, candidates}));
  put("punch", "answer", punch::encode({punch::Kind::Answer, nonce, key, {candidates[0]}}));
  // No candidates here or in the acknowledgement: the harness allows them only in a call or an
  // answer.
  put("punch", "punch", punch::encode({punch::Kind::Punch, nonce, key, {}}));
  put("punch", "ack", punch::encode({punch::Kind::Ack, nonce, key, {}}));
  // Filled to exactly kMaxCandidates, the longest list the harness lets through. The file name
  // spells out the count, so it fits only while the limit is eight.
  put("punch", "call-eight",
      punch::encode({punch::Kind::Call, nonce, key, std::vector<Addr>(punch::kMaxCandidates, candidates[1])}));
}

void msgpack_seeds() {
  namespace lr = brisolt::testing::lightroom;
  lr::AssetDoc doc;
  // Mixed case, because the harness insists that the hash read from it has no capital letters.
  doc.sha256 = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  doc.file_name = "IMG_0001.CR3";
  doc.content_type = "image/x-canon-cr3";
  doc.file_size = lr::Mp(std::int64_t{12345678});
  doc.width = lr::Mp(std::uint64_t{6000});
  // Two to the power of 32, one more than 32 bits can hold.
  doc.height = lr::Mp(std::uint64_t{4294967296ull});
  doc.capture_date = "2023-07-14T18:05:09";
  doc.make = "Canon";
  doc.model = "EOS R5";
  doc.lens = "RF24-105mm";
  // Keys that test the keyword rules: one with a space before and an ideographic space after it,
  // one switched off, one that is not valid UTF-8 and one that is a number.
  doc.subject = lr::map({{"bird", true}, {" sea\xe3\x80\x80", true}, {"gone", false}, {"\xff", true}, {1, true}});
  doc.location = lr::map({{"latitude", 52.5}, {"longitude", lr::Mp::F32{4.5f}}});
  // The two ratings differ in date and value, so the rating that is read shows which entry was
  // chosen.
  doc.ratings = lr::map({{"r1", lr::dated("2023-01-01", "rating", 2)}, {"r2", lr::dated("2024-01-01", "rating", 5)}});
  doc.reviews = lr::map({{"v1", lr::dated("2024-01-01", "flag", "pick")}});
  put("msgpack", "asset", lr::pack(lr::asset_content(doc)));
  lr::AssetDoc minimal;
  minimal.sha256 = "ab";
  put("msgpack", "asset-minimal", lr::pack(lr::asset_content(minimal)));
  put("msgpack", "album", lr::pack(lr::map({{"name", "Trips"}, {"parent", lr::map({{"id", "p1"}})}})));
  put("msgpack", "mixed",
      lr::pack(lr::Mp::Array{lr::Mp{}, -1, std::uint64_t{1} << 63, lr::Mp::Bin{"\x00\x01"}, 1.5,
                             lr::map({{"k", lr::Mp::Array{}}})}));
  // The first byte announces an array of three, but only two elements follow.
  put("msgpack", "truncated", std::string_view("\x93\x01\x02", 3));
}

}  // namespace

// Listing index files saved from the harness's catalog, without the hash that ends them (the
// harness seals each input): one of the photos alone, one with the sidebar's groups too.
void listing_seeds() {
  const brisolt::testing::TempDir dir("listing-seeds");
  auto cat = brisolt::fuzzing::make_listing_catalog(dir / "catalog.db");
  if (!cat) throw std::runtime_error("listing seeds: can't make the catalog");
  // The harness asks the same function for the path, so both sides agree on where the index lies
  // beside its catalog.
  const fs::path saved = brisolt::catalog::internal::ListingIndex::saved_path(dir / "catalog.db");
  auto take = [&](const std::string& name) {
    auto written = cat->save_listing_index(1);
    // A save that wrote nothing counts as a failure too; otherwise the second call could read back
    // the file of the first and store it under the wrong name.
    if (!written || !*written) throw std::runtime_error("listing seeds: nothing saved");
    Bytes bytes = brisolt::testing::read_file(saved);
    // Drops the 32-byte BLAKE3 hash at the end. If it stayed, the harness would treat it as part
    // of the body and put its own hash behind it.
    bytes.resize(bytes.size() - 32);
    put("listing", name, bytes);
  };
  // The first save has to come before the sidebar is read: collections and keywords add their
  // groups to the index, and after that both seeds would hold them.
  if (!cat->list_assets({})) throw std::runtime_error("listing seeds: can't list");
  take("photos");
  if (!cat->collections() || !cat->keywords()) throw std::runtime_error("listing seeds: can't list the sidebar");
  take("photos-and-groups");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  // Must come before the writers, which find their folder only through this. They do not depend on
  // each other, but the listing seeds come last and throw on failure, by which time the other
  // corpora are already on disk.
  g_root = argv[1];
  json_seeds();
  op_seeds();
  exif_seeds();
  xmp_seeds();
  dng_seeds();
  decode_seeds();
  embedded_seeds();
  oplog_seeds();
  live_seeds();
  stun_seeds();
  punch_seeds();
  msgpack_seeds();
  listing_seeds();
  return 0;
}
