// The share sheet's requests against the loopback account server: the end times they send, the
// listing that follows each, the notices, the exact match of the album, stopping, and the
// workers' one answer on their channel.
#include "runners/share_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "base/clock.h"
#include "base/json.h"
#include "support/manual_clock.h"
#include "support/server/server.h"
#include "support/server/share_store.h"
#include "sync/auth.h"

namespace brisolt::desktop::share_sheet {
namespace {

using brisolt::testing::server::Fault;
using brisolt::testing::server::ShareStore;

constexpr std::int64_t kNow = 1'760'000'000'000;  // Unix ms the tests' wall clock stands at

// Members are initialised in the order declared, and later ones use earlier ones: the server takes
// the clock, the token comes from the server, and the session needs the server's address, the
// email and the token. Moving a member up past one it uses would read an object not yet built.
struct Bed {
  brisolt::testing::ManualClock clock;
  brisolt::testing::server::AccountServer server{brisolt::testing::server::Options{.clock = clock.steady()}};
  ShareStore shares{server};
  std::string email = "ana@example.com";
  std::string device_token = server.add_device(email, "Studio");
  std::shared_ptr<brisolt::sync::Session> session = std::make_shared<brisolt::sync::Session>(
      brisolt::sync::Credentials{server.url(), email, device_token}, clock.steady());
  std::string library = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  std::string album = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4aaa";
  // Holds the wall clock still while the Bed lives, so end times can be compared to the
  // millisecond. The split gives 1,760,000,000 whole seconds, with the remaining milliseconds
  // turned into nanoseconds, here 0.
  base::ScopedWallClock wall{
      [] { return base::WallTime{kNow / 1000, static_cast<uint32_t>(kNow % 1000) * 1'000'000}; }};

  Bed() { server.add_library(email, library, "Photos"); }

  // The space at the end of the sender's name is deliberate: the expected bodies below contain it,
  // which shows that the name is sent untrimmed. No share is set, so an action on this form has to
  // create one.
  ShareForm form() const {
    ShareForm f;
    f.title = "Trip";
    f.from_name = "Ana ";
    f.library = library;
    f.collection = album;
    return f;
  }
  // The form after the sheet saw the album's share as listed now.
  ShareForm form_with_share() {
    ShareForm f = form();
    auto answer = run_call(*session, library, album, list_only());
    EXPECT_TRUE(answer) << answer.error();
    if (answer) f.share = std::get<Listed>(*answer).share;
    return f;
  }
  // Runs one action to its end on the calling thread. An error is recorded as a test failure, and
  // anything but a listing yields an empty Listed, so callers can go straight on to its fields.
  Listed listed(ShareAction action) {
    auto answer = run_call(*session, library, album, std::move(action));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!answer || !std::holds_alternative<Listed>(*answer)) return {};
    return std::get<Listed>(*answer);
  }
  // Gives the body of the latest matching request; earlier ones with the same method and path are
  // ignored.
  std::string body(std::string_view method, std::string_view path) {
    auto got = server.requests(method, path);
    EXPECT_FALSE(got.empty()) << method << " " << path;
    return got.empty() ? std::string() : got.back().body;
  }
  // Keeps the order of arrival and leaves out paths outside the share routes, so that other
  // session traffic cannot upset the exact comparisons.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path.starts_with("/v1/shares")) out.push_back(r.method + " " + r.path);
    return out;
  }
};

// Inherits from Bed so that test bodies can use its members directly; each test gets a server and
// stores of its own.
class ShareRequests : public ::testing::Test, public Bed {};

TEST(ShareLasts, LabelsAndDurations) {
  struct Row {
    Lasts lasts;
    const char* label;
    std::optional<std::int64_t> ms;
  };
  // Lengths are whole days of 86,400,000 ms, and three months count as 91 of them: 91 * 86,400,000
  // = 7,862,400,000.
  for (const Row& r :
       {Row{Lasts::SevenDays, "7 days", 604'800'000}, Row{Lasts::ThirtyDays, "30 days", 2'592'000'000},
        Row{Lasts::ThreeMonths, "3 months", 7'862'400'000}, Row{Lasts::Always, "Always", std::nullopt}}) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(label(r.lasts), r.label);
    EXPECT_EQ(duration_ms(r.lasts), r.ms);
    // The length is added to the given start, so seven days from 1000 end at 604,801,000. Always
    // has no length and therefore no end.
    EXPECT_EQ(end_time(r.lasts, 1000), r.ms ? std::optional(*r.ms + 1000) : std::nullopt);
  }
}

TEST(ShareLasts, ReadFromAnExistingEnd) {
  constexpr std::int64_t now = 1'000'000'000'000, day = 86'400'000;
  struct Row {
    const char* name;
    std::optional<std::int64_t> expires;
    Lasts want;
  };
  // Turns the time left into the nearest choice with a little slack: up to and including 8 days
  // reads as seven days, up to 31 as thirty, and anything longer as three months. Only a missing
  // end reads as Always, so a year does not. An end already reached falls into the shortest
  // choice.
  const std::vector<Row> rows = {
      {"no end", std::nullopt, Lasts::Always},
      {"ended already", now - 1, Lasts::SevenDays},
      {"ends now", now, Lasts::SevenDays},
      {"exactly 8 days", now + 8 * day, Lasts::SevenDays},
      {"just past 8 days", now + 8 * day + 1, Lasts::ThirtyDays},
      {"exactly 31 days", now + 31 * day, Lasts::ThirtyDays},
      {"just past 31 days", now + 31 * day + 1, Lasts::ThreeMonths},
      {"a year", now + 365 * day, Lasts::ThreeMonths},
      {"the far past does not wrap", INT64_MIN, Lasts::SevenDays},
      {"the far future does not wrap", INT64_MAX, Lasts::ThreeMonths},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(lasts_for(r.expires, now), r.want);
  }
  // Subtracting these two directly would overflow a signed 64-bit integer, which is undefined in
  // C++, so the extremes are tried on both sides.
  EXPECT_EQ(lasts_for(INT64_MAX, INT64_MIN), Lasts::ThreeMonths);
  EXPECT_EQ(lasts_for(INT64_MIN, INT64_MAX), Lasts::SevenDays);
}

TEST(ShareNow, WallClockInMilliseconds) {
  struct Row {
    const char* name;
    base::WallTime t;
    std::int64_t want;
  };
  // Nanoseconds are cut to whole milliseconds, never rounded up: 1 s and 999,999,999 ns give 1999.
  // Times before the epoch are held at 0, so -1 s plus half a second gives 0 and not -500.
  const std::vector<Row> rows = {
      {"the epoch", {0, 0}, 0},
      {"sub-second part truncated", {1, 999'999'999}, 1999},
      {"a date", {1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {"before the epoch", {-1, 500'000'000}, 0},
      {"long before", {-5'000'000'000, 0}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Replaces the wall clock for this row only; the scope ends with the loop body.
    base::ScopedWallClock clock([t = r.t] { return t; });
    EXPECT_EQ(now_ms(), r.want);
  }
}

TEST(ShareNotices, InviteCounts) {
  struct Row {
    std::vector<std::string> sent;
    const char* want;
  };
  // An address is named only when it is the single one. Otherwise entries are counted as they
  // stand, so the same address twice makes 2.
  for (const Row& r :
       {Row{{}, "0 invites sent"}, Row{{"a@x.org"}, "Invite sent to a@x.org"},
        Row{{"a@x.org", "a@x.org"}, "2 invites sent"}, Row{{"a@x.org", "b@y.org", "c@z.org"}, "3 invites sent"}}) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(invite_notice(r.sent), r.want);
  }
}

TEST_F(ShareRequests, FirstListingWithoutAShare) {
  // A share of another album in the same library makes sure the listing is not empty, so the
  // missing result comes from the match.
  shares.put(ShareStore::share("other", library, "another album", "Other"));
  const Listed l = listed(list_only());
  EXPECT_FALSE(l.note);
  EXPECT_FALSE(l.share);
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /v1/shares"});
}

TEST_F(ShareRequests, TheAlbumIsMatchedExactlyAndFirstInTheServersOrder) {
  std::string upper = album;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  // The album id contains the letters a to f, so its upper case form really differs.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  shares.put(ShareStore::share("case", library, upper, "Upper"));
  shares.put(ShareStore::share("prefix", library, album + " ", "Spaced"));
  EXPECT_FALSE(listed(list_only()).share) << "letter case and trailing bytes count";
  // Both of these match exactly, and the two near misses stay in the listing ahead of them.
  shares.put(ShareStore::share("first", library, album, "First"));
  shares.put(ShareStore::share("second", library, album, "Second"));
  const Listed l = listed(list_only());
  ASSERT_TRUE(l.share);
  EXPECT_EQ(l.share->id, "first");
}

TEST_F(ShareRequests, InvitingCreatesTheShareFromTheForm) {
  struct Row {
    const char* name;
    Lasts lasts;
    bool originals;
    std::string expires;  // as sent
  };
  // The clock stands still, so ends are exact: three months give 1,760,000,000,000 + 7,862,400,000
  // = 1,767,862,400,000. The null is compared as bare JSON, without quotes.
  const std::vector<Row> rows = {
      {"three months is 91 days", Lasts::ThreeMonths, false, std::to_string(kNow + 7'862'400'000)},
      {"seven days", Lasts::SevenDays, true, std::to_string(kNow + 604'800'000)},
      {"always sends no end", Lasts::Always, false, "null"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    server.clear_log();
    // A new album for each row keeps the share made by the row before from matching in the
    // listing. form() and listed() both read this member, so it is set before either runs.
    album = "album-" + std::to_string(i);
    ShareForm f = form();
    f.lasts = r.lasts;
    f.allow_originals = r.originals;
    const std::string id = "s" + std::to_string(i);
    // Fixes the id the server will hand out, which the invitation path below must contain.
    shares.set_next_id(id);
    const Listed l = listed(invite(f, {"bo@example.com"}, "  \t "));
    EXPECT_EQ(l.note, "Invite sent to bo@example.com");
    ASSERT_TRUE(l.share);
    EXPECT_EQ(l.share->id, id);
    // Compares the body byte for byte, so the keys have to come in alphabetical order. Doubled
    // braces are how fmt writes a single one.
    EXPECT_EQ(body("POST", "/v1/shares"),
              fmt::format(R"({{"allow_originals":{},"collection":"{}","expires":{},"from_name":"Ana ","library":"{}",)"
                          R"("title":"Trip"}})",
                          r.originals, album, r.expires, library));
    EXPECT_EQ(body("POST", "/v1/shares/" + id + "/invites"), R"({"emails":["bo@example.com"],"note":""})")
        << "a note of white space only is sent empty";
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"POST /v1/shares", "POST /v1/shares/" + id + "/invites", "GET /v1/shares"}));
    ASSERT_EQ(l.share->invites.size(), 1u);
    EXPECT_EQ(l.share->invites[0].email, "bo@example.com");
  }
}

TEST_F(ShareRequests, LaterInvitationsBringTheShareUpToDateFirst) {
  ShareStore::Share s = ShareStore::share("s", library, album, "Old title");
  // An end that fits none of the offered lengths, so it can only reach the request by being copied
  // from the share.
  s.expires = kNow + 1234;
  shares.put(s);
  ShareForm f = form_with_share();
  ASSERT_TRUE(f.share);
  f.title = "New title";
  f.allow_originals = true;
  f.lasts = Lasts::Always;  // the end is changed only by its own control
  server.clear_log();
  // The form now carries a share, so a PATCH takes the place of the creation. It sends the form's
  // new title and originals setting but keeps the share's own end, although the form says Always.
  const Listed l = listed(invite(f, {"a@x.org", "a@x.org"}, "  Look at these\n"));
  EXPECT_EQ(l.note, "2 invites sent");
  EXPECT_EQ(
      body("PATCH", "/v1/shares/s"),
      fmt::format(R"({{"allow_originals":true,"expires":{},"from_name":"Ana ","title":"New title"}})", kNow + 1234));
  // The note is trimmed at both ends, while repeated addresses are passed on without merging them.
  EXPECT_EQ(body("POST", "/v1/shares/s/invites"), R"({"emails":["a@x.org","a@x.org"],"note":"Look at these"})");
  ASSERT_TRUE(l.share);
  EXPECT_EQ(l.share->title, "New title");
  EXPECT_EQ(l.share->invites.size(), 2u);

  server.fault("POST", "/v1/shares/{id}/invites", Fault::reply(200, R"({"sent":[]})").once());
  EXPECT_EQ(listed(invite(f, {"c@x.org"}, "")).note, "0 invites sent") << "the server's count, not the typed one";
}

TEST_F(ShareRequests, PasswordLinkOnAndOff) {
  shares.set_next_id("pw");
  // The form has no share yet, so setting a password first creates one, under the id fixed above,
  // and then its link.
  const Listed on = listed(set_password(form(), "sésame 1"));
  EXPECT_EQ(on.note, "Password set: the link opens with it now");
  ASSERT_TRUE(on.share) << "the password made the share";
  ASSERT_TRUE(on.share->link);
  EXPECT_EQ(on.share->link, shares.get("pw")->link);
  EXPECT_EQ(shares.get("pw")->password, "sésame 1") << "sent exactly as typed";

  ShareForm f = form();
  f.share = on.share;
  server.clear_log();
  // With a share at hand its fields are updated before the link is replaced. A new password also
  // gives a new link, so the old one cannot be kept.
  const Listed changed = listed(set_password(f, "another one"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"PATCH /v1/shares/pw", "PUT /v1/shares/pw/link", "GET /v1/shares"}));
  ASSERT_TRUE(changed.share && changed.share->link);
  EXPECT_NE(*changed.share->link, *on.share->link);

  // f still holds the share as it was before the second password; the removal works all the same,
  // since the share's id has not changed.
  const Listed off = listed(remove_password_link(f));
  EXPECT_EQ(off.note, "The password link is gone");
  ASSERT_TRUE(off.share);
  EXPECT_FALSE(off.share->link);
  EXPECT_FALSE(shares.get("pw")->password);
}

TEST_F(ShareRequests, RemovingAnInvitation) {
  shares.set_next_id("s");
  // The slash is there to test escaping: left as it is, it would split the token into two path
  // segments. It has to travel as %2F.
  shares.set_next_token("tok/1");
  ShareForm f = form();
  // One call makes both the share and the invitation, and the share taken from its listing is what
  // the removal needs.
  f.share = listed(invite(f, {"a@x.org"}, "")).share;
  ASSERT_TRUE(f.share);
  const Listed l = listed(remove_invite(f, "tok/1"));
  EXPECT_FALSE(l.note);
  ASSERT_TRUE(l.share);
  EXPECT_TRUE(l.share->invites.empty());
  EXPECT_EQ(server.requests("DELETE", "/v1/shares/s/invites/tok%2F1").size(), 1u);
}

TEST_F(ShareRequests, ExpiryAndOriginalsOfAShare) {
  ShareStore::Share s = ShareStore::share("s", library, album, "Trip");
  // The share ended 5 ms before the fixed time, so the rows start from one that is already over.
  s.expires = kNow - 5;
  s.expired = true;
  shares.put(s);
  ShareForm f = form_with_share();
  ASSERT_TRUE(f.share);
  EXPECT_TRUE(f.share->expired);
  struct Row {
    const char* name;
    std::function<ShareAction()> action;
    std::string sent;
  };
  // f keeps the share as first listed through all rows. The last row therefore sends kNow - 5,
  // although the row before it has just cleared the end on the server.
  const std::vector<Row> rows = {
      {"seven days from now", [&] { return change_lasts(f, Lasts::SevenDays); },
       fmt::format(R"({{"allow_originals":false,"expires":{},"from_name":"Ana ","title":"Trip"}})",
                   kNow + 604'800'000)},
      {"always", [&] { return change_lasts(f, Lasts::Always); },
       R"({"allow_originals":false,"expires":null,"from_name":"Ana ","title":"Trip"})"},
      {"originals keep the share's own end", [&] { return change_originals(f, true); },
       fmt::format(R"({{"allow_originals":true,"expires":{},"from_name":"Ana ","title":"Trip"}})", kNow - 5)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    server.clear_log();
    const Listed l = listed(r.action());
    EXPECT_FALSE(l.note);
    EXPECT_EQ(body("PATCH", "/v1/shares/s"), r.sent);
    // A change to a share is one PATCH followed by the listing, and no notice goes with it.
    EXPECT_EQ(calls(), (std::vector<std::string>{"PATCH /v1/shares/s", "GET /v1/shares"}));
  }
}

TEST_F(ShareRequests, FailuresComeBackAsTheirTexts) {
  struct Row {
    const char* name;
    std::string method, path;
    Fault fault;
    std::string text;
    std::vector<std::string> calls;
  };
  // Each row breaks one step, and its calls show that nothing is sent after the failing one. In
  // the last row the share and the invitation have gone through, yet the answer is still an error,
  // because the listing is part of the action.
  const std::vector<Row> rows = {
      {"a creation without an id",
       "POST",
       "/v1/shares",
       Fault::reply(200, "{}"),
       "bad reply: no share id",
       {"POST /v1/shares"}},
      {"the server refuses the invitation",
       "POST",
       "/v1/shares/{id}/invites",
       Fault::reply(403, R"({"error":"no"})"),
       "server refused: 403 no",
       {"POST /v1/shares", "POST /v1/shares/made/invites"}},
      {"the listing after a done action",
       "GET",
       "/v1/shares",
       Fault::reply(500, R"({"error":"down"})"),
       "server refused: 500 down",
       {"POST /v1/shares", "POST /v1/shares/made/invites", "GET /v1/shares"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    server.clear_log();
    // These faults are not limited to one request, so one left over from the row before would
    // break a later row at the wrong step.
    server.clear_faults();
    server.fault(r.method, r.path, r.fault);
    shares.set_next_id("made");
    // form() carries no share, so each row begins with a creation, even after an earlier row has
    // left one for this album.
    auto answer = run_call(*session, library, album, invite(form(), {"a@x.org"}, ""));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), r.text);
    EXPECT_EQ(calls(), r.calls);
  }
}

TEST_F(ShareRequests, StopAnswersStoppedWithoutAListing) {
  shares.put(ShareStore::share("s", library, album, "Trip"));
  // Needs only the share's id: no listing follows, so there is no album to look for.
  auto answer = run_stop(*session, "s");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(std::holds_alternative<Stopped>(*answer));
  EXPECT_EQ(calls(), std::vector<std::string>{"DELETE /v1/shares/s"});
  EXPECT_FALSE(shares.get("s"));
  // Stopping a share that is already gone is reported as an error, not taken as success.
  auto again = run_stop(*session, "s");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "server refused: 404 no such share");
}

TEST_F(ShareRequests, WorkersAnswerOnceOnTheirChannel) {
  shares.set_next_id("s");
  // Atomic because the callback may run on the worker's thread while the test waits here. It is
  // captured by reference, so it must outlive the worker's use of it.
  std::atomic<int> arrivals{0};
  Pending pending = call(session, library, album, invite(form(), {"a@x.org"}, ""), [&] { ++arrivals; });
  // The limit makes a stuck worker fail the test instead of hanging it.
  auto got = pending.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(got);
  // There are two layers to open: the outer one says that an answer arrived in time, the inner one
  // whether the action succeeded.
  ASSERT_TRUE(*got) << got->error();
  ASSERT_TRUE(std::holds_alternative<Listed>(**got));
  EXPECT_EQ(std::get<Listed>(**got).note, "Invite sent to a@x.org");
  EXPECT_FALSE(pending.recv_for(std::chrono::seconds(60))) << "one answer, then the channel ends";
  EXPECT_EQ(arrivals.load(), 1);

  Pending stopping = stop(session, "s");
  auto stopped = stopping.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_TRUE(std::holds_alternative<Stopped>(**stopped));
  EXPECT_FALSE(shares.get("s"));
}

}  // namespace
}  // namespace brisolt::desktop::share_sheet
