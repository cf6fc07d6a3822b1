/*
 * Wraps SQLite handles in owning objects and turns result codes into values. A Connection hands
 * out Statements, either fresh ones that are finalised on release or cached ones that go back to
 * its StatementCache, and Transactions that roll back unless committed. Statements and
 * transactions keep pointers into their connection, so they have to be gone before it closes. One
 * progress handler per connection serves both ways of stopping a long statement.
 */
#include "catalog/sqlite.h"

#include <sqlite3.h>

#include <cassert>
#include <list>
#include <utility>

#include "base/log.h"

namespace brisolt::catalog {

// Statements not in use, most recently returned first. A statement in use is out of the list,
// so asking twice for the same text while the first is held prepares a second copy.
class StatementCache {
 public:
  // Limits idle statements only; those lent out are not counted.
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { clear(); }

  // Matches the exact SQL text, so a difference in spacing is a miss. Ownership passes to the
  // caller, which must return or finalise the statement. The scan is linear over a short list.
  sqlite3_stmt* take(std::string_view key) {
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->first == key) {
        sqlite3_stmt* s = it->second;
        idle_.erase(it);
        return s;
      }
    }
    return nullptr;
  }

  void give_back(std::string key, sqlite3_stmt* stmt) {
    // The result is ignored because reset repeats the error of the last step, which step has
    // already reported.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle_.emplace_front(std::move(key), stmt);
    // The back holds the statement returned longest ago. Two copies of the same text can both be
    // idle and each takes a place.
    while (idle_.size() > capacity_) {
      sqlite3_finalize(idle_.back().second);
      idle_.pop_back();
    }
  }

  void clear() {
    for (auto& [key, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
  }

  size_t size() const { return idle_.size(); }

 private:
  size_t capacity_;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle_;
};

// --- Statement ---

Statement::~Statement() { release(); }

// The source is left with a null statement, so its destructor neither finalises nor returns it a
// second time.
Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      db_(o.db_),
      cache_(std::exchange(o.cache_, nullptr)),
      key_(std::move(o.key_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far has to go back or be finalised before its pointer is overwritten.
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
    cache_ = std::exchange(o.cache_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

void Statement::release() {
  if (!stmt_) return;
  // The cache pointer is used here, at the end of the handle's life, which is why the connection
  // must still be open.
  if (cache_) cache_->give_back(std::move(key_), stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  cache_ = nullptr;
}

// Uses the connection's message only if its current code matches rc, in full or by the low byte:
// 2067 (a unique constraint) matches 19, since 2067 & 0xff = 19. Otherwise the message could
// belong to another call.
SqliteError Statement::error(int rc) const {
  SqliteError e;
  e.code = rc;
  const char* msg = db_ ? sqlite3_errmsg(db_) : nullptr;
  // sqlite3_errmsg describes the latest call; fall back to the code's own text when it disagrees.
  if (db_ && (sqlite3_extended_errcode(db_) == rc || sqlite3_errcode(db_) == (rc & 0xff)) && msg) e.message = msg;
  else e.message = sqlite3_errstr(rc);
  return e;
}

SqlResult<void> Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// SQLite binds NULL for a null pointer, so a default-constructed view is given "" to stay an empty
// text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text need not outlive the
// call.
SqlResult<void> Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// On false the statement has finished, and stepping it again would start it over, so loops have to
// stop there.
SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError e = error(rc);
  // Leave the statement reusable; the error has been captured.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  // Without this the finished statement could not take new bindings; on failure step has already
  // reset it.
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }
// SQLite converts what it finds, so NULL and text that is not a number both read as 0. Use is_null
// or column_type where that matters.
int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

// The view points into SQLite's own row buffer and ends with the next step, reset or release; copy
// it to keep it. The byte count is asked for after the text, since fetching the text may convert
// the value.
std::string_view Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  int n = sqlite3_column_bytes(stmt_, column);
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

std::optional<std::string> Statement::opt_text(int column) const {
  // The type is asked first, because text() gives the same empty view for NULL and for an empty
  // text.
  if (is_null(column)) return std::nullopt;
  return std::string(text(column));
}

std::optional<int64_t> Statement::opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<double> Statement::opt_real(int column) const {
  if (is_null(column)) return std::nullopt;
  return real(column);
}

// --- Connection ---

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>(kCacheCapacity)) {}

// Leaves both the handle and the cache null, so prepare and cached need a connection from open or
// adopt.
Connection::Connection() = default;
Connection::~Connection() { close(); }

// The cache and the interrupt state live on the heap, so lent statements and the progress handler
// keep valid addresses after the move.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)), interrupts_(std::move(o.interrupts_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    interrupts_ = std::move(o.interrupts_);
  }
  return *this;
}

void Connection::close() {
  // Idle statements are finalised first; sqlite3_close_v2 would otherwise keep the database open
  // until the last of them was gone. The interrupt state goes last, since the handler holds its
  // address.
  if (cache_) cache_->clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  interrupts_.reset();
}

// Unlike open, this leaves the handle's extended result code setting as it is.
Connection Connection::adopt(sqlite3* db) { return Connection(db); }

SqlResult<Connection> Connection::open(const std::string& path) {
  return open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message is copied before the handle is
    // closed, and closing null does nothing.
    SqliteError e{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// Has to be called before any other call on the connection, which could replace the message.
SqliteError Connection::last_error(int rc) const {
  SqliteError e;
  e.code = rc;
  e.message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return e;
}

// Changes the flag alone; a condition set by stop_also_when stays in force.
void Connection::stop_when(const std::atomic<bool>* flag) {
  if (!db_) return;
  if (!interrupts_) interrupts_ = std::make_unique<Interrupts>();
  interrupts_->flag = flag;
  install_interrupts();
}

void Connection::stop_also_when(std::function<bool()> spent) {
  if (!db_) return;
  if (!interrupts_) interrupts_ = std::make_unique<Interrupts>();
  interrupts_->spent = std::move(spent);
  install_interrupts();
}

// Copies both conditions, replacing the ones set here, even with empty ones. If the other
// connection never had any, this one keeps its own.
void Connection::stop_with(const Connection& other) {
  if (!other.interrupts_) return;
  stop_when(other.interrupts_->flag);
  stop_also_when(other.interrupts_->spent);
}

bool Connection::stop_asked() const {
  if (!interrupts_) return false;
  // A relaxed load is enough because the flag guards no other data. The flag is looked at first,
  // so spent is not called once it is set.
  if (interrupts_->flag && interrupts_->flag->load(std::memory_order_relaxed)) return true;
  return interrupts_->spent && interrupts_->spent();
}

// SQLite keeps a single progress handler per connection, so both conditions share this one, and it
// is removed only when both are empty.
void Connection::install_interrupts() {
  if (!interrupts_->flag && !interrupts_->spent) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(
      db_, 1000,
      [](void* p) {
        const auto* in = static_cast<const Interrupts*>(p);
        if (in->flag && in->flag->load(std::memory_order_relaxed)) return 1;
        return in->spent && in->spent() ? 1 : 0;
      },
      interrupts_.get());
}

SqlResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs null-terminated text, which a view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied before being freed. Statements ahead of
    // the failing one have already run.
    SqliteError e{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  // Blank text or a lone comment compiles without error to no statement; reporting it keeps
  // callers from stepping a null handle.
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return Statement(stmt, db_, nullptr, {});
}

SqlResult<Statement> Connection::cached(std::string_view sql) {
  // A hit was reset and unbound when it was returned, so it is ready to bind. The text travels
  // along as the key for its return.
  if (sqlite3_stmt* s = cache_->take(sql)) return Statement(s, db_, cache_.get(), std::string(sql));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return Statement(stmt, db_, cache_.get(), std::string(sql));
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
size_t Connection::cached_count() const { return cache_ ? cache_->size() : 0; }

// Deferred takes no lock until the first access, while Immediate takes the write lock at once, so
// checks made inside still hold when the writes follow. The Transaction keeps this connection's
// address, so the connection must not be moved meanwhile.
SqlResult<Transaction> Connection::begin(Begin mode) {
  switch (mode) {
    case Begin::Deferred:
      if (auto r = exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
      break;
    case Begin::Immediate:
      if (auto r = exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
      break;
  }
  return Transaction(this);
}

// --- Transaction ---

SqlResult<void> Transaction::commit() {
  assert(conn_);
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it is
    // ended here and the COMMIT's error is returned.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

// Can be called repeatedly: a null connection means committed or already rolled back, which is
// also how the destructor passes over a finished transaction.
void Transaction::rollback() {
  if (!conn_) return;
  // A failed statement may already have ended the transaction (e.g. SQLITE_FULL).
  if (conn_->in_transaction()) {
    // A failed rollback has nothing left to undo for us: the first error is the one reported,
    // and the next BEGIN on this connection reports a transaction still open.
    if (auto r = conn_->exec("ROLLBACK"); !r)
      base::logger("brisolt_catalog")->warn("rollback failed: {}", r.error().message);
  }
  conn_ = nullptr;
}

std::string sqlite_library_version() { return sqlite3_libversion(); }

}  // namespace brisolt::catalog
