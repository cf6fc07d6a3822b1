/*
 * Exercises signing in and the calls that follow from it against a test account server. Linking
 * starts with a code, is polled until another device approves it, and yields credentials from
 * which a Session is built. The session trades its device token for a short-lived access token,
 * caches it together with the library list, and renews it when due. Most tests are tables: a
 * canned reply goes in as a fault, and the result and often the request log are compared with the
 * row. Time is moved by hand through the bed's clock, and the renewal count shows whether a call
 * was answered from the cache.
 */
#include "sync/auth.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "sync/bed.h"

namespace brisolt::sync {
namespace {

using testing::server::Fault;
using testing::server::Response;

TEST(SyncLink, StartPollApproveAndLapse) {
  Bed bed;
  bed.server.set_link_timing(5, 600);
  const auto device = model::DeviceId::generate();
  // Trailing slashes never reach the request path or the credentials.
  const std::string server = bed.server.url() + "//";
  auto start = link_start(server, device, "Kitchen iMac");
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_EQ(start->interval, 5u);
  EXPECT_EQ(start->expires_in, 600u);
  EXPECT_EQ(start->url, bed.server.url() + "/link?code=" + start->code);
  EXPECT_EQ(bed.server.requests("POST", "/v1/link/start").size(), 1u);

  auto pending = link_poll(server, start->poll);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  // No approval yet counts as a normal outcome, not as an error, so a caller can go on polling.
  EXPECT_TRUE(std::holds_alternative<LinkPoll::Pending>(pending->outcome));

  // Approved from another machine of the account.
  auto name = bed.session->approve_link(start->code);
  ASSERT_TRUE(name.has_value()) << name.error();
  EXPECT_EQ(*name, "Kitchen iMac");

  auto linked = link_poll(server, start->poll);
  ASSERT_TRUE(linked.has_value()) << linked.error();
  const auto* l = std::get_if<LinkPoll::Linked>(&linked->outcome);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->credentials.url, bed.server.url());
  EXPECT_EQ(l->credentials.email, bed.email);
  // Ties the new token to the device id sent with the start request, which shows that the server
  // linked this machine and not the one that approved it.
  EXPECT_EQ(bed.server.device_id(l->credentials.device_token), device.to_string());
  for (const auto& r : bed.server.requests()) EXPECT_FALSE(r.path.starts_with("//")) << r.path;

  // The new machine's token works.
  Session fresh(l->credentials, bed.clock.steady());
  // This session knows nothing but the credentials from the poll, so an access token here proves
  // that they are enough to sign in.
  EXPECT_TRUE(fresh.access_token().has_value());

  // A second code lapses unapproved.
  auto second = link_start(server, model::DeviceId::generate(), "Laptop");
  ASSERT_TRUE(second.has_value());
  // The code lives for 600 s. At 599 s it is still pending, and one second later, at exactly 600,
  // it has lapsed.
  bed.clock.advance(std::chrono::seconds(599));
  auto still = link_poll(server, second->poll);
  ASSERT_TRUE(still.has_value());
  EXPECT_TRUE(std::holds_alternative<LinkPoll::Pending>(still->outcome));
  bed.clock.advance(std::chrono::seconds(1));
  auto lapsed = link_poll(server, second->poll);
  ASSERT_TRUE(lapsed.has_value()) << lapsed.error();
  EXPECT_TRUE(std::holds_alternative<LinkPoll::Expired>(lapsed->outcome));
  // A lapsed code can't be brought back: the server's own approval fails, and the same attempt
  // through a session gets a 410.
  EXPECT_FALSE(bed.server.approve(second->code, bed.email));
  auto late = bed.session->approve_link(second->code);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is_refused(410));
}

TEST(SyncLink, PollOutcomes) {
  struct Row {
    const char* name;
    Fault fault;
    int want;  // 0 pending, 1 linked, 2 expired, 3 error
    std::string email;
    // 0 means that the row only asks for some error. It is used for the wait and the unreadable
    // reply, where no status is checked.
    uint16_t status;
  };
  // The token decides, not the status field or the HTTP code: without a string in device_token a
  // 2xx reply is still pending. With one the link stands, and a missing or unusable email just
  // becomes empty. A 410 is an outcome of its own, while a 404 is an error.
  const Row rows[] = {
      {"no device_token", Fault::reply(200, R"({"status":"pending"})"), 0, "", 0},
      {"null device_token", Fault::reply(200, R"({"device_token":null})"), 0, "", 0},
      {"numeric device_token", Fault::reply(200, R"({"device_token":5})"), 0, "", 0},
      {"202 without a token", Fault::reply(202, "{}"), 0, "", 0},
      {"linked", Fault::reply(200, R"({"device_token":"dt","user":{"email":"a@b.c"}})"), 1, "a@b.c", 0},
      {"linked without /user/email", Fault::reply(200, R"({"device_token":"dt","user":{}})"), 1, "", 0},
      {"linked without user", Fault::reply(200, R"({"device_token":"dt"})"), 1, "", 0},
      {"email not a string", Fault::reply(200, R"({"device_token":"dt","user":{"email":7}})"), 1, "", 0},
      {"410", Fault::reply(410, R"({"error":"gone"})"), 2, "", 0},
      {"404", Fault::reply(404, R"({"error":"no such link"})"), 3, "", 404},
      {"503 wait", Fault::reply(503, "").header("retry-after", "3"), 3, "", 0},
      {"not JSON", Fault::reply(200, "<html>"), 3, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new server per row starts with an empty log, so the count of one request below belongs to
    // this row alone.
    testing::server::AccountServer server;
    server.fault("POST", "/v1/link/poll", r.fault);
    auto got = link_poll(server.url() + "/", "p");
    switch (r.want) {
      case 0:
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_TRUE(std::holds_alternative<LinkPoll::Pending>(got->outcome));
        break;
      case 1: {
        ASSERT_TRUE(got.has_value()) << got.error();
        const auto* l = std::get_if<LinkPoll::Linked>(&got->outcome);
        ASSERT_NE(l, nullptr);
        // The poll went to the address with a slash at the end, but the credentials hold it
        // without.
        EXPECT_EQ(l->credentials, (Credentials{server.url(), r.email, "dt"}));
        break;
      }
      case 2:
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_TRUE(std::holds_alternative<LinkPoll::Expired>(got->outcome));
        break;
      default:
        ASSERT_FALSE(got.has_value());
        if (r.status) {
          EXPECT_TRUE(got.error().is_refused(r.status)) << got.error();
        }
    }
    const auto sent = server.requests("POST", "/v1/link/poll");
    // Exactly one request in every row: even the 503 that names a delay goes back to the caller
    // and isn't retried here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"poll":"p"})");
  }
}

TEST(SyncLink, StartReplies) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<LinkStart> want;
    std::string error;  // the display text when refused as a bad reply
  };
  // The expected value for the three good replies: the object, the object with its keys shuffled
  // and one added, and the plain array.
  const LinkStart full{"ABCD-EFGH", "pt", "https://x/link", 5, 600};
  // An array is read by position, in the order code, poll, url, interval, expires_in, and must
  // have exactly five elements. An object may have unknown keys but no repeated or missing ones.
  // When the reply isn't JSON, the error quotes its first 200 characters: 150 x and 50 y in one
  // row. The last row shows that characters are counted and not bytes, as the two-byte first
  // letter leaves room for 199 more.
  const Row rows[] = {
      {"object", R"({"code":"ABCD-EFGH","poll":"pt","url":"https://x/link","interval":5,"expires_in":600})", full, ""},
      {"keys in any order, extra key",
       R"({"extra":[1],"expires_in":600,"interval":5,"url":"https://x/link","poll":"pt","code":"ABCD-EFGH"})", full,
       ""},
      {"array", R"(["ABCD-EFGH","pt","https://x/link",5,600])", full, ""},
      {"no interval", R"({"code":"c","poll":"p","url":"u","expires_in":600})", std::nullopt,
       "bad reply: missing field `interval`"},
      {"negative expires_in", R"({"code":"c","poll":"p","url":"u","interval":5,"expires_in":-1})", std::nullopt,
       "bad reply: field `expires_in`: invalid value: integer `-1`, expected u64"},
      {"fractional interval", R"({"code":"c","poll":"p","url":"u","interval":0.5,"expires_in":1})", std::nullopt,
       "bad reply: field `interval`: invalid type: floating point `0.5`, expected u64"},
      {"code not a string", R"({"code":1,"poll":"p","url":"u","interval":5,"expires_in":1})", std::nullopt,
       "bad reply: field `code`: invalid type: integer `1`, expected a string"},
      {"repeated key", R"({"code":"c","code":"d","poll":"p","url":"u","interval":5,"expires_in":1})", std::nullopt,
       "bad reply: duplicate field `code`"},
      {"short array", R"(["c","p"])", std::nullopt,
       "bad reply: invalid length 2, expected struct LinkStart with 5 elements"},
      {"long array", R"(["c","p","u",1,2,3])", std::nullopt,
       "bad reply: invalid length 6, expected 5 elements in sequence"},
      {"a string", R"("code")", std::nullopt, "bad reply: invalid type: string \"code\", expected struct LinkStart"},
      {"not JSON", "Service Unavailable", std::nullopt,
       "bad reply: expected value at line 1 column 1: Service Unavailable"},
      {"not JSON, cut at 200 characters", std::string(150, 'x') + std::string(100, 'y'), std::nullopt,
       "bad reply: expected value at line 1 column 1: " + std::string(150, 'x') + std::string(50, 'y')},
      {"not JSON, whole characters", "\xc3\xa9" + std::string(250, 'z'), std::nullopt,
       "bad reply: expected value at line 1 column 1: \xc3\xa9" + std::string(199, 'z')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::server::AccountServer server;
    server.fault("POST", "/v1/link/start", Fault::reply(200, r.body));
    auto got = link_start(server.url(), model::DeviceId::generate(), "n");
    if (r.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *r.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The kind is checked besides the text, since a caller may tell errors apart by kind without
      // reading the message.
      EXPECT_EQ(got.error().kind, Error::Kind::BadReply);
      EXPECT_EQ(got.error().display(), r.error);
    }
  }
}

// A token is due 300 s before it expires. Each row names the last second at which the first token
// is still handed out, and the test looks at that second and at the next.
TEST(SyncSession, RenewalMarginsAndExpiry) {
  struct Row {
    const char* name;
    std::string reply;                 // the access reply's extra members
    // The lifetime less 300, less 1: 3600 gives 3299, and 301 gives 0. Lifetimes of 300 or less
    // are due at once and are written as -1.
    std::chrono::seconds fresh_until;  // the last moment the first token is still used
  };
  // A missing, negative, fractional or textual lifetime falls back to 3600 s. A huge one is held
  // to 86400 s, so its last fresh second is 86400 - 300 - 1 = 86099.
  const Row rows[] = {
      {"expires_in 3600", R"("expires_in":3600)", std::chrono::seconds(3299)},
      {"expires_in 120 is due at once", R"("expires_in":120)", std::chrono::seconds(-1)},
      {"expires_in 301", R"("expires_in":301)", std::chrono::seconds(0)},
      {"expires_in 300", R"("expires_in":300)", std::chrono::seconds(-1)},
      {"no expires_in lasts 3600", "", std::chrono::seconds(3299)},
      {"negative lasts 3600", R"("expires_in":-5)", std::chrono::seconds(3299)},
      {"fraction lasts 3600", R"("expires_in":10.5)", std::chrono::seconds(3299)},
      {"text lasts 3600", R"("expires_in":"10")", std::chrono::seconds(3299)},
      {"huge is held to a day", R"("expires_in":18446744073709551615)", std::chrono::seconds(86099)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bed bed;
    std::string body = R"({"access_token":"first","libraries":[])";
    if (!r.reply.empty()) body += "," + r.reply;
    body += "}";
    // Used once, so the second renewal gets the server's own reply, and its token can be told from
    // "first".
    bed.server.fault("POST", "/v1/auth/access", Fault::reply(200, body).once());
    auto first = bed.session->access_token();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, "first");
    // Skipped for -1, where the very next call must already renew. For the others, the token is
    // asked for at its last good second and the clock then moves one further.
    if (r.fresh_until.count() >= 0) {
      bed.clock.advance(r.fresh_until);
      auto again = bed.session->access_token();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, "first");
      EXPECT_EQ(bed.renewals(), 1u);
      bed.clock.advance(std::chrono::seconds(1));
    }
    auto renewed = bed.session->access_token();
    ASSERT_TRUE(renewed.has_value()) << renewed.error();
    EXPECT_NE(*renewed, "first");
    // Two in every row: the first fetch and the one renewal after the token came due. More would
    // mean that the cache was not used.
    EXPECT_EQ(bed.renewals(), 2u);
  }
}

// A renewal that fails must not cost the session what it has. Each row first fills the cache, then
// makes one renewal fail, and checks that token and libraries are still there.
TEST(SyncSession, BadAccessRepliesKeepTheCache) {
  struct Row {
    const char* name;
    Fault fault;
    std::string error;
  };
  const Row rows[] = {
      {"null token", Fault::reply(200, R"({"access_token":null,"libraries":[]})"), "bad reply: no access token"},
      {"no token", Fault::reply(200, R"({"libraries":[]})"), "bad reply: no access token"},
      {"no libraries", Fault::reply(200, R"({"access_token":"t"})"), "bad reply: missing field `libraries`"},
      {"bad library id", Fault::reply(200, R"({"access_token":"t","libraries":[{"id":"nope","name":"x"}]})"),
       "bad reply: field `libraries`: field `id`: "},
      {"not JSON", Fault::reply(200, "oops"), "bad reply: expected value at line 1 column 1: oops"},
      {"revoked", Fault::reply(401, R"({"error":"unknown device token"})"), "server refused: 401 unknown device token"},
      {"too old", Fault::reply(426, ""), "this version of Brisolt is too old to sync; update it"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bed bed;
    // Added before the first access token is fetched, because the library list arrives in that
    // reply and is cached with it.
    bed.server.add_library(bed.email, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "Photos");
    auto good = bed.session->access_token();
    ASSERT_TRUE(good.has_value());
    // The row's fault is copied and limited to one use, so the renewal at the end of the loop gets
    // through to the real server.
    bed.server.fault("POST", "/v1/auth/access", Fault(r.fault).once());
    // Asks the server even though the cached token is still good. access_token() would have
    // returned the cached one and never met the fault.
    auto failed = bed.session->renew();
    ASSERT_FALSE(failed.has_value());
    // A prefix is enough, as the text for the bad library id continues after what the table gives.
    EXPECT_TRUE(failed.error().display().starts_with(r.error)) << failed.error();
    // The failed renewal left the cached access as it was.
    auto kept = bed.session->access_token();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, *good);
    auto libs = bed.session->libraries();
    ASSERT_TRUE(libs.has_value()) << libs.error();
    ASSERT_EQ(libs->size(), 1u);
    EXPECT_EQ(libs->front().name, "Photos");
    // One good renewal and one failed. Reading the token and the libraries afterwards added none,
    // so both came from the cache.
    EXPECT_EQ(bed.renewals(), 2u);
    // Once due, the next call tries again.
    bed.clock.advance(std::chrono::seconds(3400));
    auto fresh = bed.session->access_token();
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_NE(*fresh, *good);
    EXPECT_EQ(bed.renewals(), 3u);
  }
}

TEST(SyncSession, ForgetRegisterAndLibraries) {
  Bed bed;
  const auto lib = model::LibraryId::generate();
  auto none = bed.session->libraries();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Asking for the libraries on a new session fetches an access token, since the list is part of
  // that reply.
  EXPECT_EQ(bed.renewals(), 1u);

  ASSERT_TRUE(bed.session->register_library(lib, "Photos").has_value());
  // Registering renews the access at once, so the new library is in the cached list. The call to
  // libraries() that follows finds it there and the count stays at 2.
  EXPECT_EQ(bed.renewals(), 2u);
  auto libs = bed.session->libraries();
  ASSERT_TRUE(libs.has_value());
  EXPECT_EQ(*libs, (std::vector<LibraryInfo>{{lib, "Photos"}}));
  EXPECT_EQ(bed.renewals(), 2u);
  const auto posted = bed.server.requests("POST", "/v1/libraries");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"id":")" + lib.to_string() + R"(","name":"Photos"})");

  bed.session->forget_access();
  // With the cache dropped, the next call has to go to the server although the old token had not
  // come due.
  ASSERT_TRUE(bed.session->access_token().has_value());
  EXPECT_EQ(bed.renewals(), 3u);

  // An empty reply to the registration is no JSON: refused, and no renewal follows.
  bed.server.fault("POST", "/v1/libraries", Fault::reply(200, "").once());
  auto empty = bed.session->register_library(model::LibraryId::generate(), "Other");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, Error::Kind::BadReply);
  EXPECT_EQ(bed.renewals(), 3u);
}

TEST(SyncSession, ApproveNames) {
  struct Row {
    const char* name;
    std::string reply;
    std::string want;
  };
  const Row rows[] = {
      {"named", R"({"name":"Laptop"})", "Laptop"},
      {"empty name", R"({"name":""})", ""},
      {"no name", "{}", "that computer"},
      {"name not a string", R"({"name":3})", "that computer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bed bed;
    bed.server.fault("POST", "/v1/link/approve", Fault::reply(200, r.reply));
    auto got = bed.session->approve_link("ABCD-EFGH");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, r.want);
    const auto sent = bed.server.requests("POST", "/v1/link/approve");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"code":"ABCD-EFGH"})");
  }
}

TEST(SyncSession, PeerDirectory) {
  Bed bed;
  const std::string other = bed.server.add_device(bed.email, "Laptop");
  // A second session on the same account but with another device token, so the server sees two
  // different machines.
  Session laptop(Credentials{bed.server.url(), bed.email, other}, bed.clock.steady());
  const std::vector<std::string> addrs = {"192.168.1.4:4433", "[fe80::1]:4433"};
  auto seen = laptop.announce_peer("ab12", addrs);
  ASSERT_TRUE(seen.has_value()) << seen.error();
  // Two layers: the outer one says whether the announcement succeeded, the inner one whether the
  // reply held a usable public address.
  ASSERT_TRUE(seen->has_value());
  // The test server reports the address the request came from, which is the loopback address here.
  EXPECT_EQ((*seen)->to_string(), "127.0.0.1");
  // An empty address list is accepted. This also puts the asking machine itself into the
  // directory, so the check below has something to leave out.
  ASSERT_TRUE(bed.session->announce_peer("cd34", std::vector<std::string>{}).has_value());
  const auto put = bed.server.requests("PUT", "/v1/peers");
  ASSERT_EQ(put.size(), 2u);
  // The keys are sent in alphabetical order, addrs before key, and the addresses in the order
  // given.
  EXPECT_EQ(put[0].body, R"({"addrs":["192.168.1.4:4433","[fe80::1]:4433"],"key":"ab12"})");

  // Each machine sees only the others.
  auto peers = bed.session->peers();
  ASSERT_TRUE(peers.has_value()) << peers.error();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(peers->front().device, bed.server.device_id(other));
  EXPECT_EQ(peers->front().name, "Laptop");
  EXPECT_EQ(peers->front().key, "ab12");
  EXPECT_EQ(peers->front().addrs, addrs);
  EXPECT_GT(peers->front().seen, 0u);

  struct Row {
    const char* name;
    std::string reply;
    std::vector<std::string> want_devices;
    std::string error;
  };
  // One entry in each accepted form: an object with named fields, and an array read by position
  // whose device is empty.
  const std::string entry_a = R"({"device":"a","name":"A","key":"k","addrs":[],"seen":1})";
  const std::string entry_empty = R"(["","E","k",[],2])";
  // The entry whose device equals me is dropped. With me set to "a" the empty device stays. When
  // me is missing it counts as empty, so the empty device goes and "a" stays. A missing peers
  // field, or one bad entry, fails the whole reply.
  const Row rows[] = {
      {"me removed", R"({"me":"a","peers":[)" + entry_a + "," + entry_empty + "]}", {""}, ""},
      {"no me drops empty devices", R"({"peers":[)" + entry_a + "," + entry_empty + "]}", {"a"}, ""},
      {"me not a string", R"({"me":5,"peers":[)" + entry_a + "]}", {"a"}, ""},
      {"no peers", R"({"me":"a"})", {}, "bad reply: missing field `peers`"},
      {"bad entry", R"({"peers":[{"device":"a"}]})", {}, "bad reply: field `peers`: missing field `name`"},
      {"negative seen",
       R"({"peers":[{"device":"a","name":"A","key":"k","addrs":[],"seen":-1}]})",
       {},
       "bad reply: field `peers`: field `seen`: invalid value: integer `-1`, expected u64"},
      {"not JSON", "nope", {}, "bad reply: expected ident at line 1 column 2: nope"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one bed, so the fault must be used up by its own row and not linger for the
    // next.
    bed.server.fault("GET", "/v1/peers", Fault::reply(200, r.reply).once());
    auto got = bed.session->peers();
    if (!r.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), r.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<std::string> devices;
    for (const auto& p : *got) devices.push_back(p.device);
    EXPECT_EQ(devices, r.want_devices);
  }
}

TEST(SyncSession, AnnounceReplies) {
  struct Row {
    const char* name;
    std::string reply;
    std::optional<std::string> want;
  };
  // Only a bare IPv4 or IPv6 address is taken. A port, a host name, a wrong type or an unreadable
  // body gives no address, yet the call succeeds, because the announcement itself was accepted.
  const Row rows[] = {
      {"IPv4", R"({"public":"203.0.113.9"})", "203.0.113.9"},
      {"IPv6", R"({"public":"2001:db8::1"})", "2001:db8::1"},
      {"with a port", R"({"public":"203.0.113.9:4433"})", std::nullopt},
      {"IPv6 with a port", R"({"public":"[2001:db8::1]:4433"})", std::nullopt},
      {"not an address", R"({"public":"example.com"})", std::nullopt},
      {"no public", "{}", std::nullopt},
      {"public not a string", R"({"public":1})", std::nullopt},
      {"not JSON", "ok", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bed bed;
    bed.server.fault("PUT", "/v1/peers", Fault::reply(200, r.reply));
    auto got = bed.session->announce_peer("k", std::vector<std::string>{"10.0.0.2:1"});
    ASSERT_TRUE(got.has_value()) << got.error();
    if (r.want) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->to_string(), *r.want);
    } else {
      EXPECT_FALSE(got->has_value());
    }
  }
}

TEST(SyncSession, GenericCalls) {
  Bed bed;
  // Sends the request body back inside the reply, so a single call shows both what was sent and
  // how the reply was parsed.
  bed.server.route("POST", "/v1/shares", [](const testing::server::Request& r) {
    return Response{201, {{"content-type", "application/json"}}, R"({"got":)" + r.body + "}"};
  });
  bed.server.route("DELETE", "/v1/shares/{id}", [](const auto&) { return Response{204, {}, ""}; });
  bed.server.route("GET", "/v1/text", [](const auto&) { return Response{200, {}, "plain"}; });
  json::Object body;
  // Pushed with z before a on purpose: the text compared below has a first, so members come out
  // sorted and not in the order they were added.
  body.push_back(json::Member{"z", json::Value(uint64_t{1})});
  body.push_back(json::Member{"a", json::Value("x")});
  const json::Value value(std::move(body));
  auto made = bed.session->call("POST", "/v1/shares", &value);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(json::to_string(*made), R"({"got":{"a":"x","z":1}})");

  // Called without a value, so neither a body nor a content type may go out. The empty 204 reply
  // comes back as a JSON null.
  auto gone = bed.session->call("DELETE", "/v1/shares/s1");
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_TRUE(gone->is_null());
  const auto del = bed.server.requests("DELETE", "/v1/shares/s1");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].body, "");
  EXPECT_EQ(del[0].header("content-type"), nullptr);

  auto text = bed.session->call("GET", "/v1/text");
  ASSERT_TRUE(text.has_value());
  // A successful reply that isn't JSON gives null rather than an error, unlike the calls that need
  // fields from the reply.
  EXPECT_TRUE(text->is_null());

  // A refusal is no resend, not even a 401.
  bed.server.fault("GET", "/v1/text", Fault::reply(401, "no"));
  auto refused = bed.session->call("GET", "/v1/text");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_refused(401));
  // One from the plain text call above and one that was refused. A resend after the 401 would make
  // three.
  EXPECT_EQ(bed.server.requests("GET", "/v1/text").size(), 2u);
}

TEST(SyncSession, SignOutRevokesTheDevice) {
  Bed bed;
  // Makes sure that an access token is live, or the check for none after signing out would prove
  // nothing.
  ASSERT_TRUE(bed.session->access_token().has_value());
  ASSERT_TRUE(bed.session->sign_out().has_value());
  const auto out = bed.server.requests("POST", "/v1/auth/signout");
  ASSERT_EQ(out.size(), 1u);
  ASSERT_NE(out[0].header("authorization"), nullptr);
  // Signing out is authorised with the long-lived device token, not with the access token that
  // other calls use.
  EXPECT_EQ(*out[0].header("authorization"), "Bearer " + bed.device_token);
  EXPECT_EQ(out[0].body, "{}");
  EXPECT_EQ(bed.server.live_access_tokens(), 0u);

  // Without this the session could still hand out its cached token. Dropping it forces a renewal,
  // which fails now that the device is revoked.
  bed.session->forget_access();
  auto after = bed.session->access_token();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is_refused(401)) << after.error();
}

TEST(SyncSession, ThreadsShareOneSession) {
  Bed bed;
  // Answers only when the access token sent is one the server knows, so an "ok" from a thread
  // proves that its token was honoured.
  bed.server.route("GET", "/v1/whoami", [&bed](const testing::server::Request& r) {
    auto who = bed.server.caller(r);
    return who ? Response{200, {}, who->device_id} : Response::error(401, "bad access token");
  });
  constexpr int kThreads = 4;
  // Sized before the threads start. Each thread writes only its own element and nothing is
  // resized, so no lock is needed.
  std::vector<std::string> tokens(kThreads);
  std::vector<std::string> answers(kThreads);
  {
    // The threads are joined when this block ends, before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto t = bed.session->access_token();
        if (t) tokens[static_cast<size_t>(i)] = *t;
        auto a = bed.session->call("GET", "/v1/whoami");
        // Failures are stored as text and checked later on the main thread, where the trace shows
        // which thread they came from.
        answers[static_cast<size_t>(i)] = a ? "ok" : a.error().display();
      });
  }
  // Threads that found the token due together each renewed; every token they got is honoured.
  const size_t renewals = bed.renewals();
  EXPECT_GE(renewals, 1u);
  // Between 1 and 4: threads that start together may each find no token and renew, while a late
  // one uses what is cached.
  EXPECT_LE(renewals, static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(tokens[static_cast<size_t>(i)].empty());
    EXPECT_EQ(answers[static_cast<size_t>(i)], "ok");
  }
  // As many tokens are live as were issued, so a renewal by one thread doesn't revoke the token
  // another is using.
  EXPECT_EQ(bed.server.live_access_tokens(), renewals);
}

TEST(SyncCredentials, PrintingHidesTheToken) {
  const Credentials c{"https://sync.example.com", "ana@example.com", "s3cr3t-device-token"};
  std::ostringstream os;
  os << c;
  const std::string formatted = fmt::format("{}", c);
  // Covers the three ways credentials can become text: a stream, fmt and redacted(). Each must
  // hide the token but keep the email, so a log line still tells which account it concerns.
  for (const std::string& text : {os.str(), formatted, c.redacted()}) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("ana@example.com"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace brisolt::sync
