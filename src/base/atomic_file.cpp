/*
 * Replaces a file by filling a new one beside it and renaming that over the old name, so a reader
 * opening the path finds either the old bytes or the new ones. The writers differ in how the temp
 * name arises, random with retries or given by the caller, and then hand the open descriptor to
 * finish_atomic. There the data is synced before the rename, since a crash could otherwise leave
 * the final name on a partial file. Failures come back as IoError with the errno of the failing
 * step.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/log.h"

namespace brisolt::base {
namespace {

IoError io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return IoError{std::string(step) + " " + path.string() + ": " + std::strerror(err), err};
}

std::string temp_suffix() {
  // One generator per thread, so concurrent writers need no lock here.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string s(12, '0');
  // The low four bits pick the digit: 0x2b & 15 is 11, which gives 'b'.
  for (auto& c : s) c = digits[rng() & 15];
  return s;
}

}  // namespace

// For "/a/photo.xmp" this gives ".photo.xmp.tmp-"; the leading dot keeps the temp file hidden in
// ordinary listings.
std::string atomic_temp_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

const FileOps& FileOps::system() {
  static const FileOps ops{
      [](const char* p, int f, mode_t m) { return ::open(p, f, m); },
      [](int fd, const void* b, size_t n) { return ::write(fd, b, n); },
      [](int fd) { return ::fsync(fd); },
      [](const char* a, const char* b) { return ::rename(a, b); },
  };
  return ops;
}

int rename_no_replace(const char* from, const char* to) {
  int rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  // EINVAL and ENOSYS mean the exclusive rename is unsupported; any other error, EEXIST included,
  // is the real answer and goes back with errno intact.
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (::link(from, to) == 0) {
    ::unlink(from);
    return 0;
  }
  // An existing `to` makes link fail with EEXIST, which returns here; only errors that suggest
  // hard links are unsupported go on.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  // Neither call works here (no hard links either): check, then rename.
  logger("brisolt_base")->warn("no exclusive rename on this file system; checking before renaming {}", to);
  struct stat st{};
  // lstat sees a symbolic link itself, so even a dangling one counts as an existing name.
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

std::expected<void, IoError> fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("open folder", dir, errno));
  int rc = ::fsync(fd);
  // Saved at once because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error("fsync folder", dir, err));
  return {};
}

namespace {

// Writes `bytes` into the fresh temp file `fd`, then moves it over `path`.
std::expected<void, IoError> finish_atomic(int fd, const std::filesystem::path& temp, const std::filesystem::path& path,
                                           std::span<const std::byte> bytes, mode_t mode, const FileOps& ops) {
  auto dir = path.parent_path();
  // Callers pass errno by value, so the close and unlink in here cannot change the error that is
  // reported.
  auto fail = [&](std::string_view step, const std::filesystem::path& p, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(io_error(step, p, err));
  };

  // The umask may have narrowed the mode; the caller's mode is the final one.
  if (::fchmod(fd, mode) != 0) return fail("chmod", temp, errno);
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  size_t left = bytes.size();
  // A write may take only part of the buffer: if 4 of 10 bytes go out, `p` moves on by 4 and 6
  // remain for the next turn.
  while (left > 0) {
    ssize_t n = ops.write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", temp, errno);
    }
    // A zero return sets no errno and would loop forever if retried, so it is reported as EIO.
    if (n == 0) return fail("write", temp, EIO);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ops.fsync(fd) != 0) return fail("fsync", temp, errno);
  if (::close(fd) != 0) {
    // Linux releases the descriptor even when close fails; clearing it keeps `fail` from closing a
    // number another thread may have been given since.
    fd = -1;
    return fail("close", temp, errno);
  }
  fd = -1;
  if (ops.rename(temp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  return fsync_dir(dir.empty() ? std::filesystem::path(".") : dir);
}

}  // namespace

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                               mode_t mode, const FileOps& ops) {
  auto dir = path.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::string name = atomic_temp_prefix(path);
    name += temp_suffix();
    temp = (dir.empty() ? std::filesystem::path(".") : dir) / name;
    fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name collision earns another of the 16 attempts, each with a new suffix; other errors
    // would just repeat.
    if (fd < 0 && errno != EEXIST) return std::unexpected(io_error("create", temp, errno));
  }
  if (fd < 0) return std::unexpected(io_error("create", temp, EEXIST));
  // Held while the temp file is written, so a sweep of leftovers (sweep_stale) passes it over.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    logger("brisolt_base")->debug("temp file {} not locked: {}", temp.string(), std::strerror(errno));
  return finish_atomic(fd, temp, path, bytes, mode, ops);
}

std::expected<void, IoError> write_file_atomic_via(const std::filesystem::path& path, const std::filesystem::path& temp,
                                                   std::span<const std::byte> bytes, mode_t mode, const FileOps& ops) {
  // O_TRUNC on a leftover would keep its owner and wider mode; a fresh file takes `mode`.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error("remove", temp, errno));
  // O_EXCL makes this fail if the name has reappeared since the unlink; with a fixed name there is
  // no retry.
  const int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(io_error("create", temp, errno));
  return finish_atomic(fd, temp, path, bytes, mode, ops);
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                               const FileOps& ops) {
  return write_file_atomic(path, std::as_bytes(std::span(bytes.data(), bytes.size())), mode, ops);
}

}  // namespace brisolt::base
