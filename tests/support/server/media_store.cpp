#include "support/server/media_store.h"

#include <charconv>

#include "base/hash.h"

namespace brisolt::testing::server {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

json::Value object_of(std::vector<json::Member> members) { return json::Value(json::Object(std::move(members))); }

std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out[percent_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string sha256_of(std::string_view bytes) {
  return base::sha256_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// A body whose SHA-256 differs from the one its sender declared is refused.
std::optional<Response> wrong_checksum(const Request& r) {
  const std::string* declared = r.header("x-sha256");
  if (declared && *declared != sha256_of(r.body)) return Response::error(422, "checksum mismatch");
  return std::nullopt;
}

Response no_content() {
  Response out;
  out.status = 204;
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

MediaStore::MediaStore(AccountServer& server) : server_(server) {
  set_account(1, 0);
  server_.route("GET", "/v1/me", [this](const Request& r) { return me(r); });
  server_.route("GET", "/v1/libraries/{lib}/media/{kind}/{key}", [this](const Request& r) { return object(r); });
  server_.route("PUT", "/v1/libraries/{lib}/media/{kind}/{key}", [this](const Request& r) { return store(r); });
  server_.route("POST", "/v1/libraries/{lib}/media/have", [this](const Request& r) { return have(r); });
  server_.route("GET", "/v1/libraries/{lib}/media/wanted", [this](const Request& r) { return wanted(r); });
  server_.route("GET", "/v1/libraries/{lib}/index", [this](const Request& r) { return index_parts(r); });
  server_.route("PUT", "/v1/libraries/{lib}/index/{name}", [this](const Request& r) { return put_index(r); });
  server_.route("DELETE", "/v1/libraries/{lib}/index/{name}", [this](const Request& r) { return delete_index(r); });
  server_.route("GET", "/v1/libraries/{lib}/usage", [this](const Request& r) { return usage(r); });
  server_.route("POST", "/v1/libraries/{lib}/media/{kind}/{key}", [this](const Request& r) { return post_object(r); });
  server_.route("DELETE", "/v1/libraries/{lib}/media/{kind}/{key}", [this](const Request& r) { return abort(r); });
}

void MediaStore::set_part_size(uint64_t bytes) {
  std::lock_guard lock(mu_);
  part_size_ = bytes;
}

size_t MediaStore::open_uploads() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

void MediaStore::set_account(size_t devices, uint64_t archive_gb) {
  json::Array list;
  for (size_t i = 0; i < devices; ++i) list.push_back(object_of({json::Member{"name", json::Value("Mac")}}));
  set_me(object_of(
      {json::Member{"devices", json::Value(std::move(list))}, json::Member{"archive_gb", json::Value(archive_gb)}}));
}

void MediaStore::set_me(json::Value body) {
  std::lock_guard lock(mu_);
  me_ = std::move(body);
}

void MediaStore::put(const std::string& library, const std::string& kind, const std::string& key, std::string bytes) {
  std::lock_guard lock(mu_);
  objects_[library][kind][key] = std::move(bytes);
}

std::optional<std::string> MediaStore::get(const std::string& library, const std::string& kind,
                                           const std::string& key) const {
  std::lock_guard lock(mu_);
  auto l = objects_.find(library);
  if (l == objects_.end()) return std::nullopt;
  auto k = l->second.find(kind);
  if (k == l->second.end()) return std::nullopt;
  auto o = k->second.find(key);
  if (o == k->second.end()) return std::nullopt;
  return o->second;
}

size_t MediaStore::count(const std::string& library, const std::string& kind) const {
  std::lock_guard lock(mu_);
  auto l = objects_.find(library);
  if (l == objects_.end()) return 0;
  auto k = l->second.find(kind);
  return k == l->second.end() ? 0 : k->second.size();
}

void MediaStore::set_wanted(std::vector<std::string> keys) {
  std::lock_guard lock(mu_);
  wanted_ = std::move(keys);
}

std::map<std::string, std::string> MediaStore::index(const std::string& library) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(library);
  return it == index_.end() ? std::map<std::string, std::string>{} : it->second;
}

std::optional<Response> MediaStore::refuse(const Request& r) const {
  auto who = server_.caller(r);
  if (!who) return Response::error(401, "unauthorized");
  if (!r.header("x-device")) return Response::error(400, "no x-device");
  auto lib = r.params.find("lib");
  if (lib == r.params.end()) return std::nullopt;
  for (const auto& [id, name] : server_.libraries(who->email))
    if (id == lib->second) return std::nullopt;
  return Response::error(404, "no such library");
}

Response MediaStore::me(const Request& r) {
  if (!server_.caller(r)) return Response::error(401, "unauthorized");
  std::lock_guard lock(mu_);
  return Response::json(me_);
}

Response MediaStore::object(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto bytes = get(r.params.at("lib"), percent_decode(r.params.at("kind")), percent_decode(r.params.at("key")));
  if (!bytes) return Response::error(404, "no such object");
  Response out;
  out.headers.emplace_back("content-type", "application/octet-stream");
  out.body = std::move(*bytes);
  return out;
}

Response MediaStore::store(const Request& r) {
  if (auto no = refuse(r)) return *no;
  const auto q = query_params(r.query);
  if (q.contains("upload") && q.contains("part")) return store_part(r, q.at("upload"), q.at("part"));
  if (auto bad = wrong_checksum(r)) return *bad;
  put(r.params.at("lib"), percent_decode(r.params.at("kind")), percent_decode(r.params.at("key")), r.body);
  Response out;
  out.status = 204;
  return out;
}

Response MediaStore::post_object(const Request& r) {
  if (auto no = refuse(r)) return *no;
  const auto q = query_params(r.query);
  const std::string lib = r.params.at("lib"), kind = percent_decode(r.params.at("kind")),
                    key = percent_decode(r.params.at("key"));
  if (q.contains("uploads")) {
    const std::string* sha = r.header("x-sha256");
    const std::string* total = r.header("x-total-length");
    uint64_t length = 0;
    if (!sha || !total || std::from_chars(total->data(), total->data() + total->size(), length).ec != std::errc())
      return Response::error(400, "x-sha256 and x-total-length are needed");
    if (get(lib, kind, key)) return Response::json(object_of({json::Member{"exists", json::Value(true)}}));
    std::lock_guard lock(mu_);
    const std::string id = "up-" + std::to_string(++next_upload_);
    uploads_[id] = Upload{lib, kind, key, *sha, length, {}};
    return Response::json(
        object_of({json::Member{"exists", json::Value(false)}, json::Member{"upload", json::Value(id)},
                   json::Member{"part_size", json::Value(part_size_)}}));
  }
  if (!q.contains("upload")) return Response::error(400, "no upload");
  auto body = json::parse(r.body);
  const json::Value* parts = body && body->is_object() ? body->find("parts") : nullptr;
  if (!parts || !parts->is_array()) return Response::error(400, "bad body");
  std::unique_lock lock(mu_);
  auto it = uploads_.find(q.at("upload"));
  if (it == uploads_.end() || it->second.library != lib || it->second.key != key)
    return Response::error(404, "no such upload");
  std::string whole;
  for (const auto& p : parts->as_array()) {
    const json::Value* n = p.is_object() ? p.find("part") : nullptr;
    const json::Value* etag = p.is_object() ? p.find("etag") : nullptr;
    if (!n || !n->is_integer() || !etag || !etag->is_string()) return Response::error(400, "bad part");
    auto part = it->second.parts.find(n->as_u64());
    if (part == it->second.parts.end() || part->second.first != etag->as_string())
      return Response::error(400, "unknown part");
    whole += part->second.second;
  }
  if (whole.size() != it->second.total || sha256_of(whole) != it->second.sha256)
    return Response::error(422, "checksum mismatch");
  Upload done = std::move(it->second);
  uploads_.erase(it);
  lock.unlock();
  put(done.library, done.kind, done.key, std::move(whole));
  return Response::json(object_of({}));
}

Response MediaStore::store_part(const Request& r, const std::string& id, const std::string& part) {
  uint64_t number = 0;
  if (std::from_chars(part.data(), part.data() + part.size(), number).ec != std::errc() || number == 0)
    return Response::error(400, "bad part number");
  if (auto bad = wrong_checksum(r)) return *bad;
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return Response::error(404, "no such upload");
  const std::string etag = "e" + sha256_of(r.body).substr(0, 16);
  it->second.parts[number] = {etag, r.body};
  return Response::json(
      object_of({json::Member{"part", json::Value(number)}, json::Member{"etag", json::Value(etag)}}));
}

Response MediaStore::abort(const Request& r) {
  if (auto no = refuse(r)) return *no;
  const auto q = query_params(r.query);
  if (!q.contains("upload")) return Response::error(400, "no upload");
  std::lock_guard lock(mu_);
  uploads_.erase(q.at("upload"));
  return no_content();
}

Response MediaStore::have(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto body = json::parse(r.body);
  if (!body || !body->is_object()) return Response::error(400, "bad body");
  const json::Value* kind = body->find("kind");
  const json::Value* keys = body->find("keys");
  if (!kind || !kind->is_string() || !keys || !keys->is_array()) return Response::error(400, "bad body");
  if (keys->as_array().size() > 500) return Response::error(413, "too many keys");
  json::Array held;
  for (const auto& k : keys->as_array())
    if (k.is_string() && get(r.params.at("lib"), kind->as_string(), k.as_string())) held.push_back(k);
  return Response::json(object_of({json::Member{"have", json::Value(std::move(held))}}));
}

Response MediaStore::wanted(const Request& r) {
  if (auto no = refuse(r)) return *no;
  std::lock_guard lock(mu_);
  json::Array keys;
  for (const auto& k : wanted_) keys.emplace_back(k);
  return Response::json(object_of({json::Member{"keys", json::Value(std::move(keys))}}));
}

Response MediaStore::index_parts(const Request& r) {
  if (auto no = refuse(r)) return *no;
  json::Object parts;
  for (const auto& [name, text] : index(r.params.at("lib"))) parts.push_back(json::Member{name, json::Value(text)});
  return Response::json(object_of({json::Member{"parts", json::Value(std::move(parts))}}));
}

Response MediaStore::put_index(const Request& r) {
  if (auto no = refuse(r)) return *no;
  {
    std::lock_guard lock(mu_);
    index_[r.params.at("lib")][percent_decode(r.params.at("name"))] = r.body;
  }
  Response out;
  out.status = 204;
  return out;
}

Response MediaStore::delete_index(const Request& r) {
  if (auto no = refuse(r)) return *no;
  {
    std::lock_guard lock(mu_);
    index_[r.params.at("lib")].erase(percent_decode(r.params.at("name")));
  }
  Response out;
  out.status = 204;
  return out;
}

Response MediaStore::usage(const Request& r) {
  if (auto no = refuse(r)) return *no;
  json::Array media;
  std::lock_guard lock(mu_);
  auto l = objects_.find(r.params.at("lib"));
  if (l != objects_.end())
    for (const auto& [kind, objects] : l->second) {
      uint64_t bytes = 0;
      for (const auto& [key, b] : objects) bytes += b.size();
      media.push_back(object_of({json::Member{"kind", json::Value(kind)}, json::Member{"bytes", json::Value(bytes)}}));
    }
  return Response::json(object_of({json::Member{"media", json::Value(std::move(media))}}));
}

}  // namespace brisolt::testing::server
