#include "import/internal/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/hash.h"

namespace brisolt::import {

const Io& Io::system() {
  static const Io io{
      [](const char* p, int f, mode_t m) { return ::open(p, f, m); },
      [](int fd, void* b, size_t n) { return ::read(fd, b, n); },
      [](int fd, const void* b, size_t n) { return ::write(fd, b, n); },
      [](int in, int out, size_t n) { return ::copy_file_range(in, nullptr, out, nullptr, n, 0); },
      [](int fd) { return ::fsync(fd); },
      [](const char* from, const char* to) {
        int rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
        if (rc == 0 || errno != EINVAL) return rc;
        // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
        if (::link(from, to) != 0) return -1;
        ::unlink(from);
        return 0;
      },
  };
  return io;
}

namespace internal {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

Mapping::~Mapping() {
  if (addr_) ::munmap(addr_, size_);
}
Mapping::Mapping(Mapping&& o) noexcept : addr_(o.addr_), size_(o.size_) {
  o.addr_ = nullptr;
  o.size_ = 0;
}
Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    if (addr_) ::munmap(addr_, size_);
    addr_ = o.addr_;
    size_ = o.size_;
    o.addr_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

int Mapping::map(int fd, uint64_t size, Mapping& out) {
  out = Mapping();
  if (size == 0) return 0;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errno;
  out.addr_ = p;
  out.size_ = size;
  return 0;
}

void Mapping::release(uint64_t offset, uint64_t n) const {
  if (!addr_ || offset >= size_) return;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = offset / page * page;
  const uint64_t end = std::min<uint64_t>(size_, offset + n);
  ::madvise(static_cast<char*>(addr_) + start, end - start, MADV_DONTNEED);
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
    if (w == 0) return EIO;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

namespace {
constexpr size_t kChunk = size_t{4} << 20;

std::vector<uint8_t>& chunk_buffer() {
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
    if (static_cast<size_t>(r) < buf.size()) return 0;
  }
}

bool file_has_blake3(const Io& io, const std::filesystem::path& path, std::string_view blake3, bool from_disk) {
  UniqueFd fd(io.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd) return false;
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

int sync_dir(const Io& io, const std::filesystem::path& dir) {
  UniqueFd fd(io.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return errno;
  if (io.fsync(fd.get()) != 0) return errno;
  return 0;
}

int make_dirs(const Io& io, const std::filesystem::path& dir, std::filesystem::path& failed) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failed = dir;
    return ENOTDIR;
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int err = make_dirs(io, parent, failed)) return err;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;  // a concurrent group made it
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
