// The media routes of the loopback account server: "/v1/me", stored objects by kind and key
// (previews, the archive), the "have" and "wanted" questions, the web index parts and usage.
//
//   AccountServer server;
//   MediaStore media(server);               // adds the routes
//   media.set_account(3, 50);               // "/v1/me": 3 devices, 50 GB of archive
//   media.put(library, "archive", blake3, bytes);
//
// Stored objects live in files of a temporary folder (removed with the store), and uploads are
// hashed and written as they arrive, so a gigabyte-sized original never sits in memory.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "support/server/server.h"
#include "support/server/state_folder.h"

namespace brisolt::testing::server {

// Percent-decodes a path segment ("%2E%2E" is ".."); bad escapes stay as they are.
std::string percent_decode(std::string_view text);

class MediaStore {
 public:
  // The objects' folder is made in `parent` (the system's temporary folder when empty).
  explicit MediaStore(AccountServer& server, const std::filesystem::path& parent = {});
  ~MediaStore();
  MediaStore(const MediaStore&) = delete;
  MediaStore& operator=(const MediaStore&) = delete;

  // The "/v1/me" reply: `devices` device entries and the allowance; or a whole reply body.
  void set_account(size_t devices, uint64_t archive_gb);
  void set_me(json::Value body);

  void put(const std::string& library, const std::string& kind, const std::string& key, std::string bytes);
  std::optional<std::string> get(const std::string& library, const std::string& kind, const std::string& key) const;
  size_t count(const std::string& library, const std::string& kind) const;
  void set_wanted(std::vector<std::string> keys);
  std::map<std::string, std::string> index(const std::string& library) const;
  // What a restart keeps: the stored objects (their bytes in `state`) and the web index parts;
  // uploads still open are dropped.
  json::Value save_state(StateFolder& state) const;
  // Adds what save_state gave; throws on a malformed state.
  void load_state(const json::Value& saved, const StateFolder& state);
  // The part size a multipart archive upload is told to use, and the uploads still open.
  void set_part_size(uint64_t bytes);
  size_t open_uploads() const;

 private:
  // An object's bytes: its files one after another (a finished multipart upload keeps its parts).
  struct Blob {
    std::vector<std::filesystem::path> files;
    uint64_t size = 0;
  };
  struct Part {
    std::string etag;
    std::filesystem::path file;
    uint64_t size = 0;
  };
  struct Upload {
    std::string library, kind, key, sha256;
    uint64_t total = 0;
    std::map<uint64_t, Part> parts;
    // SHA-256 of parts 1..next-1 while they arrive in order, so completing need not read them
    // again; taken out while part `next` streams, gone once they come otherwise.
    std::optional<base::Sha256> running = base::Sha256();
    uint64_t next = 1;
    uint64_t epoch = 0;  // bumped by every part that does not extend `running`
  };
  struct Received;

  Response me(const Request& r);
  Response object(const Request& r);
  // A PUT's body hashed and written to a file as it arrives; the reply once it is all in.
  Handler receive(Request& r, const BodyReader& body, std::shared_lock<std::shared_mutex> alive);
  Response store(const Request& r, Received& got);
  Response have(const Request& r);
  Response wanted(const Request& r);
  Response index_parts(const Request& r);
  Response put_index(const Request& r);
  Response delete_index(const Request& r);
  // Multipart uploads: start ("?uploads") or complete ("?upload=ID"), one part, abort.
  Response post_object(const Request& r);
  Response store_part(const Request& r, const std::string& id, const std::string& part, Received& got);
  Response abort(const Request& r);
  Response usage(const Request& r);
  std::optional<Response> refuse(const Request& r) const;
  // Call with mu_ held.
  const Blob* find(const std::string& library, const std::string& kind, const std::string& key) const;
  void keep(const std::string& library, const std::string& kind, const std::string& key, Blob blob);
  std::filesystem::path new_file();

  // Routes still running when the store goes see `gone` and leave it alone.
  struct Alive {
    std::shared_mutex mu;
    bool gone = false;
  };
  AccountServer& server_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  std::filesystem::path dir_;
  std::atomic<uint64_t> next_file_{0};
  mutable std::mutex mu_;
  json::Value me_;
  // library -> kind -> key -> bytes
  std::map<std::string, std::map<std::string, std::map<std::string, Blob>>> objects_;
  std::map<std::string, std::map<std::string, std::string>> index_;  // library -> name -> text
  std::vector<std::string> wanted_;
  std::map<std::string, Upload> uploads_;
  uint64_t part_size_ = uint64_t{8} << 20;
  uint64_t next_upload_ = 0;
};

}  // namespace brisolt::testing::server
