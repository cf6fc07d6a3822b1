/*
 * Gives the reader its own copy of a database, so Lightroom's file is never opened by SQLite here.
 * The temporary folder is owned by a move-only object whose destructor deletes it, so each early
 * return cleans up as well.
 */
#include "lightroom/internal/private_copy.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "lightroom/lrcat.h"

namespace brisolt::lightroom::internal {

namespace fs = std::filesystem;

Result<TempDir> TempDir::make(const fs::path& for_error) {
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(Error::io_error(for_error, ec));
  std::string tmpl = (base / "brisolt-lightroom-XXXXXX").string();
  // Reports the source path, not the temporary one. `mkdtemp` rewrites the X's in place, so `tmpl`
  // must be a mutable string.
  if (!::mkdtemp(tmpl.data())) return std::unexpected(Error::io_error(for_error, {errno, std::generic_category()}));
  TempDir dir;
  dir.path_ = tmpl;
  return dir;
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    path_ = std::move(o.path_);
    // A moved-from path may keep its text; without this, the old owner would delete the folder
    // too.
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

Result<OpenCopy> open_copy(const fs::path& source, const char* name) {
  auto dir = TempDir::make(source);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto copy = dir->path() / name;
  std::error_code ec;
  if (!fs::copy_file(source, copy, ec) || ec) return std::unexpected(Error::io_error(source, ec));
  auto wal = lrcat::with_suffix(source);
  // Recent commits may exist only in the log, and SQLite finds it only under the copy's own name
  // plus the suffix.
  if (fs::is_regular_file(wal, ec)) {
    if (!fs::copy_file(wal, lrcat::with_suffix(copy), ec) || ec) return std::unexpected(Error::io_error(wal, ec));
  }
  auto conn = catalog::Connection::open(copy.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(Error::sqlite_error(std::move(conn.error())));
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (auto r = conn->exec("PRAGMA trusted_schema = OFF"); !r)
    return std::unexpected(Error::sqlite_error(std::move(r.error())));
  return OpenCopy{std::move(*dir), std::move(*conn)};
}

}  // namespace brisolt::lightroom::internal
