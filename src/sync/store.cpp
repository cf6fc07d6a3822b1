#include "sync/store.h"

namespace brisolt::sync {

Store Store::for_catalog(const std::filesystem::path& catalog_file, const model::LibraryId& library) {
  return Store{catalog_file.parent_path() / "sync.json", library.to_string()};
}

// Signing in arrives with the account client; until then no library is signed in.
std::optional<Credentials> Store::load() const { return std::nullopt; }

}  // namespace brisolt::sync
