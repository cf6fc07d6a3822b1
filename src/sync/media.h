// The client of one library's media on the account server: previews, the archive of originals,
// the web index parts, and the account facts that steer the background work (device count,
// archive allowance). Shared by every thread that works on the library's media.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "imaging/cache.h"
#include "model/ids.h"
#include "sync/error.h"
#include "sync/http.h"
#include "sync/nearby.h"

namespace brisolt::sync {

class Session;

enum class MediaKind { Preview, Original, Archive };

// "preview", "original", "archive": the kind's name in paths and bodies.
std::string_view wire_name(MediaKind kind);

// The server key of one preview size: the cache key, then "-t" or "-l".
std::string remote(std::string_view cache_key, imaging::cache::PreviewSize size);

// A key or name made safe as one URL path segment: every byte but letters, digits and "-_.~"
// percent-encoded, and a segment of dots wholly encoded so it never walks up the path.
std::string path_segment(std::string_view text);

// What the media passes report, on the thread that called them.
struct MediaEvent {
  struct Progress {
    uint64_t done = 0;
    uint64_t total = 0;
    std::string_view label;
  };
  struct PreviewSent {};
  struct PreviewFetched {};
  struct PreviewsArrived {};
  struct OriginalFetched {};
  struct Archived {
    uint64_t bytes = 0;
  };
  struct Freed {
    uint64_t files = 0;
    uint64_t bytes = 0;
  };
  struct ArchiveTotals {
    uint64_t archived_bytes = 0;
    uint64_t pending_bytes = 0;
    uint64_t archived_elsewhere = 0;
  };
  struct PreviewTotals {
    uint64_t photos = 0;
    uint64_t previews = 0;
  };
  std::variant<Progress, PreviewSent, PreviewFetched, PreviewsArrived, OriginalFetched, Archived, Freed, ArchiveTotals,
               PreviewTotals>
      event;
};

using Report = std::function<void(const MediaEvent&)>;

struct Account {
  uint64_t devices = 1;
  uint64_t archive_gb = 0;  // 0: no archive
  friend bool operator==(const Account&, const Account&) = default;
};

// Readers of the replies; a missing member or one of another type falls back, never fails.
Account read_account(const json::Value& v);
std::unordered_set<std::string> read_have(const json::Value& v);
std::vector<std::string> read_wanted(const json::Value& v);
std::map<std::string, std::string> read_index_parts(const json::Value& v);
uint64_t read_usage(const json::Value& v);

class Media {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{20};
  // Uploads and downloads, whole.
  static constexpr std::chrono::seconds kTimeout{1800};
  // A call answered with JSON (account facts, key lists, index parts), whole.
  static constexpr std::chrono::seconds kJsonTimeout{60};
  // A download that brings no byte for this long is given up.
  static constexpr std::chrono::seconds kStallLimit{15};
  // Any transfer slower than 1 KiB a second over half a minute is given up.
  static constexpr LowSpeed kLowSpeed{1024, std::chrono::seconds(30)};
  static constexpr std::chrono::seconds kAccountCacheFor{600};
  static constexpr size_t kHaveSlice = 500;

  // The limits of its transfers; tests shorten them.
  struct Limits {
    std::chrono::milliseconds timeout = kTimeout;
    std::chrono::milliseconds json_timeout = kJsonTimeout;
    std::chrono::milliseconds stall = kStallLimit;
    LowSpeed low_speed = kLowSpeed;
    // Raised: every transfer under way ends at once (the runner that owns this client stops).
    std::shared_ptr<const std::atomic<bool>> stop;
  };

  [[nodiscard]] static Result<std::shared_ptr<Media>> create(std::shared_ptr<Session> session, model::LibraryId library,
                                                             model::DeviceId device);
  [[nodiscard]] static Result<std::shared_ptr<Media>> create(std::shared_ptr<Session> session, model::LibraryId library,
                                                             model::DeviceId device, Limits limits);

  const model::LibraryId& library() const { return library_; }
  const model::DeviceId& device() const { return device_; }
  const base::Steady& clock() const;
  std::chrono::milliseconds stall_limit() const { return stall_; }

  // Device count and archive allowance from "/v1/me", kept for 600 seconds.
  [[nodiscard]] Result<Account> account();
  [[nodiscard]] Result<uint64_t> devices();
  [[nodiscard]] Result<uint64_t> archive_gb();

  // The stored object with its body still to read, or none when the server answers 404 or 410.
  // With `at_most`, a reply that announces a longer body is refused before its body is read.
  [[nodiscard]] Result<std::optional<Download>> get(MediaKind kind, std::string_view key,
                                                    std::optional<uint64_t> at_most = std::nullopt);
  [[nodiscard]] Result<void> put_bytes(MediaKind kind, std::string_view key, std::string bytes,
                                       std::string_view content_type);
  // The keys of `keys` the server holds, asked 500 at a time; any other key it names is dropped.
  [[nodiscard]] Result<std::unordered_set<std::string>> have(MediaKind kind, const std::vector<std::string>& keys);
  [[nodiscard]] Result<std::vector<std::string>> wanted();
  [[nodiscard]] Result<std::map<std::string, std::string>> index_parts();
  [[nodiscard]] Result<void> put_index(std::string_view name, std::string bytes);
  [[nodiscard]] Result<void> delete_index(std::string_view name);
  [[nodiscard]] Result<uint64_t> backed_up_bytes();

  // Copies one original into the archive under its BLAKE3 key: in one request up to 90 MiB, in
  // parts beyond. The file must still have the SHA-256 recorded at import, else nothing is
  // archived. `confirmed` gets the bytes the server confirmed, as they are confirmed.
  static constexpr uint64_t kSingleLimit = 94'371'840;
  // The largest part the server may ask for; the parts an upload holds at once (the one being
  // sent and the next, read ahead while it fits) never add up to more, and four workers upload.
  static constexpr uint64_t kMaxPartSize = uint64_t{256} << 20;
  [[nodiscard]] Result<void> put_archive(std::string_view key, std::string_view sha256,
                                         const std::filesystem::path& path,
                                         const std::function<void(uint64_t)>& confirmed);
  // Tests lower the single-request limit to reach multipart uploads with small files.
  void set_single_limit_for_tests(uint64_t bytes) { single_limit_ = bytes; }
  // The completion request of a multipart upload; the reply unchecked.
  [[nodiscard]] Result<Reply> send(std::string_view key, std::string_view upload, const json::Value& body);

  // The nearby machines, once the runner has started them; set once, never replaced.
  std::shared_ptr<Nearby> nearby() const;
  // False when a value was already set (the new one is dropped).
  bool set_nearby(std::shared_ptr<Nearby> nearby);

  // Set while an original the user waits for is brought back; background fetches wait.
  std::atomic<bool> paused{false};

  // "{server}/v1/libraries/{library}/{path}".
  std::string library_url(std::string_view path) const;

  Media(std::shared_ptr<Session> session, model::LibraryId library, model::DeviceId device, HttpBuilder config,
        Limits limits);

 private:
  // One library request built from the access token, with the resend after a 401; the reply
  // whatever its status.
  [[nodiscard]] Result<Reply> exchange(const std::function<Request(std::string_view token)>& build);
  [[nodiscard]] Result<void> put_single(const std::string& url, std::string_view sha256,
                                        const std::filesystem::path& path, uint64_t size);
  [[nodiscard]] Result<void> put_parts(const std::string& url, std::string_view key, std::string_view upload,
                                       uint64_t part_size, std::string_view sha256, const std::filesystem::path& path,
                                       uint64_t size, const std::function<void(uint64_t)>& confirmed);
  // One library request with the resend after a 401; the reply checked.
  [[nodiscard]] Result<Reply> call(const std::string& method, const std::string& url, const json::Value* body = nullptr,
                                   std::optional<std::pair<std::string, std::string>> raw = std::nullopt,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  [[nodiscard]] Result<json::Value> call_json(const std::string& method, const std::string& url,
                                              const json::Value* body = nullptr);
  [[nodiscard]] Result<Http> take_client();
  void give_back(Http http);

  std::shared_ptr<Session> session_;
  model::LibraryId library_;
  model::DeviceId device_;
  HttpBuilder config_;
  std::chrono::milliseconds stall_;
  std::chrono::milliseconds json_timeout_;
  uint64_t single_limit_ = kSingleLimit;

  std::mutex clients_mu_;
  std::vector<Http> idle_;  // clients between requests, so connections are reused

  std::mutex me_mu_;
  std::optional<std::pair<base::SteadyTime, Account>> me_;

  mutable std::mutex nearby_mu_;
  std::shared_ptr<Nearby> nearby_;
};

}  // namespace brisolt::sync
