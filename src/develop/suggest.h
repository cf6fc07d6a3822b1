// The six named looks the develop view offers as thumbnails. (The automatic settings they start
// from are develop::auto_develop in develop.h.)
#pragma once

#include <string>
#include <vector>

#include "develop/develop.h"

namespace brisolt::develop::suggest {

struct Look {
  std::string name;
  Develop develop;
  friend bool operator==(const Look&, const Look&) = default;
};

// "Auto", "Vivid", "Soft", "Warm", "Cool", "B&W", each keeping the base's crop, taking `angle`, and
// clamped.
std::vector<Look> looks_from(const Develop& base, float angle);

}  // namespace brisolt::develop::suggest
