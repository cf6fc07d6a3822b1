/*
 * Checks the client side of album sharing at two levels. The table tests feed JSON to the share
 * reader and photo lists to the manifest writer, and compare records, error messages and output
 * bytes exactly. The fixture tests then send the client calls to a test server and look at both
 * ends: the requests the server logged and the share store's state afterwards. Faults planted on a
 * route replace its reply, so they and the request log have to be cleared between cases that share
 * a route.
 */
#include "sync/shares.h"

#include <gtest/gtest.h>

#include <variant>

#include "base/hash.h"
#include "support/log_capture.h"
#include "support/server/share_store.h"
#include "sync/bed.h"

namespace brisolt::sync::shares {
namespace {

using testing::server::Fault;
using testing::server::ShareStore;

// A text that does not parse is reported without ending the test, since ASSERT cannot be used in a
// function that returns a value; the caller gets a default value instead.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Also serves as the good first element in the list test further down, so a change here has to
// keep it a valid share.
const char* const kShareText =
    R"({"id":"s1","collection":"c1","title":"Trip","from_name":"Ana","expires":1700000000000,"expired":false,)"
    R"("allow_originals":true,"link":"L","manifest_hash":"H","invites":[)"
    R"({"token":"t1","email":"a@x","url":"U1","created":5,"opened":6,"last_seen":null}]})";

// The record that kShareText must read as, filled by position: expiry, expired, allow_originals,
// link, hash, invites after the four texts. The invite's null last_seen becomes the empty final
// member.
Share full_share() {
  return Share{"s1",  "c1", "Trip", "Ana", 1'700'000'000'000,
               false, true, "L",    "H",   {Invite{"t1", "a@x", "U1", 5, 6, {}}}};
}

TEST(ReadShare, StrictRules) {
  // The four texts and two flags are set, the three optional fields are unset and there are no
  // invites. Absent keys and null keys must both come to this same record.
  Share bare{"s1", "c1", "Trip", "Ana", {}, true, false, {}, {}, {}};
  struct Row {
    const char* name;
    std::string text;
    std::variant<Share, std::string> want;  // the record, or the reader's message
  };
  // A record may come as an object or as an array of its values in field order. The array has no
  // way to leave a key out, so unset optionals are written as null and the length must be exactly
  // 10, or 6 for an invite. Expiry is a signed 64-bit integer: 9223372036854775807 is read, one
  // more is refused. Errors gain a prefix for each level they pass through, so a bad `opened` in
  // an invite reads "field `invites`: field `opened`: ...".
  const std::vector<Row> rows = {
      {"every field", kShareText, full_share()},
      {"optional keys absent",
       R"({"id":"s1","collection":"c1","title":"Trip","from_name":"Ana","expired":true,"allow_originals":false,"invites":[]})",
       bare},
      {"optional keys null",
       R"({"id":"s1","collection":"c1","title":"Trip","from_name":"Ana","expires":null,"expired":true,)"
       R"("allow_originals":false,"link":null,"manifest_hash":null,"invites":[]})",
       bare},
      {"unknown keys ignored",
       R"({"zz":[1,{}],"id":"s1","collection":"c1","title":"Trip","from_name":"Ana","expired":true,)"
       R"("allow_originals":false,"invites":[],"owner":"x"})",
       bare},
      {"as an array of its values", R"(["s1","c1","Trip","Ana",null,true,false,null,null,[]])", bare},
      {"invite as an array",
       R"(["s1","c1","Trip","Ana",1700000000000,false,true,"L","H",[["t1","a@x","U1",5,6,null]]])", full_share()},
      {"negative expiry is a valid signed value", R"(["s1","c1","Trip","Ana",-5,true,false,null,null,[]])",
       Share{"s1", "c1", "Trip", "Ana", -5, true, false, {}, {}, {}}},
      {"largest signed value", R"(["s1","c1","Trip","Ana",9223372036854775807,true,false,null,null,[]])",
       Share{"s1", "c1", "Trip", "Ana", INT64_MAX, true, false, {}, {}, {}}},
      {"expiry with a fraction", R"(["s1","c1","Trip","Ana",1.5,true,false,null,null,[]])",
       "field `expires`: invalid type: floating point `1.5`, expected i64"},
      {"expiry beyond signed 64 bits", R"(["s1","c1","Trip","Ana",9223372036854775808,true,false,null,null,[]])",
       "field `expires`: invalid value: integer `9223372036854775808`, expected i64"},
      {"no invites",
       R"({"id":"s1","collection":"c1","title":"Trip","from_name":"Ana","expired":true,"allow_originals":false})",
       "missing field `invites`"},
      {"no expired",
       R"({"id":"s1","collection":"c1","title":"Trip","from_name":"Ana","allow_originals":false,"invites":[]})",
       "missing field `expired`"},
      {"expired as text",
       R"({"id":"s1","collection":"c1","title":"Trip","from_name":"Ana","expired":"no","allow_originals":false,"invites":[]})",
       "field `expired`: invalid type: string \"no\", expected a boolean"},
      {"id as a number", R"([1,"c1","Trip","Ana",null,true,false,null,null,[]])",
       "field `id`: invalid type: integer `1`, expected a string"},
      {"link as a number", R"(["s1","c1","Trip","Ana",null,true,false,5,null,[]])",
       "field `link`: invalid type: integer `5`, expected a string"},
      {"a repeated key",
       R"({"id":"s1","id":"s2","collection":"c1","title":"Trip","from_name":"Ana","expired":true,"allow_originals":false,"invites":[]})",
       "duplicate field `id`"},
      {"array one short", R"(["s1","c1","Trip","Ana",null,true,false,null,null])",
       "invalid length 9, expected struct Share with 10 elements"},
      {"array one long", R"(["s1","c1","Trip","Ana",null,true,false,null,null,[],1])",
       "invalid length 11, expected 10 elements in sequence"},
      {"not a record", R"("s1")", "invalid type: string \"s1\", expected struct Share"},
      {"invite without created",
       R"(["s1","c1","Trip","Ana",null,true,false,null,null,[{"token":"t","email":"e","url":"u"}]])",
       "field `invites`: missing field `created`"},
      {"invite opened with a fraction",
       R"(["s1","c1","Trip","Ana",null,true,false,null,null,[["t","e","u",1,2.5,null]]])",
       "field `invites`: field `opened`: invalid type: floating point `2.5`, expected i64"},
      {"invite array of five", R"(["s1","c1","Trip","Ana",null,true,false,null,null,[["t","e","u",1,2]]])",
       "field `invites`: invalid length 5, expected struct Invite with 6 elements"},
      {"invites not an array", R"(["s1","c1","Trip","Ana",null,true,false,null,null,{}])",
       "field `invites`: invalid type: map, expected a sequence"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The text has to be good JSON for a row to mean anything, as the expected messages are those
    // of read_share and not of the parser.
    auto got = read_share(parse(r.text));
    // The type held in `want` picks the branch: a Share means the read must succeed, a string
    // means it must fail with that message.
    if (const Share* want = std::get_if<Share>(&r.want)) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), std::get<std::string>(r.want));
    }
  }
}

// The text is compared byte for byte because its SHA-256 identifies the published manifest, so a
// different key order or spacing would change the hash.
TEST(Manifest, ByteExactTexts) {
  struct Row {
    const char* name;
    std::vector<Photo> photos;
    std::string want;
  };
  const std::string k(64, 'a');
  // Photo is filled as key, width, height, date, original, name, while the output sorts its keys:
  // {k, 2048, 1365, ...} is written with "h":1365 first and "w":2048 last. Unset fields are left
  // out, but a zero size is written. In the bad UTF-8 rows, FF and FE become one U+FFFD each,
  // while the two-byte start of a three-byte character, E2 82, becomes a single one. Those
  // literals are split before "b" because it would otherwise be read as another hex digit of the
  // escape.
  const std::vector<Row> rows = {
      {"an empty album", {}, R"({"photos":[],"v":1})"},
      {"only a cache key", {Photo{k, {}, {}, {}, {}, {}}}, R"({"photos":[{"k":")" + k + R"("}],"v":1})"},
      {"size and date without an original",
       {Photo{k, 2048, 1365, "2024-12-31", {}, {}}},
       R"({"photos":[{"h":1365,"k":")" + k + R"(","t":"2024-12-31","w":2048}],"v":1})"},
      {"every key, in byte order",
       {Photo{k, 320, 240, "2019-01-02", std::string(64, 'b'), "IMG_1.CR3"}},
       R"({"photos":[{"h":240,"k":")" + k + R"(","n":"IMG_1.CR3","o":")" + std::string(64, 'b') +
           R"(","t":"2019-01-02","w":320}],"v":1})"},
      {"photos keep their order",
       {Photo{"b", {}, {}, {}, {}, {}}, Photo{"a", {}, {}, {}, {}, {}}},
       R"({"photos":[{"k":"b"},{"k":"a"}],"v":1})"},
      {"names with escapes and UTF-8",
       {Photo{"k", {}, {}, {}, "o", "a\"b\\c\n\xC3\xA9.jpg"}},
       "{\"photos\":[{\"k\":\"k\",\"n\":\"a\\\"b\\\\c\\n\xC3\xA9.jpg\",\"o\":\"o\"}],\"v\":1}"},
      {"zero sizes are still written", {Photo{"k", 0, 0, {}, {}, {}}}, R"({"photos":[{"h":0,"k":"k","w":0}],"v":1})"},
      {"a name that is not UTF-8 gets U+FFFD for each bad run",
       {Photo{"k",
              {},
              {},
              {},
              {},
              "a\xFF\xFE"
              "b\xC3.jpg"}},
       "{\"photos\":[{\"k\":\"k\",\"n\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD.jpg\"}],\"v\":1}"},
      {"a cut-off sequence at the end of a name",
       {Photo{"k", {}, {}, {}, {}, "x\xE2\x82"}},
       "{\"photos\":[{\"k\":\"k\",\"n\":\"x\xEF\xBF\xBD\"}],\"v\":1}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(manifest_json(r.photos), r.want);
    // Two calls on the same photos must agree, or the hash would not be stable.
    EXPECT_EQ(manifest_json(r.photos), manifest_json(r.photos));
    EXPECT_TRUE(json::parse(manifest_json(r.photos))) << "publish takes every text it writes";
  }
}

// Known digests fix the form as 64 lowercase hex digits, which the listing test relies on when it
// compares manifest_hash.
TEST(Manifest, Sha256Hex) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Joins the test bed's server and session with a share store on that server. `lib` and `shares`
// are initialised before the constructor body runs, although they are declared below it, so
// add_library already gets the real id.
class Client : public ::testing::Test, public Bed {
 protected:
  Client() { server.add_library(email, lib, "Photos"); }
  std::string lib = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  ShareStore shares{server};

  // Expects exactly one logged request for the route, so a test that calls the same route twice
  // must clear the log in between. With no match it returns an empty text, and the caller's
  // comparison fails instead of reading past the end.
  std::string only_body(std::string_view method, std::string_view path) {
    auto got = server.requests(method, path);
    EXPECT_EQ(got.size(), 1u) << method << " " << path;
    return got.empty() ? std::string() : got.back().body;
  }
  // Status 200 is deliberate: the reply passes as a success and only its body is wrong, which puts
  // the client's own parsing to the test.
  void reply_with(std::string method, std::string path, std::string body) {
    server.fault(std::move(method), std::move(path), Fault::reply(200, std::move(body)));
  }
};

TEST_F(Client, CreateSendsEveryKeyInByteOrder) {
  shares.set_next_id("s-1");
  auto id = create(*session, lib, "album-1", "Trip", "Ana", std::nullopt, false);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "s-1");
  // No end date is sent as an explicit null and not left out; the library id is spliced in between
  // `from_name` and `title`, where byte order puts it.
  EXPECT_EQ(only_body("POST", "/v1/shares"), R"({"allow_originals":false,"collection":"album-1","expires":null,)"
                                             R"("from_name":"Ana","library":")" +
                                                 lib + R"(","title":"Trip"})");
  // Without this the second create would be the second POST in the log and only_body would fail.
  server.clear_log();
  auto second = create(*session, lib, "album-2", " Spaced ", "", 1'700'000'000'123, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(only_body("POST", "/v1/shares"), R"({"allow_originals":true,"collection":"album-2",)"
                                             R"("expires":1700000000123,"from_name":"","library":")" +
                                                 lib + R"(","title":" Spaced "})")
      << "texts go unchanged";
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("x-device"), nullptr) << r.path;
  EXPECT_EQ(shares.get(*second)->expires, 1'700'000'000'123);
}

// Takes one share through its whole life, from update to stop, under an id full of characters that
// have a meaning in a URL.
TEST_F(Client, IdsAndTokensArePercentEncodedInPaths) {
  const std::string id = "a/b c?x=../..";
  // Slash, space, question mark and equals sign are encoded while dots stay. The encoded slashes
  // keep the id a single path segment, so ".." cannot climb to another route.
  const std::string enc = "a%2Fb%20c%3Fx%3D..%2F..";
  // Stored under the raw id, so the state checks below hold only if the encoded path is decoded
  // back to exactly this text.
  shares.put(ShareStore::share(id, lib, "c", "T"));

  ASSERT_TRUE(update(*session, id, "New", "Bo", 42, true));
  EXPECT_EQ(only_body("PATCH", "/v1/shares/" + enc),
            R"({"allow_originals":true,"expires":42,"from_name":"Bo","title":"New"})");
  EXPECT_EQ(shares.get(id)->title, "New");
  // This is the second PATCH on the path, which rules out only_body; the effect is read from the
  // store instead.
  ASSERT_TRUE(update(*session, id, "New", "Bo", std::nullopt, false));
  EXPECT_EQ(shares.get(id)->expires, std::nullopt) << "null clears the end";

  // Gives the invite token a slash as well, so that the second variable part of a path is tested
  // for encoding.
  shares.set_next_token("t/..");
  const std::vector<std::string> emails = {"b@x.org", "a@x.org"};
  auto sent = invite(*session, id, emails, "Look");
  ASSERT_TRUE(sent) << sent.error();
  // The addresses are deliberately not in alphabetical order, to show that the client keeps the
  // caller's order.
  EXPECT_EQ(*sent, emails);
  EXPECT_EQ(only_body("POST", "/v1/shares/" + enc + "/invites"), R"({"emails":["b@x.org","a@x.org"],"note":"Look"})");

  ASSERT_TRUE(remove_invite(*session, id, "t/.."));
  EXPECT_EQ(server.requests("DELETE", "/v1/shares/" + enc + "/invites/t%2F..").size(), 1u);
  // Two people were invited and one invite was removed, so one is left.
  EXPECT_EQ(shares.get(id)->invites.size(), 1u);

  auto link = set_password(*session, id, "hunter 2");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link, shares.get(id)->link.value_or(""));
  EXPECT_EQ(only_body("PUT", "/v1/shares/" + enc + "/link"), R"({"password":"hunter 2"})");
  ASSERT_TRUE(remove_password_link(*session, id));
  EXPECT_EQ(server.requests("DELETE", "/v1/shares/" + enc + "/link").size(), 1u);
  EXPECT_EQ(shares.get(id)->link, std::nullopt);

  // The non-ASCII name makes any re-encoding of the body on its way to the server visible.
  const std::string manifest = manifest_json(std::vector<Photo>{Photo{"k", 1, 2, "2024-01-01", {}, "é"}});
  ASSERT_TRUE(publish(*session, id, manifest));
  EXPECT_EQ(only_body("PUT", "/v1/shares/" + enc + "/manifest"), manifest) << "the bytes are the text itself";

  auto listed = list(*session, lib);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, id);
  // Ties the listing to the publish above: the hash is taken over the very text that was sent.
  EXPECT_EQ((*listed)[0].manifest_hash, base::sha256_hex(manifest));
  EXPECT_EQ(server.requests("GET", "/v1/shares").back().query, "library=" + lib);

  ASSERT_TRUE(stop(*session, id));
  EXPECT_EQ(server.requests("DELETE", "/v1/shares/" + enc).size(), 1u);
  EXPECT_FALSE(shares.get(id));
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("x-device"), nullptr) << r.path;
}

// How strict the client is depends on the call: create, set_password and list turn a malformed
// reply into an error, while invite keeps what it can use.
TEST_F(Client, RepliesThatAreNotWhatTheyShouldBe) {
  reply_with("POST", "/v1/shares", R"({"id":5})");
  auto no_id = create(*session, lib, "a", "T", "F", std::nullopt, false);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().display(), "bad reply: no share id");
  server.clear_faults();
  reply_with("POST", "/v1/shares", "not json");
  EXPECT_EQ(create(*session, lib, "a", "T", "F", std::nullopt, false).error().display(), "bad reply: no share id");
  server.clear_faults();
  reply_with("POST", "/v1/shares", R"({"id":""})");
  EXPECT_EQ(create(*session, lib, "a", "T", "F", std::nullopt, false), "") << "an empty id is returned unchanged";
  server.clear_faults();

  reply_with("PUT", "/v1/shares/s/link", R"({"url":5})");
  EXPECT_EQ(set_password(*session, "s", "pw").error().display(), "bad reply: no link");
  server.clear_faults();

  // Of the four elements only the first is an object with a text under `email`. The number, the
  // object without that key and the bare string are skipped without failing the call.
  reply_with("POST", "/v1/shares/s/invites", R"({"sent":[{"email":"a@x"},{"email":5},{"other":1},"b@x"]})");
  EXPECT_EQ(invite(*session, "s", std::vector<std::string>{"a@x"}, ""), (std::vector<std::string>{"a@x"}));
  server.clear_faults();
  // A reply with no usable `sent` array gives an empty list and not an error, even when it is not
  // JSON.
  for (const char* body : {R"({})", R"({"sent":{}})", "not json"}) {
    SCOPED_TRACE(body);
    reply_with("POST", "/v1/shares/s/invites", body);
    EXPECT_EQ(invite(*session, "s", std::vector<std::string>{"a@x"}, ""), std::vector<std::string>{});
    server.clear_faults();
  }

  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // none: an empty list
  };
  // A list is read whole or not at all: in the last row a valid share comes first, yet the
  // fraction in the second element's expiry fails the call. The "not JSON" row gets the message
  // for null, so an unparsable body is handled as a null value.
  const std::vector<Row> rows = {
      {"empty object", "{}", "bad reply: missing field `shares`"},
      {"shares null", R"({"shares":null})", "bad reply: field `shares`: invalid type: null, expected a sequence"},
      {"shares an object", R"({"shares":{}})", "bad reply: field `shares`: invalid type: map, expected a sequence"},
      {"not JSON", "<html>", "bad reply: invalid type: null, expected a map"},
      {"empty list", R"({"shares":[]})", std::nullopt},
      {"one bad element, no partial list",
       std::string(R"({"shares":[)") + kShareText + R"(,["s2","c","T","F",0.5,false,false,null,null,[]]]})",
       "bad reply: field `shares`: field `expires`: invalid type: floating point `0.5`, expected i64"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reply_with("GET", "/v1/shares", r.body);
    auto got = list(*session, lib);
    if (r.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), *r.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(got->empty());
    }
    server.clear_faults();
  }

  // Clears the requests of the cases above, so that an empty log proves publish sent nothing.
  server.clear_log();
  // The text breaks off inside the array. publish parses it before sending and reports the same
  // error kind as for a bad reply.
  auto bad = publish(*session, "s", "{\"photos\":[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::BadReply);
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent for a text that is not JSON";
}

TEST_F(Client, ServerErrorsComeBackUnchanged) {
  // The empty method lets one fault answer both calls below, a DELETE and a PATCH, and {id} stands
  // for whichever share id is in the path.
  server.fault("", "/v1/shares/{id}", Fault::reply(403, R"({"error":"not yours"})"));
  EXPECT_EQ(stop(*session, "x").error().display(), "server refused: 403 not yours");
  EXPECT_EQ(update(*session, "x", "T", "F", std::nullopt, false).error().display(), "server refused: 403 not yours");
  server.clear_faults();
  // Planted for one request only, so a client that tried again would get a normal reply; the
  // failed result and the count of one show that it did not. The header's 7 must come back as
  // retry_after.
  server.fault("GET", "/v1/shares", Fault::reply(503).header("retry-after", "7").once());
  auto wait = list(*session, lib);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().kind, Error::Kind::Wait);
  EXPECT_EQ(wait.error().retry_after, 7u);
  EXPECT_EQ(server.requests("GET", "/v1/shares").size(), 1u) << "no request is repeated";
  server.fault("DELETE", "/v1/shares/{id}/link", Fault::reply(404, R"({"error":"no such share"})"));
  EXPECT_EQ(remove_password_link(*session, "gone").error().display(), "server refused: 404 no such share");
}

TEST_F(Client, SecretsAreNeverLogged) {
  // Capturing starts before the first call and at the most detailed level, so that lines written
  // while secrets are being handled are included.
  testing::LogCapture log("trace");
  shares.put(ShareStore::share("s", lib, "c", "T"));
  auto link = set_password(*session, "s", "correct horse");
  ASSERT_TRUE(link);
  ASSERT_TRUE(invite(*session, "s", std::vector<std::string>{"a@x"}, "n"));
  auto listed = list(*session, lib);
  // Also guards the front() and invites[0] used in the loop below, which need one share with one
  // invite.
  ASSERT_TRUE(listed && listed->size() == 1 && listed->front().invites.size() == 1);
  // Makes the second password fail on the server, so the error path's log lines are searched as
  // well as those of the successful call.
  server.fault("PUT", "/v1/shares/s/link", Fault::reply(500, "boom"));
  EXPECT_FALSE(set_password(*session, "s", "battery staple"));
  // Looks in each line for four secrets: both passwords, the password link and the invite's own
  // URL.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    EXPECT_EQ(line.find("battery staple"), std::string::npos) << line;
    EXPECT_EQ(line.find(*link), std::string::npos) << line;
    EXPECT_EQ(line.find(listed->front().invites[0].url), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brisolt::sync::shares
