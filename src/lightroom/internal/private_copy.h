// Private copies of Lightroom's databases: a fresh 0700 folder, the file and its write-ahead
// log copied in, and a connection opened defensively since the file is outside input.
#pragma once

#include <filesystem>
#include <optional>

#include "base/log.h"
#include "catalog/sqlite.h"
#include "lightroom/error.h"

namespace brisolt::lightroom::internal {

// A folder made by mkdtemp under the system's temporary directory, removed with all it holds.
class TempDir {
 public:
  [[nodiscard]] static Result<TempDir> make(const std::filesystem::path& for_error);
  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An open copy; the folder outlives the connection (members destroyed in reverse order).
struct OpenCopy {
  TempDir dir;
  catalog::Connection conn;
};

// Copies `source` to `name` in a new folder, with `source`-wal beside it when one exists, and
// opens the copy read-write without creating, trusted_schema off and defensive on.
[[nodiscard]] Result<OpenCopy> open_copy(const std::filesystem::path& source, const char* name);

// The log of the catalog reader, shared by its catalog and rendition halves.
inline std::shared_ptr<spdlog::logger> lrcat_log() {
  static auto logger = base::logger("brisolt_lightroom::lrcat");
  return logger;
}

inline Error sql(catalog::SqliteError e) { return Error::sqlite_error(std::move(e)); }

}  // namespace brisolt::lightroom::internal
