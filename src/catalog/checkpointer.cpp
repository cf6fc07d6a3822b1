#include "catalog/internal/checkpointer.h"

#include <sqlite3.h>

#include "base/log.h"
#include "base/thread.h"
#include "catalog/internal/sql_result.h"

namespace brisolt::catalog::internal {

Result<std::unique_ptr<Checkpointer>> Checkpointer::start(sqlite3* committing, const std::string& path) {
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(sql_error(std::move(conn.error())));
  // A connection learns that the file is in WAL mode only from its first read; until then
  // SQLite's checkpoint call on it returns success having copied nothing, and the log would
  // grow with every commit until the application closes.
  if (auto r = conn->exec("SELECT count(*) FROM sqlite_schema"); !r)
    return std::unexpected(sql_error(std::move(r.error())));
  std::unique_ptr<Checkpointer> c(new Checkpointer(std::move(*conn)));
  c->thread_ = std::jthread([raw = c.get()](std::stop_token stop) { raw->run(std::move(stop)); });
  // Replaces SQLite's automatic checkpoint on that connection.
  sqlite3_wal_hook(committing, &Checkpointer::on_commit, c.get());
  return c;
}

Checkpointer::~Checkpointer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

int Checkpointer::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

void Checkpointer::await_runs(int n) const {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return runs_ >= n; });
}

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kPages) return SQLITE_OK;
  auto* c = static_cast<Checkpointer*>(self);
  {
    std::lock_guard lock(c->mu_);
    c->due_ = true;
  }
  c->cv_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run(std::stop_token stop) {
  base::set_thread_name("catalog-ckpt");
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return due_; })) return;
      due_ = false;
    }
    // Passive: it never waits for, nor holds up, a reader or a writer; what it leaves for want
    // of a lock is taken by the next one.
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(conn_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    // With the whole log copied, the next commit may write it again from its start, but only one
    // that begins while nothing is left to copy does so: under commits that follow each other
    // closely the log would grow without end. A restart, tried without waiting (the connection
    // has no busy handler), takes the write lock only for the moment it needs when no commit is
    // under way, and is simply passed over when one is.
    if (rc == SQLITE_OK && log > 0 && copied == log)
      rc = sqlite3_wal_checkpoint_v2(conn_.handle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
      base::logger("brisolt_catalog::catalog")->warn("checkpoint failed: {}", sqlite3_errmsg(conn_.handle()));
    {
      std::lock_guard lock(mu_);
      ++runs_;
    }
    done_.notify_all();
  }
}

}  // namespace brisolt::catalog::internal
