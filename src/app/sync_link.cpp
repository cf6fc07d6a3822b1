/*
 * Runs the account requests away from the interface thread and turns their outcomes into messages
 * and texts for the window. Each request body runs on a thread of the process's set and answers
 * over a one-message channel whose receiver the caller holds. Linking goes from a start request to
 * a polling loop and, once approved, to fetching the account's libraries; connecting then
 * registers the library where needed and stores the credentials. Sign-out splits into a notice to
 * the server and a local clearing, and neither waits for the other.
 */
#include "app/sync_link.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app/launch.h"
#include "base/log.h"
#include "base/thread.h"
#include "sync/store.h"

namespace brisolt::desktop {

namespace {

std::shared_ptr<spdlog::logger> link_log() { return base::logger("brisolt_desktop::link"); }

// Spelled out instead of using isspace, so what counts as blank does not depend on the locale.
constexpr std::string_view kBlank = " \t\r\n\f\v";

// One worker: a thread of the process's set, with a channel of room for one message.
// `sent` runs after the answer went (the frame loop takes it at once).
template <class Msg = ReplyMsg, class Body>
base::Receiver<Msg> spawn_worker(Body body, std::function<void()> sent = {}) {
  auto [tx, rx] = base::bounded_channel<Msg>(1);
  auto started = base::process_threads().spawn(
      "sync-link", [tx = std::move(tx), body = std::move(body), sent = std::move(sent)]() mutable {
        // An empty result means the body was stopped: nothing is sent and `sent` does not run. The
        // reader then finds a channel that has ended without a message, which take_reply treats as
        // nothing left to await.
        std::optional<Msg> msg = body();
        // A window that closed meanwhile dropped its end: the answer is lost, as it should be.
        if (msg && !tx.send(std::move(*msg))) link_log()->debug("link answer dropped: the Sync window closed");
        else if (msg && sent) sent();
      });
  // Without a thread the receiver would wait for an answer that cannot come, so this ends the
  // process. The server notice in sign_out_account can do without its thread and just warns.
  if (!started) {
    link_log()->critical("failed to spawn thread: {}", started.error());
    std::abort();
  }
  // The move is explicit because a structured binding is not moved implicitly on return.
  return std::move(rx);
}

// The person's text for the window, the library's in the log.
std::string failed(std::string_view what, const brisolt::sync::Error& e, std::string_view server) {
  link_log()->info("{} failed: {} (server={})", what, e.display(), server);
  return error_text(e, server);
}

// Compares without regard to ASCII case, so "SSL" in a message matches "ssl". Bytes outside A-Z,
// UTF-8 sequences included, pass through unchanged.
bool mentions(std::string_view text, std::string_view part) {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

}  // namespace

std::string default_server_from(const char* env) {
  if (env) {
    std::string v = trimmed(env);
    if (!v.empty()) return v;
  }
  return std::string(kDefaultServer);
}

std::string default_server() { return default_server_from(std::getenv("BRISOLT_SERVER")); }

// The clamp works on the unsigned number before it becomes a duration: 0 gives 1, 5 stays 5, and
// 1,000,000 becomes 86,400 seconds, one day.
std::chrono::seconds poll_interval(std::uint64_t interval) {
  // A server's absurd interval must not overflow the clock arithmetic.
  return std::chrono::seconds(std::clamp<std::uint64_t>(interval, 1, 24 * 3600));
}

// Decides the next step from one answer without sleeping, logging or sending, so the schedule can
// be tested without a server. The Linked result carries no data; run_poll takes the credentials
// from the answer itself.
PollNext poll_next(const brisolt::sync::Result<brisolt::sync::LinkPoll>& answer, std::chrono::seconds interval) {
  using brisolt::sync::Error;
  using brisolt::sync::LinkPoll;
  if (answer) {
    return std::visit(
        [&](const auto& o) -> PollNext {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, LinkPoll::Pending>) return {PollNext::Wait{interval}};
          else if constexpr (std::is_same_v<O, LinkPoll::Expired>) return {PollNext::Expired{}};
          else return {PollNext::Linked{}};
        },
        answer->outcome);
  }
  const Error& e = answer.error();
  switch (e.kind) {
    // A lost connection counts like a pending answer, so a short outage does not end the link. The
    // deadline in run_poll bounds these retries.
    case Error::Kind::Network: return {PollNext::Wait{interval}};
    // The server's own wait replaces the interval for one round, within bounds: 30 stays 30 and
    // 300 becomes 60.
    case Error::Kind::Wait:
      // "Retry-After: 0" is no licence to poll back to back.
      return {PollNext::Wait{std::chrono::seconds(std::clamp<std::uint64_t>(e.retry_after, 1, kMaxPollWait.count()))}};
    // These end the polling. run_poll looks just at the Fail case and builds the window's text
    // from the same error through failed(), so the text stored here is the library's wording.
    case Error::Kind::Catalog:
    case Error::Kind::Refused:
    case Error::Kind::BadReply:
    case Error::Kind::TooOld: return {PollNext::Fail{e.display()}};
  }
  // Reached when `kind` holds a value that no case names. Leaving out a default lets the compiler
  // warn about a kind added later.
  return {PollNext::Fail{e.display()}};
}

ReplyMsg run_start_link(std::string_view server, const model::DeviceId& device, std::string_view name) {
  auto started = brisolt::sync::link_start(server, device, name);
  if (!started) return std::unexpected(failed("link start", started.error(), server));
  return SyncReply{reply::Started{std::move(*started)}};
}

// Waits first and polls afterwards, so with an interval of 5 the first request goes out about 5
// seconds after the start. The deadline counts from this call. Both use the given clock, which
// lets a test drive the schedule.
std::optional<ReplyMsg> run_poll(std::string_view server, const brisolt::sync::LinkStart& link,
                                 const std::atomic<bool>& stop, const base::Steady& clock) {
  const base::SteadyTime deadline = base::saturating_add_seconds(clock.now(), link.expires_in);
  const std::chrono::seconds interval = poll_interval(link.interval);
  // Holds the wait for the coming round. A busy server may stretch it, and the next pending answer
  // or network error sets it back to `interval`.
  std::chrono::seconds wait = interval;
  const std::atomic<bool>& quitting = base::process_threads().stopping();
  for (;;) {
    const base::SteadyTime wake = base::saturating_add(clock.now(), wait);
    for (;;) {
      // `stop` belongs to one window's link, `quitting` to the whole process; either one ends the
      // loop without an answer.
      if (stop.load() || quitting.load()) return std::nullopt;
      const base::SteadyTime now = clock.now();
      if (now >= wake) break;
      // Sleeps in slices of at most kStopLook, so during a 60-second wait a stop is still noticed
      // within about 150 ms. The min keeps the last slice from running past `wake`.
      clock.wait_until(std::min(wake, base::saturating_add(now, kStopLook)), {});
    }
    // Checked between the wait and the request, so a code that ran out during the wait is reported
    // without asking the server again.
    if (clock.now() > deadline) return SyncReply{reply::Expired{}};
    auto answer = brisolt::sync::link_poll(server, link.poll);
    // The request may have taken a while. A stop set in the meantime discards even an approval, so
    // a cancelled link does not come back.
    if (stop.load()) return std::nullopt;
    const PollNext next = poll_next(answer, interval);
    if (const auto* w = std::get_if<PollNext::Wait>(&next.value)) {
      if (!answer) link_log()->debug("link poll: {}", answer.error().display());
      wait = w->wait;
      continue;
    }
    if (std::holds_alternative<PollNext::Expired>(next.value)) return SyncReply{reply::Expired{}};
    // Fail comes just from the error branch of poll_next, so `answer` holds an error here.
    if (std::holds_alternative<PollNext::Fail>(next.value))
      return std::unexpected(failed("link poll", answer.error(), server));
    // Linked: a session of its own (no cached access) renews a token with the new device token
    // and lists the account's libraries.
    auto& credentials = std::get<brisolt::sync::LinkPoll::Linked>(answer->outcome).credentials;
    brisolt::sync::Session session(credentials, clock);
    auto libraries = session.libraries();
    // Nothing has been stored at this point: the new credentials go away with `answer`, and
    // keeping them is left to run_connect.
    if (!libraries) return std::unexpected(failed("listing the account's libraries", libraries.error(), server));
    return SyncReply{reply::Approved{std::move(credentials), std::move(*libraries)}};
  }
}

ReplyMsg run_approve(brisolt::sync::Session& session, std::string_view code) {
  auto name = session.approve_link(code);
  if (!name) return std::unexpected(failed("approving a code", name.error(), session.credentials().url));
  return SyncReply{reply::Linked{std::move(*name)}};
}

// The lambda owns the server text, because run_start_link takes views that must stay valid during
// the request.
ReplyRx start_link(std::string server, model::DeviceId device) {
  return spawn_worker([server = std::move(server), device]() -> std::optional<ReplyMsg> {
    return run_start_link(server, device, brisolt::sync::device_name());
  });
}

// `link` is copied into the worker, which lets the caller move its own afterwards, as take_reply
// does. `stop` is shared, so the flag outlives whichever side goes first.
ReplyRx poll_link(std::string server, const brisolt::sync::LinkStart& link, std::shared_ptr<std::atomic<bool>> stop,
                  LinkOptions options) {
  return spawn_worker([server = std::move(server), link, stop = std::move(stop), clock = std::move(options.clock)] {
    return run_poll(server, link, *stop, clock);
  });
}

// Sharing the session keeps it alive through the request even if the application lets go of it
// meanwhile.
ReplyRx approve_link(std::shared_ptr<brisolt::sync::Session> session, std::string code) {
  return spawn_worker([session = std::move(session), code = std::move(code)]() -> std::optional<ReplyMsg> {
    return run_approve(*session, code);
  });
}

ConnectMsg run_connect(brisolt::sync::Credentials credentials, LibraryChoice choice, const model::LibraryId& library,
                       const brisolt::sync::Store& store) {
  // With `join` set the library is already on the account and needs no registration. The session
  // is given the credentials without a move, since the error text, the save and the result still
  // need them.
  if (!choice.join) {
    brisolt::sync::Session session(credentials);
    if (auto registered = session.register_library(library, "Photos"); !registered)
      return std::unexpected(failed("putting the library on the account", registered.error(), credentials.url));
  }
  // The save comes before the result, so a Connected answer means that the store accepted the
  // credentials.
  if (auto saved = store.save(credentials); !saved)
    return std::unexpected(fmt::format("can't keep the sign-in: {}", saved.error().message));
  return Connected{std::move(credentials), std::move(choice)};
}

ConnectRx connect_account(brisolt::sync::Credentials credentials, LibraryChoice choice, model::LibraryId library,
                          brisolt::sync::Store store, std::function<void()> repaint) {
  return spawn_worker<ConnectMsg>(
      [credentials = std::move(credentials), choice = std::move(choice), library,
       store = std::move(store)]() mutable -> std::optional<ConnectMsg> {
        return run_connect(std::move(credentials), std::move(choice), library, store);
      },
      std::move(repaint));
}

SignOutRx sign_out_account(std::shared_ptr<brisolt::sync::Session> session, brisolt::sync::Store store,
                           std::function<void()> repaint) {
  // The server is told on its own worker: the outcome here does not wait for its answer.
  if (session) {
    // The lambda owns a share of the session until the server answers. A failure here is logged
    // and does not change what the window is told.
    auto told = base::process_threads().spawn("sync-link", [session = std::move(session)] {
      if (auto r = session->sign_out(); !r)
        link_log()->info("the server did not hear the sign-out: {}", r.error().display());
    });
    if (!told) link_log()->warn("can't tell the server of the sign-out: {}", told.error());
  }
  return spawn_worker<SignOutMsg>(
      [store = std::move(store)]() -> std::optional<SignOutMsg> {
        if (auto cleared = store.clear(); !cleared) {
          link_log()->warn("signing out left the sign-in behind: {}", cleared.error().message);
          return std::unexpected(cleared.error().message);
        }
        return SignOutMsg{};
      },
      std::move(repaint));
}

// Text of nothing but blanks returns early, because the length below needs real positions. For
// "\tab \n" the first is 1 and the last 2, so 2 - 1 + 1 keeps the two letters.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

std::string approve_code(std::string_view typed) {
  std::string s = trimmed(typed);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string server_host(std::string_view server) {
  const std::string whole = trimmed(server);
  std::string_view rest = whole;
  // The scheme goes first, since its slashes would otherwise end the host at the next step. After
  // that "name@host:8443/path" loses the path, then the part up to the last '@', leaving
  // "host:8443" with its port.
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  for (unsigned char c : rest)
    if (c <= 0x20 || c == 0x7f) return "the server";
  return rest.empty() ? std::string("the server") : std::string(rest);
}

std::string error_text(const brisolt::sync::Error& e, std::string_view server) {
  using Kind = brisolt::sync::Error::Kind;
  const std::string host = server_host(server);
  switch (e.kind) {
    case Kind::Network: {
      const std::string_view m = e.message;
      // The kind alone does not tell network failures apart, so the message is searched and the
      // first match wins. Order matters: "SSL connection timeout" contains "timeout" and gets the
      // "isn't answering" text, not the one about the connection's certificate.
      if (mentions(m, "resolve")) return fmt::format("Can't reach {}. Check the network connection.", host);
      if (mentions(m, "couldn't connect") || mentions(m, "timeout") || mentions(m, "timed out") ||
          mentions(m, "no data for") || mentions(m, "no reply") || mentions(m, "returned nothing") ||
          mentions(m, "receiving data") || mentions(m, "sending data"))
        return fmt::format("{} isn't answering. Check the network connection, or try again in a while.", host);
      if (mentions(m, "plain http"))
        return "Use a server address that starts with https://: plain http would send your sign-in in clear.";
      if (mentions(m, "bad server address"))
        return fmt::format("\u201c{}\u201d isn't a server address. Check it under Server.", trimmed(server));
      if (mentions(m, "ssl") || mentions(m, "certificate") || mentions(m, "tls"))
        return fmt::format(
            "Can't make a safe connection to {}. Check the server address and this computer's date and time.", host);
      return fmt::format("Can't talk to {} right now. Try again in a while.", host);
    }
    case Kind::Wait: return fmt::format("{} is busy. Try again in a minute.", host);
    case Kind::Refused:
      if (e.status == 401) return fmt::format("{} no longer knows this computer. Sign out and link it again.", host);
      if (e.status >= 500) return fmt::format("{} has a problem at the moment. Try again later.", host);
      if (e.message.empty()) return fmt::format("{} turned the request down ({}).", host, e.status);
      {
        // Closing full stops are cut because the sentence adds its own: "No such code." would
        // otherwise end in two.
        std::string said = trimmed(e.message);
        while (!said.empty() && said.back() == '.') said.pop_back();
        return fmt::format("{} turned the request down: {}.", host, said);
      }
    case Kind::BadReply:
      return fmt::format("{} answered in a way Brisolt doesn't understand. Try again later, or update Brisolt.", host);
    case Kind::TooOld: return "This version of Brisolt is too old to sync. Update it.";
    case Kind::Catalog: return "Brisolt can't read this library's catalog. The log says why.";
  }
  return fmt::format("Can't talk to {} right now. Try again in a while.", host);
}

// Counts bytes with any separator included: " abcd-efgh " passes once trimmed, "abcdefgh" does
// not.
bool approvable(std::string_view typed) { return approve_code(typed).size() == 9; }

bool web_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  const auto host_end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, host_end);
  // `host` still includes a port, so ":8443" alone is refused for lacking a name. An '@' is
  // refused just in this part; one in the path or query is allowed.
  if (host.empty() || host.starts_with(':') || host.find('@') != std::string_view::npos) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;  // no blanks or controls: one plain argument
  return true;
}

std::expected<void, std::string> open_page(std::string_view url) {
  // Checked before the launch because the text becomes another program's argument. Success below
  // means the launcher started, not that a page appeared.
  if (!web_url(url)) return std::unexpected(fmt::format("not a web address: {}", url));
  auto started = launch::open_with("xdg-open", url);
  if (!started) return std::unexpected(started.error());
  return {};
}

void open_page_or_log(std::string_view url) {
  if (auto opened = open_page(url); !opened) link_log()->warn("can't open the approval page: {}", opened.error());
}

}  // namespace brisolt::desktop
