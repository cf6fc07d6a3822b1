// Writing a file so that it appears whole or not at all.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace brisolt::base {

// The temp name prefix write_file_atomic uses for `path`: a sweep of leftovers looks for it.
std::string atomic_temp_prefix(const std::filesystem::path& path);

struct IoError {
  std::string message;  // "{step} {path}: {strerror}"
  int err = 0;          // errno of the failing call
};

// The system calls of the write path, replaceable so tests can fail the Nth one.
struct FileOps {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to)> rename;
  static const FileOps& system();
};

// Exclusive temp file in the destination folder with the final mode (".<name>.tmp-<12 hex>", locked
// with flock while it is written), write all, fsync, rename over `path`, fsync the folder. On any failure the temp file
// is removed and the previous file at `path` (if any) is left untouched.
[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                                             std::span<const std::byte> bytes, mode_t mode = 0644,
                                                             const FileOps& ops = FileOps::system());
[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                             mode_t mode = 0644,
                                                             const FileOps& ops = FileOps::system());

// The same through the fixed temp name `temp` (in the destination folder): a leftover there from
// an interrupted run is removed first, so the temp is still created exclusively with `mode`.
[[nodiscard]] std::expected<void, IoError> write_file_atomic_via(const std::filesystem::path& path,
                                                                 const std::filesystem::path& temp,
                                                                 std::span<const std::byte> bytes, mode_t mode,
                                                                 const FileOps& ops = FileOps::system());

// Moves `from` to `to` but never replaces an existing `to`: fails with EEXIST instead. Returns 0,
// or -1 with errno set. Uses renameat2 RENAME_NOREPLACE, else a hard link and an unlink, and
// only where neither exists a check-then-rename (logged: a file made in between is replaced).
[[nodiscard]] int rename_no_replace(const char* from, const char* to);

// fsync of a folder, so that a rename or a creation inside it survives a crash.
[[nodiscard]] std::expected<void, IoError> fsync_dir(const std::filesystem::path& dir);

}  // namespace brisolt::base
