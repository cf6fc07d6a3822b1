/*
 * Keeps a numbered op log and a set of snapshots per library in memory and serves them over the
 * account server's routes. A push gives each new op id the next sequence number; a pull returns
 * the ops after a given number, so a client pages by passing the last number it has seen. Each
 * request handler starts with refuse, then works on logs_ under mu_. The calls meant for tests use
 * the same logs and lock, and save_state and load_state carry them across a restart.
 */
#include "support/server/library_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/hash.h"
#include "base/json.h"

namespace brisolt::testing::server {
namespace {

// Takes a whole decimal text or nothing: "12" gives 12 and "-3" gives -3, while "", "12x", "+5"
// and a number too large for int64_t give none.
std::optional<int64_t> number(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The first pair with this key decides, even if its value is no number. For "after=5&limit=10" and
// the key "limit", the first turn cuts off "after=5" and leaves "limit=10", whose value gives 10.
// Nothing is percent-decoded.
std::optional<int64_t> query_number(const Request& r, std::string_view key) {
  std::string_view q = r.query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return number(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string digest(std::string_view bytes) {
  return base::sha256_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

// The routes capture this, so the log has to outlive every request the server may still hand to
// them.
LibraryLog::LibraryLog(AccountServer& server) : server_(server) {
  server_.route("POST", "/v1/libraries/{lib}/ops", [this](const Request& r) { return push(r); });
  server_.route("GET", "/v1/libraries/{lib}/ops", [this](const Request& r) { return pull(r); });
  server_.route("GET", "/v1/libraries/{lib}/snapshot", [this](const Request& r) { return latest(r); });
  server_.route("GET", "/v1/libraries/{lib}/snapshot/{seq}", [this](const Request& r) { return download(r); });
  server_.route("PUT", "/v1/libraries/{lib}/snapshot/{seq}", [this](const Request& r) { return upload(r); });
}

// Gives 401 for an unknown caller and 404 for a library that isn't on the caller's account,
// whether or not another account has it.
std::optional<Response> LibraryLog::refuse(const Request& r) const {
  auto who = server_.caller(r);
  if (!who) return Response::error(401, "unauthorized");
  const std::string& lib = r.params.at("lib");
  for (const auto& [id, name] : server_.libraries(who->email))
    if (id == lib) return std::nullopt;
  return Response::error(404, "no such library");
}

Response LibraryLog::push(const Request& r) {
  if (auto no = refuse(r)) return *no;
  // Read every line first so a bad body adds nothing.
  std::vector<std::pair<std::string, std::string>> ops;  // id, text
  std::string_view body = r.body;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    // An empty body skips the loop and is answered with no acks; a last line without its line feed
    // is taken as cut short and refuses the whole push.
    if (nl == std::string_view::npos) return Response::error(400, "the body must end with a line feed");
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    auto v = json::parse(line);
    const json::Value* id = v && v->is_object() ? v->find("id") : nullptr;
    if (!id || !id->is_string()) return Response::error(400, "each line must be an op with an id");
    ops.emplace_back(id->as_string(), std::string(line));
  }
  std::lock_guard lock(mu_);
  Log& log = logs_[r.params.at("lib")];
  json::Array acks;
  for (auto& [id, text] : ops) {
    // A known id leaves the table as it is and is acked with its first number, so a client can
    // repeat a push whose reply was lost. With next at 5, the ops a, b, a are acked 5, 6, 5 and
    // next ends at 7.
    auto [it, fresh] = log.by_id.try_emplace(id, log.next);
    if (fresh) log.entries.push_back(Entry{log.next++, std::move(text)});
    json::Object ack;
    ack.push_back(json::Member{"id", json::Value(id)});
    ack.push_back(json::Member{"seq", json::Value(it->second)});
    acks.emplace_back(std::move(ack));
  }
  json::Object reply;
  reply.push_back(json::Member{"acks", json::Value(std::move(acks))});
  return Response::json(json::Value(std::move(reply)));
}

Response LibraryLog::pull(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto after = query_number(r, "after");
  auto limit = query_number(r, "limit");
  if (!after || !limit || *limit <= 0) return Response::error(400, "after and limit are required");
  std::lock_guard lock(mu_);
  Log& log = logs_[r.params.at("lib")];
  // With trimmed at 4000, after=4000 is still served, as the next op would be 4001, but after=3999
  // could miss an op and gets 410.
  if (*after < log.trimmed) {
    Response gone;
    gone.status = 410;
    gone.body = fmt::format("{{\"trimmed\":{}}}", log.trimmed);
    gone.header("content-type", "application/json");
    return gone;
  }
  // Binary search, which needs the entries in ascending seq. Gaps do no harm: with 1, 2 and 5
  // held, after=2 and after=4 both start at 5.
  auto it = std::upper_bound(log.entries.begin(), log.entries.end(), *after,
                             [](int64_t a, const Entry& e) { return a < e.seq; });
  Response out;
  out.header("content-type", "application/x-ndjson");
  for (int64_t n = 0; it != log.entries.end() && n < *limit; ++it, ++n)
    out.body += fmt::format("{{\"seq\":{},\"op\":{}}}\n", it->seq, it->op);
  return out;
}

Response LibraryLog::latest(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto schema = query_number(r, "schema");
  if (!schema) return Response::error(400, "schema is required");
  std::lock_guard lock(mu_);
  Log& log = logs_[r.params.at("lib")];
  auto s = log.snapshots.find(*schema);
  if (s == log.snapshots.end() || s->second.empty()) return Response::error(404, "no snapshot");
  // The map is sorted by seq, so the last element is the highest number, not the latest upload.
  const auto& [seq, snap] = *s->second.rbegin();
  json::Object reply;
  reply.push_back(json::Member{"seq", json::Value(seq)});
  reply.push_back(json::Member{"sha256", json::Value(snap.sha256)});
  return Response::json(json::Value(std::move(reply)));
}

Response LibraryLog::download(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto schema = query_number(r, "schema");
  auto seq = number(r.params.at("seq"));
  if (!schema || !seq) return Response::error(400, "schema and seq are required");
  auto snap = snapshot(r.params.at("lib"), *schema, *seq);
  if (!snap) return Response::error(404, "no snapshot");
  Response out;
  out.header("content-type", "application/gzip");
  out.body = std::move(snap->bytes);
  return out;
}

Response LibraryLog::upload(const Request& r) {
  if (auto no = refuse(r)) return *no;
  auto seq = number(r.params.at("seq"));
  const std::string* schema = r.header("x-schema");
  const std::string* sha = r.header("x-sha256");
  auto schema_n = schema ? number(*schema) : std::nullopt;
  if (!seq || !schema_n || !sha) return Response::error(400, "seq, x-schema and x-sha256 are required");
  if (digest(r.body) != *sha) return Response::error(400, "checksum mismatch");
  put_snapshot(r.params.at("lib"), *schema_n, *seq, r.body, *sha);
  return Response{};
}

// Forgets the entries but leaves their ids in by_id, so pushing a trimmed op again is acked with
// its old number and stores nothing.
void LibraryLog::trim(const std::string& library, int64_t upto) {
  std::lock_guard lock(mu_);
  Log& log = logs_[library];
  // A trim to a lower number than before must not move the start back, as the ops between are
  // gone.
  log.trimmed = std::max(log.trimmed, upto);
  std::erase_if(log.entries, [&](const Entry& e) { return e.seq <= upto; });
  // A trim past the end moves the numbering on too: with next at 3, an upto of 10 makes next 11.
  // Otherwise new ops would get numbers that pull treats as trimmed.
  log.next = std::max(log.next, upto + 1);
}

// Replaces a snapshot with the same schema and seq. A digest that is given is stored as it is,
// without a comparison with the bytes.
void LibraryLog::put_snapshot(const std::string& library, int64_t schema, int64_t seq, std::string bytes,
                              std::string sha256) {
  if (sha256.empty()) sha256 = digest(bytes);
  std::lock_guard lock(mu_);
  logs_[library].snapshots[schema][seq] = Snapshot{std::move(bytes), std::move(sha256)};
}

std::optional<LibraryLog::Snapshot> LibraryLog::snapshot(const std::string& library, int64_t schema,
                                                         int64_t seq) const {
  std::lock_guard lock(mu_);
  auto l = logs_.find(library);
  if (l == logs_.end()) return std::nullopt;
  auto s = l->second.snapshots.find(schema);
  if (s == l->second.snapshots.end()) return std::nullopt;
  auto it = s->second.find(seq);
  if (it == s->second.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> LibraryLog::newest_snapshot(const std::string& library, int64_t schema) const {
  std::lock_guard lock(mu_);
  auto l = logs_.find(library);
  if (l == logs_.end()) return std::nullopt;
  auto s = l->second.snapshots.find(schema);
  if (s == l->second.snapshots.end() || s->second.empty()) return std::nullopt;
  return s->second.rbegin()->first;
}

size_t LibraryLog::size(const std::string& library) const {
  std::lock_guard lock(mu_);
  auto l = logs_.find(library);
  return l == logs_.end() ? 0 : l->second.entries.size();
}

// Derived from next, so it counts numbers that skip left out or trim removed; 0 for a library
// without a log.
int64_t LibraryLog::last_seq(const std::string& library) const {
  std::lock_guard lock(mu_);
  auto l = logs_.find(library);
  return l == logs_.end() ? 0 : l->second.next - 1;
}

// With next at 4, skipping 3 makes the next op number 7, and last_seq says 6 meanwhile.
void LibraryLog::skip(const std::string& library, int64_t n) {
  std::lock_guard lock(mu_);
  logs_[library].next += n;
}

json::Value LibraryLog::save_state(StateFolder& state) const {
  std::lock_guard lock(mu_);
  json::Array logs;
  for (const auto& [library, log] : logs_) {
    std::map<int64_t, std::string> ids;
    // Entries don't hold their op ids, so by_id is turned round to find the id of each number.
    for (const auto& [id, seq] : log.by_id) ids[seq] = id;
    json::Array entries, snapshots;
    for (const Entry& e : log.entries) {
      json::Object entry;
      entry.push_back(json::Member{"seq", json::Value(e.seq)});
      entry.push_back(json::Member{"id", json::Value(ids[e.seq])});
      entry.push_back(json::Member{"op", json::Value(e.op)});
      entries.emplace_back(std::move(entry));
    }
    for (const auto& [schema, by_seq] : log.snapshots)
      for (const auto& [seq, snap] : by_seq) {
        json::Object s;
        s.push_back(json::Member{"schema", json::Value(schema)});
        s.push_back(json::Member{"seq", json::Value(seq)});
        s.push_back(json::Member{"sha256", json::Value(snap.sha256)});
        s.push_back(json::Member{"blob", json::Value(state.put(snap.bytes))});
        snapshots.emplace_back(std::move(s));
      }
    json::Object l;
    l.push_back(json::Member{"library", json::Value(library)});
    l.push_back(json::Member{"next", json::Value(log.next)});
    l.push_back(json::Member{"trimmed", json::Value(log.trimmed)});
    l.push_back(json::Member{"entries", json::Value(std::move(entries))});
    l.push_back(json::Member{"snapshots", json::Value(std::move(snapshots))});
    logs.emplace_back(std::move(l));
  }
  json::Object out;
  out.push_back(json::Member{"logs", json::Value(std::move(logs))});
  return json::Value(std::move(out));
}

void LibraryLog::load_state(const json::Value& saved, const StateFolder& state) {
  std::lock_guard lock(mu_);
  for (const json::Value& l : saved_array(saved, "logs")) {
    Log& log = logs_[saved_string(l, "library")];
    log.next = saved_int(l, "next");
    log.trimmed = saved_int(l, "trimmed");
    for (const json::Value& e : saved_array(l, "entries")) {
      const int64_t seq = saved_int(e, "seq");
      // The binary search in pull relies on this order. The check also looks at entries already in
      // the log, so loading onto a filled log throws unless the saved ops come later.
      if (!log.entries.empty() && seq <= log.entries.back().seq)
        throw std::runtime_error("server state: ops out of order");
      log.by_id[saved_string(e, "id")] = seq;
      log.entries.push_back(Entry{seq, saved_string(e, "op")});
    }
    for (const json::Value& s : saved_array(l, "snapshots")) {
      std::ifstream in(state.blob(saved_string(s, "blob")), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      log.snapshots[saved_int(s, "schema")][saved_int(s, "seq")] =
          Snapshot{std::move(bytes), saved_string(s, "sha256")};
    }
  }
}

}  // namespace brisolt::testing::server
