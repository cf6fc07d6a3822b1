/*
 * Keeps the open sockets of each library, writes text messages to them and counts what the clients
 * send. Each connection runs the websocket handler, which enters its socket in State, reads until
 * an error, then takes the socket out again. Senders copy the list under mu and write under each
 * socket's own write_mu, so no code here holds both locks at once. Changes that the await methods
 * look for are followed by a notify on cv.
 */
#include "support/server/live_notes.h"

#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace brisolt::testing::server {

// Shared by LiveNotes and its route handlers, so a handler still running keeps it alive after
// LiveNotes is gone.
struct LiveNotes::State {
  struct Socket {
    // Null once the handler is leaving, so check it under write_mu before use.
    WebSocket* ws = nullptr;
    std::mutex write_mu;
  };
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::vector<std::shared_ptr<Socket>>> sockets;
  size_t connections = 0;
  size_t pings = 0;
  size_t closes = 0;
};

namespace {

size_t send_note(LiveNotes::State& state, const std::string& library, const std::string& text);

}  // namespace

LiveNotes::LiveNotes(AccountServer& server, LibraryLog* log) : state_(std::make_shared<State>()) {
  auto gate = [&server](const Request& r) -> std::optional<Response> {
    const auto who = server.caller(r);
    const std::string* device = r.header("x-device");
    // A valid token isn't enough: x-device has to name the device the token belongs to.
    if (!who || !device || *device != who->device_id) return Response::error(401, "unauthorized");
    const std::string& lib = r.params.at("lib");
    for (const auto& [id, name] : server.libraries(who->email))
      if (id == lib) return std::nullopt;
    return Response::error(403, "not your library");
  };
  server.websocket(
      "/v1/libraries/{lib}/live",
      [state = state_](const Request& r, WebSocket& ws) {
        const std::string lib = r.params.at("lib");
        auto me = std::make_shared<State::Socket>();
        me->ws = &ws;
        {
          std::lock_guard lock(state->mu);
          state->sockets[lib].push_back(me);
          ++state->connections;
        }
        state->cv.notify_all();
        boost::beast::flat_buffer buf;
        for (;;) {
          boost::beast::error_code ec;
          ws.read(buf, ec);
          if (ec) {
            // Only a close frame counts; a connection that just breaks, as after drop, ends the
            // loop uncounted.
            if (ec == boost::beast::websocket::error::closed) {
              std::lock_guard lock(state->mu);
              ++state->closes;
            }
            break;
          }
          if (ws.got_text() && boost::beast::buffers_to_string(buf.data()) == "ping") {
            std::lock_guard lock(state->mu);
            ++state->pings;
          }
          state->cv.notify_all();
          // read appends to buf, so without this the next message would be compared together with
          // this one.
          buf.consume(buf.size());
        }
        {
          std::lock_guard lock(state->mu);
          auto& list = state->sockets[lib];
          std::erase(list, me);
        }
        std::lock_guard lock(me->write_mu);
        // ws is borrowed for this call. A sender may still hold me from its copy of the list, so
        // waiting for write_mu lets its write finish, and the null stops later ones.
        me->ws = nullptr;
        state->cv.notify_all();
      },
      gate);
  if (log) {
    server.route("POST", "/v1/libraries/{lib}/ops", [state = state_, log](const Request& r) {
      // A push of known ops alone also announces. The number is read after push has let go of its
      // lock, so it may already include another client's push.
      Response res = log->push(r);
      if (res.status == 200) {
        const std::string& lib = r.params.at("lib");
        send_note(*state, lib, fmt::format(R"({{"seq":{}}})", log->last_seq(lib)));
      }
      return res;
    });
  }
}

namespace {

size_t send_note(LiveNotes::State& state, const std::string& library, const std::string& text) {
  std::vector<std::shared_ptr<LiveNotes::State::Socket>> to;
  {
    std::lock_guard lock(state.mu);
    // Copied so that a slow write doesn't hold up mu, which the handlers need.
    if (auto it = state.sockets.find(library); it != state.sockets.end()) to = it->second;
  }
  size_t sent = 0;
  for (auto& s : to) {
    std::lock_guard lock(s->write_mu);
    if (!s->ws) continue;
    boost::beast::error_code ec;
    s->ws->text(true);
    s->ws->write(boost::asio::buffer(text), ec);
    if (!ec) ++sent;
  }
  return sent;
}

}  // namespace

size_t LiveNotes::note(const std::string& library, const std::string& text) {
  return send_note(*state_, library, text);
}

void LiveNotes::drop(const std::string& library) {
  std::vector<std::shared_ptr<State::Socket>> to;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->sockets.find(library); it != state_->sockets.end()) to = it->second;
  }
  for (auto& s : to) {
    std::lock_guard lock(s->write_mu);
    if (!s->ws) continue;
    boost::beast::error_code ignored;
    auto& sock = s->ws->next_layer();
    // Wakes the handler's blocked read with an error; the handler then removes the socket itself,
    // so connected may fall only after drop has returned.
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }
}

size_t LiveNotes::connected(const std::string& library) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->sockets.find(library);
  return it == state_->sockets.end() ? 0 : it->second.size();
}

// Looks at the sockets open now, while await_connections also counts those that have since gone.
void LiveNotes::await_connected(const std::string& library, size_t n) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] {
    auto it = state_->sockets.find(library);
    return it != state_->sockets.end() && it->second.size() >= n;
  });
}

void LiveNotes::await_connections(size_t n) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->connections >= n; });
}

size_t LiveNotes::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

size_t LiveNotes::pings() const {
  std::lock_guard lock(state_->mu);
  return state_->pings;
}

void LiveNotes::await_pings(size_t n) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->pings >= n; });
}

void LiveNotes::await_closes(size_t n) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closes >= n; });
}

size_t LiveNotes::closes() const {
  std::lock_guard lock(state_->mu);
  return state_->closes;
}

}  // namespace brisolt::testing::server
