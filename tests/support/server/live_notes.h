// The account server's live socket: "/v1/libraries/{lib}/live" for the account's machines (401
// without a valid access token or with another machine's x-device, 403 for a library not on the
// account), notes sent to every socket of a library, the text pings counted, and a note with the
// newest sequence number after every push through the op log.
//
//   AccountServer server;
//   LibraryLog log(server);
//   LiveNotes live(server, &log);       // pushes now announce {"seq": N}
//   live.await_connected(lib, 1);
//   live.note(lib, R"({"ring":"ab12"})");
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/server/library_log.h"
#include "support/server/server.h"

namespace brisolt::testing::server {

class LiveNotes {
 public:
  // With a log, its push route is wrapped to announce the library's last sequence number.
  explicit LiveNotes(AccountServer& server, LibraryLog* log = nullptr);

  // Sends a text message to every socket of the library; how many got it.
  size_t note(const std::string& library, const std::string& text);
  // Breaks every socket of the library (the clients see a closed connection).
  void drop(const std::string& library);

  size_t connected(const std::string& library) const;
  // Blocks until at least `n` sockets of the library are open (or `n` connections were made, for
  // `ever`).
  void await_connected(const std::string& library, size_t n) const;
  void await_connections(size_t n) const;
  size_t connections() const;  // accepted so far
  size_t pings() const;        // "ping" texts received
  // Blocks until `n` pings came in, or until a socket received a close frame.
  void await_pings(size_t n) const;
  void await_closes(size_t n) const;
  size_t closes() const;  // close frames received

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisolt::testing::server
