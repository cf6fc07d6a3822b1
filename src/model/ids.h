// Identifiers: time-ordered UUIDs (version 7), one distinct type per kind of thing named.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "model/error.h"

namespace brisolt::model {

using UuidBytes = std::array<uint8_t, 16>;

// A fresh version-7 UUID from the process-wide generator: strictly greater than every one made
// before it in this process, whatever the wall clock does.
UuidBytes new_uuid_v7();
// As many fresh ids as `out` holds, as if made one after another by new_uuid_v7, with their
// random bits drawn from the system at once.
void new_uuids_v7(std::span<UuidBytes> out);

// Accepts the simple, hyphenated, braced and URN forms (hex digits in either case), nothing
// else; the error text names the first fault.
[[nodiscard]] std::expected<UuidBytes, Error> parse_uuid(std::string_view text);

// Appends the 36-character lower-case hyphenated text.
void append_uuid(std::string& out, const UuidBytes& bytes);
// Writes the same 36 characters to out[0..35].
void format_uuid(char* out, const UuidBytes& bytes);

template <typename Tag>
class Id {
 public:
  // Like `generate`: there is no nil default.
  Id() : bytes_(new_uuid_v7()) {}

  static Id generate() { return Id(); }
  static Id from_bytes(const UuidBytes& bytes) { return Id(bytes, Raw{}); }
  [[nodiscard]] static std::expected<Id, Error> from_str(std::string_view text) {
    auto bytes = parse_uuid(text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Id(*bytes, Raw{});
  }

  const UuidBytes& bytes() const { return bytes_; }
  std::string to_string() const {
    std::string s;
    append_uuid(s, bytes_);
    return s;
  }
  void append_to(std::string& out) const { append_uuid(out, bytes_); }

  // Byte order, which is also the order of the texts.
  friend auto operator<=>(const Id&, const Id&) = default;
  friend bool operator==(const Id&, const Id&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Id& id) { return os << id.to_string(); }

 private:
  struct Raw {};
  Id(const UuidBytes& bytes, Raw) : bytes_(bytes) {}
  UuidBytes bytes_;
};

using AssetId = Id<struct AssetIdTag>;
using FileId = Id<struct FileIdTag>;
using KeywordId = Id<struct KeywordIdTag>;
using CollectionId = Id<struct CollectionIdTag>;
using StackId = Id<struct StackIdTag>;
using OpId = Id<struct OpIdTag>;
using DeviceId = Id<struct DeviceIdTag>;
using LibraryId = Id<struct LibraryIdTag>;

// JSON: a string holding the hyphenated text. Reading takes any of the four forms; another
// JSON type fails as an invalid type ("a formatted UUID string"), a bad text with
// "UUID parsing failed: " and the parse error.
[[nodiscard]] std::expected<UuidBytes, json::Error> read_uuid(const json::Value& v);

template <typename IdT>
[[nodiscard]] std::expected<IdT, json::Error> read_id(const json::Value& v) {
  auto bytes = read_uuid(v);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return IdT::from_bytes(*bytes);
}

// null gives no identifier.
template <typename IdT>
[[nodiscard]] std::expected<std::optional<IdT>, json::Error> read_optional_id(const json::Value& v) {
  if (v.is_null()) return std::optional<IdT>();
  auto id = read_id<IdT>(v);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<IdT>(*id);
}

template <typename Tag>
void write_json(std::string& out, const Id<Tag>& id) {
  out.push_back('"');
  append_uuid(out, id.bytes());
  out.push_back('"');
}

template <typename Tag>
void write_json(json::Writer& w, const Id<Tag>& id) {
  char text[38];
  text[0] = '"';
  format_uuid(text + 1, id.bytes());
  text[37] = '"';
  w.raw(std::string_view(text, sizeof text));
}

}  // namespace brisolt::model

template <typename Tag>
struct std::hash<brisolt::model::Id<Tag>> {
  size_t operator()(const brisolt::model::Id<Tag>& id) const noexcept {
    uint64_t hi = 0;
    uint64_t lo = 0;
    std::memcpy(&hi, id.bytes().data(), 8);
    std::memcpy(&lo, id.bytes().data() + 8, 8);
    return std::hash<uint64_t>{}(hi ^ (lo * 0x9e3779b97f4a7c15ULL));
  }
};

// Always the 36-character text: width, fill and alignment are ignored.
template <typename Tag>
struct fmt::formatter<brisolt::model::Id<Tag>> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Ctx>
  auto format(const brisolt::model::Id<Tag>& id, Ctx& ctx) const {
    std::string s = id.to_string();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
