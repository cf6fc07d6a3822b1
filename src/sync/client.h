// The client of one signed-in library (operation log, snapshots), the resend-once rule after a
// refused token, and turning a reply outside 200-299 into an Error.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "catalog/snapshot_io.h"
#include "model/ids.h"
#include "sync/error.h"
#include "sync/http.h"
#include "sync/snapshot.h"

namespace brisolt::catalog {
struct Catalog;
}

namespace brisolt::sync {

class Session;
struct SyncReport;
struct RunLimits;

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

  // `stop` raised: every transfer of this client under way ends at once.
  [[nodiscard]] static Result<Client> create(std::shared_ptr<Session> session,
                                             std::shared_ptr<const std::atomic<bool>> stop = nullptr);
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
  // The same through another client (the snapshot transfers').
  [[nodiscard]] Result<Reply> send_on(Http& http, const Build& build);

  const std::shared_ptr<Session>& session() const { return session_; }

  // One sync run of `catalog` (the caller's connection): start from a snapshot when empty,
  // re-read skipped ops, push, pull, upload a snapshot when due, trim at most hourly.
  [[nodiscard]] Result<SyncReport> sync(catalog::Catalog& catalog);
  [[nodiscard]] Result<SyncReport> sync(catalog::Catalog& catalog, const RunLimits& limits);

  // Snapshots. The newest of a schema on the server, or none.
  [[nodiscard]] Result<std::optional<Latest>> latest_snapshot(catalog::Catalog& catalog, int64_t schema);
  // Starts an empty catalog from the newest snapshot; none when it did nothing.
  [[nodiscard]] Result<std::optional<catalog::SnapshotInfo>> bootstrap(catalog::Catalog& catalog);
  // Puts the catalog on a snapshot at or past `trimmed`, the point the server's log starts.
  [[nodiscard]] Result<catalog::SnapshotInfo> rebase(catalog::Catalog& catalog, int64_t trimmed);
  // Uploads a snapshot when one is due; its sequence number, or none.
  [[nodiscard]] Result<std::optional<int64_t>> maybe_snapshot(catalog::Catalog& catalog);
  // Downloads, checks and unpacks snapshot `seq` and hands the unpacked file to `apply`.
  using ApplySnapshot = std::function<Result<catalog::SnapshotInfo>(const std::filesystem::path&)>;
  [[nodiscard]] Result<catalog::SnapshotInfo> with_snapshot(catalog::Catalog& catalog, int64_t seq,
                                                            std::string_view sha256, const ApplySnapshot& apply);
  // The client of snapshot transfers (long timeouts, a low-speed floor), on the session's clock
  // and this client's stop flag.
  [[nodiscard]] Result<Http> snapshot_http() const;
  HttpBuilder snapshot_config() const;
  // Tests lower what a snapshot download may cost to reach the limits with small files.
  void set_snapshot_limits_for_tests(const SnapshotLimits& limits) { snapshot_limits_ = limits; }

  // Runs `trim` under the last-trim lock when no trim ran yet or the last is at least `every`
  // old, setting the instant to now first.
  void trim_if_due(std::chrono::seconds every, const std::function<void()>& trim);
  // Sets the last snapshot check to now and says true when none was made yet or the last is at
  // least `every` old.
  bool snapshot_check_due(std::chrono::seconds every);

  // When the local op log was last trimmed and a snapshot last decided (empty at first).
  std::optional<base::SteadyTime> last_trim() const;
  void set_last_trim(base::SteadyTime t);
  std::optional<base::SteadyTime> last_snapshot_check() const;
  void set_last_snapshot_check(base::SteadyTime t);

 private:
  Client(std::shared_ptr<Session> session, Http http, std::shared_ptr<const std::atomic<bool>> stop);

  std::shared_ptr<Session> session_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  Http http_;
  struct Instants;
  std::unique_ptr<Instants> instants_;
  SnapshotLimits snapshot_limits_;
};

// The headers of a library request: the bearer and this machine's device id.
Request library_request(std::string method, std::string url, std::string_view access_token,
                        const model::DeviceId& device);

}  // namespace brisolt::sync
