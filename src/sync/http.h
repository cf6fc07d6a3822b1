// Blocking HTTP requests to the account server: the one place that configures clients. TLS is
// verified against the system's trust store, redirects are not followed (a token never reaches
// another host), and plain http is refused except to this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // none sends no body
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

// What a client is built with; http_builder() gives one carrying the build header.
struct HttpBuilder {
  std::vector<Header> headers;                   // sent on every request
  std::chrono::milliseconds connect_timeout{0};  // 0 keeps the library's default
  std::chrono::milliseconds timeout{0};          // whole request and reply; 0 for none

  HttpBuilder& with_timeout(std::chrono::milliseconds t) {
    timeout = t;
    return *this;
  }
  HttpBuilder& with_connect_timeout(std::chrono::milliseconds t) {
    connect_timeout = t;
    return *this;
  }
  [[nodiscard]] Result<Http> build() const;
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
