// The shared-album routes of the loopback account server: shares of a library, their settings,
// invitations, password links and manifests.
//
//   AccountServer server;
//   ShareStore shares(server);                 // adds the routes
//   shares.set_next_id("a b/c");               // the id the next create gets
//   shares.manifest(id);                       // the text the last publish stored
//
// Ids and tokens arrive percent-encoded in paths; the routes decode them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/server/server.h"

namespace brisolt::testing::server {

class ShareStore {
 public:
  struct Invite {
    std::string token, email, url;
    int64_t created = 0;
    std::optional<int64_t> opened, last_seen;  // set by tests, as invitees' visits would
  };
  struct Share {
    std::string id, library, collection, title, from_name;
    std::optional<int64_t> expires;
    bool expired = false;
    bool allow_originals = false;
    std::optional<std::string> link;
    std::optional<std::string> password;
    std::optional<std::string> manifest;  // the body of the last publish
    std::vector<Invite> invites;
  };

  explicit ShareStore(AccountServer& server);

  // A live share without end, link, manifest or invitations.
  static Share share(std::string id, std::string library, std::string collection, std::string title,
                     bool allow_originals = false);

  // Adds or replaces a share as the server would hold it.
  void put(Share share);
  std::optional<Share> get(const std::string& id) const;
  std::vector<Share> all() const;
  std::optional<std::string> manifest(const std::string& id) const;
  void set_expired(const std::string& id, bool expired);
  // The instant the next invitation is created at (then one millisecond later for each).
  void set_invite_clock(int64_t unix_ms);
  // The id of the next created share and the token of the next invitation (else made up).
  void set_next_id(std::string id);
  void set_next_token(std::string token);

  // The record as the list reply carries it ("manifest_hash": SHA-256 of the stored manifest).
  static json::Value to_json(const Share& s);

 private:
  Response create(const Request& r);
  Response list(const Request& r);
  Response update(const Request& r);
  Response invite(const Request& r);
  Response set_link(const Request& r);
  Response remove_invite(const Request& r);
  Response remove_link(const Request& r);
  Response stop(const Request& r);
  Response publish(const Request& r);
  std::optional<Response> refuse(const Request& r) const;
  // The share a request names; call with mu_ held.
  Share* find(const Request& r);

  AccountServer& server_;
  mutable std::mutex mu_;
  std::map<std::string, Share> shares_;  // by id
  std::vector<std::string> order_;       // ids in creation order
  std::optional<std::string> next_id_;
  std::optional<std::string> next_token_;
  int64_t clock_ms_ = 1'700'000'000'000;
};

}  // namespace brisolt::testing::server
