// Reading the server's JSON records: by name from an object, or by position from an array.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace brisolt::sync::internal {

template <class T>
using Read = std::expected<T, json::Error>;

// The field values of a record, in the order of `keys`: by name from an object (extra keys
// ignored, a repeated key refused), by position from an array.
// Keys named in `optional` may be missing from an object: their slot stays null.
inline Read<std::vector<const json::Value*>> fields_of(const json::Value& v, std::string_view record,
                                                       std::span<const std::string_view> keys,
                                                       std::span<const std::string_view> optional) {
  std::vector<const json::Value*> out(keys.size(), nullptr);
  if (v.is_object()) {
    for (const json::Member& m : v.as_object()) {
      auto it = std::find(keys.begin(), keys.end(), m.key);
      if (it == keys.end()) continue;
      auto& slot = out[static_cast<size_t>(it - keys.begin())];
      if (slot) return std::unexpected(json::duplicate_field(m.key));
      slot = &m.value;
    }
    for (size_t i = 0; i < keys.size(); ++i)
      if (!out[i] && std::find(optional.begin(), optional.end(), keys[i]) == optional.end())
        return std::unexpected(json::missing_field(keys[i]));
    return out;
  }
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.size() < keys.size())
      return std::unexpected(
          json::invalid_length(a.size(), fmt::format("struct {} with {} elements", record, keys.size())));
    if (a.size() > keys.size())
      return std::unexpected(json::invalid_length(a.size(), json::elements_in_sequence(keys.size())));
    for (size_t i = 0; i < keys.size(); ++i) out[i] = &a[i];
    return out;
  }
  return std::unexpected(json::invalid_type(v, fmt::format("struct {}", record)));
}

inline Read<std::vector<const json::Value*>> fields_of(const json::Value& v, std::string_view record,
                                                       std::span<const std::string_view> keys) {
  return fields_of(v, record, keys, {});
}

// Names the key in a field's error.
inline json::Error in_field(std::string_view key, json::Error e) {
  e.message = fmt::format("field `{}`: {}", key, e.message);
  return e;
}

template <class T, class F>
bool read_field(std::string_view key, const json::Value* v, F&& reader, T& out, json::Error& err) {
  auto r = reader(*v);
  if (!r) {
    err = in_field(key, std::move(r.error()));
    return false;
  }
  out = std::move(*r);
  return true;
}

// An optional field: absent (a null slot) and null both give none.
template <class T, class F>
bool read_opt_field(std::string_view key, const json::Value* v, F&& reader, std::optional<T>& out, json::Error& err) {
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  return read_field(key, v, std::forward<F>(reader), out.emplace(), err);
}

}  // namespace brisolt::sync::internal
