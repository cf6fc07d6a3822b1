/*
 * Sends requests for one library with the session's token and keeps the instants that pace trims
 * and snapshot checks. A request is built from the token by a callback, so internal::with_renewal
 * can build it again with a fresh one. check() is the shared gate that turns a reply's status into
 * a value or an Error, and auth.cpp uses it too.
 */
#include "sync/client.h"

#include <charconv>

#include "sync/auth.h"
#include "sync/internal/renewal.h"

namespace brisolt::sync {
namespace {

constexpr uint64_t kDefaultRetryAfter = 60;

}  // namespace

uint64_t retry_after_seconds(const std::string* header) {
  if (header == nullptr || header->empty()) return kDefaultRetryAfter;
  // Anything but tabs and printable ASCII makes the whole header count as absent.
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return kDefaultRetryAfter;
  std::string_view digits = *header;
  // from_chars takes no plus sign, so one is dropped first: "+120" gives 120, while "1.5", "-5" or
  // an HTTP date gives 60.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultRetryAfter;
  for (char c : digits)
    if (c < '0' || c > '9') return kDefaultRetryAfter;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits too large for 64 bits also fall back to 60.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultRetryAfter;
  return value;
}

Result<Reply> check(Reply reply) {
  if (reply.status >= 200 && reply.status <= 299) return reply;
  const uint64_t wait = retry_after_seconds(reply.header("retry-after"));
  // A body that broke off is not quoted; the status alone decides the error.
  std::string text = reply.body_error ? std::string() : std::move(reply.body);
  std::string message;
  if (auto doc = json::parse(text); doc && doc->is_object()) {
    if (const json::Value* e = doc->find("error"); e && e->is_string()) message = e->as_string();
    else message = std::move(text);
  } else {
    message = std::move(text);
  }
  switch (reply.status) {
    case 426: return std::unexpected(Error::too_old());
    case 429:
    case 503: return std::unexpected(Error::wait(std::move(message), wait));
    default: return std::unexpected(Error::refused(reply.status, std::move(message)));
  }
}

// Kept behind a pointer because a mutex cannot move and Client must. Two locks let a snapshot
// check proceed while a long trim runs.
struct Client::Instants {
  mutable std::mutex trim_mu;
  std::optional<base::SteadyTime> trim;
  mutable std::mutex snapshot_mu;
  std::optional<base::SteadyTime> snapshot;
};

Client::Client(std::shared_ptr<Session> session, Http http, std::shared_ptr<const std::atomic<bool>> stop)
    : session_(std::move(session)),
      stop_(std::move(stop)),
      http_(std::move(http)),
      instants_(std::make_unique<Instants>()) {}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Client> Client::create(std::shared_ptr<Session> session, std::shared_ptr<const std::atomic<bool>> stop) {
  // Reads the clock before `session` is moved below; `session` must not be null.
  auto http = http_builder().with_timeout(kTimeout).with_clock(session->clock()).with_stop(stop).build();
  if (!http) return std::unexpected(std::move(http.error()));
  return Client(std::move(session), std::move(*http), std::move(stop));
}

// `path` has no leading slash here, unlike the paths given to Session.
std::string Client::url(const Session& session, const model::LibraryId& library, std::string_view path) {
  std::string out = session.credentials().url;
  out += "/v1/libraries/";
  out += library.to_string();
  out += '/';
  out += path;
  return out;
}

Result<Reply> Client::send(const Build& build) { return send_on(http_, build); }

Result<Reply> Client::send_on(Http& http, const Build& build) {
  // `build` may run twice, so it must not use up what it captured.
  return internal::with_renewal(*session_, [&](std::string_view token) { return http.send(build(token)); });
}

std::optional<base::SteadyTime> Client::last_trim() const {
  std::lock_guard lock(instants_->trim_mu);
  return instants_->trim;
}

void Client::set_last_trim(base::SteadyTime t) {
  std::lock_guard lock(instants_->trim_mu);
  instants_->trim = t;
}

std::optional<base::SteadyTime> Client::last_snapshot_check() const {
  std::lock_guard lock(instants_->snapshot_mu);
  return instants_->snapshot;
}

void Client::set_last_snapshot_check(base::SteadyTime t) {
  std::lock_guard lock(instants_->snapshot_mu);
  instants_->snapshot = t;
}

// The lock is held while `trim` runs, so two threads cannot trim at once. `trim` must not call
// last_trim or set_last_trim on this client, or it would deadlock.
void Client::trim_if_due(std::chrono::seconds every, const std::function<void()>& trim) {
  std::lock_guard lock(instants_->trim_mu);
  base::SteadyTime now = session_->clock().now();
  if (instants_->trim && now - *instants_->trim < every) return;
  // Set before the work, so a trim that fails also waits out `every`.
  instants_->trim = now;
  trim();
}

bool Client::snapshot_check_due(std::chrono::seconds every) {
  std::lock_guard lock(instants_->snapshot_mu);
  base::SteadyTime now = session_->clock().now();
  if (instants_->snapshot && now - *instants_->snapshot < every) return false;
  // Claims the slot under the lock: of two threads asking together, one gets true.
  instants_->snapshot = now;
  return true;
}

Request library_request(std::string method, std::string url, std::string_view access_token,
                        const model::DeviceId& device) {
  // Starts without a body; a caller that sends one adds it.
  Request r{std::move(method), std::move(url), {}, std::nullopt};
  r.headers.push_back(Header{"authorization", bearer(access_token)});
  r.headers.push_back(Header{std::string(kDeviceHeader), device.to_string()});
  return r;
}

}  // namespace brisolt::sync
