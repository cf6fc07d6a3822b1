/*
 * Runs the sync client's HTTP layer against in-process account servers, so requests and replies
 * cross real sockets. Routes give a server's normal answers, faults replace them for a chosen
 * method and path, and the request log shows what was really sent. Replies are followed in stages:
 * sending yields a reply or a network error, the status check turns refusals into typed errors,
 * and the client adds an access token with at most one resend. Faults are set before the call they
 * affect, and where a test counts requests after setup, the log is cleared in between. Token
 * expiry runs on a manual clock, so no test sleeps.
 */
#include "sync/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sync/auth.h"
#include "sync/bed.h"
#include "sync/media_bed.h"
#include "sync/oplog.h"

namespace brisolt::sync {
namespace {

using testing::server::Fault;
using testing::server::Response;

// Sends one plain GET to the server and checks its reply.
Result<Reply> get_checked(const std::string& url) {
  // Builds a fresh HTTP client on each call, so no connection carries over between two calls. The
  // 20 s timeout keeps a stuck server from hanging the test.
  auto http = http_builder().with_timeout(std::chrono::seconds(20)).build();
  if (!http) return std::unexpected(http.error());
  auto reply = http->send(Request{"GET", url, {}, std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  // The send succeeds for a reply of any status; it is the check that turns a refusal into an
  // error, so callers see both kinds of failure in one result.
  return check(std::move(*reply));
}

// Pins the exact text of each error kind. The empty-message rows keep the separator and its
// trailing space, as in "server refused: 500 ", and the unbounded wait shows that the seconds are
// printed as an unsigned 64-bit number.
TEST(SyncError, DisplayTexts) {
  struct Row {
    const char* name;
    Error error;
    const char* want;
  };
  const Row rows[] = {
      {"catalog", Error::from_catalog(catalog::Error::corrupt("bad id")), "catalog: corrupt catalog: bad id"},
      {"network", Error::network("Couldn't connect to server"), "network: Couldn't connect to server"},
      {"wait", Error::wait("busy", 60), "server says wait 60s: busy"},
      {"wait unbounded", Error::wait("", 18446744073709551615u), "server says wait 18446744073709551615s: "},
      {"refused", Error::refused(404, "no such library"), "server refused: 404 no such library"},
      {"refused empty", Error::refused(500, ""), "server refused: 500 "},
      {"bad reply", Error::bad_reply("no access token"), "bad reply: no access token"},
      {"too old", Error::too_old(), "this version of Brisolt is too old to sync; update it"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.error.display(), r.want);
  }
}

// Maps statuses to error kinds: 426 is TooOld, 429 and 503 are Wait, and the other failures here,
// redirects included, are Refused. Only Refused carries the status; the other kinds leave it 0.
// The message is the "error" member when the body is a JSON object holding a string there, and
// otherwise the body unchanged, spaces and line breaks included.
TEST(SyncCheck, StatusMappingAgainstTheServer) {
  testing::server::AccountServer server;
  server.route("GET", "/v1/probe", [](const auto&) { return Response::json(json::Value(json::Object{})); });
  server.route("GET", "/v1/landing", [](const auto&) { return Response::error(200, "followed"); });
  struct Row {
    const char* name;
    Fault fault;
    Error::Kind kind;
    uint16_t status;
    uint64_t retry_after;
    std::string message;
  };
  using K = Error::Kind;
  // The body is JSON with a string error, so each of these rows expects the message "busy" and
  // differs only in how the header is read.
  auto wait503 = [](const char* header) {
    return Fault::reply(503, R"({"error":"busy"})").header("retry-after", header);
  };
  // A retry-after value counts when it is digits with at most one leading plus and fits in 64
  // bits: "+5" gives 5 and "0" stays 0. Anything else falls back to 60 s, a missing header too.
  // The edge is 18446744073709551615, which is kept, while one more overflows and gives 60. The
  // header matters only for the Wait statuses, so a 403 carrying it is still Refused.
  const Row rows[] = {
      {"426 drops its body", Fault::reply(426, R"({"error":"upgrade"})"), K::TooOld, 0, 0, ""},
      {"503 retry-after 120", wait503("120"), K::Wait, 0, 120, "busy"},
      {"503 retry-after +5", wait503("+5"), K::Wait, 0, 5, "busy"},
      {"503 retry-after 0", wait503("0"), K::Wait, 0, 0, "busy"},
      {"503 fraction", wait503("1.5"), K::Wait, 0, 60, "busy"},
      {"503 negative", wait503("-5"), K::Wait, 0, 60, "busy"},
      {"503 sign alone", wait503("+"), K::Wait, 0, 60, "busy"},
      {"503 two signs", wait503("++5"), K::Wait, 0, 60, "busy"},
      {"503 inner blank", wait503("5 0"), K::Wait, 0, 60, "busy"},
      {"503 empty", wait503(""), K::Wait, 0, 60, "busy"},
      {"503 HTTP date", wait503("Wed, 21 Oct 2026 07:28:00 GMT"), K::Wait, 0, 60, "busy"},
      {"503 largest u64", wait503("18446744073709551615"), K::Wait, 0, 18446744073709551615u, "busy"},
      {"503 overflow", wait503("18446744073709551616"), K::Wait, 0, 60, "busy"},
      {"503 huge", wait503("99999999999999999999999"), K::Wait, 0, 60, "busy"},
      {"429 without retry-after", Fault::reply(429, "slow down"), K::Wait, 0, 60, "slow down"},
      {"429 retry-after 5", Fault::reply(429, "").header("retry-after", "5"), K::Wait, 0, 5, ""},
      {"500 JSON error string", Fault::reply(500, R"({"error":"boom","id":3})"), K::Refused, 500, 0, "boom"},
      {"500 JSON error number", Fault::reply(500, R"({"error":5})"), K::Refused, 500, 0, R"({"error":5})"},
      {"500 JSON error null", Fault::reply(500, R"({"error":null})"), K::Refused, 500, 0, R"({"error":null})"},
      {"500 JSON error object", Fault::reply(500, R"({"error":{"a":1}})"), K::Refused, 500, 0, R"({"error":{"a":1}})"},
      {"500 JSON array", Fault::reply(500, R"(["error"])"), K::Refused, 500, 0, R"(["error"])"},
      {"500 no error member", Fault::reply(500, R"({"message":"x"})"), K::Refused, 500, 0, R"({"message":"x"})"},
      {"500 plain text kept whole", Fault::reply(500, "  oops\n"), K::Refused, 500, 0, "  oops\n"},
      {"404 empty body", Fault::reply(404), K::Refused, 404, 0, ""},
      {"401", Fault::reply(401, R"({"error":"bad token"})"), K::Refused, 401, 0, "bad token"},
      {"403 with retry-after is no wait", Fault::reply(403, "no").header("retry-after", "5"), K::Refused, 403, 0, "no"},
      {"302 is not followed", Fault::reply(302, "moved").header("location", "/v1/landing"), K::Refused, 302, 0,
       "moved"},
      {"301 is not followed", Fault::reply(301, "").header("location", "/v1/landing"), K::Refused, 301, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server.clear_log();
    // The row is const, so a copy is limited to one use. A fault left active would still be there
    // when the next row sets its own.
    server.fault("GET", "/v1/probe", Fault(r.fault).once());
    auto got = get_checked(server.url() + "/v1/probe");
    // A fatal assertion, because reading the error of a successful result is undefined. It ends
    // the whole test, not just this row.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, r.kind) << got.error().display();
    EXPECT_EQ(got.error().status, r.status);
    EXPECT_EQ(got.error().retry_after, r.retry_after);
    EXPECT_EQ(got.error().message, r.message);
    // One request only: nothing followed a redirect to the landing route.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// A 2xx reply passes the check unchanged: an empty 204 is no error, and a body that isn't JSON
// isn't parsed. The header is stored as "x-one" and found as "X-One" too, so lookup ignores case.
TEST(SyncCheck, SuccessPassesUntouched) {
  testing::server::AccountServer server;
  server.route("GET", "/v1/empty", [](const auto&) { return Response{204, {}, ""}; });
  server.route("GET", "/v1/body", [](const auto&) { return Response{200, {{"x-one", "1"}}, "not json"}; });
  auto empty = get_checked(server.url() + "/v1/empty");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
  auto body = get_checked(server.url() + "/v1/body");
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->status, 200);
  EXPECT_EQ(body->body, "not json");
  ASSERT_NE(body->header("X-One"), nullptr);
  EXPECT_EQ(*body->header("x-one"), "1");
}

// Covers bodies that end before their announced length. The outcome depends on the status: a
// refusal is still reported as a refusal, while a success turns into a network error only when its
// body is asked for.
TEST(SyncCheck, BodiesCutShort) {
  testing::server::AccountServer server;
  server.route("GET", "/v1/refusal", [](const auto&) { return Response::error(500, "a long explanation"); });
  server.route("GET", "/v1/data", [](const auto&) { return Response{200, {}, "0123456789"}; });
  // This fault has no use limit, whereas the two on the data route serve one request each.
  server.fault("GET", "/v1/refusal", Fault::truncate(4));
  server.fault("GET", "/v1/data", Fault::truncate(3).once());
  // Once-only faults on one route are used up in the order they were added: the first GET is cut
  // after 3 bytes, the second gets altered bytes of the right length, and the third reaches the
  // route itself.
  server.fault("GET", "/v1/data", Fault::wrong_bytes().once());

  // A refusal whose body breaks off keeps an empty message.
  auto refused = get_checked(server.url() + "/v1/refusal");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::Refused);
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(refused.error().message, "");

  // A success whose body breaks off fails when the body is read.
  auto cut = get_checked(server.url() + "/v1/data");
  // The check looks at the status alone, so a 200 passes although its body broke off.
  ASSERT_TRUE(cut.has_value()) << cut.error();
  // Taking the text consumes the reply, hence the move; the reply must not be used afterwards.
  auto text = std::move(*cut).text();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, Error::Kind::Network);

  auto wrong = get_checked(server.url() + "/v1/data");
  ASSERT_TRUE(wrong.has_value());
  // The length is still 10, so neither the size nor the transport reveals the change. Only
  // comparing the content does.
  EXPECT_EQ(wrong->body.size(), 10u);
  EXPECT_NE(wrong->body, "0123456789");
  auto right = get_checked(server.url() + "/v1/data");
  ASSERT_TRUE(right.has_value());
  EXPECT_EQ(right->body, "0123456789");
}

// Plain http is accepted for loopback hosts only, in any letter case, and other URLs or headers
// that can't be sent are refused as well. The last assertion of the failing rows shows that
// nothing reached the server.
TEST(SyncHttp, RefusesBeforeSending) {
  testing::server::AccountServer server;
  server.route("GET", "/v1/probe", [](const auto&) { return Response{200, {}, "ok"}; });
  struct Row {
    const char* name;
    std::string url;
    std::vector<Header> headers;
    const char* want_in_message;  // empty: the request goes through
  };
  // Rows with refused addresses reuse the live port, so the host or the scheme is what differs
  // from a row that works.
  const std::string port = std::to_string(server.port());
  const Row rows[] = {
      {"loopback address", server.url() + "/v1/probe", {}, ""},
      {"localhost", "http://localhost:" + port + "/v1/probe", {}, ""},
      {"LOCALHOST", "http://LOCALHOST:" + port + "/v1/probe", {}, ""},
      {"plain http elsewhere", "http://sync.example.com/v1/probe", {}, "use an https server address"},
      {"plain http to a private address", "http://10.1.2.3:" + port + "/v1/probe", {}, "in clear"},
      {"plain http to 128.0.0.1", "http://128.0.0.1:" + port + "/v1/probe", {}, "in clear"},
      {"another scheme", "ftp://127.0.0.1:" + port + "/v1/probe", {}, "nsupported protocol"},
      {"not a URL", "::nonsense", {}, "bad server address"},
      {"line break in a header",
       server.url() + "/v1/probe",
       {{"authorization", "Bearer a\r\nx-evil: 1"}},
       "line break"},
      {"line break in a header name", server.url() + "/v1/probe", {{"x-a\nb", "1"}}, "line break"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server.clear_log();
    auto http = http_builder().with_timeout(std::chrono::seconds(20)).build();
    ASSERT_TRUE(http.has_value());
    auto reply = http->send(Request{"GET", r.url, r.headers, std::nullopt});
    // Compares the text rather than the pointer: an empty string literal is still a non-null
    // pointer.
    if (std::string_view(r.want_in_message).empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(reply->body, "ok");
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind, Error::Kind::Network);
      // A substring match, so the wording around the fragment may change. "nsupported protocol"
      // fits whether the word starts with a capital or a small u.
      EXPECT_NE(reply.error().display().find(r.want_in_message), std::string::npos) << reply.error();
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// The server lives only inside the inner block. Once it is destroyed its port no longer listens,
// so the address is well formed but the connection fails.
TEST(SyncHttp, NothingListening) {
  std::string url;
  {
    testing::server::AccountServer gone;
    url = gone.url() + "/v1/probe";
  }
  auto http = http_builder().build();
  ASSERT_TRUE(http.has_value());
  auto reply = http->send(Request{"GET", url, {}, std::nullopt});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, Error::Kind::Network);
  EXPECT_TRUE(reply.error().display().starts_with("network: ")) << reply.error();
}

// Two limits on request bodies: the client must send more than 90 MiB in one piece, and a server's
// refusal for size must arrive as an ordinary reply.
TEST(SyncHttp, BodiesAboveNinetyMebibytesAndTheLimit) {
  testing::server::AccountServer server;
  server.route("PUT", "/v1/blob",
               [](const testing::server::Request& r) { return Response{200, {}, std::to_string(r.body.size())}; });
  auto http = http_builder().build();
  ASSERT_TRUE(http.has_value());
  // 91 * 1048576 + 7 = 95420423 bytes. The route answers with the length it received, so a body
  // cut short anywhere would show as a different number.
  const size_t big = (size_t{91} << 20) + 7;
  auto reply = http->send(Request{"PUT", server.url() + "/v1/blob", {}, std::string(big, 'x')});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::to_string(big));

  // 4096 bytes against a limit of 1024 gives 413. The raw send doesn't judge statuses, so that is
  // a success here, and the empty log shows that a body over the limit is turned away before the
  // request is recorded.
  testing::server::AccountServer small{testing::server::Options{.body_limit = 1024}};
  small.route("PUT", "/v1/blob", [](const auto&) { return Response{200, {}, "kept"}; });
  auto refused = http->send(Request{"PUT", small.url() + "/v1/blob", {}, std::string(4096, 'x')});
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(small.requests().empty());
}

// Each call that reads a reply must stop at a size cap instead of buffering without end. Pull
// pages have their own cap, the other replies share the JSON one. A success that exceeds it
// becomes a network error naming the cap, whereas a refusal keeps its status and loses its
// message.
TEST(SyncHttp, EndlessRepliesStopAtTheCapOfTheirKind) {
  using Act = std::function<Result<void>(MediaBed&)>;
  // The calls return different value types. This keeps only success or the error, so that all of
  // them fit the one signature in the table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  struct Row {
    const char* name;
    std::string method;
    std::string path;  // below the library when it has no leading slash
    uint16_t status;
    Act act;
    size_t cap;
    std::string error;
  };
  const std::string json_cap = fmt::format("network: the reply is larger than {} bytes", kJsonReplyLimit);
  const Row rows[] = {
      {"pull page", "GET", "ops", 200, [&](MediaBed& b) { return drop(b.client.sync(b.cat)); }, kPageReplyLimit,
       fmt::format("network: the reply is larger than {} bytes", kPageReplyLimit)},
      {"push reply", "POST", "ops", 200,
       [&](MediaBed& b) {
         // Gives the catalog a local change, without which the sync would have nothing to push and
         // the faulted POST would not be made.
         EXPECT_TRUE(b.cat.commit_all(keywords(1, 0x77)));
         return drop(b.client.sync(b.cat));
       },
       kJsonReplyLimit, json_cap},
      {"newest snapshot", "GET", "snapshot", 200,
       [&](MediaBed& b) { return drop(b.client.latest_snapshot(b.cat, *b.cat.schema_version())); }, kJsonReplyLimit,
       json_cap},
      {"account facts", "GET", "/v1/me", 200, [&](MediaBed& b) { return drop(b.media->account()); }, kJsonReplyLimit,
       json_cap},
      {"keys held", "POST", "media/have", 200,
       [&](MediaBed& b) { return drop(b.media->have(MediaKind::Preview, {"k-t"})); }, kJsonReplyLimit, json_cap},
      {"keys wanted", "GET", "media/wanted", 200, [&](MediaBed& b) { return drop(b.media->wanted()); }, kJsonReplyLimit,
       json_cap},
      {"index parts", "GET", "index", 200, [&](MediaBed& b) { return drop(b.media->index_parts()); }, kJsonReplyLimit,
       json_cap},
      {"usage", "GET", "usage", 200, [&](MediaBed& b) { return drop(b.media->backed_up_bytes()); }, kJsonReplyLimit,
       json_cap},
      {"access token", "POST", "/v1/auth/access", 200,
       [&](MediaBed& b) {
         // Drops the cached token first; otherwise the call could answer from the cache and never
         // meet the fault.
         b.session->forget_access();
         return drop(b.session->access_token());
       },
       kJsonReplyLimit, json_cap},
      // A refusal whose explanation never ends keeps an empty message.
      {"refusal", "GET", "/v1/me", 500, [&](MediaBed& b) { return drop(b.media->account()); }, kJsonReplyLimit,
       "server refused: 500 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh bed for each row, so requests, faults and tokens of one row can't affect the counts
    // of the next.
    MediaBed bed;
    // "ops" becomes a path below the bed's library, while "/v1/me" is used as it stands.
    const std::string path = row.path.starts_with('/') ? row.path : bed.media_path(row.path);
    // The reply opens like valid JSON and goes on up to a ceiling of 256 MiB, which ends the row
    // even if the client never hangs up.
    bed.server.fault(row.method, path, Fault::endless(row.status, "{\"have\":[\"", size_t{256} << 20));
    auto got = row.act(bed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), row.error);
    // The cap and what the sockets' buffers held when the client hung up, never the ceiling.
    EXPECT_LT(bed.server.endless_bytes(), row.cap + (size_t{32} << 20));
    // Running into the cap must not cause a retry.
    EXPECT_EQ(bed.server.requests(row.method, path).size(), 1u);
  }
}

// The address, the library prefix and the path are simply joined. An address ending in a slash
// therefore gives a double slash, and an empty path leaves the final slash in place.
TEST(SyncClient, Url) {
  const auto lib = model::LibraryId::from_str("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(lib.has_value());
  struct Row {
    const char* server;
    const char* path;
    const char* want;
  };
  const Row rows[] = {
      {"https://sync.example.com", "ops",
       "https://sync.example.com/v1/libraries/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/ops"},
      // The stored URL is used exactly as it is.
      {"https://sync.example.com/", "snapshots/latest",
       "https://sync.example.com//v1/libraries/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/snapshots/latest"},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080/v1/libraries/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server);
    Session s(Credentials{r.server, "a@b.c", "tok"});
    EXPECT_EQ(Client::url(s, *lib, r.path), r.want);
  }
}

// A library route that honours only live access tokens.
void add_probe(Bed& bed) {
  // The handler keeps a reference to the bed, so the bed must outlive its server's use of the
  // route. Echoing the body lets a test tell which attempt was answered.
  bed.server.route("POST", "/v1/libraries/{lib}/probe", [&bed](const testing::server::Request& r) {
    if (!bed.server.caller(r)) return Response::error(401, "bad access token");
    return Response{200, {}, "ok " + r.body};
  });
}

// A 401 leads to one token renewal and one resend, never more. If the second attempt is also
// refused, its 401 reply is handed back as it is; if the renewal fails, its error is returned and
// the request isn't sent again.
TEST(SyncClient, ResendOnceAfterARefusedToken) {
  const auto lib = model::LibraryId::generate();
  const auto device = model::DeviceId::generate();
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, Fault>> faults;  // added after the session's first token
    bool prime;                                         // fetch a token before the request
    size_t want_probes;
    size_t want_renewals;  // after priming
    uint16_t want_status;  // 0: an error from the renewal
    // Checked only when the wanted status is 0; in the other rows the value is filler.
    Error::Kind want_error;
  };
  using K = Error::Kind;
  const Row rows[] = {
      {"first token is fetched, one request", {}, false, 1, 1, 200, K::Network},
      {"a cached token sends no renewal", {}, true, 1, 0, 200, K::Network},
      {"401 once: one renewal, one resend",
       {{"/v1/libraries/{lib}/probe", Fault::reply(401, "stale").once()}},
       true,
       2,
       1,
       200,
       K::Network},
      {"401 always: exactly two requests",
       {{"/v1/libraries/{lib}/probe", Fault::reply(401, "stale")}},
       true,
       2,
       1,
       401,
       K::Network},
      {"failed renewal sends no resend",
       {{"/v1/libraries/{lib}/probe", Fault::reply(401, "stale").once()},
        {"/v1/auth/access", Fault::reply(401, R"({"error":"revoked"})")}},
       true,
       1,
       1,
       0,
       K::Refused},
      {"renewal told to wait",
       {{"/v1/libraries/{lib}/probe", Fault::reply(401, "").once()},
        {"/v1/auth/access", Fault::reply(503, "").header("retry-after", "7")}},
       true,
       1,
       1,
       0,
       K::Wait},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bed bed;
    add_probe(bed);
    // Priming comes before the faults, because an unlimited fault on the access route would
    // otherwise break the first token as well. The log is cleared after it, so that only the later
    // renewal counts.
    if (r.prime) {
      ASSERT_TRUE(bed.session->access_token().has_value());
    }
    for (const auto& [path, f] : r.faults) bed.server.fault("POST", path, f);
    bed.server.clear_log();
    auto client = Client::create(bed.session);
    ASSERT_TRUE(client.has_value());
    int builds = 0;
    // The client calls this builder once per attempt, since the token differs after a renewal.
    // Numbering the bodies shows that a resend is built anew rather than repeated.
    auto reply = client->send([&](std::string_view token) {
      ++builds;
      Request req = library_request("POST", Client::url(*bed.session, lib, "probe"), token, device);
      req.body = "attempt " + std::to_string(builds);
      return req;
    });
    // Faults are set with the route pattern, but the log holds the real path, so the library id
    // must be filled in here.
    const auto probes = bed.server.requests("POST", "/v1/libraries/" + lib.to_string() + "/probe");
    EXPECT_EQ(probes.size(), r.want_probes);
    EXPECT_EQ(bed.renewals(), r.want_renewals);
    EXPECT_EQ(static_cast<size_t>(builds), r.want_probes);
    for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i].body, "attempt " + std::to_string(i + 1));
    if (r.want_status == 0) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind, r.want_error) << reply.error();
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, r.want_status);
    // The client returns a final 401 as a reply, and only this check makes it a Refused error.
    auto checked = check(std::move(*reply));
    if (r.want_status == 200) {
      ASSERT_TRUE(checked.has_value());
      // The number of probes is also the number of the last attempt: after one resend the body
      // reads "ok attempt 2".
      EXPECT_EQ(checked->body, "ok attempt " + std::to_string(r.want_probes));
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().is_refused(401)) << checked.error();
    }
  }
}

// Measures when a cached token is replaced, using the bed's manual clock for both the server and
// the session.
TEST(SyncClient, RenewsOnlyWhenTheTokenIsDue) {
  Bed bed;
  add_probe(bed);
  // Must come before the first send, which fetches the first token.
  bed.server.set_access_ttl(3600);
  auto client = Client::create(bed.session);
  ASSERT_TRUE(client.has_value());
  const auto lib = model::LibraryId::generate();
  const auto device = model::DeviceId::generate();
  auto send = [&] {
    return client->send([&](std::string_view token) {
      return library_request("POST", Client::url(*bed.session, lib, "probe"), token, device);
    });
  };
  struct Step {
    std::chrono::seconds advance;
    size_t want_renewals;
  };
  // 3600 s of validity: renewed once fewer than 300 s remain, not before.
  const Step steps[] = {{std::chrono::seconds(0), 1},
                        {std::chrono::seconds(3299), 1},
                        {std::chrono::seconds(1), 2},
                        {std::chrono::seconds(10), 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.advance.count());
    // The advances add up. At 0 s the first token is fetched; at 3299 s it has 301 s left and is
    // kept; at 3300 s it has 300 s left and is renewed. At 3310 s the second token is only 10 s
    // old, so the count stays at 2.
    bed.clock.advance(s.advance);
    auto reply = send();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(bed.renewals(), s.want_renewals);
  }
}

// Checks the headers of five requests in the order they are sent. The device token goes only to
// the access route, and later calls use the access token. Starting a link carries no
// authorization, and the device header appears only on library requests.
TEST(SyncRequests, HeadersPerKind) {
  Bed bed;
  add_probe(bed);
  bed.server.route("GET", "/v1/things", [](const auto&) { return Response{204, {}, ""}; });
  const auto lib = model::LibraryId::generate();
  const auto device = model::DeviceId::generate();
  auto client = Client::create(bed.session);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->send([&](std::string_view token) {
    return library_request("POST", Client::url(*bed.session, lib, "probe"), token, device);
  }));
  // The address ends in a slash here, yet the request is expected at /v1/link/start without a
  // doubled one, unlike the library URLs.
  ASSERT_TRUE(link_start(bed.server.url() + "/", device, "Studio").has_value());
  ASSERT_TRUE(bed.session->call("GET", "/v1/things").has_value());
  ASSERT_TRUE(bed.session->peers().has_value());

  const auto log = bed.server.requests();
  // Fatal, because the loop below uses the log's index in a table of five. Five also means that
  // the token was fetched once and shared by the three calls that need it.
  ASSERT_EQ(log.size(), 5u);
  // Asked for after the log was copied, so it can't add an entry. The clock hasn't moved, so this
  // is the cached token the earlier calls sent.
  auto access = bed.session->access_token();
  ASSERT_TRUE(access.has_value());
  struct Want {
    const char* path;
    std::optional<std::string> authorization;
    std::optional<std::string> x_device;
    std::optional<std::string> content_type;
    std::optional<std::string> body;
  };
  const Want wants[] = {
      {"/v1/auth/access", "Bearer " + bed.device_token, std::nullopt, "application/json", "{}"},
      {"/v1/libraries/{lib}/probe", "Bearer " + *access, device.to_string(), std::nullopt, std::nullopt},
      {"/v1/link/start", std::nullopt, std::nullopt, "application/json",
       R"({"device":")" + device.to_string() + R"(","name":"Studio"})"},
      {"/v1/things", "Bearer " + *access, std::nullopt, std::nullopt, std::nullopt},
      {"/v1/peers", "Bearer " + *access, std::nullopt, std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& got = log[i];
    std::string path = wants[i].path;
    if (auto at = path.find("{lib}"); at != std::string::npos) path.replace(at, 5, lib.to_string());
    SCOPED_TRACE(path);
    EXPECT_EQ(got.path, path);
    ASSERT_NE(got.header("x-brisolt-build"), nullptr);
    EXPECT_EQ(*got.header("x-brisolt-build"), "126");
    // Turns a missing header into an empty optional, so that "absent" and "present but empty"
    // compare as different.
    auto opt = [](const std::string* h) { return h ? std::optional<std::string>(*h) : std::nullopt; };
    EXPECT_EQ(opt(got.header("authorization")), wants[i].authorization);
    EXPECT_EQ(opt(got.header("x-device")), wants[i].x_device);
    EXPECT_EQ(opt(got.header("content-type")), wants[i].content_type);
    EXPECT_EQ(got.header("expect"), nullptr);
    // A row without a body makes no claim about it; the body is compared only where one is given.
    if (wants[i].body) {
      EXPECT_EQ(got.body, *wants[i].body);
    }
  }
}

// Both instants start unset and are stored separately: setting one, moving the clock by 5 s and
// setting the other leaves exactly 5 s between them.
TEST(SyncClient, Instants) {
  Bed bed;
  auto client = Client::create(bed.session);
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE(client->last_trim().has_value());
  EXPECT_FALSE(client->last_snapshot_check().has_value());
  client->set_last_trim(bed.clock.now());
  bed.clock.advance(std::chrono::seconds(5));
  client->set_last_snapshot_check(bed.clock.now());
  EXPECT_EQ(*client->last_snapshot_check() - *client->last_trim(), std::chrono::seconds(5));
}

}  // namespace
}  // namespace brisolt::sync

namespace brisolt::sync {
namespace {

// Runs link start over IPv6 loopback, which also shows that plain http is accepted for ::1.
TEST(SyncHttp, ServerOnAnotherBindAddress) {
  std::unique_ptr<testing::server::AccountServer> server;
  try {
    // Created inside the try because the constructor throws when the address can't be bound. A
    // machine without IPv6 then skips the test instead of failing it.
    server = std::make_unique<testing::server::AccountServer>(testing::server::Options{.bind = "::1"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  // An IPv6 host needs square brackets in a URL, as its own colons would otherwise run into the
  // port.
  EXPECT_EQ(server->url(), "http://[::1]:" + std::to_string(server->port()));
  auto start = link_start(server->url(), model::DeviceId::generate(), "Studio");
  ASSERT_TRUE(start.has_value()) << start.error();
  const auto sent = server->requests("POST", "/v1/link/start");
  ASSERT_EQ(sent.size(), 1u);
  // The peer address the server saw confirms that the request really travelled over IPv6.
  EXPECT_EQ(sent[0].remote, "::1");
}

}  // namespace
}  // namespace brisolt::sync
