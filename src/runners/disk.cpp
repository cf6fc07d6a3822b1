/*
 * Resolves a path to its closest ancestor that stat can read, then asks that ancestor for free
 * space or a device number, so a folder still to be made is judged by the volume it would land on.
 * The listing walks folders with its own stack rather than recursion, and folder_size adds up that
 * same listing, so both count the same files. An empty answer means unknown, not zero.
 */
#include "runners/disk.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "sync/originals.h"

namespace brisolt::desktop::disk {

namespace fs = std::filesystem;

namespace {

std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<dev_t> device_of(const fs::path& p) {
  auto at = nearest_readable(p);
  if (!at) return std::nullopt;
  auto st = stat_of(*at);
  if (!st) return std::nullopt;
  return st->st_dev;
}

}  // namespace

std::optional<fs::path> nearest_readable(const fs::path& path) {
  std::error_code ec;
  fs::path at = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return std::nullopt;
  for (;;) {
    // With only /data present, /data/a/b is tried, then /data/a, then /data, which is returned.
    // stat follows links, so a dangling link gives way to its parent.
    if (stat_of(at)) return at;
    if (!at.has_relative_path()) return std::nullopt;  // the root itself cannot be read
    at = at.parent_path();
  }
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  auto at = nearest_readable(path);
  if (!at) return std::nullopt;
  // statvfs's f_bavail × f_frsize: the blocks left to unprivileged users, as df reports them.
  return brisolt::sync::free_bytes(*at);
}

bool same_volume(const fs::path& a, const fs::path& b) {
  auto da = device_of(a);
  auto db = device_of(b);
  return da && db && *da == *db;
}

std::map<fs::path, FileFacts> files_under(const fs::path& folder) {
  std::map<fs::path, FileFacts> out;
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return out;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    // The next folder's constructor overwrites ec, so an unreadable folder costs only the files
    // below it.
    if (ec) continue;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path p = it->path();
      struct stat st{};
      // lstat describes a link itself, neither folder nor regular file, so links drop out and one
      // pointing at a parent cannot make the walk endless.
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(p);
      } else if (S_ISREG(st.st_mode)) {
        if (p.filename().string().starts_with('.')) continue;
        const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        out.emplace(p, FileFacts{static_cast<std::uint64_t>(st.st_size),
                                 std::chrono::system_clock::time_point(
                                     std::chrono::duration_cast<std::chrono::system_clock::duration>(since))});
      }
    }
    // An error partway through a listing keeps what was listed before it.
    ec.clear();
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> folder_size(const fs::path& folder) {
  std::uint64_t files = 0, bytes = 0;
  for (const auto& [path, facts] : files_under(folder)) {
    ++files;
    bytes += facts.size;
  }
  return {files, bytes};
}

}  // namespace brisolt::desktop::disk
