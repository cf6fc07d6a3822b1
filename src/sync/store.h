// Where a library's credentials are kept: "sync.json" beside the catalog, the device token in the
// user's secret store (or in the file, in file mode).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "model/ids.h"
#include "sync/auth.h"

namespace brisolt::sync {

struct Store {
  std::filesystem::path path;  // "sync.json" in the catalog's folder
  std::string account;         // the library id's text; names the secret-store item

  static Store for_catalog(const std::filesystem::path& catalog_file, const model::LibraryId& library);

  // None when this machine is not signed in for the library, or anything needed is unreadable.
  std::optional<Credentials> load() const;
};

}  // namespace brisolt::sync
