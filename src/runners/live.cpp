#include "runners/live.h"

#include <span>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "catalog/catalog.h"
#include "peers/transport.h"
#include "peers/ws_client.h"

namespace brisolt::desktop::sync::live {

namespace net_ = boost::asio;

namespace {

// The socket's comings and goings are logged at info: while it is down, other computers' edits
// wait for the next sync, and the log is where a slow one is explained.
std::shared_ptr<spdlog::logger> log() {
  static auto l = base::logger("brisolt_desktop::sync::live");
  return l;
}

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kCloseTimeout{2};

enum class Outcome { Stopped, Refused, Failed, Broken };

// Visible ASCII, blanks and bytes of UTF-8 text; no controls (a CR or LF would split the header).
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool stopping(const LiveParts& p) { return p.stop->load() || p.stop_token.stop_requested(); }

void set_live(const LiveParts& p, bool live) {
  p.status->change([live](Status& s) { s.live = live; });
}

void handle_text(const LiveParts& p, std::string_view text) {
  const auto note = read_note(text);
  if (!note) return;
  if (note->seq && *note->seq > p.cursor->load()) {
    if (!p.commands.send(Cmd::Nudge)) log()->debug("nudge dropped: the command channel is full");
  }
  if (note->ring && !p.requests->ring(*note->ring)) log()->debug("ring dropped: nearby transfer is off");
}

// One connection attempt and, when it succeeds, the conversation until it breaks or stop.
Outcome converse(peers::WsClient& ws, net_::io_context& ioc, const peers::WsUrl& url,
                 const std::vector<std::pair<std::string, std::string>>& headers, const LiveParts& p) {
  // Runs handlers until `done`; false on stop. A stop closes the socket and still waits for the
  // handler, which writes to this frame's variables.
  auto run_until_done = [&](const bool& done) {
    bool stopped = false;
    while (!done) {
      if (!stopped && stopping(p)) {
        ws.shutdown_and_close();
        stopped = true;
      }
      ioc.run_one_for(std::chrono::milliseconds(250));
      if (ioc.stopped()) ioc.restart();
    }
    return !stopped;
  };

  boost::system::error_code ec = ws.resolve();
  if (ec) {
    log()->info("live socket: can't resolve {}: {}", url.host, ec.message());
    return Outcome::Failed;
  }
  ws.expires_after(kConnectTimeout);
  bool done = false;
  ws.async_connect([&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until_done(done)) return Outcome::Stopped;
  if (ec) {
    log()->info("live socket: can't connect: {}", ec.message());
    return Outcome::Failed;
  }
  if (ws.secure()) {
    done = false;
    ws.async_tls_handshake([&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    if (!run_until_done(done)) return Outcome::Stopped;
    if (ec) {
      log()->info("live socket: TLS failed: {}", ec.message());
      return Outcome::Failed;
    }
  }
  unsigned status = 0;
  done = false;
  ws.async_handshake(headers, [&](boost::system::error_code e, unsigned s) {
    ec = e;
    status = s;
    done = true;
  });
  if (!run_until_done(done)) return Outcome::Stopped;
  if (ec) {
    if (status != 0) {
      log()->info("live socket: the server answered {}", status);
      if (status == 401 || status == 403) {
        p.session->forget_access();
        return Outcome::Refused;
      }
    } else {
      log()->info("live socket: handshake failed: {}", ec.message());
    }
    return Outcome::Failed;
  }
  ws.expires_never();

  // The quiet time starts at the handshake, before anyone hears the socket is live.
  auto last_ping = p.clock.now();
  set_live(p, true);
  log()->info("live socket up");
  if (!p.commands.send(Cmd::Nudge)) log()->debug("nudge dropped: the command channel is full");

  std::optional<boost::system::error_code> read;
  bool reading = false;
  auto start_read = [&] {
    read.reset();
    reading = true;
    ws.async_read([&](boost::system::error_code e) {
      reading = false;
      read = e;
    });
  };
  start_read();
  for (;;) {
    if (stopping(p)) {
      bool closed = false;
      ws.async_close([&](boost::system::error_code) { closed = true; });
      const auto until = std::chrono::steady_clock::now() + kCloseTimeout;
      while ((!closed || reading) && ioc.run_one_until(until) != 0) {
      }
      // A peer that never answers the close: the handlers still write to this frame.
      if (!closed || reading) {
        ws.shutdown_and_close();
        while (!closed || reading) {
          ioc.run_one_for(std::chrono::milliseconds(250));
          if (ioc.stopped()) ioc.restart();
        }
      }
      return Outcome::Stopped;
    }
    if (p.clock.now() - last_ping > kPingEvery) {
      static constexpr std::string_view kPing = "ping";
      bool wrote = false;
      boost::system::error_code wec;
      ws.async_write({reinterpret_cast<const uint8_t*>(kPing.data()), kPing.size()}, true,
                     [&](boost::system::error_code e) {
                       wec = e;
                       wrote = true;
                     });
      while (!wrote) {
        ioc.run_one_for(std::chrono::milliseconds(250));
        if (ioc.stopped()) ioc.restart();
      }
      if (wec) return Outcome::Broken;
      last_ping = p.clock.now();
    }
    const auto until = std::chrono::steady_clock::now() + p.read_timeout;
    while (!read && !stopping(p)) {
      if (ioc.run_one_until(until) == 0 && std::chrono::steady_clock::now() >= until) break;
      if (ioc.stopped()) ioc.restart();
    }
    if (!read) continue;  // a read timeout is normal
    if (*read) {
      log()->info("live socket closed: {}", read->message());
      return Outcome::Broken;
    }
    if (ws.got_text()) handle_text(p, ws.text());
    ws.consume();
    start_read();
  }
}

// One attempt on a stream of its own; the socket is closed and every handler finished before the
// stream goes.
Outcome attempt(net_::io_context& ioc, const peers::WsUrl& url,
                const std::vector<std::pair<std::string, std::string>>& headers, const LiveParts& p) {
  peers::WsClient ws(ioc, url);
  const Outcome outcome = converse(ws, ioc, url, headers, p);
  ws.shutdown_and_close();
  ioc.restart();
  ioc.run();
  ioc.restart();
  return outcome;
}

}  // namespace

std::string endpoint(std::string_view server, const model::LibraryId& library) {
  std::string url(server);
  while (url.ends_with('/')) url.pop_back();
  if (const auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  return url + "/v1/libraries/" + library.to_string() + "/live";
}

void run(LiveParts p) {
  model::LibraryId library;
  model::DeviceId device;
  {
    auto opened = catalog::Catalog::open(p.catalog);
    if (!opened) {
      log()->warn("live socket: can't open the catalog: {}", opened.error().display());
      return;
    }
    library = opened->library;
    device = opened->device;
  }
  const std::string url_text = endpoint(p.session->credentials().url, library);
  std::uint64_t backoff = kFirstBackoff;
  bool refused_before = false;
  net_::io_context ioc;
  // A stop request wakes the context at once instead of at the end of a read timeout.
  std::stop_callback wake(p.stop_token, [&ioc] { net_::post(ioc, [] {}); });

  while (!stopping(p)) {
    const auto url = peers::parse_ws_url(url_text);
    if (!url) {
      log()->warn("live socket: not a WebSocket URL: {}", url_text);
      return;
    }
    if (!url->secure && !peers::is_loopback_host(url->host) && !p.allow_plain_anywhere) {
      log()->warn("live socket: plain ws:// is only for this machine, not {}", url->host);
      return;
    }
    std::string token;
    if (auto t = p.session->access_token()) token = std::move(*t);
    else log()->debug("live socket: no access token: {}", t.error().display());
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string bearer = "Bearer " + token;
    const std::string device_text = device.to_string();
    if (valid_header_value(bearer) && valid_header_value(device_text)) {
      headers.emplace_back("authorization", bearer);
      headers.emplace_back("x-device", device_text);
    }

    const Outcome outcome = attempt(ioc, *url, headers, p);
    switch (outcome) {
      case Outcome::Stopped: return;
      case Outcome::Broken: backoff = kFirstBackoff; [[fallthrough]];
      case Outcome::Refused:
      case Outcome::Failed: set_live(p, false); break;
    }
    // A refusal forgot the token (a server that came back knows none of the old ones): the
    // next attempt, with a fresh token, goes at once; a second refusal in a row backs off.
    const bool retry_now = outcome == Outcome::Refused && !refused_before;
    refused_before = outcome == Outcome::Refused;
    if (retry_now) continue;
    const auto wait = jitter(backoff);
    backoff = next_backoff(backoff);
    if (stopping(p)) return;
    p.clock.wait_until(base::saturating_add(p.clock.now(), wait), p.stop_token);
  }
}

}  // namespace brisolt::desktop::sync::live
