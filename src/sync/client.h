// The client of one signed-in library (operation log, snapshots), the resend-once rule after a
// refused token, and turning a reply outside 200-299 into an Error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "model/ids.h"
#include "sync/error.h"
#include "sync/http.h"

namespace brisolt::sync {

class Session;

// A reply of 200-299 comes back unchanged (its body unread); any other becomes its Error:
// 426 TooOld, 429 and 503 Wait (with the "retry-after" seconds, else 60), the rest Refused with
// the JSON "error" string or the whole body as the message.
[[nodiscard]] Result<Reply> check(Reply reply);

// The wait a "retry-after" header asks for: whole seconds, 60 when absent or not a plain
// unsigned number.
uint64_t retry_after_seconds(const std::string* header);

class Client {
 public:
  static constexpr std::chrono::seconds kTimeout{30};

  [[nodiscard]] static Result<Client> create(std::shared_ptr<Session> session);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // "{server}/v1/libraries/{library}/{path}" with the server URL as stored.
  static std::string url(const Session& session, const model::LibraryId& library, std::string_view path);

  // Sends one authorised library request built by `build` from the access token; after a 401
  // the token is renewed and the request built and sent once more. The reply, whatever its
  // status, goes to check().
  using Build = std::function<Request(std::string_view access_token)>;
  [[nodiscard]] Result<Reply> send(const Build& build);

  const std::shared_ptr<Session>& session() const { return session_; }

  // When the local op log was last trimmed and a snapshot last decided (empty at first).
  std::optional<base::SteadyTime> last_trim() const;
  void set_last_trim(base::SteadyTime t);
  std::optional<base::SteadyTime> last_snapshot_check() const;
  void set_last_snapshot_check(base::SteadyTime t);

 private:
  Client(std::shared_ptr<Session> session, Http http);

  std::shared_ptr<Session> session_;
  Http http_;
  struct Instants;
  std::unique_ptr<Instants> instants_;
};

// The headers of a library request: the bearer and this machine's device id.
Request library_request(std::string method, std::string url, std::string_view access_token,
                        const model::DeviceId& device);

}  // namespace brisolt::sync
