// The closed vocabularies of a library (flag, label, rating, file role, stack and collection
// kinds) and `AssetValue`, one user-editable field of a photo with its new value.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "model/develop.h"
#include "model/error.h"
#include "model/ids.h"

namespace brisolt::model {

// Enumerators are in declaration order: their codes count from 0 and the names in error
// messages are listed in this order.
enum class Flag : uint8_t { none, pick, reject };
enum class ColorLabel : uint8_t { red, yellow, green, blue, purple };
enum class FileRole : uint8_t { original, alternate, sidecar, proxy, motion };
enum class StackKind : uint8_t { bracket, burst, manual, pair };
enum class CollectionKind : uint8_t { manual, smart, set };

// The fixed lower-case name of each value, as in JSON and in catalog text columns.
template <typename E>
struct EnumNames;
template <>
struct EnumNames<Flag> {
  static constexpr std::array<std::string_view, 3> names = {"none", "pick", "reject"};
};
template <>
struct EnumNames<ColorLabel> {
  static constexpr std::array<std::string_view, 5> names = {"red", "yellow", "green", "blue", "purple"};
};
template <>
struct EnumNames<FileRole> {
  static constexpr std::array<std::string_view, 5> names = {"original", "alternate", "sidecar", "proxy", "motion"};
};
template <>
struct EnumNames<StackKind> {
  static constexpr std::array<std::string_view, 4> names = {"bracket", "burst", "manual", "pair"};
};
template <>
struct EnumNames<CollectionKind> {
  static constexpr std::array<std::string_view, 3> names = {"manual", "smart", "set"};
};

template <typename E>
constexpr std::string_view name(E e) {
  return EnumNames<E>::names[static_cast<size_t>(e)];
}

// Exact (case-sensitive) name lookup; no value for any other text.
template <typename E>
constexpr std::optional<E> parse_enum(std::string_view text) {
  const auto& names = EnumNames<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Exact name: "Pick" gives no value.
std::optional<Flag> parse_flag(std::string_view text);
// Name under ASCII case folding ("PURPLE" gives purple); surrounding spaces give no value.
std::optional<ColorLabel> parse_color_label(std::string_view text);

std::ostream& operator<<(std::ostream& os, Flag v);
std::ostream& operator<<(std::ostream& os, ColorLabel v);
std::ostream& operator<<(std::ostream& os, FileRole v);
std::ostream& operator<<(std::ostream& os, StackKind v);
std::ostream& operator<<(std::ostream& os, CollectionKind v);

// 0 to 5 stars.
class Rating {
 public:
  constexpr Rating() = default;
  // Fails with "rating {} out of range 0..=5" above 5.
  [[nodiscard]] static std::expected<Rating, Error> try_from(uint8_t stars);
  constexpr uint8_t value() const { return stars_; }

  friend auto operator<=>(const Rating&, const Rating&) = default;
  friend std::ostream& operator<<(std::ostream& os, Rating r) { return os << int{r.stars_}; }

 private:
  uint8_t stars_ = 0;
};

// The eight editable fields of a photo, in the order of their codes. Each field's name is also
// its column in the catalog.
enum class AssetField : uint8_t { rating, flag, label, title, caption, trashed, develop, stack };
template <>
struct EnumNames<AssetField> {
  static constexpr std::array<std::string_view, 8> names = {"rating",  "flag",    "label",   "title",
                                                            "caption", "trashed", "develop", "stack"};
};

struct RatingValue {
  Rating value;
  friend bool operator==(const RatingValue&, const RatingValue&) = default;
};
struct FlagValue {
  Flag value = Flag::none;
  friend bool operator==(const FlagValue&, const FlagValue&) = default;
};
struct LabelValue {
  std::optional<ColorLabel> value;  // none removes the label
  friend bool operator==(const LabelValue&, const LabelValue&) = default;
};
struct TitleValue {
  std::string value;
  friend bool operator==(const TitleValue&, const TitleValue&) = default;
};
struct CaptionValue {
  std::string value;
  friend bool operator==(const CaptionValue&, const CaptionValue&) = default;
};
struct TrashedValue {
  bool value = false;
  friend bool operator==(const TrashedValue&, const TrashedValue&) = default;
};
struct DevelopValue {
  Develop value;
  friend bool operator==(const DevelopValue&, const DevelopValue&) = default;
};
struct StackValue {
  std::optional<StackId> value;  // none takes the photo out of its stack
  friend bool operator==(const StackValue&, const StackValue&) = default;
};

// Alternatives in the order of AssetField, so index() is the field's code.
using AssetValue =
    std::variant<RatingValue, FlagValue, LabelValue, TitleValue, CaptionValue, TrashedValue, DevelopValue, StackValue>;

inline AssetField field_of(const AssetValue& v) { return static_cast<AssetField>(v.index()); }

// ---------------------------------------------------------------------------------------
// JSON

// A JSON string of the name.
template <typename E>
void write_enum(json::Writer& w, E e) {
  w.string(name(e));
}

// As inside an operation body: the name as a string, or an object whose single key is the
// name and whose value is null or {}. Unknown names fail with the unknown-variant message
// listing every name; other objects with "map with a single key", other types with
// "string or map".
template <typename E>
[[nodiscard]] std::expected<E, json::Error> read_enum(const json::Value& v);

// {"field":...,"value":...}
void write_json(json::Writer& w, const AssetValue& v);
void write_json(std::string& out, const AssetValue& v);
std::string to_json(const AssetValue& v);

// The object form (members in any order, others skipped, duplicates refused, a missing value
// excused for label and stack) or the two-element array form (field by name or code 0..7).
[[nodiscard]] std::expected<AssetValue, json::Error> read_asset_value(const json::Value& v);

}  // namespace brisolt::model

// Formats every named enumeration by its name ("Label: {}" gives "Label: red").
template <typename E>
  requires requires { brisolt::model::EnumNames<E>::names; }
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brisolt::model::name(e), ctx);
  }
};
