/*
 * Signs a machine in to the account and then talks to the account's endpoints on its behalf.
 * link_start and link_poll run before any credentials exist and end in a Credentials holding the
 * device token. A Session trades that token for a short-lived access token, which renew() caches
 * with the library list under mu_ and which its authorised calls fetch first. Requests go through
 * send_checked, so a status outside 200-299 is already an Error by the time a reply is parsed.
 * JSON of the wrong shape becomes a bad_reply.
 */
#include "sync/auth.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.h"
#include "sync/client.h"
#include "sync/internal/record.h"

namespace brisolt::sync {
namespace {

using internal::fields_of;
using internal::in_field;
using internal::Read;
using internal::read_field;

// All or nothing: the first element that is not a string fails the whole list, and its error is
// passed on without an index.
Read<std::vector<std::string>> read_strings(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    auto s = json::read_string(e);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Like read_strings, but with the caller's reader for each element. The error does not say which
// list it came from, so callers wrap it with in_field.
template <class T, class F>
Read<std::vector<T>> read_list(const json::Value& v, F&& reader) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const auto& e : v.as_array()) {
    auto item = reader(e);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// The body as text (bad bytes as U+FFFD) cut to its first `n` characters.
std::string first_chars(std::string_view raw, size_t n) {
  const std::string text = base::lossy_utf8(raw);
  size_t i = 0;
  // Steps by whole characters, so the cut never splits one: for "né!" and n = 2 the sizes 1 and 2
  // give i = 3, and "né" is returned. Text shorter than n comes back whole.
  for (size_t count = 0; i < text.size() && count < n; ++count) i += base::utf8_at(text, i).size;
  return text.substr(0, i);
}

// Unlike Client::create, this attaches no stop flag, so raising a Client's flag does not cut an
// account request short.
Result<Http> account_client() { return http_builder().with_timeout(kAccountTimeout).build(); }

// Sends one request on a fresh client and checks its status.
Result<Reply> send_checked(Request request) {
  auto http = account_client();
  if (!http) return std::unexpected(std::move(http.error()));
  auto reply = http->send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return check(std::move(*reply));
}

// Members keep the order given and keys are not checked for duplicates. Values are copied, because
// the elements of an initializer_list are const.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(json::Member{std::string(k), v});
  return json::Value(std::move(o));
}

// Follows the keys one level at a time and gives null at the first one missing. The result points
// into `v`, so `v` must outlive it.
const json::Value* at_pointer(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto key : path) {
    cur = cur->find(key);
    if (!cur) return nullptr;
  }
  return cur;
}

}  // namespace

// The {:?} format quotes and escapes, so a line break inside the URL or email cannot split a log
// line. The token is not passed to the formatter at all.
std::string Credentials::redacted() const {
  return fmt::format("Credentials {{ url: {:?}, email: {:?}, device_token: <redacted> }}", url, email);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IpAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  // INET6_ADDRSTRLEN has room for either family with its terminator. Zeroing the buffer makes a
  // failed conversion read as an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

Read<LibraryInfo> read_library_info(const json::Value& v) {
  // The order here is also the order of values in the array form and the index into `f`, so moving
  // a key changes what is accepted.
  static constexpr std::string_view kKeys[] = {"id", "name"};
  auto f = fields_of(v, "LibraryInfo", kKeys);
  if (!f) return std::unexpected(std::move(f.error()));
  LibraryInfo out;
  json::Error err;
  if (!read_field(kKeys[0], (*f)[0], model::read_id<model::LibraryId>, out.id, err) ||
      !read_field(kKeys[1], (*f)[1], json::read_string, out.name, err))
    return std::unexpected(std::move(err));
  return out;
}

Read<LinkStart> read_link_start(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"code", "poll", "url", "interval", "expires_in"};
  auto f = fields_of(v, "LinkStart", kKeys);
  if (!f) return std::unexpected(std::move(f.error()));
  LinkStart out;
  json::Error err;
  // The chain stops at the first field that fails, so `err` describes the earliest one in key
  // order: if both "poll" and "interval" have the wrong type, "poll" is reported.
  if (!read_field(kKeys[0], (*f)[0], json::read_string, out.code, err) ||
      !read_field(kKeys[1], (*f)[1], json::read_string, out.poll, err) ||
      !read_field(kKeys[2], (*f)[2], json::read_string, out.url, err) ||
      !read_field(kKeys[3], (*f)[3], json::read_u64, out.interval, err) ||
      !read_field(kKeys[4], (*f)[4], json::read_u64, out.expires_in, err))
    return std::unexpected(std::move(err));
  return out;
}

Read<PeerInfo> read_peer_info(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"device", "name", "key", "addrs", "seen"};
  auto f = fields_of(v, "PeerInfo", kKeys);
  if (!f) return std::unexpected(std::move(f.error()));
  PeerInfo out;
  json::Error err;
  if (!read_field(kKeys[0], (*f)[0], json::read_string, out.device, err) ||
      !read_field(kKeys[1], (*f)[1], json::read_string, out.name, err) ||
      !read_field(kKeys[2], (*f)[2], json::read_string, out.key, err) ||
      !read_field(kKeys[3], (*f)[3], read_strings, out.addrs, err) ||
      !read_field(kKeys[4], (*f)[4], json::read_u64, out.seen, err))
    return std::unexpected(std::move(err));
  return out;
}

Result<json::Value> post(std::string_view server, std::string_view path, std::optional<std::string_view> bearer,
                         const json::Value& body) {
  // Paths start with a slash, so the server's trailing ones must go or the URL would hold two in a
  // row.
  std::string url(trim_slashes(server));
  url += path;
  auto reply = send_checked(json_request("POST", std::move(url), bearer, &body));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto text = std::move(*reply).text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = json::parse(*text);
  // Quotes at most 200 characters of the body, enough to recognise an HTML page without flooding
  // the log. An empty body fails here as well, since it is not JSON.
  if (!doc) return std::unexpected(Error::bad_reply(fmt::format("{}: {}", doc.error(), first_chars(*text, 200))));
  return std::move(*doc);
}

// Goes without a bearer because this machine has no token yet; the device id and name identify it.
Result<LinkStart> link_start(std::string_view server, const model::DeviceId& device, std::string_view name) {
  auto reply = post(server, "/v1/link/start", std::nullopt,
                    object({{"device", json::Value(device.to_string())}, {"name", json::Value(name)}}));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto start = read_link_start(*reply);
  if (!start) return std::unexpected(Error::bad_reply(start.error().to_string()));
  return std::move(*start);
}

Result<LinkPoll> link_poll(std::string_view server, std::string_view poll) {
  auto reply = post(server, "/v1/link/poll", std::nullopt, object({{"poll", json::Value(poll)}}));
  if (!reply) {
    // 410 is an ordinary outcome of polling, so it is returned as a value; other refusals and
    // failures stay errors.
    if (reply.error().is_refused(410)) return LinkPoll{LinkPoll::Expired{}};
    return std::unexpected(std::move(reply.error()));
  }
  const json::Value* token = reply->find("device_token");
  // A missing or non-string token means the user has not approved yet, so the caller polls again.
  if (!token || !token->is_string()) return LinkPoll{LinkPoll::Pending{}};
  const json::Value* email = at_pointer(*reply, {"user", "email"});
  // The URL is stored trimmed because Client::url appends to it as it stands. A missing email does
  // not spoil the link; it is left empty.
  return LinkPoll{LinkPoll::Linked{Credentials{std::string(trim_slashes(server)),
                                               email && email->is_string() ? email->as_string() : std::string(),
                                               token->as_string()}}};
}

// Sends nothing: the cache starts empty, so the first call that needs access renews.
Session::Session(Credentials credentials, base::Steady clock)
    : credentials_(std::move(credentials)), clock_(std::move(clock)) {}

Result<void> Session::ensure_access() {
  {
    std::lock_guard lock(mu_);
    // With a 3600-second token fetched at 0, the cache serves until 3299; at 3300 the two sides
    // are equal and it renews. The saturating sum keeps a very late clock from wrapping round.
    if (access_ && access_->expires > base::saturating_add_seconds(clock_.now(), kRenewMargin)) return {};
  }
  // The lock must be released by now, because renew() takes it and std::mutex is not recursive.
  // Two threads may both find the token due and both renew; the later store wins.
  return renew();
}

Result<std::string> Session::access_token() {
  if (auto ok = ensure_access(); !ok) return std::unexpected(std::move(ok.error()));
  std::lock_guard lock(mu_);
  // forget_access on another thread can empty the cache between the check and this lock, hence the
  // test. The token is copied out, so a later renewal does not disturb the caller.
  return access_ ? access_->token : std::string();
}

Result<void> Session::renew() {
  // Authorised by the device token; asking access_token() for one here would lead back into
  // renew().
  auto reply = post(credentials_.url, "/v1/auth/access", credentials_.device_token, json::Value(json::Object{}));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value* token = reply->find("access_token");
  if (!token || !token->is_string()) return std::unexpected(Error::bad_reply("no access token"));
  uint64_t expires_in = kDefaultExpiresIn;
  if (const json::Value* e = reply->find("expires_in")) {
    // A claim of 100000 seconds is cut to 86400. An "expires_in" of another JSON type keeps the
    // default of 3600.
    if (e->type() == json::Type::u64) expires_in = std::min(e->as_u64(), kMaxExpiresIn);
  }
  const json::Value* libs = reply->find("libraries");
  if (!libs) return std::unexpected(Error::bad_reply(json::missing_field("libraries").to_string()));
  auto list = read_list<LibraryInfo>(*libs, read_library_info);
  if (!list) return std::unexpected(Error::bad_reply(in_field("libraries", std::move(list.error())).to_string()));
  // Built completely before the lock is taken, so readers see a token, list and expiry from the
  // same reply.
  Access fresh{token->as_string(), std::move(*list), base::saturating_add_seconds(clock_.now(), expires_in)};
  std::lock_guard lock(mu_);
  access_ = std::move(fresh);
  return {};
}

void Session::forget_access() {
  // Only drops the cached access; the next ensure_access finds none and renews.
  std::lock_guard lock(mu_);
  access_.reset();
}

Result<std::vector<LibraryInfo>> Session::libraries() {
  if (auto ok = ensure_access(); !ok) return std::unexpected(std::move(ok.error()));
  std::lock_guard lock(mu_);
  // The list is as old as the cached token, since both arrive in one renewal.
  return access_ ? access_->libraries : std::vector<LibraryInfo>();
}

Result<std::string> Session::approve_link(std::string_view code) {
  auto token = access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = post(credentials_.url, "/v1/link/approve", *token, object({{"code", json::Value(code)}}));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value* name = reply->find("name");
  if (name && name->is_string()) return name->as_string();
  // The approval has already succeeded, so a reply without a name is no error.
  return std::string("that computer");
}

Result<void> Session::register_library(const model::LibraryId& id, std::string_view name) {
  auto token = access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = post(credentials_.url, "/v1/libraries", *token,
                    object({{"id", json::Value(id.to_string())}, {"name", json::Value(name)}}));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Renews even if the token is still good, so that libraries() includes the new entry. An error
  // from here can therefore follow a registration the server accepted.
  return renew();
}

// Does not renew on a 401: the refusal goes to the caller. A null `body` sends none, as peers()
// does.
Result<Reply> Session::authorised(std::string method, std::string_view path, std::string_view token,
                                  const json::Value* body) {
  std::string url(trim_slashes(credentials_.url));
  url += path;
  return send_checked(json_request(std::move(method), std::move(url), token, body));
}

Result<std::vector<PeerInfo>> Session::peers() {
  auto token = access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = authorised("GET", "/v1/peers", *token, nullptr);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto text = std::move(*reply).text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(Error::bad_reply(fmt::format("{}: {}", doc.error(), first_chars(*text, 200))));
  const json::Value* me = doc->find("me");
  const std::string mine = me && me->is_string() ? me->as_string() : std::string();
  const json::Value* peers = doc->find("peers");
  if (!peers) return std::unexpected(Error::bad_reply(json::missing_field("peers").to_string()));
  auto list = read_list<PeerInfo>(*peers, read_peer_info);
  if (!list) return std::unexpected(Error::bad_reply(in_field("peers", std::move(list.error())).to_string()));
  // The server's list may include this machine, which it names in "me"; callers want only the
  // others.
  std::erase_if(*list, [&](const PeerInfo& p) { return p.device == mine; });
  return std::move(*list);
}

Result<std::optional<IpAddr>> Session::announce_peer(std::string_view key, std::span<const std::string> addrs) {
  auto token = access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  json::Array list;
  for (const auto& a : addrs) list.emplace_back(a);
  const json::Value body = object({{"addrs", json::Value(std::move(list))}, {"key", json::Value(key)}});
  auto reply = authorised("PUT", "/v1/peers", *token, &body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The server has accepted the announcement by now, so an unreadable or non-JSON body only means
  // that no public address is known. An error from this method means the announcement itself
  // failed.
  auto doc = json::parse(reply->body_error ? std::string_view() : std::string_view(reply->body));
  if (!doc) return std::optional<IpAddr>();
  const json::Value* pub = doc->find("public");
  if (!pub || !pub->is_string()) return std::optional<IpAddr>();
  return IpAddr::parse(pub->as_string());
}

Result<json::Value> Session::call(std::string_view method, std::string_view path, const json::Value* body) {
  auto token = access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = authorised(std::string(method), path, *token, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto text = std::move(*reply).text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = json::parse(*text);
  // Only the parse is forgiven; a body that could not be read in full was already returned as an
  // error above.
  if (!doc) return json::Value();
  return std::move(*doc);
}

Result<void> Session::sign_out() {
  // Uses the device token, so signing out needs no live access token and triggers no renewal.
  auto reply = post(credentials_.url, "/v1/auth/signout", credentials_.device_token, json::Value(json::Object{}));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace brisolt::sync
