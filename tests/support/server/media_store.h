// The media routes of the loopback account server: "/v1/me", stored objects by kind and key
// (previews, the archive), the "have" and "wanted" questions, the web index parts and usage.
//
//   AccountServer server;
//   MediaStore media(server);               // adds the routes
//   media.set_account(3, 50);               // "/v1/me": 3 devices, 50 GB of archive
//   media.put(library, "archive", blake3, bytes);
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/server/server.h"

namespace brisolt::testing::server {

// Percent-decodes a path segment ("%2E%2E" is ".."); bad escapes stay as they are.
std::string percent_decode(std::string_view text);

class MediaStore {
 public:
  explicit MediaStore(AccountServer& server);

  // The "/v1/me" reply: `devices` device entries and the allowance; or a whole reply body.
  void set_account(size_t devices, uint64_t archive_gb);
  void set_me(json::Value body);

  void put(const std::string& library, const std::string& kind, const std::string& key, std::string bytes);
  std::optional<std::string> get(const std::string& library, const std::string& kind, const std::string& key) const;
  size_t count(const std::string& library, const std::string& kind) const;
  void set_wanted(std::vector<std::string> keys);
  std::map<std::string, std::string> index(const std::string& library) const;
  // The part size a multipart archive upload is told to use, and the uploads still open.
  void set_part_size(uint64_t bytes);
  size_t open_uploads() const;

 private:
  Response me(const Request& r);
  Response object(const Request& r);
  Response store(const Request& r);
  Response have(const Request& r);
  Response wanted(const Request& r);
  Response index_parts(const Request& r);
  Response put_index(const Request& r);
  Response delete_index(const Request& r);
  // Multipart uploads: start ("?uploads") or complete ("?upload=ID"), one part, abort.
  Response post_object(const Request& r);
  Response store_part(const Request& r, const std::string& id, const std::string& part);
  Response abort(const Request& r);
  Response usage(const Request& r);
  std::optional<Response> refuse(const Request& r) const;

  AccountServer& server_;
  mutable std::mutex mu_;
  json::Value me_;
  // library -> kind -> key -> bytes
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> objects_;
  std::map<std::string, std::map<std::string, std::string>> index_;  // library -> name -> text
  std::vector<std::string> wanted_;
  struct Upload {
    std::string library, kind, key, sha256;
    uint64_t total = 0;
    std::map<uint64_t, std::pair<std::string, std::string>> parts;  // number -> (etag, bytes)
  };
  std::map<std::string, Upload> uploads_;
  uint64_t part_size_ = uint64_t{8} << 20;
  uint64_t next_upload_ = 0;
};

}  // namespace brisolt::testing::server
