/*
 * Serves shared albums from memory over HTTP routes registered on the account server, and lets
 * tests set and read the same records directly. Each handler first asks refuse() whether the
 * caller is known, then checks the body where the route takes one, and only then looks the share
 * up. Requests and test calls meet in shares_ and order_, both guarded by mu_. Handlers that work
 * on an existing share hold the lock from find() to the end, while create() and list() go through
 * put() and all(), which lock for themselves.
 */
#include "support/server/share_store.h"

#include <algorithm>

#include "base/hash.h"
#include "support/server/media_store.h"

namespace brisolt::testing::server {
namespace {

json::Value object_of(std::vector<json::Member> members) { return json::Value(json::Object(std::move(members))); }

// An absent value becomes JSON null, so its key still appears in the reply.
json::Value opt_i64(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

Response no_content() {
  Response out;
  out.status = 204;
  return out;
}

// The body's members when it is an object with exactly these keys, each of the given kind
// ('s' string, 'b' boolean, 'e' integer or null, 'a' array of strings).
std::optional<json::Value> body_with(const Request& r, std::vector<std::pair<std::string, char>> keys) {
  auto parsed = json::parse(r.body);
  // The size test and the lookups below together make the key set exact. With two keys wanted, a
  // body of three members fails here, and a body of two with one unknown name fails at find().
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != keys.size()) return std::nullopt;
  std::optional<json::Value> doc(std::move(*parsed));
  for (const auto& [key, kind] : keys) {
    const json::Value* v = doc->find(key);
    if (!v) return std::nullopt;
    switch (kind) {
      case 's':
        if (!v->is_string()) return std::nullopt;
        break;
      case 'b':
        if (!v->is_bool()) return std::nullopt;
        break;
      case 'e':
        if (!v->is_null() && !v->is_integer()) return std::nullopt;
        break;
      case 'a':
        if (!v->is_array()) return std::nullopt;
        // An empty array passes, as it has no element of the wrong kind.
        for (const auto& e : v->as_array())
          if (!e.is_string()) return std::nullopt;
        break;
    }
  }
  return doc;
}

// Expects a value body_with() has passed as kind 'e'. Null means no end; an integer is read
// through the accessor that matches its signed or unsigned storage.
std::optional<int64_t> read_expires(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.type() == json::Type::u64 ? static_cast<int64_t>(v.as_u64()) : v.as_i64();
}

}  // namespace

// The handlers capture this, so the store must stay alive until the server runs no more of them.
ShareStore::ShareStore(AccountServer& server) : server_(server) {
  server_.route("POST", "/v1/shares", [this](const Request& r) { return create(r); });
  server_.route("GET", "/v1/shares", [this](const Request& r) { return list(r); });
  server_.route("PATCH", "/v1/shares/{id}", [this](const Request& r) { return update(r); });
  server_.route("DELETE", "/v1/shares/{id}", [this](const Request& r) { return stop(r); });
  server_.route("POST", "/v1/shares/{id}/invites", [this](const Request& r) { return invite(r); });
  server_.route("DELETE", "/v1/shares/{id}/invites/{token}", [this](const Request& r) { return remove_invite(r); });
  server_.route("PUT", "/v1/shares/{id}/link", [this](const Request& r) { return set_link(r); });
  server_.route("DELETE", "/v1/shares/{id}/link", [this](const Request& r) { return remove_link(r); });
  server_.route("PUT", "/v1/shares/{id}/manifest", [this](const Request& r) { return publish(r); });
}

// Only builds the record, with a fixed sender name; the store does not know it until put() is
// called.
ShareStore::Share ShareStore::share(std::string id, std::string library, std::string collection, std::string title,
                                    bool allow_originals) {
  Share s;
  s.id = std::move(id);
  s.library = std::move(library);
  s.collection = std::move(collection);
  s.title = std::move(title);
  s.from_name = "Ana";
  s.allow_originals = allow_originals;
  return s;
}

// The library and the password are left out of the record. It reads only its argument and takes no
// lock.
json::Value ShareStore::to_json(const Share& s) {
  json::Array invites;
  for (const auto& i : s.invites)
    invites.push_back(object_of({{"token", json::Value(i.token)},
                                 {"email", json::Value(i.email)},
                                 {"url", json::Value(i.url)},
                                 {"created", json::Value(i.created)},
                                 {"opened", opt_i64(i.opened)},
                                 {"last_seen", opt_i64(i.last_seen)}}));
  std::optional<std::string> hash;
  // Hashes the stored text byte for byte, so the same JSON with other spacing gives another hash.
  // Without a manifest the hash stays empty and goes out as null.
  if (s.manifest) hash = base::sha256_hex({reinterpret_cast<const uint8_t*>(s.manifest->data()), s.manifest->size()});
  return object_of({{"id", json::Value(s.id)},
                    {"collection", json::Value(s.collection)},
                    {"title", json::Value(s.title)},
                    {"from_name", json::Value(s.from_name)},
                    {"expires", opt_i64(s.expires)},
                    {"expired", json::Value(s.expired)},
                    {"allow_originals", json::Value(s.allow_originals)},
                    {"link", opt_text(s.link)},
                    {"manifest_hash", opt_text(hash)},
                    {"invites", json::Value(std::move(invites))}});
}

// Takes mu_ itself, and std::mutex is not recursive, so a caller that already holds it must not
// call this.
void ShareStore::put(Share share) {
  std::lock_guard lock(mu_);
  // A replaced share keeps its old place in the order. The test must come before the assignment,
  // which would make even a new id look known.
  if (!shares_.contains(share.id)) order_.push_back(share.id);
  shares_[share.id] = std::move(share);
}

// Hands out a copy, so the caller can read it after the lock is gone and later requests do not
// change it.
std::optional<ShareStore::Share> ShareStore::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = shares_.find(id);
  if (it == shares_.end()) return std::nullopt;
  return it->second;
}

// Walks order_ because the map sorts by id: shares put as "b" then "a" come back as "b", "a".
std::vector<ShareStore::Share> ShareStore::all() const {
  std::lock_guard lock(mu_);
  std::vector<Share> out;
  for (const auto& id : order_)
    if (auto it = shares_.find(id); it != shares_.end()) out.push_back(it->second);
  return out;
}

// None means either an unknown share or one with nothing published yet.
std::optional<std::string> ShareStore::manifest(const std::string& id) const {
  auto s = get(id);
  return s ? s->manifest : std::nullopt;
}

// The flag is set by hand and is not worked out from expires. An unknown id is ignored.
void ShareStore::set_expired(const std::string& id, bool expired) {
  std::lock_guard lock(mu_);
  if (auto it = shares_.find(id); it != shares_.end()) it->second.expired = expired;
}

void ShareStore::set_invite_clock(int64_t unix_ms) {
  std::lock_guard lock(mu_);
  // invite() adds one before it uses the clock. Setting 1000 stores 999, so the next invitations
  // are created at 1000, 1001 and so on.
  clock_ms_ = unix_ms - 1;
}

void ShareStore::set_next_id(std::string id) {
  std::lock_guard lock(mu_);
  next_id_ = std::move(id);
}

void ShareStore::set_next_token(std::string token) {
  std::lock_guard lock(mu_);
  next_token_ = std::move(token);
}

// A value is the refusal to send back; none means the handler may go on.
std::optional<Response> ShareStore::refuse(const Request& r) const {
  if (!server_.caller(r)) return Response::error(401, "unauthorized");
  return std::nullopt;
}

// The pointer leads into shares_, so it holds only under the lock and until that share is erased.
// The route must have an {id} part, or at() throws.
ShareStore::Share* ShareStore::find(const Request& r) {
  auto it = shares_.find(percent_decode(r.params.at("id")));
  return it == shares_.end() ? nullptr : &it->second;
}

Response ShareStore::create(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto body = body_with(r, {{"allow_originals", 'b'},
                            {"collection", 's'},
                            {"expires", 'e'},
                            {"from_name", 's'},
                            {"library", 's'},
                            {"title", 's'}});
  if (!body) return Response::error(400, "bad body");
  const auto who = server_.caller(r);
  const std::string library = body->find("library")->as_string();
  const auto libs = server_.libraries(who->email);
  // The library must be among those the server lists for the caller's email, otherwise no share is
  // made.
  if (std::none_of(libs.begin(), libs.end(), [&](const auto& l) { return l.first == library; }))
    return Response::error(404, "no such library");
  Share s;
  {
    // The lock covers only the choice of the id and ends before put(), which would deadlock on it.
    // The exchange empties next_id_, so a preset id serves one create and later ones get random
    // ids.
    std::lock_guard lock(mu_);
    s.id = next_id_ ? *std::exchange(next_id_, std::nullopt) : "sh-" + server_.random_token(12);
  }
  s.library = library;
  s.collection = body->find("collection")->as_string();
  s.title = body->find("title")->as_string();
  s.from_name = body->find("from_name")->as_string();
  s.expires = read_expires(*body->find("expires"));
  s.allow_originals = body->find("allow_originals")->as_bool();
  // Copied because s is moved into the store before the reply is built.
  const std::string id = s.id;
  put(std::move(s));
  return Response::json(object_of({{"id", json::Value(id)}}));
}

Response ShareStore::list(const Request& r) {
  if (auto no = refuse(r)) return *no;
  std::string library;
  const std::string prefix = "library=";
  // Everything after the prefix is taken as the library name, so the parameter has to be the only
  // one in the query.
  if (r.query.starts_with(prefix)) library = percent_decode(r.query.substr(prefix.size()));
  json::Array out;
  // all() returns copies in creation order, so the manifests are hashed without holding the lock.
  for (const auto& s : all())
    if (s.library == library) out.push_back(to_json(s));
  return Response::json(object_of({{"shares", json::Value(std::move(out))}}));
}

// Not a partial change: all four settings must be sent, and each replaces the stored one. A null
// expires therefore removes the end. Library, collection, link and invitations stay as they are.
Response ShareStore::update(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto body = body_with(r, {{"allow_originals", 'b'}, {"expires", 'e'}, {"from_name", 's'}, {"title", 's'}});
  if (!body) return Response::error(400, "bad body");
  std::lock_guard lock(mu_);
  Share* s = find(r);
  if (!s) return Response::error(404, "no such share");
  s->title = body->find("title")->as_string();
  s->from_name = body->find("from_name")->as_string();
  s->expires = read_expires(*body->find("expires"));
  s->allow_originals = body->find("allow_originals")->as_bool();
  return Response::json(object_of({{"ok", json::Value(true)}}));
}

Response ShareStore::invite(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto body = body_with(r, {{"emails", 'a'}, {"note", 's'}});
  if (!body) return Response::error(400, "bad body");
  std::lock_guard lock(mu_);
  Share* s = find(r);
  if (!s) return Response::error(404, "no such share");
  json::Array sent;
  // Each entry gets its own invitation, even when an address repeats or was invited before. An
  // empty list succeeds with nothing sent.
  for (const auto& e : body->find("emails")->as_array()) {
    Invite i;
    // A preset token goes to the first invitation only. With two emails, the second gets a random
    // token.
    i.token = next_token_ ? *std::exchange(next_token_, std::nullopt) : "iv-" + server_.random_token(12);
    i.email = e.as_string();
    i.url = server_.url() + "/i/" + i.token;
    i.created = ++clock_ms_;
    s->invites.push_back(i);
    sent.push_back(object_of({{"email", json::Value(i.email)}}));
  }
  return Response::json(object_of({{"sent", json::Value(std::move(sent))}}));
}

Response ShareStore::set_link(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto body = body_with(r, {{"password", 's'}});
  if (!body) return Response::error(400, "bad body");
  std::lock_guard lock(mu_);
  Share* s = find(r);
  if (!s) return Response::error(404, "no such share");
  s->password = body->find("password")->as_string();
  // Each call makes a new random link, so setting a password again also replaces the earlier URL.
  s->link = server_.url() + "/s/" + server_.random_token(16);
  return Response::json(object_of({{"url", json::Value(*s->link)}}));
}

Response ShareStore::remove_invite(const Request& r) {
  if (auto no = refuse(r)) return *no;
  std::lock_guard lock(mu_);
  Share* s = find(r);
  if (!s) return Response::error(404, "no such share");
  const std::string token = percent_decode(r.params.at("token"));
  // The count before and after tells whether the token matched, which separates 204 from 404.
  const auto before = s->invites.size();
  std::erase_if(s->invites, [&](const Invite& i) { return i.token == token; });
  if (s->invites.size() == before) return Response::error(404, "no such invitation");
  return no_content();
}

Response ShareStore::remove_link(const Request& r) {
  if (auto no = refuse(r)) return *no;
  std::lock_guard lock(mu_);
  Share* s = find(r);
  if (!s) return Response::error(404, "no such share");
  // Link and password go together. A share that has no link also gets 204.
  s->link.reset();
  s->password.reset();
  return no_content();
}

Response ShareStore::stop(const Request& r) {
  if (auto no = refuse(r)) return *no;
  std::lock_guard lock(mu_);
  Share* s = find(r);
  if (!s) return Response::error(404, "no such share");
  // Copied first, because s points into the map entry that the next line destroys, and order_
  // still needs the id.
  const std::string id = s->id;
  shares_.erase(id);
  std::erase(order_, id);
  return no_content();
}

Response ShareStore::publish(const Request& r) {
  if (auto no = refuse(r)) return *no;
  // Parsed only to reject text that is not JSON. The body itself is stored unchanged, which keeps
  // the hash in to_json() equal to that of the bytes sent.
  if (!json::parse(r.body)) return Response::error(400, "bad body");
  std::lock_guard lock(mu_);
  Share* s = find(r);
  if (!s) return Response::error(404, "no such share");
  s->manifest = r.body;
  return no_content();
}

}  // namespace brisolt::testing::server
