// The library described for the web: a part "meta" (albums, keywords, photo count, years) and one
// part per capture year ("undated" for photos without a time), kept on the account server. The
// media thread calls WebIndex::update every cycle; it rebuilds only when the catalog changed and
// a minute has passed, and sends only the parts whose text the server does not already hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "catalog/catalog.h"
#include "sync/error.h"
#include "sync/media.h"

namespace brisolt::desktop::web_index {

// Part name to its compact JSON text, ordered by name.
using Parts = std::map<std::string, std::string>;

[[nodiscard]] brisolt::sync::Result<Parts> build(catalog::Catalog& catalog);

// The uploader's state, owned by the media thread for the runner's life.
struct WebIndex {
  static constexpr std::chrono::seconds kSpacing{60};

  std::optional<int64_t> version;            // of the last complete update
  std::optional<base::SteadyTime> built_at;  // when the last build began
  base::Steady clock = base::Steady::system();

  [[nodiscard]] brisolt::sync::Result<void> update(catalog::Catalog& catalog, brisolt::sync::Media& media);
};

}  // namespace brisolt::desktop::web_index
