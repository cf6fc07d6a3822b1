// Helpers shared by the catalog tests.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/log.h"
#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "model/op.h"
#include "support/fixtures.h"

namespace brisolt::catalog::testing {

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    base::set_log_filter("warn,brisolt=info");
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    base::add_log_sink(sink_);
  }
  // The sink writes into out_ by reference, so it must be off the logger before out_ is destroyed;
  // a line logged later would otherwise go to a dead stream.
  ~LogCapture() { base::remove_log_sink(sink_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Parses a copy of the text so far, so lines() can be called again as more is logged. A last
    // line without its newline is returned too.
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  // Declared before sink_, so it is destroyed after it.
  std::ostringstream out_;
  spdlog::sink_ptr sink_;
};

// The first column of the first row as text ("" when NULL, "<none>" when no row).
inline std::string scalar(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message;
    return "<error>";
  }
  // Two levels of result: !row is a step that failed, !*row a query that ended with no row.
  auto row = stmt->step();
  if (!row) {
    ADD_FAILURE() << sql << ": " << row.error().message;
    return "<error>";
  }
  if (!*row) return "<none>";
  return std::string(stmt->text(0));
}

// Unlike scalar(), finding no row is a failure here. The -1 returned then could also be a stored
// value, so the recorded failure is what tells them apart.
inline int64_t scalar_int(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message;
    return -1;
  }
  auto row = stmt->step();
  if (!row || !*row) {
    ADD_FAILURE() << sql << ": no row";
    return -1;
  }
  return stmt->int64(0);
}

// Every row of a query, each as its columns' text joined by '|' (NULL written as "∅").
inline std::vector<std::string> rows(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message;
    return out;
  }
  int n = sqlite3_column_count(stmt->handle());
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      // The rows read before the error are still returned.
      ADD_FAILURE() << sql << ": " << row.error().message;
      break;
    }
    if (!*row) break;
    std::string line;
    for (int i = 0; i < n; ++i) {
      // An empty text leaves nothing between the bars, so it stays distinct from NULL: 'a', '',
      // NULL gives "a||∅".
      if (i) line += '|';
      line += stmt->is_null(i) ? std::string("∅") : std::string(stmt->text(i));
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace brisolt::catalog::testing

namespace brisolt::catalog::testing {

template <class IdT>
IdT id_of(std::string_view text) {
  auto id = IdT::from_str(text);
  EXPECT_TRUE(id.has_value()) << text;
  return *id;
}

// Identifiers with a chosen order: n fills the last digits.
template <class IdT>
IdT nth_id(uint64_t n, uint32_t group = 0) {
  // The zero-padded widths make text order follow the numbers, group before n: group 1, n 10 gives
  // 0190a8c4-0001-7000-8000-00000000000a. To keep the widths, group must fit 4 hex digits and n
  // 12.
  return id_of<IdT>(fmt::format("0190a8c4-{:04x}-7000-8000-{:012x}", group, n));
}

inline model::Op make_op(const model::LibraryId& library, uint64_t hlc, const model::DeviceId& device,
                         model::OpBody body) {
  // Each call draws a new op id, so equal arguments still make two different ops. To deliver the
  // same op twice, reuse the returned value.
  return model::Op{model::OpId::generate(), library, model::Stamp{hlc, device}, std::move(body)};
}

// A catalog that must open (a failure is recorded).
inline Catalog open_ok(const std::filesystem::path& path) {
  auto cat = Catalog::open(path);
  EXPECT_TRUE(cat) << cat.error().display();
  return std::move(*cat);
}

// A fresh catalog in a temporary folder of its own for each test.
class CatalogFixture : public ::testing::Test {
 public:
  void SetUp() override {
    auto c = Catalog::open(dir_ / "catalog.db");
    // A fatal failure in SetUp keeps googletest from running the test body, so cat() finds cat_
    // filled there.
    ASSERT_TRUE(c) << c.error().display();
    cat_.emplace(std::move(*c));
  }
  Catalog& cat() { return *cat_; }
  void commit(std::vector<model::OpBody> bodies) {
    auto r = cat().commit_all(std::move(bodies));
    // ASSERT_TRUE leaves only this helper: the calling test goes on after a failed commit.
    ASSERT_TRUE(r) << r.error().display();
  }

  // Declared before cat_, so the catalog is destroyed before its folder.
  brisolt::testing::TempDir dir_;
  std::optional<Catalog> cat_;
};

// Runs write_ops in its own immediate transaction, as a pull would.
inline Result<size_t> ingest(Catalog& cat, const std::vector<model::Op>& ops, std::span<const LocalFile> local = {}) {
  auto txn = cat.conn.begin(Begin::Immediate);
  if (!txn) return std::unexpected(Error::sqlite(txn.error()));
  auto n = write_ops(cat.conn, ops, local);
  // A failed write returns before the commit; the count is returned only once the commit has
  // succeeded.
  if (!n) return n;
  if (auto r = txn->commit(); !r) return std::unexpected(Error::sqlite(r.error()));
  return n;
}

// Every synced table and the search rows, in key order, one text per row.
inline std::vector<std::string> dump_synced(Connection& conn) {
  std::vector<std::string> out;
  // Each row starts with its table's name, so a mismatch shows where it is. Sorting by key makes
  // the result independent of insertion order, except in assets_fts, whose rowids are themselves
  // compared.
  const char* queries[] = {
      "SELECT 'assets', * FROM assets ORDER BY id",
      "SELECT 'files', * FROM files ORDER BY id",
      "SELECT 'keywords', * FROM keywords ORDER BY id",
      "SELECT 'asset_keywords', * FROM asset_keywords ORDER BY asset, keyword",
      "SELECT 'collections', * FROM collections ORDER BY id",
      "SELECT 'collection_assets', * FROM collection_assets ORDER BY collection, asset",
      "SELECT 'stacks', * FROM stacks ORDER BY id",
      "SELECT 'assets_fts', rowid, asset, body FROM assets_fts ORDER BY rowid",
  };
  for (const char* q : queries)
    for (auto& r : rows(conn, q)) out.push_back(std::move(r));
  return out;
}

// Stricter than dump_synced: catalogs equal there can still differ here, for example in an op's
// server_seq.
inline std::vector<std::string> dump_all(Connection& conn) {
  auto out = dump_synced(conn);
  for (auto& r : rows(conn, "SELECT 'ops', seq, id, library, hlc, device, body, server_seq FROM ops ORDER BY seq"))
    out.push_back(std::move(r));
  for (auto& r : rows(conn, "SELECT 'local_files', * FROM local_files ORDER BY file")) out.push_back(std::move(r));
  for (auto& r : rows(conn, "SELECT 'meta', * FROM meta ORDER BY key")) out.push_back(std::move(r));
  return out;
}

// Runs `fn` (once) when the connection starts a statement whose text begins with `prefix`.
class OnStatement {
 public:
  OnStatement(Connection& conn, std::string prefix, std::function<void()> fn)
      : conn_(conn), prefix_(std::move(prefix)), fn_(std::move(fn)) {
    // SQLite keeps the pointer to this object, so it must not move while registered. A connection
    // has one trace callback: a second OnStatement on it would replace the first.
    sqlite3_trace_v2(conn_.handle(), SQLITE_TRACE_STMT, &OnStatement::trace, this);
  }
  ~OnStatement() { sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr); }
  bool fired() const { return fired_; }

 private:
  static int trace(unsigned, void* ctx, void*, void* x) {
    auto* self = static_cast<OnStatement*>(ctx);
    // SQLite passes the statement's text with its parameters unexpanded. The match is exact in
    // case and spacing: "INSERT INTO ops" does not match "insert into ops".
    std::string_view sql(static_cast<const char*>(x));
    if (!self->fired_ && sql.starts_with(self->prefix_)) {
      // Set before the call: statements that fn_ runs on this connection come back through trace
      // and must not start it again.
      self->fired_ = true;
      self->fn_();
    }
    return 0;
  }
  Connection& conn_;
  std::string prefix_;
  std::function<void()> fn_;
  bool fired_ = false;
};

// Search: the asset texts that match an FTS5 query.
inline std::vector<std::string> search(Connection& conn, const std::string& fts) {
  std::vector<std::string> out;
  // The bound text is still read as an FTS5 expression, so its operators and quotes work, with no
  // SQL escaping needed. Results come in asset order, not by rank.
  auto stmt = conn.prepare("SELECT asset FROM assets_fts WHERE assets_fts MATCH ?1 ORDER BY asset");
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message;
    return out;
  }
  if (!stmt->bind(1, fts)) ADD_FAILURE();
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      ADD_FAILURE() << row.error().message;
      break;
    }
    if (!*row) break;
    out.emplace_back(stmt->text(0));
  }
  return out;
}

}  // namespace brisolt::catalog::testing
