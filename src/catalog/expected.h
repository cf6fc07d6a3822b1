// Originals announced before their bytes are present (device-local), and how a file is matched
// to an announcement.
#pragma once

#include <string>

#include "model/ids.h"

namespace brisolt::catalog {

// An announcement that a file matched by name and capture time.
struct ExpectedMatch {
  model::AssetId asset;  // the photo that stands in for the original
  std::string sha256;    // the SHA-256 it was announced under
  friend bool operator==(const ExpectedMatch&, const ExpectedMatch&) = default;
};

}  // namespace brisolt::catalog
