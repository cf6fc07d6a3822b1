/*
 * Talks to the account server about one library's media, key lists, index parts and account facts.
 * JSON calls run through call_json, call and exchange, which borrows a pooled Http client and
 * resends once after a 401; the read_ functions then pick out what they can use. Downloads take
 * another path: get opens a transfer from config_ and hands it back with the body unread. Separate
 * mutexes guard the idle clients, the cached account and the nearby machines, and none is held
 * during a request, so threads don't wait on each other's transfers.
 */
#include "sync/media.h"

#include <charconv>

#include <fmt/format.h>

#include "base/log.h"
#include "sync/auth.h"
#include "sync/client.h"
#include "sync/internal/renewal.h"

namespace brisolt::sync {
namespace {

// Written as ASCII ranges, so the answer does not change with the locale as isalnum's may; bytes
// above 0x7F fail and get encoded.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Accepts a null pointer, so callers can pass the result of find directly. The sign is checked
// before the cast: -1 gives none instead of a huge unsigned number.
std::optional<uint64_t> non_negative_integer(const json::Value* v) {
  if (!v || !v->is_integer()) return std::nullopt;
  if (v->type() == json::Type::i64 && v->as_i64() < 0) return std::nullopt;
  return v->type() == json::Type::u64 ? v->as_u64() : static_cast<uint64_t>(v->as_i64());
}

}  // namespace

std::string_view wire_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Preview: return "preview";
    case MediaKind::Original: return "original";
    case MediaKind::Archive: return "archive";
  }
  return {};
}

// "abc" becomes "abc-t" for Thumb and "abc-l" for Large. These names address objects on the
// server, so changing a suffix would lose sight of previews already stored.
std::string remote(std::string_view cache_key, imaging::cache::PreviewSize size) {
  std::string out(cache_key);
  switch (size) {
    case imaging::cache::PreviewSize::Thumb: out += "-t"; break;
    case imaging::cache::PreviewSize::Large: out += "-l"; break;
  }
  return out;
}

std::string path_segment(std::string_view text) {
  // Dots are encoded only when the segment has nothing else: ".." becomes "%2E%2E", while "a.b"
  // stays as it is. A slash is always encoded, so "a/b" becomes "a%2Fb" and remains one segment.
  const bool dots = text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) && !(dots && c == '.')) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Account read_account(const json::Value& v) {
  Account a;
  const json::Value* devices = v.is_object() ? v.find("devices") : nullptr;
  // Without a device list the count falls back to 1, but an empty list counts as 0.
  a.devices = devices && devices->is_array() ? devices->as_array().size() : 1;
  a.archive_gb = non_negative_integer(v.is_object() ? v.find("archive_gb") : nullptr).value_or(0);
  return a;
}

std::unordered_set<std::string> read_have(const json::Value& v) {
  std::unordered_set<std::string> out;
  const json::Value* have = v.is_object() ? v.find("have") : nullptr;
  if (have && have->is_array())
    for (const auto& k : have->as_array())
      if (k.is_string()) out.insert(k.as_string());
  return out;
}

// Keeps the server's order and any repeated keys, unlike read_have, whose set drops both.
std::vector<std::string> read_wanted(const json::Value& v) {
  std::vector<std::string> out;
  const json::Value* keys = v.is_object() ? v.find("keys") : nullptr;
  if (keys && keys->is_array())
    for (const auto& k : keys->as_array())
      if (k.is_string()) out.push_back(k.as_string());
  return out;
}

std::map<std::string, std::string> read_index_parts(const json::Value& v) {
  std::map<std::string, std::string> out;
  const json::Value* parts = v.is_object() ? v.find("parts") : nullptr;
  // A part whose value is not a string keeps its name with an empty value, so callers still see
  // that the server has it.
  if (parts && parts->is_object())
    for (const auto& m : parts->as_object()) out[m.key] = m.value.is_string() ? m.value.as_string() : std::string();
  return out;
}

// Adds up only entries of kind "archive". Archive entries of 100 and -5 bytes beside a preview of
// 50 give 100: the negative size is skipped, not an error.
uint64_t read_usage(const json::Value& v) {
  uint64_t sum = 0;
  const json::Value* media = v.is_object() ? v.find("media") : nullptr;
  if (!media || !media->is_array()) return 0;
  for (const auto& e : media->as_array()) {
    if (!e.is_object()) continue;
    const json::Value* kind = e.find("kind");
    if (!kind || !kind->is_string() || kind->as_string() != "archive") continue;
    if (auto bytes = non_negative_integer(e.find("bytes"))) sum += *bytes;
  }
  return sum;
}

// Only the stall and JSON limits are kept here; create has already put the others into `config`.
Media::Media(std::shared_ptr<Session> session, model::LibraryId library, model::DeviceId device, HttpBuilder config,
             Limits limits)
    : session_(std::move(session)),
      library_(library),
      device_(device),
      config_(std::move(config)),
      stall_(limits.stall),
      json_timeout_(limits.json_timeout) {}

Result<std::shared_ptr<Media>> Media::create(std::shared_ptr<Session> session, model::LibraryId library,
                                             model::DeviceId device) {
  return create(std::move(session), library, device, Limits{});
}

Result<std::shared_ptr<Media>> Media::create(std::shared_ptr<Session> session, model::LibraryId library,
                                             model::DeviceId device, Limits limits) {
  // The session's clock is read here, before the session is moved into the new Media below.
  HttpBuilder config = http_builder()
                           .with_connect_timeout(kConnectTimeout)
                           .with_timeout(limits.timeout)
                           .with_low_speed(limits.low_speed)
                           .with_clock(session->clock())
                           .with_stop(limits.stop);
  // Building one client now makes a bad configuration fail in create and not at the first request.
  // The client then goes into the pool for that request to use.
  auto probe = config.build();
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto media = std::make_shared<Media>(std::move(session), library, device, std::move(config), std::move(limits));
  media->give_back(std::move(*probe));
  return media;
}

const base::Steady& Media::clock() const { return session_->clock(); }

std::string Media::library_url(std::string_view path) const { return Client::url(*session_, library_, path); }

Result<Http> Media::take_client() {
  {
    std::lock_guard lock(clients_mu_);
    if (!idle_.empty()) {
      Http h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  // Built after the lock is released, so a slow build does not hold up threads returning or taking
  // clients.
  return config_.build();
}

void Media::give_back(Http http) {
  std::lock_guard lock(clients_mu_);
  // At most eight idle clients are kept; one returned beyond that is destroyed with its
  // connections.
  if (idle_.size() < 8) idle_.push_back(std::move(http));
}

// `build` runs again with the renewed token after a 401, so it must produce a complete request
// each time. The client goes back to the pool whether or not the exchange succeeded.
Result<Reply> Media::exchange(const std::function<Request(std::string_view token)>& build) {
  auto http = take_client();
  if (!http) return std::unexpected(std::move(http.error()));
  auto reply = internal::with_renewal(*session_, [&](std::string_view token) { return http->send(build(token)); });
  give_back(std::move(*http));
  return reply;
}

// A JSON `body` takes precedence over `raw`, a content type and bytes; with neither, the request
// has no body set here.
Result<Reply> Media::call(const std::string& method, const std::string& url, const json::Value* body,
                          std::optional<std::pair<std::string, std::string>> raw,
                          std::optional<std::chrono::milliseconds> timeout) {
  auto reply = exchange([&](std::string_view token) {
    Request r = library_request(method, url, token, device_);
    r.timeout = timeout;
    if (body) {
      std::string text;
      json::write_sorted(text, *body);
      r.headers.push_back(Header{"content-type", "application/json"});
      r.body = std::move(text);
    } else if (raw) {
      r.headers.push_back(Header{"content-type", raw->first});
      // Copied, not moved: after a 401 this lambda runs again and needs the same bytes.
      r.body = raw->second;
    }
    return r;
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return check(std::move(*reply));
}

Result<json::Value> Media::call_json(const std::string& method, const std::string& url, const json::Value* body) {
  // Uses the short JSON limit in place of the one meant for whole uploads and downloads.
  auto reply = call(method, url, body, std::nullopt, json_timeout_);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto text = std::move(*reply).text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(Error::network(fmt::format("error decoding response body: {}", doc.error())));
  return std::move(*doc);
}

Result<Account> Media::account() {
  {
    std::lock_guard lock(me_mu_);
    // An answer 599 seconds old is still served; at 600 it is fetched again. The lock ends before
    // the request, so threads that find it stale together may each ask, and the last to finish
    // sets the cache.
    if (me_ && clock().now() - me_->first < kAccountCacheFor) return me_->second;
  }
  auto doc = call_json("GET", std::string(trim_slashes(session_->credentials().url)) + "/v1/me");
  // A failure leaves the cache untouched, so the next call asks the server again.
  if (!doc) return std::unexpected(std::move(doc.error()));
  Account a = read_account(*doc);
  std::lock_guard lock(me_mu_);
  me_ = {clock().now(), a};
  return a;
}

Result<uint64_t> Media::devices() {
  auto a = account();
  if (!a) return std::unexpected(std::move(a.error()));
  return a->devices;
}

Result<uint64_t> Media::archive_gb() {
  auto a = account();
  if (!a) return std::unexpected(std::move(a.error()));
  return a->archive_gb;
}

Result<std::optional<Download>> Media::get(MediaKind kind, std::string_view key, std::optional<uint64_t> at_most) {
  const std::string url = library_url(fmt::format("media/{}/{}", wire_name(kind), path_segment(key)));
  const Stall stall{stall_, clock()};
  // Each attempt opens its own transfer instead of borrowing a pooled client, because the body is
  // still to be read after get returns.
  auto open = [&](std::string_view token) { return config_.open(library_request("GET", url, token, device_), stall); };
  auto reply = internal::with_renewal(*session_, open);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Tested before the general status check, since an absent object is a normal answer here and not
  // an error.
  if (reply->status() == 404 || reply->status() == 410) return std::optional<Download>();
  if (reply->status() < 200 || reply->status() > 299) {
    // The refusal is turned into a full reply so that check can make the error; the next line
    // relies on check failing for every status outside 200 to 299.
    auto refused = check(std::move(*reply).into_reply());
    return std::unexpected(std::move(refused.error()));
  }
  if (at_most) {
    // A length that does not parse is left to the reader's own count.
    if (const std::string* announced = reply->header("content-length")) {
      uint64_t length = 0;
      const auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), length);
      // The number must fill the whole header to count. With `at_most` 1000, an announced 1000
      // passes and 1001 is refused.
      if (ec == std::errc() && end == announced->data() + announced->size() && length > *at_most)
        return std::unexpected(
            Error::bad_reply(fmt::format("the server announces {} bytes for {} bytes recorded", length, *at_most)));
    }
  }
  return std::optional<Download>(std::move(*reply));
}

Result<void> Media::put_bytes(MediaKind kind, std::string_view key, std::string bytes, std::string_view content_type) {
  auto reply = call("PUT", library_url(fmt::format("media/{}/{}", wire_name(kind), path_segment(key))), nullptr,
                    std::make_pair(std::string(content_type), std::move(bytes)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// 1200 keys go out as requests of 500, 500 and 200. No keys means no request and an empty set; a
// failed slice discards the answers gathered before it.
Result<std::unordered_set<std::string>> Media::have(MediaKind kind, const std::vector<std::string>& keys) {
  std::unordered_set<std::string> out;
  for (size_t from = 0; from < keys.size(); from += kHaveSlice) {
    json::Array slice;
    for (size_t i = from; i < std::min(keys.size(), from + kHaveSlice); ++i) slice.emplace_back(keys[i]);
    json::Object body;
    body.push_back(json::Member{"kind", json::Value(wire_name(kind))});
    body.push_back(json::Member{"keys", json::Value(std::move(slice))});
    const json::Value v(std::move(body));
    auto doc = call_json("POST", library_url("media/have"), &v);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // Only keys of this slice count: a server naming others would fill the caller's ledger.
    const std::unordered_set<std::string> asked(
        keys.begin() + static_cast<std::ptrdiff_t>(from),
        keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), from + kHaveSlice)));
    for (auto& k : read_have(*doc))
      if (asked.contains(k)) out.insert(std::move(k));
  }
  return out;
}

Result<std::vector<std::string>> Media::wanted() {
  auto doc = call_json("GET", library_url("media/wanted"));
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_wanted(*doc);
}

Result<std::map<std::string, std::string>> Media::index_parts() {
  auto doc = call_json("GET", library_url("index"));
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_index_parts(*doc);
}

Result<void> Media::put_index(std::string_view name, std::string bytes) {
  // The name is encoded as one segment, while the bytes are sent as given, labelled JSON without
  // being parsed here.
  auto reply = call("PUT", library_url("index/" + path_segment(name)), nullptr,
                    std::make_pair(std::string("application/json"), std::move(bytes)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

Result<void> Media::delete_index(std::string_view name) {
  auto reply = call("DELETE", library_url("index/" + path_segment(name)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Counts archive bytes only, as read_usage does; previews on the server are not included.
Result<uint64_t> Media::backed_up_bytes() {
  auto doc = call_json("GET", library_url("usage"));
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_usage(*doc);
}

// Returns a shared pointer copied under the lock, so the caller's object stays alive without
// holding it; null until one is set.
std::shared_ptr<Nearby> Media::nearby() const {
  std::lock_guard lock(nearby_mu_);
  return nearby_;
}

bool Media::set_nearby(std::shared_ptr<Nearby> nearby) {
  std::lock_guard lock(nearby_mu_);
  // Test and store share one lock, so of two threads setting a value at once exactly one gets
  // true.
  if (nearby_) return false;
  nearby_ = std::move(nearby);
  return true;
}

}  // namespace brisolt::sync
