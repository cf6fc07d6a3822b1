// The account routes: linking by code, device and access tokens with expiry, libraries, the
// peer directory.
#include <cctype>

#include "base/clock.h"
#include "model/ids.h"
#include "support/server/server.h"
#include "support/server/state_folder.h"

namespace brisolt::testing::server {
namespace {

// Builds a JSON object member by member, in order.
struct Obj {
  // Kept in the order of the add() calls; a key added twice is stored twice.
  json::Object members;
  Obj& add(std::string_view key, json::Value v) {
    members.push_back(json::Member{std::string(key), std::move(v)});
    return *this;
  }
  // Moves the members out, so it is called once, at the end of the chain.
  json::Value value() { return json::Value(std::move(members)); }
};

// The body's object, or none (the route then answers 400).
std::optional<json::Value> body_object(const Request& r) {
  // Text that does not parse and valid JSON of another kind, such as an array, end the same way.
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A missing member and one of the wrong type both give none, so a route answers 400 for either. An
// empty string is present and passes.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// 12 s and 345'678'901 ns give 12345. A time before the epoch becomes 0, as the unsigned result
// could not hold it.
uint64_t wall_millis() {
  const auto t = base::wall_now();
  return t.seconds < 0 ? 0 : static_cast<uint64_t>(t.seconds) * 1000 + t.nanos / 1'000'000;
}

}  // namespace

// Every call makes a new token, so a device that links twice has two entries with the same id. The
// entry starts unannounced and stays out of the peer list until the device sends PUT /v1/peers.
std::string AccountServer::add_device(const std::string& email, const std::string& name, const std::string& device_id) {
  const std::string token = random_token(48);
  const std::string id = device_id.empty() ? model::DeviceId::generate().to_string() : device_id;
  std::lock_guard lock(mu_);
  devices_[token] = Device{email, id, name, {}, {}, 0, false};
  libraries_[email];  // the account exists from now on
  return token;
}

// Empty for an unknown token. A revoked one still gives its id, because revoke() leaves the device
// entry in place.
std::string AccountServer::device_id(const std::string& device_token) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_token);
  return it == devices_.end() ? std::string() : it->second.id;
}

// Adding an id the account already has only renames that library and keeps its position. Ids are
// compared as text.
void AccountServer::add_library(const std::string& email, const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  auto& libs = libraries_[email];
  for (auto& [lid, lname] : libs)
    if (lid == id) {
      lname = name;
      return;
    }
  libs.emplace_back(id, name);
}

// Looks up with find, so asking about an unknown account does not create it. The result is a copy,
// usable after the lock is released.
std::vector<std::pair<std::string, std::string>> AccountServer::libraries(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = libraries_.find(email);
  return it == libraries_.end() ? std::vector<std::pair<std::string, std::string>>() : it->second;
}

// The device is marked, not erased, and its access tokens go at once, so it is cut off without
// waiting for them to expire.
void AccountServer::revoke(const std::string& device_token) {
  std::lock_guard lock(mu_);
  revoked_[device_token] = true;
  std::erase_if(access_, [&](const auto& a) { return a.second.device_token == device_token; });
}

// False for a code that is unknown or lapsed. The device itself learns of the approval at its next
// poll.
bool AccountServer::approve(const std::string& code, const std::string& email) {
  const auto now = options_.clock.now();
  std::lock_guard lock(mu_);
  for (auto& l : links_)
    if (l.code == code && now < l.expires) {
      l.approved_by = email;
      return true;
    }
  return false;
}

// Read when a link starts, so links already waiting are not affected; an empty address turns it
// off.
void AccountServer::set_auto_approve(const std::string& email) {
  std::lock_guard lock(mu_);
  auto_approve_ = email;
}

// Lapsed links may still be in links_, as polling or approving one does not remove it, so the
// expiry is checked here too.
std::vector<std::string> AccountServer::pending_codes() const {
  const auto now = options_.clock.now();
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : links_)
    if (!l.approved_by && now < l.expires) out.push_back(l.code);
  return out;
}

// Holds for tokens issued from now on; those already out keep the expiry they were given.
void AccountServer::set_access_ttl(uint64_t seconds) {
  std::lock_guard lock(mu_);
  access_ttl_ = seconds;
}

// The interval is merely told to the client: the poll route answers however often it is asked. The
// lifetime applies to links started later.
void AccountServer::set_link_timing(uint64_t interval, uint64_t expires_in) {
  std::lock_guard lock(mu_);
  link_interval_ = interval;
  link_ttl_ = expires_in;
}

size_t AccountServer::live_access_tokens() const {
  const auto now = options_.clock.now();
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Adds 1 for each token still in force. Expired entries stay in access_ until their device is
  // revoked, so the size of the map would be too high.
  for (const auto& [token, a] : access_) n += now < a.expires;
  return n;
}

// Goes from the access token to the device token behind it, and from there to the account. What it
// returns is a copy, which the routes use after the lock is gone.
std::optional<AccountServer::Caller> AccountServer::caller(const Request& request) const {
  auto token = request.bearer();
  if (!token) return std::nullopt;
  const auto now = options_.clock.now();
  std::lock_guard lock(mu_);
  auto a = access_.find(*token);
  // The moment of expiry already counts as lapsed: a token issued at second 100 for 60 seconds is
  // refused from 160 on.
  if (a == access_.end() || now >= a->second.expires) return std::nullopt;
  auto d = devices_.find(a->second.device_token);
  // revoke() erases access tokens, but /v1/auth/access releases the lock between checking the
  // device and storing its token. A revocation in that gap is caught here.
  if (d == devices_.end() || revoked_.contains(d->first)) return std::nullopt;
  return Caller{d->second.email, d->second.id, d->first};
}

// A new device calls link/start, a signed-in one approves its code, link/poll then yields a device
// token, and auth/access trades that for short-lived access tokens, which the other routes check
// through caller(). Handlers hold mu_ in short blocks and leave them before calling add_device(),
// revoke() or add_library(), which lock it themselves. They capture `this`, so the server must
// outlive its routes.
void AccountServer::add_account_routes() {
  route("POST", "/v1/link/start", [this](const Request& r) {
    auto body = body_object(r);
    auto device = body ? string_member(*body, "device") : std::nullopt;
    auto name = body ? string_member(*body, "name") : std::nullopt;
    if (!device || !name) return Response::error(400, "device and name are required");
    static const char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code = random_token(8);
    // The alphabet has exactly 32 characters and leaves out I, O, 0 and 1, which are easily
    // misread. The cast keeps the index from going negative: 'k' is 107, 107 % 32 is 11, which
    // picks 'M'.
    for (auto& c : code) c = letters[static_cast<unsigned char>(c) % 32];
    code.insert(4, "-");
    // Two separate values: the code is shown to a person and appears in the URL, while the poll
    // value goes only to the device that started the link and is what fetches the token.
    Link link{code, random_token(40), *device, *name, {}, std::nullopt};
    uint64_t interval, ttl;
    {
      std::lock_guard lock(mu_);
      // Copied under the same lock that sets the expiry, so the lifetime in the answer is the one
      // the link was given.
      interval = link_interval_;
      ttl = link_ttl_;
      link.expires = base::saturating_add_seconds(options_.clock.now(), ttl);
      // The link is stored as already approved, so the first poll succeeds.
      if (!auto_approve_.empty()) link.approved_by = auto_approve_;
      links_.push_back(link);
    }
    return Response::json(Obj()
                              .add("code", json::Value(link.code))
                              .add("poll", json::Value(link.poll))
                              .add("url", json::Value(url() + "/link?code=" + link.code))
                              .add("interval", json::Value(interval))
                              .add("expires_in", json::Value(ttl))
                              .value());
  });

  route("POST", "/v1/link/poll", [this](const Request& r) {
    auto body = body_object(r);
    auto poll = body ? string_member(*body, "poll") : std::nullopt;
    if (!poll) return Response::error(400, "poll is required");
    const auto now = options_.clock.now();
    Link link;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.poll == *poll; });
      if (it == links_.end()) return Response::error(404, "no such link");
      // Checked before the approval, so a link approved in time but polled too late is refused as
      // well.
      if (now >= it->expires) return Response::error(410, "the code has lapsed");
      if (!it->approved_by) return Response::json(Obj().add("status", json::Value("pending")).value());
      link = *it;
      // A link yields one token: the copy above is taken first, and finding and erasing share one
      // lock, so of two polls at once the second gets 404.
      links_.erase(it);
    }
    // The entry carries the device id sent at the start; if that was empty, add_device() makes a
    // new one.
    const std::string token = add_device(*link.approved_by, link.name, link.device);
    return Response::json(Obj()
                              .add("device_token", json::Value(token))
                              .add("user", Obj().add("email", json::Value(*link.approved_by)).value())
                              .value());
  });

  // The new device joins the account of whoever approves it. Unlike approve(), this tells a lapsed
  // code (410) from an unknown one (404).
  route("POST", "/v1/link/approve", [this](const Request& r) {
    auto who = caller(r);
    if (!who) return Response::error(401, "bad access token");
    auto body = body_object(r);
    auto code = body ? string_member(*body, "code") : std::nullopt;
    if (!code) return Response::error(400, "code is required");
    const auto now = options_.clock.now();
    std::lock_guard lock(mu_);
    for (auto& l : links_)
      if (l.code == *code) {
        if (now >= l.expires) return Response::error(410, "the code has lapsed");
        l.approved_by = who->email;
        // Returns the name the new device gave, so the approver can see what was let in.
        return Response::json(Obj().add("name", json::Value(l.name)).value());
      }
    return Response::error(404, "no such code");
  });

  // The bearer here is the device token, not an access token, so caller() does not apply and the
  // lookup is done by hand.
  route("POST", "/v1/auth/access", [this](const Request& r) {
    auto token = r.bearer();
    std::string email;
    {
      std::lock_guard lock(mu_);
      // Without a bearer the lookup counts as not found, so past the check below `token` can be
      // dereferenced.
      auto d = token ? devices_.find(*token) : devices_.end();
      if (d == devices_.end() || revoked_.contains(d->first)) return Response::error(401, "unknown device token");
      email = d->second.email;
    }
    const std::string access = random_token(40);
    json::Array libs;
    uint64_t ttl;
    {
      std::lock_guard lock(mu_);
      ttl = access_ttl_;
      // Earlier access tokens of the device stay valid until their own expiry; a new one does not
      // replace them.
      access_[access] = Access{*token, base::saturating_add_seconds(options_.clock.now(), ttl)};
      for (const auto& [id, name] : libraries_[email])
        libs.push_back(Obj().add("id", json::Value(id)).add("name", json::Value(name)).value());
    }
    return Response::json(Obj()
                              .add("access_token", json::Value(access))
                              .add("expires_in", json::Value(ttl))
                              .add("libraries", json::Value(std::move(libs)))
                              .value());
  });

  route("POST", "/v1/auth/signout", [this](const Request& r) {
    auto token = r.bearer();
    {
      std::lock_guard lock(mu_);
      // revoke() accepts any string, so the token is checked here first. Signing out a second time
      // gives 401.
      if (!token || !devices_.contains(*token) || revoked_.contains(*token))
        return Response::error(401, "unknown device token");
    }
    revoke(*token);
    return Response::json(json::Value(json::Object{}));
  });

  route("POST", "/v1/libraries", [this](const Request& r) {
    auto who = caller(r);
    if (!who) return Response::error(401, "bad access token");
    auto body = body_object(r);
    auto id = body ? string_member(*body, "id") : std::nullopt;
    auto name = body ? string_member(*body, "name") : std::nullopt;
    // The id must parse as a UUID, while the name may be empty. Sending a known id again renames
    // the library.
    if (!id || !name || !model::parse_uuid(*id)) return Response::error(400, "id (a UUID) and name are required");
    add_library(who->email, *id, *name);
    return Response::json(json::Value(json::Object{}));
  });

  route("GET", "/v1/peers", [this](const Request& r) {
    auto who = caller(r);
    if (!who) return Response::error(401, "bad access token");
    json::Array peers;
    {
      std::lock_guard lock(mu_);
      for (const auto& [token, d] : devices_) {
        // Limits the list to announced, unrevoked devices of the caller's account. The caller is
        // listed too once it has announced itself, and "me" in the answer lets it pick itself out.
        if (d.email != who->email || !d.announced || revoked_.contains(token)) continue;
        json::Array addrs;
        for (const auto& a : d.addrs) addrs.emplace_back(a);
        peers.push_back(Obj()
                            .add("device", json::Value(d.id))
                            .add("name", json::Value(d.name))
                            .add("key", json::Value(d.key))
                            .add("addrs", json::Value(std::move(addrs)))
                            .add("seen", json::Value(d.seen))
                            .value());
      }
    }
    return Response::json(
        Obj().add("me", json::Value(who->device_id)).add("peers", json::Value(std::move(peers))).value());
  });

  route("PUT", "/v1/peers", [this](const Request& r) {
    auto who = caller(r);
    if (!who) return Response::error(401, "bad access token");
    auto body = body_object(r);
    auto key = body ? string_member(*body, "key") : std::nullopt;
    const json::Value* addrs = body ? body->find("addrs") : nullptr;
    if (!key || !addrs || !addrs->is_array()) return Response::error(400, "key and addrs are required");
    std::vector<std::string> list;
    for (const auto& a : addrs->as_array()) {
      // The whole list is checked before the device is touched, so a bad entry leaves the previous
      // announcement as it was.
      if (!a.is_string()) return Response::error(400, "addrs holds strings");
      list.push_back(a.as_string());
    }
    {
      std::lock_guard lock(mu_);
      // caller() has just found this device, and revoking does not erase entries, so `[]` finds it
      // and does not create a blank one.
      auto& d = devices_[who->device_token];
      d.key = *key;
      d.addrs = std::move(list);
      // Wall time in milliseconds, unlike the expiries, which follow options_.clock. The addresses
      // above replace the old list and are not merged with it.
      d.seen = wall_millis();
      d.announced = true;
    }
    // Tells the device which remote the server saw, which behind NAT differs from its own address.
    return Response::json(Obj().add("public", json::Value(r.remote)).value());
  });
}

// Links, access tokens, addresses and the announced mark are not saved. After a restart device
// tokens still work, but each device must fetch a new access token and announce itself again.
json::Value AccountServer::save_state() const {
  std::lock_guard lock(mu_);
  json::Array devices, revoked, libraries;
  for (const auto& [token, d] : devices_)
    devices.push_back(Obj()
                          .add("token", json::Value(token))
                          .add("email", json::Value(d.email))
                          .add("id", json::Value(d.id))
                          .add("name", json::Value(d.name))
                          .add("key", json::Value(d.key))
                          .value());
  for (const auto& [token, yes] : revoked_) revoked.emplace_back(token);
  // Accounts without libraries are written too, so they still exist after loading.
  for (const auto& [email, libs] : libraries_) {
    json::Array list;
    for (const auto& [id, name] : libs)
      list.push_back(Obj().add("id", json::Value(id)).add("name", json::Value(name)).value());
    libraries.push_back(Obj().add("email", json::Value(email)).add("libraries", json::Value(std::move(list))).value());
  }
  return Obj()
      .add("devices", json::Value(std::move(devices)))
      .add("revoked", json::Value(std::move(revoked)))
      .add("accounts", json::Value(std::move(libraries)))
      .value();
}

// Adds to what is there instead of replacing it: library entries are appended without a check for
// duplicates, so this belongs on a fresh server. An exception part way leaves the earlier entries
// loaded.
void AccountServer::load_state(const json::Value& state) {
  std::lock_guard lock(mu_);
  for (const json::Value& d : saved_array(state, "devices"))
    devices_[saved_string(d, "token")] = Device{
        saved_string(d, "email"), saved_string(d, "id"), saved_string(d, "name"), saved_string(d, "key"), {}, 0, false};
  for (const json::Value& t : saved_array(state, "revoked")) {
    if (!t.is_string()) throw std::runtime_error("server state: a revoked token is not a string");
    revoked_[t.as_string()] = true;
  }
  for (const json::Value& a : saved_array(state, "accounts")) {
    // Creates the account even when its list of libraries is empty.
    auto& libs = libraries_[saved_string(a, "email")];
    for (const json::Value& l : saved_array(a, "libraries"))
      libs.emplace_back(saved_string(l, "id"), saved_string(l, "name"));
  }
}

}  // namespace brisolt::testing::server
