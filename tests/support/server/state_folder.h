// Where the account server program keeps what it holds across a restart: a JSON file written
// whole, and beside it (FILE.d/) the bytes of stored objects and snapshots, one file per content,
// named by its BLAKE3, so a crash between the two leaves the old JSON pointing at files still there.
//
//   StateFolder state("/tmp/server.json");
//   std::string name = state.put(bytes);   // JSON records the name
//   state.save(json);                      // the file replaced whole; unnamed blobs removed
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace brisolt::testing::server {

class StateFolder {
 public:
  explicit StateFolder(std::filesystem::path file);

  // The JSON saved last, none when there is no file yet; throws when it is there but unreadable.
  std::optional<json::Value> load() const;
  // Stores bytes (or the files one after another) once; their name.
  std::string put(std::string_view bytes);
  std::string put_files(const std::vector<std::filesystem::path>& files);
  // The stored bytes' file; throws for a name that is not a stored blob.
  std::filesystem::path blob(const std::string& name) const;
  // Replaces the JSON whole, then removes the blobs no put() named since the last save.
  void save(const json::Value& state);

 private:
  std::filesystem::path file_;
  std::filesystem::path blobs_;
  std::set<std::string> named_;
};

// A saved state's members; each throws when the member is missing or of another type.
const std::string& saved_string(const json::Value& v, std::string_view key);
const json::Array& saved_array(const json::Value& v, std::string_view key);
int64_t saved_int(const json::Value& v, std::string_view key);

}  // namespace brisolt::testing::server
