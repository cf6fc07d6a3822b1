// Which operation bodies need their stored text read back before they are committed.
#pragma once

#include <type_traits>
#include <variant>

#include "model/op.h"

namespace brisolt::catalog::internal {

// Bodies made only of identifiers, enum names, flags and a rating: any value of them writes a
// text that reads back as itself (the commit tests hold every kind to that), so committing
// them skips the read-back that bodies with texts, numbers or stored filters need.
inline bool always_reads_back(const model::OpBody& body) {
  return std::visit(
      [](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, model::AssetSet>) {
          return std::visit(
              [](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                return std::is_same_v<V, model::RatingValue> || std::is_same_v<V, model::FlagValue> ||
                       std::is_same_v<V, model::LabelValue> || std::is_same_v<V, model::TrashedValue> ||
                       std::is_same_v<V, model::StackValue>;
              },
              b.value);
        } else {
          return std::is_same_v<T, model::Tag> || std::is_same_v<T, model::Membership> ||
                 std::is_same_v<T, model::CollectionTrash> || std::is_same_v<T, model::StackCreate> ||
                 std::is_same_v<T, model::StackCover>;
        }
      },
      body);
}

}  // namespace brisolt::catalog::internal
