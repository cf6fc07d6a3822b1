/*
 * Tells a removed file from an unreachable one, writes whole buffers, and clears out leftovers.
 * The sweep lists matching names first, then tests each for type, age, lock and identity before
 * removing it; an entry that fails a test is skipped and the rest go on.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/log.h"

namespace brisolt::base {

bool gone(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // With "/mnt/x/a.jpg" missing, the answer is true only if "/mnt/x" is still a folder.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<void, std::string> write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (w == 0) return std::unexpected(std::string(std::strerror(ENOSPC)));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::size_t sweep_stale(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& match,
                        std::chrono::seconds min_age) {
  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir) return 0;
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and `dir` stays
    // open for the calls relative to it below.
    UniqueFd listing{::dup(dir.get())};
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!d) return 0;
    // The stream owns the descriptor from here; keeping it in `listing` too would close it twice.
    listing.release();
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name != "." && name != ".." && match(name)) names.emplace_back(name);
    }
    ::closedir(d);
  }
  const int64_t now = wall_now().seconds;
  std::size_t removed = 0;
  for (const std::string& name : names) {
    struct stat named{};
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(named.st_mode);
    if (!is_dir && !S_ISREG(named.st_mode)) continue;
    // With a minimum of 600, an entry changed 500 seconds ago stays; a modification time in the
    // future gives a negative age and stays too.
    if (now - static_cast<int64_t>(named.st_mtim.tv_sec) < min_age.count()) continue;
    // O_NONBLOCK keeps the open from hanging should a FIFO have taken the name since the type
    // check.
    UniqueFd fd{::openat(dir.get(), name.c_str(),
                         (is_dir ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd) continue;
    // A live owner holds its lock for as long as it uses the entry.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held{};
    // The name may have been given to another file between the two calls; matching device and
    // inode show that the locked entry is the one whose age was checked.
    if (::fstat(fd.get(), &held) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    std::error_code ec;
    if (is_dir) {
      std::filesystem::remove_all(folder / name, ec);
    } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      ec.assign(errno, std::generic_category());
    }
    if (ec) {
      logger("brisolt_base")->warn("can't remove the leftover {}: {}", (folder / name).string(), ec.message());
      continue;
    }
    logger("brisolt_base")->info("removed a leftover of an interrupted run: {}", (folder / name).string());
    ++removed;
  }
  return removed;
}

}  // namespace brisolt::base
