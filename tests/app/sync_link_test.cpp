// Linking a computer: the poll worker's schedule, and the link-start, poll and approve workers
// against the loopback account server's link endpoints.
#include "app/sync_link.h"

#include <gtest/gtest.h>

#include <future>

#include "support/manual_clock.h"
#include "support/server/server.h"

namespace brisolt::desktop {
namespace {

using namespace std::chrono_literals;
using brisolt::sync::Error;
using brisolt::sync::LinkPoll;
using brisolt::sync::Result;
namespace srv = brisolt::testing::server;

// poll_next turns one server answer and the link's interval, 5 s in these rows, into the worker's
// next step. Pending answers and network failures wait that interval, a busy answer waits the time
// it names within 1 to 60 seconds, and the remaining answers end the polling.
TEST(PollPlan, EachAnswerDecidesTheNextStep) {
  struct Row {
    const char* name;
    Result<LinkPoll> answer;
    PollNext want;
  };
  const std::vector<Row> rows = {
      {"pending", LinkPoll{LinkPoll::Pending{}}, {PollNext::Wait{5s}}},
      {"expired on the server", LinkPoll{LinkPoll::Expired{}}, {PollNext::Expired{}}},
      {"linked", LinkPoll{LinkPoll::Linked{{"https://a", "ana@example.com", "t"}}}, {PollNext::Linked{}}},
      {"network", std::unexpected(Error::network("connection refused")), {PollNext::Wait{5s}}},
      {"busy 30 s", std::unexpected(Error::wait("busy", 30)), {PollNext::Wait{30s}}},
      {"busy 60 s", std::unexpected(Error::wait("busy", 60)), {PollNext::Wait{60s}}},
      {"busy 300 s is held to 60", std::unexpected(Error::wait("busy", 300)), {PollNext::Wait{60s}}},
      {"busy 0 s waits a second", std::unexpected(Error::wait("busy", 0)), {PollNext::Wait{1s}}},
      {"busy 1 s", std::unexpected(Error::wait("busy", 1)), {PollNext::Wait{1s}}},
      {"refused", std::unexpected(Error::refused(403, "no")), {PollNext::Fail{"server refused: 403 no"}}},
      {"bad reply", std::unexpected(Error::bad_reply("junk")), {PollNext::Fail{"bad reply: junk"}}},
      {"too old", std::unexpected(Error::too_old()), {PollNext::Fail{Error::too_old().display()}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(poll_next(r.answer, 5s), r.want);
  }
  // Zero is lifted to one second, so a server that names no interval cannot make the worker poll
  // without a pause.
  EXPECT_EQ(poll_interval(0), 1s);
  EXPECT_EQ(poll_interval(1), 1s);
  EXPECT_EQ(poll_interval(5), 5s);
  EXPECT_EQ(poll_interval(UINT64_MAX), 24h) << "an absurd interval stays within the clock";
}

// The network rows differ only in their message, so error_text has to tell them apart by its
// wording. Wording it does not recognise, such as "Out of memory", gets the general "Can't talk
// to" sentence. Refusals are told apart by their status: 401 asks for a new link, 503 blames the
// server, and 403 or 404 pass on the server's reason if there is one.
TEST(SyncTexts, AccountFailuresAreSaidAsAPersonWould) {
  const std::string reach = "Can't reach accounts.brisolt.app. Check the network connection.";
  const std::string silent =
      "accounts.brisolt.app isn't answering. Check the network connection, or try again in a while.";
  struct Row {
    const char* name;
    Error error;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"no name lookup", Error::network("Couldn't resolve host name: Could not resolve host: accounts.brisolt.app"),
       reach},
      {"no proxy lookup", Error::network("Couldn't resolve proxy name"), reach},
      {"refused connection", Error::network("Couldn't connect to server: Failed to connect to port 443"), silent},
      {"timeout", Error::network("Timeout was reached: Connection timed out after 10001 milliseconds"), silent},
      {"stalled", Error::network("no data for 20 s; gave up"), silent},
      {"empty answer", Error::network("Server returned nothing (no headers, no data)"), silent},
      {"certificate", Error::network("SSL peer certificate or SSH remote key was not OK: unable to get local issuer"),
       "Can't make a safe connection to accounts.brisolt.app. Check the server address and this computer's date "
       "and time."},
      {"plain http",
       Error::network("plain http to example.com would send the account's secrets in clear; use an https server "
                      "address"),
       "Use a server address that starts with https://: plain http would send your sign-in in clear."},
      {"something else of the network", Error::network("Out of memory"),
       "Can't talk to accounts.brisolt.app right now. Try again in a while."},
      {"busy", Error::wait("slow down", 30), "accounts.brisolt.app is busy. Try again in a minute."},
      {"sign-in no longer valid", Error::refused(401, "unknown device"),
       "accounts.brisolt.app no longer knows this computer. Sign out and link it again."},
      {"server trouble", Error::refused(503, "maintenance"),
       "accounts.brisolt.app has a problem at the moment. Try again later."},
      {"refused with a reason", Error::refused(404, "no such code."),
       "accounts.brisolt.app turned the request down: no such code."},
      {"refused without one", Error::refused(403, ""), "accounts.brisolt.app turned the request down (403)."},
      {"unreadable answer", Error::bad_reply("expected a JSON object at line 1 column 1"),
       "accounts.brisolt.app answered in a way Brisolt doesn't understand. Try again later, or update Brisolt."},
      {"too old", Error::too_old(), "This version of Brisolt is too old to sync. Update it."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string said = error_text(r.error, "https://accounts.brisolt.app");
    EXPECT_EQ(said, r.want);
    // The raw "network:" label must not reach the sentence a person reads.
    EXPECT_EQ(said.find("network:"), std::string::npos);
  }
  // The address itself is at fault here, so the sentence quotes it as typed, minus the blanks
  // around it, in place of a host name.
  EXPECT_EQ(error_text(Error::network("bad server address \"htp//x\": Bad scheme"), " htp//x "),
            "\u201chtp//x\u201d isn't a server address. Check it under Server.");

  struct Host {
    const char* server;
    const char* host;
  };
  // server_host strips blanks, scheme, user name, password and path but keeps a port. Dropping
  // "ana:pw@" keeps the password out of messages, and "the server" stands in when no host is left,
  // so the sentences still read well.
  for (const Host& h :
       {Host{"https://accounts.brisolt.app", "accounts.brisolt.app"},
        Host{" https://accounts.brisolt.app/v1/ ", "accounts.brisolt.app"},
        Host{"http://127.0.0.1:8443", "127.0.0.1:8443"}, Host{"https://ana:pw@example.com/", "example.com"},
        Host{"example.com", "example.com"}, Host{"", "the server"}, Host{"https://", "the server"}}) {
    SCOPED_TRACE(h.server);
    EXPECT_EQ(server_host(h.server), h.host);
  }
}

TEST(SyncTexts, CodesServersAndPages) {
  struct Code {
    const char* typed;
    const char* sent;
    bool approvable;
  };
  // approve_code trims and upper-cases but does not cut, so a tenth character stays in the text
  // and only approvable turns it down. approvable takes the text as typed: " abcd-efgh " has 11
  // characters and passes, because the blanks are dropped before the form is judged.
  for (const Code& c :
       {Code{" abcd-efgh ", "ABCD-EFGH", true}, Code{"ABCD-EFG", "ABCD-EFG", false},
        Code{"\tabcd-efgh\n", "ABCD-EFGH", true}, Code{"ABCD-EFGHI", "ABCD-EFGHI", false}, Code{"", "", false}}) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(approve_code(c.typed), c.sent);
    EXPECT_EQ(approvable(c.typed), c.approvable);
  }
  // A null pointer and a string of blanks both mean that no server was chosen, and both fall back
  // to kDefaultServer.
  EXPECT_EQ(default_server_from(nullptr), kDefaultServer);
  EXPECT_EQ(default_server_from("   "), kDefaultServer);
  EXPECT_EQ(default_server_from(" http://127.0.0.1:9000 "), "http://127.0.0.1:9000");

  struct Url {
    const char* url;
    bool web;
  };
  for (const Url& u :
       {Url{"https://brisolt.app/link?code=ABCD-EFGH", true}, Url{"http://127.0.0.1:9/link", true},
        Url{"https://h", true}, Url{"file:///etc/passwd", false}, Url{"javascript:alert(1)", false},
        Url{"--help", false}, Url{"https://", false}, Url{"https:///x", false}, Url{"https://a b", false},
        Url{"https://a\nb", false}, Url{"HTTPS://h", false}, Url{"https://user@h/", false}, Url{"", false}}) {
    SCOPED_TRACE(u.url);
    EXPECT_EQ(web_url(u.url), u.web);
  }
  // open_page applies the same rule and names the rejected address in its error, so a local file
  // comes back as a failure.
  auto refused = open_page("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not a web address: file:///etc/passwd");
}

// The workers against the loopback server; the poll worker's waits jump a manual clock.
class LinkWorkers : public ::testing::Test {
 protected:
  srv::AccountServer server;
  // In Jump mode a wait moves the clock to its deadline and returns, so a schedule of 600 s runs
  // without real waiting and the time elapsed on this clock is the sum of the waits.
  brisolt::testing::ManualClock clock{brisolt::testing::ManualClock::Waits::Jump};
  std::string email = "ana@example.com";
  model::DeviceId device = model::DeviceId::generate();
  // The worker reads this flag while it polls. It stays false except in the stop test, so the
  // other tests run until an answer or the deadline ends them.
  std::atomic<bool> stop{false};

  // Runs the link-start worker on the test's own thread and unwraps its Started reply. Another
  // kind of reply is recorded as a failure and gives an empty LinkStart.
  brisolt::sync::LinkStart started() {
    auto msg = run_start_link(server.url(), device, "Laptop");
    EXPECT_TRUE(msg) << msg.error();
    auto* s = std::get_if<reply::Started>(&*msg);
    EXPECT_TRUE(s);
    return s ? s->link : brisolt::sync::LinkStart{};
  }
  // The count comes from the server's request log, so it covers everything since the log was last
  // cleared.
  std::size_t polls() { return server.requests("POST", "/v1/link/poll").size(); }
  // Runs the poll worker to its end on the calling thread. The outer optional is empty when the
  // stop flag ended it; otherwise it holds either a reply or an error text.
  std::optional<ReplyMsg> poll(const brisolt::sync::LinkStart& link) {
    return run_poll(server.url(), link, stop, clock.steady());
  }
};

TEST_F(LinkWorkers, ApprovedBringsTheCredentialsAndTheLibraries) {
  server.set_link_timing(5, 600);
  server.add_library(email, model::LibraryId::generate().to_string(), "Photos");
  const auto link = started();
  EXPECT_EQ(link.code.size(), 9u);
  EXPECT_TRUE(link.url.starts_with(server.url()));
  // The approval is in place before the first poll, so one poll is enough to bring the
  // credentials.
  ASSERT_TRUE(server.approve(link.code, email));
  const auto t0 = clock.now();
  auto msg = poll(link);
  ASSERT_TRUE(msg && *msg) << (msg ? msg->error() : "stopped");
  auto* approved = std::get_if<reply::Approved>(&**msg);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->credentials.url, server.url());
  EXPECT_EQ(approved->credentials.email, email);
  // The token must belong to the device id that started the link, which ties the credentials to
  // this computer.
  EXPECT_EQ(server.device_id(approved->credentials.device_token), device.to_string());
  // The libraries arrive in the same message as the credentials, so the worker has fetched them
  // before it reports the approval.
  ASSERT_EQ(approved->libraries.size(), 1u);
  EXPECT_EQ(approved->libraries[0].name, "Photos");
  EXPECT_EQ(clock.now() - t0, 5s) << "the first poll waits one interval";
  EXPECT_EQ(polls(), 1u);
}

// Each row ends in Expired by the worker's own deadline. A look exactly at the deadline still
// polls: with interval 5 and 600 s the polls fall at 5, 10 and so on to 600, which makes 120, and
// the look at 605 ends it. In the dropped row the polls fall at 5 and 10, and 15 is past 12. In
// the 300 s row they fall at 5, 65 and 70, and the end comes at 75.
TEST_F(LinkWorkers, TheSchedule) {
  struct Row {
    const char* name;
    std::uint64_t interval, expires_in;
    std::optional<srv::Fault> fault;
    std::size_t polls;
    // Time on the manual clock from the start of polling to the Expired reply, including the last
    // wait that passes the deadline.
    std::chrono::seconds ended;
  };
  const std::vector<Row> rows = {
      // Every 5 s up to 600 s, then at the first look past the deadline no further request.
      {"interval 5, 600 s", 5, 600, std::nullopt, 120, 605s},
      {"interval 0 is every second", 0, 3, std::nullopt, 3, 4s},
      // A dropped connection is no message: the next poll one interval later.
      {"dropped connection", 5, 12, srv::Fault::drop().once(), 2, 15s},
      // A busy server asking for 300 s is polled again after 60.
      {"busy 300 s", 5, 70, srv::Fault::reply(503, R"({"error":"busy"})").header("retry-after", "300").once(), 3, 75s},
      // Busy with no wait, three times: polls a second apart (5, 6, 7), then pending at 8.
      {"busy 0 s", 5, 9, srv::Fault::reply(503, R"({"error":"busy"})").header("retry-after", "0").count(3), 4, 13s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one server, so a fault left from an earlier row would change the count of
    // this one.
    server.clear_faults();
    server.set_link_timing(r.interval, 3600);  // the server would still take the code
    auto link = started();
    // Only the worker's copy of the lifetime is shortened. The server keeps its 3600 s, so Expired
    // cannot come from a server answer.
    link.expires_in = r.expires_in;
    if (r.fault) server.fault("POST", "/v1/link/poll", *r.fault);
    // Clearing the log after the link has started makes polls() count this row alone.
    server.clear_log();
    const auto t0 = clock.now();
    auto msg = poll(link);
    ASSERT_TRUE(msg && *msg) << (msg ? msg->error() : "stopped");
    EXPECT_TRUE(std::holds_alternative<reply::Expired>(**msg));
    EXPECT_EQ(polls(), r.polls);
    EXPECT_EQ(clock.now() - t0, r.ended);
  }
}

TEST_F(LinkWorkers, FailuresEndWithTheirText) {
  server.set_link_timing(1, 600);
  // The server no longer knows the code: expired.
  {
    auto link = started();
    // Status 410 counts as an expired code and gives a normal reply, unlike the 403 below, which
    // ends in an error.
    server.fault("POST", "/v1/link/poll", srv::Fault::reply(410, R"({"error":"the code has lapsed"})").once());
    auto msg = poll(link);
    ASSERT_TRUE(msg && *msg);
    EXPECT_TRUE(std::holds_alternative<reply::Expired>(**msg));
  }
  // A refusal ends polling with its text.
  {
    auto link = started();
    server.fault("POST", "/v1/link/poll", srv::Fault::reply(403, R"({"error":"not you"})").once());
    auto msg = poll(link);
    ASSERT_TRUE(msg);
    ASSERT_FALSE(*msg);
    // The server's reason "not you" gains its full stop here, while a reason that already ends in
    // one, such as "no such code.", does not get a second.
    EXPECT_EQ(msg->error(), server_host(server.url()) + " turned the request down: not you.");
  }
  // Approved, but the library request fails: one error text and the credentials are dropped.
  {
    auto link = started();
    ASSERT_TRUE(server.approve(link.code, email));
    // The poll itself succeeds and the fault hits the access request that follows it. The worker
    // must then report the error alone, not an approval without libraries.
    server.fault("POST", "/v1/auth/access", srv::Fault::reply(500, R"({"error":"down"})").once());
    auto msg = poll(link);
    ASSERT_TRUE(msg);
    ASSERT_FALSE(*msg);
    EXPECT_EQ(msg->error(), server_host(server.url()) + " has a problem at the moment. Try again later.");
  }
}

TEST_F(LinkWorkers, TheStopFlagEndsAWaitWithinAStepAndSendsNothing) {
  // This clock blocks its waits, unlike the fixture's jumping one, because the worker has to be
  // caught in the middle of a wait.
  brisolt::testing::ManualClock manual;
  server.set_link_timing(5, 600);
  const auto link = started();
  // The flag belongs to the fixture, so the shared pointer gets a deleter that does nothing;
  // deleting a member would be an error.
  ReplyRx rx = poll_link(server.url(), link, std::shared_ptr<std::atomic<bool>>(&stop, [](auto*) {}),
                         LinkOptions{manual.steady()});
  // Time may move only once the worker has entered its wait, otherwise there is no deadline to
  // inspect.
  manual.await_waits(1);
  // The worker does not sleep through the whole 5 s interval but in steps of kStopLook, which
  // bounds how long a stop can go unnoticed.
  EXPECT_EQ(manual.deadlines().back() - manual.now(), kStopLook);
  // The flag is set before the clock moves, so the worker finds it set when this step of the wait
  // ends.
  stop = true;
  manual.advance(kStopLook);
  // The worker ends without a message: the channel finishes empty.
  while (!rx.finished()) {
    auto m = rx.recv_for(30s);
    EXPECT_FALSE(m) << "a stopped poll worker sends nothing";
    if (m) break;
  }
  // The stop came before the first interval was over, so no poll request may have gone out.
  EXPECT_EQ(polls(), 0u);
}

TEST_F(LinkWorkers, StartAndApproveOnTheirThreads) {
  ReplyRx rx = start_link(server.url(), device);
  // The worker runs on a thread of its own here, so the wait is in real time; the 60 s only keep a
  // hung worker from blocking the test for good.
  auto msg = rx.recv_for(60s);
  ASSERT_TRUE(msg && *msg);
  const auto code = std::get<reply::Started>(**msg).link.code;
  const auto req = server.requests("POST", "/v1/link/start");
  // One start must make exactly one request, and its body has to carry the device id.
  ASSERT_EQ(req.size(), 1u);
  EXPECT_NE(req[0].body.find(device.to_string()), std::string::npos);

  // Approved from another computer of the account, typed in lower case with blanks around.
  auto session = std::make_shared<brisolt::sync::Session>(
      brisolt::sync::Credentials{server.url(), email, server.add_device(email, "Studio")});
  ReplyRx ok = approve_link(session, approve_code("  " + code + " "));
  msg = ok.recv_for(60s);
  ASSERT_TRUE(msg && *msg) << (msg ? msg->error() : "nothing");
  // The approving side gets Linked with a name, whereas the computer being linked gets Approved
  // with the credentials.
  const auto* linked = std::get_if<reply::Linked>(&**msg);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(linked->name.empty());

  // This code has the right form but was never handed out, so the refusal comes from the server
  // and not from a check of the typed text.
  ReplyRx bad = approve_link(session, "ZZZZ-ZZZZ");
  msg = bad.recv_for(60s);
  ASSERT_TRUE(msg);
  ASSERT_FALSE(*msg);
  EXPECT_EQ(msg->error(), server_host(server.url()) + " turned the request down: no such code.");

  // The start answer arriving after the window let go is lost without harm.
  {
    ReplyRx dropped = start_link(server.url(), device);
  }
}

}  // namespace
}  // namespace brisolt::desktop
