// The WAL checkpoints of one connection's commits, run on a thread of its own with a connection of
// its own, so that a commit never waits for the copy into the database file and its fsync.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "catalog/error.h"
#include "catalog/sqlite.h"

namespace brisolt::catalog::internal {

class Checkpointer {
 public:
  // As SQLite's own automatic checkpoint: once the log holds this many pages after a commit.
  static constexpr int kPages = 1000;

  // Takes over the checkpoints of `committing` (a connection to the file at `path`).
  [[nodiscard]] static Result<std::unique_ptr<Checkpointer>> start(sqlite3* committing, const std::string& path);
  // Finishes a checkpoint under way. The committing connection must make no further commit.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Checkpoints run so far; blocks until at least `n` have (for tests).
  int runs() const;
  void await_runs(int n) const;

 private:
  explicit Checkpointer(Connection conn) : conn_(std::move(conn)) {}
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void run(std::stop_token stop);

  Connection conn_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  mutable std::condition_variable done_;
  bool due_ = false;
  int runs_ = 0;
  std::jthread thread_;
};

}  // namespace brisolt::catalog::internal
