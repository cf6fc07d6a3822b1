/*
 * Converts the closed enumerations to and from text, and one photo field edit to and from JSON. An
 * edit is read by read_asset_value, which picks the object or array form; both settle the field
 * first and then let read_payload build the matching alternative. Field names and enumeration
 * values go through read_variant, which returns a position in a name table that is cast straight
 * to the enumerator. Name tables, enumerators and the alternatives of AssetValue must therefore
 * keep the same order. Nothing is kept between calls.
 */
#include "model/values.h"

#include <fmt/format.h>

namespace brisolt::model {
namespace {

// Independent of the locale: bytes outside A to Z come back unchanged, so parts of multi-byte
// characters are never folded.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A unit variant given as a string or as a one-member object whose value is null or {}.
std::expected<size_t, json::Error> read_variant(const json::Value& v, std::span<const std::string_view> names) {
  // Points at the name inside the parsed value, so nothing is copied. With the Flag names, both
  // "pick" and {"pick":null} give 1, while {} and objects with two members are refused before any
  // name is looked up.
  const std::string* got = nullptr;
  if (v.is_string()) {
    got = &v.as_string();
  } else if (v.is_object()) {
    const json::Object& o = v.as_object();
    if (o.size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    got = &o.front().key;
  } else {
    return std::unexpected(json::invalid_type(v, "string or map"));
  }
  size_t index = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *got) index = i;
  }
  // The name is judged before the payload, so {"pink":1} fails for the unknown name and {"pick":1}
  // for the 1.
  if (index == names.size()) return std::unexpected(json::unknown_variant(*got, names));
  if (v.is_object()) {
    const json::Value& payload = v.as_object().front().value;
    bool empty_object = payload.is_object() && payload.as_object().empty();
    if (!payload.is_null() && !empty_object) {
      return std::unexpected(json::invalid_type(payload, "unit"));
    }
  }
  return index;
}

// Passes a reader's error on unchanged, or hands the value it read to `make`, whose result picks
// the alternative of AssetValue.
template <typename T, typename Fn>
std::expected<AssetValue, json::Error> wrap(std::expected<T, json::Error> r, Fn make) {
  if (!r) return std::unexpected(std::move(r.error()));
  return AssetValue(make(std::move(*r)));
}

std::expected<AssetValue, json::Error> read_payload(AssetField field, const json::Value& v) {
  switch (field) {
    case AssetField::rating: {
      auto n = json::read_u8(v);
      if (!n) return std::unexpected(std::move(n.error()));
      // Two limits apply in turn: read_u8 must accept the number first, then the star range. A 7
      // passes the first and fails here, its message carried over into a JSON error.
      auto r = Rating::try_from(*n);
      if (!r) return std::unexpected(json::Error(r.error().message));
      return AssetValue(RatingValue{*r});
    }
    case AssetField::flag: return wrap(read_enum<Flag>(v), [](Flag f) { return FlagValue{f}; });
    case AssetField::label:
      // Null has to be caught before read_enum, which accepts only strings and objects and would
      // report it as a wrong type.
      if (v.is_null()) return AssetValue(LabelValue{});
      return wrap(read_enum<ColorLabel>(v), [](ColorLabel l) { return LabelValue{l}; });
    case AssetField::title: return wrap(json::read_string(v), [](std::string s) { return TitleValue{std::move(s)}; });
    case AssetField::caption:
      return wrap(json::read_string(v), [](std::string s) { return CaptionValue{std::move(s)}; });
    case AssetField::trashed: return wrap(json::read_bool(v), [](bool b) { return TrashedValue{b}; });
    case AssetField::develop: return wrap(read_develop(v), [](Develop d) { return DevelopValue{d}; });
    case AssetField::stack:
      return wrap(read_optional_id<StackId>(v), [](std::optional<StackId> s) { return StackValue{s}; });
  }
  return std::unexpected(json::Error("unreachable asset field"));
}

constexpr std::string_view kAssetValueName = "adjacently tagged enum AssetValue";

// Members may come in either order, so a value met first waits in `pending` until the field tells
// how to read it. For {"value":3,"field":"rating"} the 3 is held, then read as three stars once
// "rating" is known. The pointer refers into `members`, which must stay alive and unchanged during
// the loop.
std::expected<AssetValue, json::Error> read_asset_value_object(const json::Object& members) {
  const auto& names = EnumNames<AssetField>::names;
  std::optional<AssetField> field;
  bool have_value = false;
  std::optional<AssetValue> result;
  const json::Value* pending = nullptr;
  for (const json::Member& m : members) {
    if (m.key == "field") {
      if (field) return std::unexpected(json::duplicate_field("field"));
      auto i = read_variant(m.value, names);
      if (!i) return std::unexpected(std::move(i.error()));
      field = static_cast<AssetField>(*i);
    } else if (m.key == "value") {
      if (have_value) return std::unexpected(json::duplicate_field("value"));
      have_value = true;
      pending = &m.value;
    } else {
      continue;
    }
    // The value is read as soon as both halves are known, before any later member.
    if (field && pending) {
      auto r = read_payload(*field, *pending);
      if (!r) return std::unexpected(std::move(r.error()));
      result = std::move(*r);
      pending = nullptr;
    }
  }
  if (!field) return std::unexpected(json::missing_field("field"));
  if (!have_value) {
    // Only the two fields whose value may be empty do without one: {"field":"label"} means the
    // same as an explicit null.
    if (*field == AssetField::label) return AssetValue(LabelValue{});
    if (*field == AssetField::stack) return AssetValue(StackValue{});
    return std::unexpected(json::missing_field("value"));
  }
  // `result` is set by now: with both members seen, the one that came second triggered the read,
  // and a failed read has already returned.
  return std::move(*result);
}

std::expected<AssetValue, json::Error> read_asset_value_array(const json::Array& a) {
  const auto& names = EnumNames<AssetField>::names;
  if (a.empty()) return std::unexpected(json::invalid_length(0, kAssetValueName));
  AssetField field = AssetField::rating;
  const json::Value& tag = a[0];
  // A number is taken as the field's code and checked before the cast, so [0,5] sets five stars
  // and [8,5] is refused. Any other tag must name the field as read_variant expects.
  if (tag.type() == json::Type::u64) {
    if (tag.as_u64() >= names.size()) {
      return std::unexpected(json::invalid_value(tag, "variant index 0 <= i < 8"));
    }
    field = static_cast<AssetField>(tag.as_u64());
  } else {
    auto i = read_variant(tag, names);
    if (!i) return std::unexpected(std::move(i.error()));
    field = static_cast<AssetField>(*i);
  }
  // The array form excuses no missing value, not even for label or stack. Extra elements are
  // refused only after the payload was read, so [0,9,1] reports the rating 9, not the length.
  if (a.size() < 2) return std::unexpected(json::invalid_length(a.size(), kAssetValueName));
  auto r = read_payload(field, a[1]);
  if (!r) return r;
  if (a.size() > 2) {
    return std::unexpected(json::invalid_length(a.size(), json::elements_in_sequence(2)));
  }
  return r;
}

// Writes by length, since a string_view need not end in a zero byte; the stream's width and fill
// do not apply.
void write_name(std::ostream& os, std::string_view n) { os.write(n.data(), static_cast<std::streamsize>(n.size())); }

}  // namespace

std::optional<Flag> parse_flag(std::string_view text) { return parse_enum<Flag>(text); }

std::optional<ColorLabel> parse_color_label(std::string_view text) {
  const auto& names = EnumNames<ColorLabel>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (equals_ignore_ascii_case(names[i], text)) return static_cast<ColorLabel>(i);
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, Flag v) {
  write_name(os, name(v));
  return os;
}
std::ostream& operator<<(std::ostream& os, ColorLabel v) {
  write_name(os, name(v));
  return os;
}
std::ostream& operator<<(std::ostream& os, FileRole v) {
  write_name(os, name(v));
  return os;
}
std::ostream& operator<<(std::ostream& os, StackKind v) {
  write_name(os, name(v));
  return os;
}
std::ostream& operator<<(std::ostream& os, CollectionKind v) {
  write_name(os, name(v));
  return os;
}

std::expected<Rating, Error> Rating::try_from(uint8_t stars) {
  if (stars > 5) return std::unexpected(Error{fmt::format("rating {} out of range 0..=5", stars)});
  Rating r;
  r.stars_ = stars;
  return r;
}

template <typename E>
std::expected<E, json::Error> read_enum(const json::Value& v) {
  auto i = read_variant(v, EnumNames<E>::names);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

// The template's body is visible only in this source file, so each enumeration read elsewhere
// needs its instantiation here, or the program fails to link.
template std::expected<Flag, json::Error> read_enum<Flag>(const json::Value&);
template std::expected<ColorLabel, json::Error> read_enum<ColorLabel>(const json::Value&);
template std::expected<FileRole, json::Error> read_enum<FileRole>(const json::Value&);
template std::expected<StackKind, json::Error> read_enum<StackKind>(const json::Value&);
template std::expected<CollectionKind, json::Error> read_enum<CollectionKind>(const json::Value&);
template std::expected<AssetField, json::Error> read_enum<AssetField>(const json::Value&);

// Both members are written in a fixed order, and an empty label or stack as null rather than left
// out, so equal edits give the same layout.
void write_json(json::Writer& w, const AssetValue& v) {
  w.begin_object();
  w.key("field");
  w.string(name(field_of(v)));
  w.key("value");
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RatingValue>) {
          w.u64(x.value.value());
        } else if constexpr (std::is_same_v<T, FlagValue>) {
          write_enum(w, x.value);
        } else if constexpr (std::is_same_v<T, LabelValue>) {
          if (x.value) {
            write_enum(w, *x.value);
          } else {
            w.null();
          }
        } else if constexpr (std::is_same_v<T, TitleValue> || std::is_same_v<T, CaptionValue>) {
          w.string(x.value);
        } else if constexpr (std::is_same_v<T, TrashedValue>) {
          w.boolean(x.value);
        } else if constexpr (std::is_same_v<T, DevelopValue>) {
          write_json(w, x.value);
        } else {
          // Stops the build if AssetValue gains an alternative without its own branch, which would
          // otherwise be handled as a stack.
          static_assert(std::is_same_v<T, StackValue>);
          if (x.value) {
            write_json(w, *x.value);
          } else {
            w.null();
          }
        }
      },
      v);
  w.end_object();
}

void write_json(std::string& out, const AssetValue& v) {
  json::Writer w(out);
  write_json(w, v);
}

std::string to_json(const AssetValue& v) {
  std::string s;
  write_json(s, v);
  return s;
}

std::expected<AssetValue, json::Error> read_asset_value(const json::Value& v) {
  if (v.is_object()) return read_asset_value_object(v.as_object());
  if (v.is_array()) return read_asset_value_array(v.as_array());
  return std::unexpected(json::invalid_type(v, kAssetValueName));
}

}  // namespace brisolt::model
