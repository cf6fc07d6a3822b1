// Percentiles by selection: the value that would stand at index trunc((n - 1) * p) of the sorted
// list, found without sorting the whole list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "develop/internal/numeric.h"

namespace brisolt::develop::internal {

inline std::size_t percentile_index(std::size_t n, float p) {
  if (n == 0) return 0;
  const std::size_t i = saturate<std::size_t>(static_cast<float>(n - 1) * p);
  return std::min(i, n - 1);
}

// Reorders `values`; 0 for an empty list.
inline float select_percentile(std::vector<float>& values, float p) {
  if (values.empty()) return 0.0f;
  const std::size_t i = percentile_index(values.size(), p);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
  return values[i];
}

}  // namespace brisolt::develop::internal
