// A thin RAII layer over the SQLite C interface: connection, statements, binding, stepping,
// transactions and a small cache of prepared statements.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brisolt::catalog {

// A failure reported by SQLite: the extended result code and the connection's message.
struct SqliteError {
  int code = 0;
  std::string message;
  int primary() const { return code & 0xff; }
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

class StatementCache;

// One prepared statement. Owns the sqlite3_stmt unless it was lent by the cache, in which case
// it goes back (reset, bindings cleared) when this handle dies.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* handle() const { return stmt_; }

  // Parameters are 1-based, as in SQL (?1, ?2, ...).
  [[nodiscard]] SqlResult<void> bind(int index, std::nullptr_t);
  [[nodiscard]] SqlResult<void> bind(int index, int64_t value);
  [[nodiscard]] SqlResult<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  [[nodiscard]] SqlResult<void> bind(int index, double value);
  [[nodiscard]] SqlResult<void> bind(int index, std::string_view text);
  [[nodiscard]] SqlResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  [[nodiscard]] SqlResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  template <class T>
  [[nodiscard]] SqlResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  [[nodiscard]] SqlResult<void> bind_all(const Args&... args) {
    int index = 0;
    SqlResult<void> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // True when a row is ready, false when the statement has finished.
  [[nodiscard]] SqlResult<bool> step();
  // Runs to completion, ignoring any rows.
  [[nodiscard]] SqlResult<void> run();
  void reset();

  bool is_null(int column) const;
  int64_t int64(int column) const;
  double real(int column) const;
  // The column as text (a NULL column gives an empty text; use is_null to tell them apart).
  std::string_view text(int column) const;
  std::optional<std::string> opt_text(int column) const;
  std::optional<int64_t> opt_int64(int column) const;
  std::optional<double> opt_real(int column) const;
  int column_type(int column) const;

 private:
  friend class Connection;
  friend class StatementCache;
  Statement(sqlite3_stmt* stmt, sqlite3* db, StatementCache* cache, std::string key)
      : stmt_(stmt), db_(db), cache_(cache), key_(std::move(key)) {}
  SqliteError error(int rc) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  StatementCache* cache_ = nullptr;  // non-null when lent by the cache
  std::string key_;
};

enum class Begin { Deferred, Immediate };

class Transaction;

// One open database connection. Closing finalises every statement the cache holds; statements
// handed out must not outlive the connection.
class Connection {
 public:
  static constexpr size_t kCacheCapacity = 16;

  Connection();
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens read-write, creating the file when missing, URI names allowed, no SQLite mutex.
  [[nodiscard]] static SqlResult<Connection> open(const std::string& path);
  // Opens with explicit sqlite3_open_v2 flags.
  [[nodiscard]] static SqlResult<Connection> open(const std::string& path, int flags);
  // Takes ownership of a raw handle (closed when this dies).
  static Connection adopt(sqlite3* db);

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs one or more statements given as one text.
  [[nodiscard]] SqlResult<void> exec(std::string_view sql);
  // A fresh statement, finalised when the handle dies.
  [[nodiscard]] SqlResult<Statement> prepare(std::string_view sql);
  // A statement from the cache of up to 16 (prepared on a miss); back to the cache when the handle dies.
  [[nodiscard]] SqlResult<Statement> cached(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;  // false in autocommit mode
  // From now on a statement of this connection stops with SQLITE_INTERRUPT while `*flag` is set
  // (looked at every thousand steps of the engine): a reader whose result nobody wants any more
  // ends at once. The flag must outlive the connection; null takes the check away.
  void stop_when(const std::atomic<bool>* flag);
  // Besides that flag, a statement stops with SQLITE_INTERRUPT once `spent` answers true (asked
  // as often): a budget of time for work on untrusted input. Empty takes it away.
  void stop_also_when(std::function<bool()> spent);
  // Stops when `other` would (readers that help it read in parts).
  void stop_with(const Connection& other);
  // Whether a statement would stop now: long work between statements ends there too.
  bool stop_asked() const;

  [[nodiscard]] SqlResult<Transaction> begin(Begin mode = Begin::Deferred);

  // The connection's current error as a value.
  SqliteError last_error(int rc) const;
  // Statements currently held by the cache (for tests of the cache).
  size_t cached_count() const;
  void close();

 private:
  struct Interrupts {
    const std::atomic<bool>* flag = nullptr;
    std::function<bool()> spent;
  };
  explicit Connection(sqlite3* db);
  void install_interrupts();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
  // On the heap: the engine holds its address, which must not change when the handle moves.
  std::unique_ptr<Interrupts> interrupts_;
};

// An open transaction. Rolled back when dropped without commit (a failed rollback is ignored).
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  [[nodiscard]] SqlResult<void> commit();
  void rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// The SQLite library's version text, e.g. "3.52.0".
std::string sqlite_library_version();

}  // namespace brisolt::catalog
