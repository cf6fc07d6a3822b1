/*
 * Keeps a server's state as one JSON file plus a folder of blobs named by content hash. put()
 * stores bytes and notes their name in named_; save() writes the JSON, deletes the blobs not noted
 * and starts a new round. Every blob a state refers to must therefore go through put() again
 * before each save, also after a restart, when named_ starts empty. The saved_ functions read
 * members of the loaded JSON and throw on a wrong shape.
 */
#include "support/server/state_folder.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/hash.h"

namespace brisolt::testing::server {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("server state: can't read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// 64 lower-case hex digits, the form of a 32-byte hash. A name with a slash or dots fails, so
// blob() cannot be led out of the folder.
bool valid_name(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

StateFolder::StateFolder(fs::path file) : file_(std::move(file)), blobs_(file_.string() + ".d") {
  fs::create_directories(blobs_);
}

std::optional<json::Value> StateFolder::load() const {
  if (!fs::exists(file_)) return std::nullopt;
  auto v = json::parse(read_all(file_));
  if (!v || !v->is_object()) throw std::runtime_error("server state: " + file_.string() + " is not a state file");
  return std::move(*v);
}

std::string StateFolder::put(std::string_view bytes) {
  const std::string name = base::blake3_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  // Noted before the early return, so content already on disk also survives the next save.
  named_.insert(name);
  const fs::path at = blobs_ / name;
  if (fs::exists(at)) return name;
  if (auto done = base::write_file_atomic(at, bytes, 0600); !done) throw std::runtime_error(done.error().message);
  return name;
}

std::string StateFolder::put_files(const std::vector<fs::path>& files) {
  std::string bytes;
  for (const fs::path& f : files) bytes += read_all(f);
  return put(bytes);
}

fs::path StateFolder::blob(const std::string& name) const {
  if (!valid_name(name) || !fs::exists(blobs_ / name))
    throw std::runtime_error("server state: no stored object " + name);
  return blobs_ / name;
}

void StateFolder::save(const json::Value& state) {
  // If this write throws, no blob is deleted and named_ is kept.
  if (auto done = base::write_file_atomic(file_, json::to_string(state), 0600); !done)
    throw std::runtime_error(done.error().message);
  for (const auto& entry : fs::directory_iterator(blobs_)) {
    const std::string name = entry.path().filename().string();
    // The JSON is not searched for names: a blob it mentions is still deleted if put() was not
    // called for it in this round. Files whose names are not hashes are left alone.
    if (valid_name(name) && !named_.contains(name)) fs::remove(entry.path());
  }
  named_.clear();
}

namespace {

// Returns a reference into v, as do saved_string() and saved_array(), so v must outlive the
// result.
const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (!m) throw std::runtime_error("server state: no member " + std::string(key));
  return *m;
}

}  // namespace

const std::string& saved_string(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  if (!m.is_string()) throw std::runtime_error("server state: " + std::string(key) + " is not a string");
  return m.as_string();
}

const json::Array& saved_array(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  if (!m.is_array()) throw std::runtime_error("server state: " + std::string(key) + " is not an array");
  return m.as_array();
}

int64_t saved_int(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  if (!m.is_integer()) throw std::runtime_error("server state: " + std::string(key) + " is not an integer");
  return m.type() == json::Type::u64 ? static_cast<int64_t>(m.as_u64()) : m.as_i64();
}

}  // namespace brisolt::testing::server
