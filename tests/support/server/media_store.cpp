/*
 * Keeps media objects and index texts per library for the account server, with object bytes in
 * files of a temporary folder and the tables in memory. A PUT body is streamed to a new file and
 * hashed by receive; store then files it, either as a whole object or as one part of an upload.
 * post_object opens an upload and later joins its parts into one object by listing their files.
 * The tables are guarded by mu_; the separate flag behind alive_ tells late requests that the
 * store is gone, and is locked before mu_ where both are needed.
 */
#include "support/server/media_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "base/fd.h"

namespace brisolt::testing::server {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

json::Value object_of(std::vector<json::Member> members) { return json::Value(json::Object(std::move(members))); }

// A name without "=" gets an empty value, so "uploads" can be found with contains alone. For a
// repeated name the last value wins. From "upload=up-1&part=2" come upload with up-1 and part with
// 2.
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

namespace fs = std::filesystem;

// A body is taken in pieces of this size; one longer than a piece through a ring of them.
constexpr size_t kPiece = size_t{1} << 20;
constexpr size_t kRing = 4;

// write may take only some of the bytes, so what is left is tried again. A result of 0 counts as a
// failure, since repeating it could go on forever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Feeds the files one after another to `take`, a piece at a time.
template <class F>
void read_files(const std::vector<fs::path>& files, F take) {
  std::vector<char> buf(size_t{1} << 20);
  for (const auto& f : files) {
    base::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("media store: can't open " + f.string());
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("media store: can't read " + f.string());
      if (n == 0) break;
      // The view points into buf, which the next read overwrites, so take has to use or copy it at
      // once.
      take(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }
}

// A thread that does one thing with every piece of a body, in order, while the receiving
// thread reads the next pieces.
class Lane {
 public:
  explicit Lane(std::function<void(std::string_view)> work) : work_(std::move(work)), thread_([this] { loop(); }) {}
  // Stops after the piece in hand and drops those still queued, so call wait_all first when the
  // results matter.
  ~Lane() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Only the view is queued: the bytes must stay unchanged until wait_done covers this piece.
  void push(std::string_view piece) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(piece);
      ++pushed_;
    }
    cv_.notify_all();
  }
  // Waits until the first `n` pieces pushed are done.
  void wait_done(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ >= n; });
  }
  void wait_all() { wait_done(pushed()); }

 private:
  uint64_t pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      const std::string_view piece = queue_.front();
      queue_.pop_front();
      lock.unlock();
      work_(piece);
      lock.lock();
      // Counted only after the work, under the lock, so a waiter that sees the count also sees
      // what the work wrote.
      ++done_;
      cv_.notify_all();
    }
  }

  std::function<void(std::string_view)> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string_view> queue_;
  uint64_t pushed_ = 0;
  uint64_t done_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Errors are ignored, so a missing file or an empty path does no harm, which ~Received relies on
// after take.
void remove_files(const std::vector<fs::path>& files) {
  for (const auto& f : std::set<fs::path>(files.begin(), files.end())) {
    std::error_code ec;
    fs::remove(f, ec);
  }
}

Response no_content() {
  Response out;
  out.status = 204;
  return out;
}

}  // namespace

// Turns "a%2Fb" into "a/b". A percent sign without two hex digits after it stays as text, so
// "100%" and "%zz" come back unchanged, and a plus sign isn't turned into a space.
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

// A received body in a file of the store, removed unless kept.
struct MediaStore::Received {
  fs::path path;
  uint64_t size = 0;
  std::string sha256;
  // The upload's running hash when this part extended it, and the upload's epoch then.
  std::optional<base::Sha256> running;
  uint64_t epoch = 0;

  ~Received() { remove_files({path}); }
  // Hands the file over: the path left behind is empty, so the destructor has nothing to remove.
  fs::path take() { return std::exchange(path, {}); }
};

MediaStore::MediaStore(AccountServer& server, const fs::path& parent) : server_(server) {
  std::string pattern = ((parent.empty() ? fs::temp_directory_path() : parent) / "brisolt-media-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in pattern, which is why dir_ is taken from it
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("media store: can't make a folder in " + pattern);
  dir_ = pattern;
  set_account(1, 0);
  server_.route("GET", "/v1/me", [this](const Request& r) { return me(r); });
  server_.route("GET", "/v1/libraries/{lib}/media/{kind}/{key}", [this](const Request& r) { return object(r); });
  // The store can go while a body is on its way: the lambda holds its own handle on the flag.
  server_.route_streamed("PUT", "/v1/libraries/{lib}/media/{kind}/{key}",
                         [this, alive = alive_](Request& r, const BodyReader& body) -> Handler {
                           // Taken before the check and passed on, so the store can't be destroyed
                           // between the check and receive's use of it.
                           std::shared_lock lock(alive->mu);
                           if (alive->gone)
                             return [](const Request&) { return Response::error(503, "the media store is gone"); };
                           return receive(r, body, std::move(lock));
                         });
  server_.route("POST", "/v1/libraries/{lib}/media/have", [this](const Request& r) { return have(r); });
  server_.route("GET", "/v1/libraries/{lib}/media/wanted", [this](const Request& r) { return wanted(r); });
  server_.route("GET", "/v1/libraries/{lib}/index", [this](const Request& r) { return index_parts(r); });
  server_.route("PUT", "/v1/libraries/{lib}/index/{name}", [this](const Request& r) { return put_index(r); });
  server_.route("DELETE", "/v1/libraries/{lib}/index/{name}", [this](const Request& r) { return delete_index(r); });
  server_.route("GET", "/v1/libraries/{lib}/usage", [this](const Request& r) { return usage(r); });
  server_.route("POST", "/v1/libraries/{lib}/media/{kind}/{key}", [this](const Request& r) { return post_object(r); });
  server_.route("DELETE", "/v1/libraries/{lib}/media/{kind}/{key}", [this](const Request& r) { return abort(r); });
}

MediaStore::~MediaStore() {
  {
    // The exclusive lock waits for requests that hold the flag shared; those that lock it
    // afterwards see gone and don't touch the store.
    std::unique_lock lock(alive_->mu);
    alive_->gone = true;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path MediaStore::new_file() { return dir_ / ("f" + std::to_string(++next_file_)); }

// Call with mu_ held; the pointer is good only until the object is replaced or the lock released.
const MediaStore::Blob* MediaStore::find(const std::string& library, const std::string& kind,
                                         const std::string& key) const {
  auto l = objects_.find(library);
  if (l == objects_.end()) return nullptr;
  auto k = l->second.find(kind);
  if (k == l->second.end()) return nullptr;
  auto o = k->second.find(key);
  return o == k->second.end() ? nullptr : &o->second;
}

// Call with mu_ held. The old object's files go first, as the table is the only record of them.
void MediaStore::keep(const std::string& library, const std::string& kind, const std::string& key, Blob blob) {
  auto& slot = objects_[library][kind][key];
  remove_files(slot.files);
  slot = std::move(blob);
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
  const fs::path file = new_file();
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd || !write_all(fd.get(), bytes) || fd.close() != 0) {
    remove_files({file});
    throw std::runtime_error("media store: can't write " + file.string());
  }
  std::lock_guard lock(mu_);
  keep(library, kind, key, Blob{{file}, bytes.size()});
}

// Holds mu_ for the whole read, so keep can't remove the files halfway. An object made of parts is
// joined in the order of its list.
std::optional<std::string> MediaStore::get(const std::string& library, const std::string& kind,
                                           const std::string& key) const {
  std::lock_guard lock(mu_);
  const Blob* blob = find(library, kind, key);
  if (!blob) return std::nullopt;
  std::string out;
  out.reserve(blob->size);
  read_files(blob->files, [&](std::string_view piece) { out += piece; });
  return out;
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

// Checks the token, then x-device, then that the library is on the caller's account. A route
// without a lib parameter stops after the first two.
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

// Reads the body into a new file and returns the handler that answers later. The running hash of
// an upload covers its parts from 1 up without a gap. A part that is next in line takes that hash
// along and extends it while being read, and store_part puts it back. An upload sent in order can
// then be completed without reading its files again.
Handler MediaStore::receive(Request& r, const BodyReader& body, std::shared_lock<std::shared_mutex> alive) {
  // A body may still be on its way when the store goes: only `got` is touched while reading.
  auto gone = [](const Request&) { return Response::error(503, "the media store is gone"); };
  auto got = std::make_shared<Received>();
  const auto q = query_params(r.query);
  // `alive` holds the store until the body is read; from then on only `got` is touched.
  if (q.contains("upload") && q.contains("part")) {
    const std::string& part = q.at("part");
    uint64_t number = 0;
    std::from_chars(part.data(), part.data() + part.size(), number);
    std::lock_guard lock(mu_);
    if (auto it = uploads_.find(q.at("upload")); it != uploads_.end()) {
      Upload& u = it->second;
      // With next at 3, part 3 takes the hash. Anything else, such as part 4 coming early or part
      // 3 sent again while the first is still on its way, raises the epoch, so a hash in flight is
      // turned down in store_part.
      if (number != 0 && number == u.next && u.running) {
        got->running = std::move(u.running);
        got->epoch = u.epoch;
      } else {
        ++u.epoch;
      }
      // A moved-from optional still counts as filled, so it is emptied by hand. Unless store_part
      // puts the hash back, completion hashes the files instead.
      u.running.reset();
    }
  }
  got->path = new_file();
  // A slow sender must not hold up the destructor, so nothing of the store is touched after this.
  alive.unlock();
  base::UniqueFd fd(::open(got->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  bool written = static_cast<bool>(fd);
  base::Sha256 sha;
  std::vector<std::function<void(std::string_view)>> steps;
  steps.emplace_back([&](std::string_view p) { sha.update(p.data(), p.size()); });
  steps.emplace_back([&](std::string_view p) { written = written && write_all(fd.get(), p); });
  if (got->running) steps.emplace_back([&](std::string_view p) { got->running->update(p.data(), p.size()); });
  // A large body is read into a ring of pieces; its hash, the upload's running hash and the
  // writing each take every piece on a thread of their own, so an original streams at the speed
  // of one hash.
  const std::string* length = r.header("content-length");
  uint64_t declared = 0;
  if (length) std::from_chars(length->data(), length->data() + length->size(), declared);
  // A body of 5 MiB gets four slots and the lanes; one of 300 bytes gets a single slot of 300 and
  // no threads. Without a usable length it goes through one slot of a full piece.
  const size_t slots = declared > kPiece ? kRing : 1;
  const size_t piece_size = declared > 0 && declared < kPiece ? static_cast<size_t>(declared) : kPiece;
  const std::unique_ptr<char[]> ring(new char[slots * piece_size]);
  std::vector<std::unique_ptr<Lane>> lanes;  // after `ring`: gone first
  if (slots > 1)
    for (auto& step : steps) lanes.push_back(std::make_unique<Lane>(step));
  for (uint64_t n = 0;; ++n) {
    char* slot = ring.get() + (n % slots) * piece_size;
    // Slot n % slots still holds piece n - slots, so each lane has to be done with it before it is
    // overwritten. With four slots, piece 4 goes into slot 0 and waits until one piece is done.
    if (n >= slots)
      for (auto& lane : lanes) lane->wait_done(n - slots + 1);
    size_t filled = 0;
    bool end = false;
    while (filled < piece_size && !end) {
      auto got_now = body({slot + filled, piece_size - filled});
      // The body broke off. The lanes are joined before ring and the hashes go, and got removes
      // the half-written file.
      if (!got_now) return nullptr;
      end = *got_now == 0;
      filled += *got_now;
    }
    const std::string_view piece(slot, filled);
    got->size += filled;
    if (filled > 0) {
      if (lanes.empty())
        for (auto& step : steps) step(piece);
      for (auto& lane : lanes) lane->push(piece);
    }
    if (end) break;
  }
  // The lanes write to sha, written and the running hash, so those may be read, and fd closed,
  // only after this.
  for (auto& lane : lanes) lane->wait_all();
  written = written && fd.close() == 0;
  if (!written) return [](const Request&) { return Response::error(500, "can't store the body"); };
  got->sha256 = sha.finish_hex();
  // got is shared with the handler, so the file lasts as long as the handler does and goes with it
  // unless store took it. The flag is checked again, as the store may have gone during the read,
  // and the lock keeps it until store returns.
  return [this, got, gone, keep_alive = alive_](const Request& req) {
    std::shared_lock alive(keep_alive->mu);
    return keep_alive->gone ? gone(req) : store(req, *got);
  };
}

Response MediaStore::store(const Request& r, Received& got) {
  if (auto no = refuse(r)) return *no;
  const auto q = query_params(r.query);
  if (q.contains("upload") && q.contains("part")) return store_part(r, q.at("upload"), q.at("part"), got);
  // A body whose SHA-256 differs from the one its sender declared is refused.
  const std::string* declared = r.header("x-sha256");
  if (declared && *declared != got.sha256) return Response::error(422, "checksum mismatch");
  std::lock_guard lock(mu_);
  keep(r.params.at("lib"), percent_decode(r.params.at("kind")), percent_decode(r.params.at("key")),
       Blob{{got.take()}, got.size});
  Response out;
  out.status = 204;
  return out;
}

// With "uploads" in the query it opens an upload; with "upload" set to an id it completes one from
// the parts in the body. A refused completion leaves the upload and its parts in place, so the
// client can send a part again and retry.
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
    std::lock_guard lock(mu_);
    if (find(lib, kind, key)) return Response::json(object_of({json::Member{"exists", json::Value(true)}}));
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
  std::lock_guard lock(mu_);
  auto it = uploads_.find(q.at("upload"));
  if (it == uploads_.end() || it->second.library != lib || it->second.key != key)
    return Response::error(404, "no such upload");
  Upload& u = it->second;
  Blob whole;
  bool in_order = true;  // the parts 1..n, each once, as the running hash took them
  for (const auto& p : parts->as_array()) {
    const json::Value* n = p.is_object() ? p.find("part") : nullptr;
    const json::Value* etag = p.is_object() ? p.find("etag") : nullptr;
    if (!n || !n->is_integer() || !etag || !etag->is_string()) return Response::error(400, "bad part");
    auto part = u.parts.find(n->as_u64());
    // The etag comes from the part's hash, so a part that was replaced by other bytes since the
    // client noted it is refused.
    if (part == u.parts.end() || part->second.etag != etag->as_string()) return Response::error(400, "unknown part");
    whole.files.push_back(part->second.file);
    whole.size += part->second.size;
    // Part numbers must equal their place in the list: 1, 2, 3 passes, while 1, 3 or 1, 1 fails at
    // the second and leads to a full hash.
    in_order = in_order && part->first == whole.files.size();
  }
  // The running hash must also cover exactly these parts: with three listed, next has to be 4.
  in_order = in_order && u.running && whole.files.size() + 1 == u.next;
  if (whole.size != u.total) return Response::error(422, "checksum mismatch");
  std::string digest;
  if (in_order) {
    digest = u.running->finish_hex();
    u.running.reset();
  } else {
    base::Sha256 sha;
    read_files(whole.files, [&](std::string_view piece) { sha.update(piece.data(), piece.size()); });
    digest = sha.finish_hex();
  }
  if (digest != u.sha256) return Response::error(422, "checksum mismatch");
  // Parts that were sent but not listed lose their files here; the listed ones now belong to the
  // object.
  const std::set<fs::path> kept(whole.files.begin(), whole.files.end());
  for (const auto& [number, part] : u.parts)
    if (!kept.contains(part.file)) remove_files({part.file});
  // u lives in the entry that it points to, so erase comes last.
  keep(u.library, u.kind, u.key, std::move(whole));
  uploads_.erase(it);
  return Response::json(object_of({}));
}

// Files a received part under its number, taking the place of an earlier one with that number. An
// early return leaves the file with got, which removes it.
Response MediaStore::store_part(const Request& r, const std::string& id, const std::string& part, Received& got) {
  uint64_t number = 0;
  if (std::from_chars(part.data(), part.data() + part.size(), number).ec != std::errc() || number == 0)
    return Response::error(400, "bad part number");
  const std::string* declared = r.header("x-sha256");
  if (declared && *declared != got.sha256) return Response::error(422, "checksum mismatch");
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return Response::error(404, "no such upload");
  Upload& u = it->second;
  const std::string etag = "e" + got.sha256.substr(0, 16);
  if (auto old = u.parts.find(number); old != u.parts.end()) remove_files({old->second.file});
  u.parts[number] = Part{etag, got.take(), got.size};
  // The hash goes back only if the epoch is the one receive saw, meaning no other part has come in
  // between; next then moves on by one, from 3 to 4 after part 3.
  if (got.running && number == u.next && got.epoch == u.epoch) {
    u.running = std::move(got.running);
    ++u.next;
  }
  return Response::json(
      object_of({json::Member{"part", json::Value(number)}, json::Member{"etag", json::Value(etag)}}));
}

// An unknown id is answered 204 as well, so an abort can be repeated. A part still on its way then
// gets 404 from store_part and its file is removed.
Response MediaStore::abort(const Request& r) {
  if (auto no = refuse(r)) return *no;
  const auto q = query_params(r.query);
  if (!q.contains("upload")) return Response::error(400, "no upload");
  std::lock_guard lock(mu_);
  if (auto it = uploads_.find(q.at("upload")); it != uploads_.end()) {
    for (const auto& [number, part] : it->second.parts) remove_files({part.file});
    uploads_.erase(it);
  }
  return no_content();
}

// Answers with those of the asked keys that are held, in the order asked. 500 keys pass, 501 are
// refused; entries that aren't strings are skipped.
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
    if (k.is_string()) {
      std::lock_guard lock(mu_);
      if (find(r.params.at("lib"), kind->as_string(), k.as_string())) held.push_back(k);
    }
  return Response::json(object_of({json::Member{"have", json::Value(std::move(held))}}));
}

// The list is one for all libraries; the library in the path only decides whether the caller is
// refused.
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
  // The server reports each part by the SHA-256 of its stored text.
  for (const auto& [name, text] : index(r.params.at("lib")))
    parts.push_back(json::Member{
        name, json::Value(base::sha256_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}))});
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

// Sums the sizes kept with each object, without looking at the files. A library without objects
// gets an empty list.
Response MediaStore::usage(const Request& r) {
  if (auto no = refuse(r)) return *no;
  json::Array media;
  std::lock_guard lock(mu_);
  auto l = objects_.find(r.params.at("lib"));
  if (l != objects_.end())
    for (const auto& [kind, objects] : l->second) {
      uint64_t bytes = 0;
      for (const auto& [key, b] : objects) bytes += b.size;
      media.push_back(object_of({json::Member{"kind", json::Value(kind)}, json::Member{"bytes", json::Value(bytes)}}));
    }
  return Response::json(object_of({json::Member{"media", json::Value(std::move(media))}}));
}

// Objects and index texts are saved; open uploads, the wanted list and the account answer are not.
json::Value MediaStore::save_state(StateFolder& state) const {
  std::lock_guard lock(mu_);
  json::Array objects, index;
  for (const auto& [library, kinds] : objects_)
    for (const auto& [kind, keys] : kinds)
      for (const auto& [key, blob] : keys)
        objects.push_back(object_of({json::Member{"library", json::Value(library)},
                                     json::Member{"kind", json::Value(kind)}, json::Member{"key", json::Value(key)},
                                     json::Member{"blob", json::Value(state.put_files(blob.files))}}));
  for (const auto& [library, parts] : index_)
    for (const auto& [name, text] : parts)
      index.push_back(object_of({json::Member{"library", json::Value(library)}, json::Member{"name", json::Value(name)},
                                 json::Member{"text", json::Value(text)}}));
  return object_of(
      {json::Member{"objects", json::Value(std::move(objects))}, json::Member{"index", json::Value(std::move(index))}});
}

// Each object comes back as one file, however many parts it was joined from. Objects and texts
// already held under the same names are replaced.
void MediaStore::load_state(const json::Value& saved, const StateFolder& state) {
  for (const json::Value& o : saved_array(saved, "objects")) {
    const fs::path from = state.blob(saved_string(o, "blob"));
    const fs::path file = new_file();
    // The store needs a file of its own, because keep and the destructor remove the files that
    // belong to the table.
    fs::copy_file(from, file);
    const uint64_t size = fs::file_size(file);
    std::lock_guard lock(mu_);
    keep(saved_string(o, "library"), saved_string(o, "kind"), saved_string(o, "key"), Blob{{file}, size});
  }
  std::lock_guard lock(mu_);
  for (const json::Value& i : saved_array(saved, "index"))
    index_[saved_string(i, "library")][saved_string(i, "name")] = saved_string(i, "text");
}

}  // namespace brisolt::testing::server
