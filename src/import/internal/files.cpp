/*
 * Supplies the file steps of a copy, which callers chain: open and check, read or write in full
 * across short and interrupted calls, and hash through a per-thread buffer. Temporary files are
 * guarded by flock: create_temp keeps the lock with its descriptor, sweep_temps deletes only what
 * it can lock, and both recheck that the name still leads to the file they hold. Reservations and
 * SweptFolders are mutex-guarded sets of path text. Errors come back as positive errno values or
 * the header's negative codes, except that read_full negates errno to leave room for a count.
 */
#include "import/internal/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/hash.h"

namespace brisolt::import {

// The lambdas fill Io's fields by position, so their order must follow the struct's. The copy call
// passes null offsets, which makes the kernel use and advance both descriptors' own offsets.
const Io& Io::system() {
  static const Io io{
      [](const char* p, int f, mode_t m) { return ::open(p, f, m); },
      [](int fd, void* b, size_t n) { return ::read(fd, b, n); },
      [](int fd, void* b, size_t n, off_t off) { return ::pread(fd, b, n, off); },
      [](int fd, const void* b, size_t n) { return ::write(fd, b, n); },
      [](int in, int out, size_t n) { return ::copy_file_range(in, nullptr, out, nullptr, n, 0); },
      [](int fd) { return ::fsync(fd); },
      [](const char* from, const char* to) { return base::rename_no_replace(from, to); },
  };
  return io;
}

namespace internal {

int open_regular(const Io& io, const std::filesystem::path& path, UniqueFd& out, struct stat& st) {
  out.reset(io.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (!out) return errno;
  if (::fstat(out.get(), &st) != 0) {
    // Closing can overwrite errno, so it is saved before the reset.
    const int err = errno;
    out.reset();
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    out.reset();
    return S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
  }
  return 0;
}

int pread_exact(const Io& io, int fd, uint8_t* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = io.pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return kShrank;
    done += static_cast<size_t>(r);
  }
  return 0;
}

int64_t read_full(const Io& io, int fd, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = io.read(fd, buf + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

int write_full(const Io& io, int fd, const uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t w = io.write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero count leaves n unchanged, so retrying it could loop without end.
    if (w == 0) return EIO;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

namespace {
constexpr size_t kChunk = size_t{4} << 20;

std::vector<uint8_t>& chunk_buffer() {
  // One 4 MiB buffer per thread, reused by each call: a sink must use the bytes before it returns
  // and must not call stream itself.
  thread_local std::vector<uint8_t> buf(kChunk);
  return buf;
}
}  // namespace

int stream(const Io& io, int fd, const std::function<void(const uint8_t*, size_t)>& sink) {
  auto& buf = chunk_buffer();
  for (;;) {
    int64_t r = read_full(io, fd, buf.data(), buf.size());
    if (r < 0) return static_cast<int>(-r);
    if (r > 0) sink(buf.data(), static_cast<size_t>(r));
    // A short count means the end was reached. A file of exactly 8 MiB gives two full chunks, then
    // a read of 0 that ends the loop without calling the sink.
    if (static_cast<size_t>(r) < buf.size()) return 0;
  }
}

bool file_has_blake3(const Io& io, const std::filesystem::path& path, std::string_view blake3, bool from_disk) {
  UniqueFd fd;
  struct stat st{};
  if (open_regular(io, path, fd, st) != 0) return false;
  // The kernel drops clean pages only, so a caller checking its own write must have flushed it
  // first.
  if (from_disk) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  base::Blake3 h;
  if (stream(io, fd.get(), [&](const uint8_t* p, size_t n) { h.update(p, n); }) != 0) return false;
  return h.finish_hex() == blake3;
}

Reservations& Reservations::process() {
  static Reservations r;
  return r;
}

// The insert both checks and claims under one lock, so two threads cannot both win a name. Paths
// are compared as text: a/b and a/./b count as different names.
bool Reservations::try_claim(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  return names_.insert(path.native()).second;
}

void Reservations::release(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  names_.erase(path.native());
}

bool Reservations::claimed(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  return names_.count(path.native()) != 0;
}

bool SweptFolders::first(const std::filesystem::path& dir) {
  std::lock_guard lock(mu_);
  return dirs_.insert(dir.native()).second;
}

bool is_temp_name(std::string_view name) {
  static constexpr std::string_view kSuffix = ".brisolt-tmp";
  // The suffix has 12 characters, so a name needs at least 14: the dot, one character or more, and
  // the suffix. Names from create_temp have 1 + 16 + 12 = 29.
  return name.size() > kSuffix.size() + 1 && name.front() == '.' && name.ends_with(kSuffix);
}

namespace {

std::string random_hex16() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd() ^ static_cast<uint64_t>(::getpid());
  }());
  return fmt::format("{:016x}", rng());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the name still leads to the open file.
bool name_holds(const std::filesystem::path& path, int fd) {
  struct stat named{}, open{};
  // lstat looks at the name itself, so a symlink put there fails the inode comparison.
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && same_file(named, open);
}

}  // namespace

int create_temp(const Io& io, const std::filesystem::path& dir, std::filesystem::path& path, UniqueFd& fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = dir / ("." + random_hex16() + ".brisolt-tmp");
    fd.reset(io.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // A sweep may have taken the new file before the lock: then it is not ours to use.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && name_holds(path, fd.get())) return 0;
    fd.reset();
  }
  path.clear();
  return EEXIST;
}

void sweep_temps(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (is_temp_name(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const auto path = dir / name;
    // O_NONBLOCK keeps a FIFO with such a name from hanging the sweep, and O_NOFOLLOW refuses a
    // symlink.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer that is alive holds the lock until its rename.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The lock alone is not enough: the writer may have renamed the file between the open and the
    // lock, and the name may by now belong to another file.
    if (name_holds(path, fd.get())) ::unlink(path.c_str());
  }
}

int sync_dir(const Io& io, const std::filesystem::path& dir) {
  UniqueFd fd(io.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return errno;
  if (io.fsync(fd.get()) != 0) return errno;
  return 0;
}

int make_dirs(const Io& io, const std::filesystem::path& dir, std::filesystem::path& failed) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failed = dir;
    return ENOTDIR;
  }
  // Ancestors come first, since mkdir makes one level. For a/b/c with only a present, a/b is made
  // and a flushed, then c is made and a/b flushed. The root is its own parent, which ends the
  // recursion.
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int err = make_dirs(io, parent, failed)) return err;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return 0;  // a concurrent group made it
    failed = dir;
    return errno;
  }
  // The new folder's entry must survive a crash before files inside it are trusted.
  if (int err = sync_dir(io, parent.empty() ? std::filesystem::path(".") : parent)) {
    failed = dir;
    return err;
  }
  return 0;
}

}  // namespace internal
}  // namespace brisolt::import
