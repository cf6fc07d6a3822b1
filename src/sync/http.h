// Blocking HTTP requests to the account server: the one place that configures clients. TLS is
// verified against the system's trust store, redirects are not followed (a token never reaches
// another host), and plain http is refused except to this machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "sync/error.h"

namespace brisolt::sync {

inline constexpr std::string_view kBuildHeader = "x-brisolt-build";
inline constexpr std::string_view kBuildNumber = "126";
inline constexpr std::string_view kDeviceHeader = "x-device";

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// A request body read piece by piece as it is sent, with its length announced up front.
struct BodyStream {
  uint64_t length = 0;
  // Fills up to buf.size() bytes of the body: the count (0 only past the end), or none to abort
  // the request before the server has the whole body; the reader keeps its own reason.
  std::function<std::optional<size_t>(std::span<uint8_t> buf)> read;
  // Starts the body again from its first byte (a resend on a new connection); false aborts.
  std::function<bool()> rewind;
};

// Reply bodies held at most, by kind of reply; past its cap a transfer stops at once with
// Error::Network, so a server can never make this computer buffer more.
inline constexpr size_t kJsonReplyLimit = size_t{16} << 20;  // account facts, key lists, acks, errors
inline constexpr size_t kPageReplyLimit = size_t{64} << 20;  // one page of pulled ops

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;                  // none sends no body
  std::optional<BodyStream> stream = std::nullopt;  // sent instead of `body` when set
  size_t reply_limit = kJsonReplyLimit;             // of the reply body, whatever its status
  // In place of the client's whole-request timeout for this request.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

struct Reply {
  uint16_t status = 0;
  std::vector<Header> headers;  // names in lower case, in the order received
  std::string body;
  std::optional<std::string> body_error;  // set when the body could not be read whole

  // The first header of that name (any case), or nullptr.
  const std::string* header(std::string_view name) const;
  // The body, or Error::Network when it could not be read.
  [[nodiscard]] Result<std::string> text() &&;
  [[nodiscard]] Result<std::string> text() const&;
};

class Http;
class Download;

// How long a streamed reply may go without a byte before it is given up, on whose clock.
struct Stall {
  std::chrono::milliseconds limit{0};  // 0: no limit
  base::Steady clock = base::Steady::system();
};

// A transfer that moves fewer than `bytes_per_second` on average over any `window` (counted in
// whole windows from its start) is given up: a server that trickles cannot hold it for long.
struct LowSpeed {
  uint64_t bytes_per_second = 0;  // 0: no floor
  std::chrono::milliseconds window{0};
};

// How often a transfer under way looks at its stop flags and timers.
inline constexpr std::chrono::milliseconds kTransferStep{50};

// What a client is built with; http_builder() gives one carrying the build header.
// Every transfer also ends at once when the process stops (base::process_threads().stopping()).
struct HttpBuilder {
  std::vector<Header> headers;                   // sent on every request
  std::chrono::milliseconds connect_timeout{0};  // 0 keeps the library's default
  std::chrono::milliseconds timeout{0};          // whole request and reply; 0 for none
  LowSpeed low_speed;
  base::Steady clock = base::Steady::system();    // of `timeout` and `low_speed`
  std::shared_ptr<const std::atomic<bool>> stop;  // raised: the transfer under way ends

  HttpBuilder& with_timeout(std::chrono::milliseconds t) {
    timeout = t;
    return *this;
  }
  HttpBuilder& with_connect_timeout(std::chrono::milliseconds t) {
    connect_timeout = t;
    return *this;
  }
  HttpBuilder& with_low_speed(LowSpeed floor) {
    low_speed = floor;
    return *this;
  }
  HttpBuilder& with_clock(base::Steady c) {
    clock = std::move(c);
    return *this;
  }
  HttpBuilder& with_stop(std::shared_ptr<const std::atomic<bool>> flag) {
    stop = std::move(flag);
    return *this;
  }
  [[nodiscard]] Result<Http> build() const;
  // Sends one request on a client of its own and returns once the reply head is in; the body
  // is then read piece by piece (never held whole).
  [[nodiscard]] Result<Download> open(const Request& request, Stall stall = {}) const;
};

HttpBuilder http_builder();

// One HTTP client; it reuses its connections, so it belongs to one thread at a time.
class Http {
 public:
  ~Http();
  Http(Http&&) noexcept;
  Http& operator=(Http&&) noexcept;

  // The reply whatever its status, or Error::Network when the request could not be sent or
  // no reply head came back. A body cut short is reported in Reply::body_error.
  [[nodiscard]] Result<Reply> send(const Request& request);

 private:
  friend struct HttpBuilder;
  struct Handle;
  explicit Http(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// Bytes of a streamed reply held at most before the network is paused.
inline constexpr size_t kDownloadBuffer = 65536;

// A reply whose body is read as it arrives.
class Download {
 public:
  ~Download();
  Download(Download&&) noexcept;
  Download& operator=(Download&&) noexcept;

  uint16_t status() const;
  const std::string* header(std::string_view name) const;
  // Up to buf.size() bytes of the body; 0 at its end. Error::Network when the transfer fails,
  // is cut short, or brings no byte for the stall limit.
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> buf);
  // The rest of the body read into a whole reply, for check(); past `limit` bytes it is cut
  // and marked unreadable.
  Reply into_reply(size_t limit = size_t{1} << 20) &&;

  struct State;

 private:
  friend struct HttpBuilder;
  explicit Download(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Plain http carries tokens in clear, so it is allowed only to loopback hosts unless a test
// allows it (the address-translation tests serve on addresses of their own). No setting or
// environment variable reaches this.
void allow_plain_http_for_tests(bool allow);

// "Bearer {token}".
std::string bearer(std::string_view token);

// A request with a compact JSON body (keys sorted) and its content type, and the bearer when
// one is given.
Request json_request(std::string method, std::string url, std::optional<std::string_view> token,
                     const json::Value* body);

// The server URL with every trailing slash removed.
std::string_view trim_slashes(std::string_view url);

}  // namespace brisolt::sync
