// Where a photo is read from on this machine: its local files in the order to try them, built from
// the catalog's file rows and the photo's listing row.
#pragma once

#include <optional>

#include "catalog/catalog.h"
#include "jobs/source.h"

namespace brisolt::desktop::previews {

// None when the files cannot be listed; a source with no file when none is here.
std::optional<jobs::Source> source_for(catalog::Catalog& catalog, const catalog::query::AssetRow& row);

}  // namespace brisolt::desktop::previews
