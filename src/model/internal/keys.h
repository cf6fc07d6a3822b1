// Finding a JSON key among a record's fixed field names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace brisolt::model::internal {

// The position of `key` in `keys`, or -1.
template <size_t N>
int key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace brisolt::model::internal
