// Where a library lives on disk, and the one way any thread opens its catalog.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "catalog/catalog.h"
#include "import/error.h"

namespace brisolt::import {

struct LibraryPaths {
  std::filesystem::path catalog;   // "catalog.db"
  std::filesystem::path previews;  // the preview cache's root, "previews"
  std::filesystem::path proxies;   // proxy JPEGs, "proxies"

  // folder/"catalog.db", folder/"previews", folder/"proxies". Touches nothing on disk.
  static LibraryPaths under(const std::filesystem::path& folder);

  // BRISOLT_HOME, else TORMELIN_HOME (set but empty counts), else the per-user folders: the
  // current ones, or the legacy ones when only those hold a catalog. None without a home folder.
  static std::optional<LibraryPaths> default_location();

  // Creates the catalog's folder (0777 before the umask), opens the catalog in WAL mode and
  // initialises it. Returns the connection and the previews folder.
  [[nodiscard]] Result<std::pair<catalog::Catalog, std::filesystem::path>> open(
      const catalog::OpenOptions& options = {}) const;

  friend bool operator==(const LibraryPaths&, const LibraryPaths&) = default;
};

// Keeps two imports out of one library at once, in this process or another: an advisory lock on
// "import.lock" in the library folder, held until the value dies.
class ImportLock {
 public:
  ImportLock() = default;
  ~ImportLock();
  ImportLock(ImportLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ImportLock& operator=(ImportLock&& o) noexcept;
  ImportLock(const ImportLock&) = delete;
  ImportLock& operator=(const ImportLock&) = delete;

  // Takes the lock without waiting: none while another import holds it.
  [[nodiscard]] static Result<std::optional<ImportLock>> try_take(const std::filesystem::path& library_folder);

 private:
  explicit ImportLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr const char* kImportLockName = "import.lock";

// The per-user folders of one product, as the platform gives them.
struct UserFolders {
  std::filesystem::path data;   // $XDG_DATA_HOME/<product>
  std::filesystem::path cache;  // $XDG_CACHE_HOME/<product>
  friend bool operator==(const UserFolders&, const UserFolders&) = default;
};

// The names of the current and the earlier product.
inline constexpr const char* kProduct = "Brisolt";
inline constexpr const char* kLegacyProduct = "Tormelin";

// Environment lookup, replaceable in tests (none when the variable is unset).
using EnvFn = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// $HOME, else the password database's home folder; none when neither names one.
std::optional<std::filesystem::path> home_folder(const EnvFn& env = process_env);
// The XDG base folder in `var` when it is absolute, else `fallback`.
std::filesystem::path xdg_folder(const EnvFn& env, const char* var, const std::filesystem::path& fallback);

// The XDG data and cache folders of a product: $XDG_DATA_HOME (else ~/.local/share) and
// $XDG_CACHE_HOME (else ~/.cache), each only when absolute, joined with the product name. None
// when no home folder can be determined.
std::optional<UserFolders> user_folders(const char* product, const EnvFn& env = process_env);

// default_location with an injectable environment.
std::optional<LibraryPaths> default_location_with(const EnvFn& env);

}  // namespace brisolt::import
