// The library routes of the loopback account server: the op log (server sequence numbers,
// pushed ops de-duplicated by id, paged pulls, a trimmed start) and catalog snapshots.
//
//   AccountServer server;
//   LibraryLog log(server);              // adds the routes
//   log.trim(library, 4000);             // pulls after < 4000 get 410 {"trimmed": 4000}
//   log.put_snapshot(library, schema, seq, gzip_bytes);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/server/server.h"
#include "support/server/state_folder.h"

namespace brisolt::testing::server {

class LibraryLog {
 public:
  struct Snapshot {
    std::string bytes;
    std::string sha256;  // what the server names in its newest-snapshot reply
  };

  explicit LibraryLog(AccountServer& server);

  // Drops the ops up to and including `upto`; pulls from below it are answered 410.
  void trim(const std::string& library, int64_t upto);
  // Stores a snapshot as an upload would; `sha256` empty: the digest of `bytes`.
  void put_snapshot(const std::string& library, int64_t schema, int64_t seq, std::string bytes,
                    std::string sha256 = {});
  std::optional<Snapshot> snapshot(const std::string& library, int64_t schema, int64_t seq) const;
  // The sequence number of the newest snapshot of a schema, if any.
  std::optional<int64_t> newest_snapshot(const std::string& library, int64_t schema) const;
  // Ops held (after trims) and the last sequence number given.
  size_t size(const std::string& library) const;
  int64_t last_seq(const std::string& library) const;
  // Leaves `n` sequence numbers unused before the next op (as other libraries' ops would).
  void skip(const std::string& library, int64_t n);

  // What a restart keeps: every library's ops, numbers and snapshots (their bytes in `state`).
  json::Value save_state(StateFolder& state) const;
  // Adds what save_state gave; throws on a malformed state.
  void load_state(const json::Value& saved, const StateFolder& state);

  // The route handlers, for tests that wrap a route to answer some requests themselves.
  Response push(const Request& r);
  Response pull(const Request& r);

 private:
  struct Entry {
    int64_t seq = 0;
    std::string op;  // the pushed text
  };
  struct Log {
    std::vector<Entry> entries;                      // ascending seq
    std::unordered_map<std::string, int64_t> by_id;  // op id -> seq
    int64_t next = 1;
    int64_t trimmed = 0;
    std::map<int64_t, std::map<int64_t, Snapshot>> snapshots;  // schema -> seq -> snapshot
  };

  Response latest(const Request& r);
  Response download(const Request& r);
  Response upload(const Request& r);
  // The caller may use the library: none, or the refusal to send.
  std::optional<Response> refuse(const Request& r) const;

  AccountServer& server_;
  mutable std::mutex mu_;
  std::map<std::string, Log> logs_;
};

}  // namespace brisolt::testing::server
