/*
 * Resolves where a library's catalog, previews and proxies live, opens the catalog there, and
 * holds the import lock. default_location_with tries two environment variables, then the per-user
 * folders that user_folders builds from home_folder and xdg_folder, with lookups going through an
 * EnvFn. Choosing a location creates nothing: LibraryPaths::open makes the catalog's folder, while
 * ImportLock::try_take needs its folder to exist already.
 */
#include "import/library.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace brisolt::import {
namespace fs = std::filesystem;

LibraryPaths LibraryPaths::under(const fs::path& folder) {
  return {folder / "catalog.db", folder / "previews", folder / "proxies"};
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_folder(const EnvFn& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  // Without $HOME, the password database names the home folder.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it names no limit, and 16384 bytes are used then. The strings of found
  // point into buf, so the path is built before buf goes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

fs::path xdg_folder(const EnvFn& env, const char* var, const fs::path& fallback) {
  // The XDG rules ignore a relative value.
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return fallback;
}

namespace {

bool has_entry(const fs::path& p) {
  // lstat counts a dangling symlink as an entry, so a catalog linked to an absent disk still
  // counts as present.
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<UserFolders> user_folders(const char* product, const EnvFn& env) {
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return UserFolders{xdg_folder(env, "XDG_DATA_HOME", *home / ".local" / "share") / product,
                     xdg_folder(env, "XDG_CACHE_HOME", *home / ".cache") / product};
}

std::optional<LibraryPaths> default_location_with(const EnvFn& env) {
  if (auto v = env("BRISOLT_HOME")) return LibraryPaths::under(*v);
  if (auto v = env("TORMELIN_HOME")) return LibraryPaths::under(*v);
  auto current = user_folders(kProduct, env);
  if (!current) return std::nullopt;
  // Data and cache switch together. The legacy folders win only if the current data folder has no
  // catalog.db and the legacy one has; with both or neither, the current ones stay.
  UserFolders chosen = *current;
  if (auto legacy = user_folders(kLegacyProduct, env);
      legacy && !has_entry(current->data / "catalog.db") && has_entry(legacy->data / "catalog.db"))
    chosen = *legacy;
  return LibraryPaths{chosen.data / "catalog.db", chosen.cache / "previews", chosen.data / "proxies"};
}

std::optional<LibraryPaths> LibraryPaths::default_location() { return default_location_with(process_env); }

Result<std::pair<catalog::Catalog, fs::path>> LibraryPaths::open(const catalog::OpenOptions& options) const {
  const fs::path folder = catalog.parent_path();
  // A bare catalog.db, as from an empty BRISOLT_HOME, has no parent and lands in the working
  // directory, so there is no folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories reports an existing non-folder as success on some versions; check.
    if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return std::unexpected(Error::io(folder, ec.value()));
  }
  auto cat = catalog::Catalog::open(catalog, options);
  if (!cat) return std::unexpected(Error::from_catalog(std::move(cat.error())));
  return std::pair<catalog::Catalog, fs::path>(std::move(*cat), previews);
}

ImportLock::~ImportLock() {
  if (fd_ >= 0) ::close(fd_);
}

ImportLock& ImportLock::operator=(ImportLock&& o) noexcept {
  if (this != &o) {
    // A lock already held here is dropped by this close before the new one moves in.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Result<std::optional<ImportLock>> ImportLock::try_take(const std::filesystem::path& library_folder) {
  const auto path = library_folder / kImportLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::io(path, errno));
  ImportLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<ImportLock>(std::move(lock));
  // flock belongs to the open file, not the process, so a second try_take in the same process ends
  // here too.
  if (errno == EWOULDBLOCK) return std::optional<ImportLock>();
  return std::unexpected(Error::io(path, errno));
}

}  // namespace brisolt::import
