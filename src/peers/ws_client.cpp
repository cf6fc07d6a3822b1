/*
 * Hides two Beast stream types, WebSocket over TCP and over TLS, behind one set of calls. The URL
 * picks the type once, and each call is then dispatched to the stream in use. An opening runs in
 * order: resolve, connect, TLS handshake, upgrade. After that, reads collect a message in a shared
 * buffer until it is consumed, and writes send the caller's bytes directly. The streams, the
 * buffer and the upgrade response live in one Impl, which running operations refer to.
 */
#include "peers/ws_client.h"

#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "peers/transport.h"

namespace brisolt::peers {

namespace net_ = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net_::ip::tcp;

namespace {

using Plain = websocket::stream<beast::tcp_stream>;
using Tls = websocket::stream<net_::ssl::stream<beast::tcp_stream>>;
using Stream = std::variant<Plain, Tls>;

std::unique_ptr<net_::ssl::context> tls_context(const WsUrl& url) {
  if (!url.secure) return nullptr;
  auto ctx = std::make_unique<net_::ssl::context>(net_::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  // Without this the certificate chain would not be checked against the default paths loaded
  // above.
  ctx->set_verify_mode(net_::ssl::verify_peer);
  return ctx;
}

Stream make_stream(net_::io_context& ioc, net_::ssl::context* ctx) {
  if (ctx) return Stream(std::in_place_type<Tls>, ioc, *ctx);
  return Stream(std::in_place_type<Plain>, ioc);
}

}  // namespace

struct WsClient::Impl {
  Impl(net_::io_context& ioc, const WsUrl& url)
      : ioc(ioc), url(url), ctx(tls_context(url)), ws(make_stream(ioc, ctx.get())) {}

  // The callable must return the same type for both streams, as std::visit requires.
  template <class F>
  decltype(auto) with(F&& f) {
    return std::visit(std::forward<F>(f), ws);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    return std::visit(std::forward<F>(f), ws);
  }

  net_::io_context& ioc;
  WsUrl url;
  std::unique_ptr<net_::ssl::context> ctx;  // before the stream, which holds a reference
  Stream ws;
  // Filled by `resolve` and read by `async_connect`, which therefore has to come second.
  tcp::resolver::results_type found;
  // Kept here because the handshake writes into it after `async_handshake` has returned.
  websocket::response_type res;
  beast::flat_buffer buf;
};

WsClient::WsClient(net_::io_context& ioc, const WsUrl& url) : impl_(std::make_unique<Impl>(ioc, url)) {}
WsClient::~WsClient() = default;

bool WsClient::secure() const { return impl_->url.secure; }

boost::system::error_code WsClient::resolve() {
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  impl_->found = resolver.resolve(impl_->url.host, impl_->url.port, ec);
  return ec;
}

void WsClient::async_connect(Done done) {
  impl_->with([&](auto& ws) {
    beast::get_lowest_layer(ws).async_connect(
        impl_->found, [done = std::move(done)](boost::system::error_code ec, const tcp::endpoint&) { done(ec); });
  });
}

void WsClient::async_tls_handshake(Done done) {
  auto* tls = std::get_if<Tls>(&impl_->ws);
  if (!tls) {
    // Posted rather than called directly, so `done` never runs before this call has returned.
    net_::post(impl_->ioc, [done = std::move(done)] { done({}); });
    return;
  }
  const std::string& host = impl_->url.host;
  // The name travels in the first TLS message, so it must be set before the handshake starts.
  if (!SSL_set_tlsext_host_name(tls->next_layer().native_handle(), host.c_str())) {
    const boost::system::error_code ec(static_cast<int>(::ERR_get_error()), net_::error::get_ssl_category());
    net_::post(impl_->ioc, [done = std::move(done), ec] { done(ec); });
    return;
  }
  // Chain verification alone would accept a valid certificate issued for some other host.
  tls->next_layer().set_verify_callback(net_::ssl::host_name_verification(host));
  tls->next_layer().async_handshake(net_::ssl::stream_base::client, std::move(done));
}

void WsClient::async_handshake(const Headers& headers, HandshakeDone done) {
  impl_->res = {};
  impl_->with([&](auto& ws) {
    // The headers are copied into the decorator, which the stream keeps after this call. `set`
    // replaces a field of the same name, so of two equal names the last one wins.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
      for (const auto& [k, v] : headers) r.set(k, v);
    }));
    ws.async_handshake(impl_->res, impl_->url.host + ":" + impl_->url.port, impl_->url.target,
                       [impl = impl_.get(), done = std::move(done)](boost::system::error_code ec) {
                         // The response is consulted only for a declined upgrade: a 403 gives 403,
                         // while a timeout or a lost connection gives 0.
                         const unsigned status = ec == websocket::error::upgrade_declined ? impl->res.result_int() : 0;
                         done(ec, status);
                       });
  });
}

void WsClient::async_read(Done done) {
  impl_->with([&](auto& ws) {
    ws.async_read(impl_->buf, [done = std::move(done)](boost::system::error_code ec, std::size_t) { done(ec); });
  });
}

bool WsClient::got_text() const {
  return impl_->with([](const auto& ws) { return ws.got_text(); });
}
bool WsClient::got_binary() const {
  return impl_->with([](const auto& ws) { return ws.got_binary(); });
}

// The buffer is contiguous, so one span covers the whole message. It holds until the next
// `consume` or `async_read`.
std::span<const uint8_t> WsClient::data() const {
  const auto d = impl_->buf.cdata();
  return {static_cast<const uint8_t*>(d.data()), d.size()};
}

std::string_view WsClient::text() const {
  const auto d = impl_->buf.cdata();
  return {static_cast<const char*>(d.data()), d.size()};
}

void WsClient::consume() { impl_->buf.consume(impl_->buf.size()); }

void WsClient::async_write(std::span<const uint8_t> bytes, bool text, Done done) {
  impl_->with([&](auto& ws) {
    // Sets the type of the message about to start, so it has to come before the write.
    ws.text(text);
    ws.async_write(net_::buffer(bytes.data(), bytes.size()),
                   [done = std::move(done)](boost::system::error_code ec, std::size_t) { done(ec); });
  });
}

void WsClient::async_close(Done done) {
  impl_->with([&](auto& ws) { ws.async_close(websocket::close_reason(), std::move(done)); });
}

void WsClient::expires_after(std::chrono::steady_clock::duration d) {
  // Set on the TCP layer, below TLS and WebSocket, so one deadline covers whichever step is
  // running.
  impl_->with([&](auto& ws) { beast::get_lowest_layer(ws).expires_after(d); });
}

void WsClient::expires_never() {
  impl_->with([](auto& ws) { beast::get_lowest_layer(ws).expires_never(); });
}

bool WsClient::socket_open() const {
  return impl_->with([](const auto& ws) { return beast::get_lowest_layer(ws).socket().is_open(); });
}

// Sends no WebSocket close frame and no TLS shutdown, so it doesn't wait for the peer. A second
// call finds the socket closed and does nothing.
void WsClient::shutdown_and_close() {
  impl_->with([](auto& ws) {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    if (!socket.is_open()) return;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

}  // namespace brisolt::peers
