// The operation record: every change to a library, as stored in the catalog's op log (the
// body's text) and as sent between devices (the whole record's text). Equal values always give
// identical text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "model/hlc.h"
#include "model/ids.h"
#include "model/meta.h"
#include "model/values.h"

namespace brisolt::model {

// A new photo with its capture metadata.
struct AssetCreate {
  AssetId asset;
  AssetMeta meta;
  friend bool operator==(const AssetCreate&, const AssetCreate&) = default;
};

// One user field of a photo set to a value.
struct AssetSet {
  AssetId asset;
  AssetValue value;
  friend bool operator==(const AssetSet&, const AssetSet&) = default;
};

// One stored file of a photo.
struct FileAdd {
  AssetId asset;
  FileMeta file;
  friend bool operator==(const FileAdd&, const FileAdd&) = default;
};

// A keyword under `parent`, or at the top of the tree without one.
struct KeywordCreate {
  KeywordId keyword;
  std::optional<KeywordId> parent;
  std::string name;
  friend bool operator==(const KeywordCreate&, const KeywordCreate&) = default;
};

struct KeywordRename {
  KeywordId keyword;
  std::string name;
  friend bool operator==(const KeywordRename&, const KeywordRename&) = default;
};

// A keyword put on (present) or taken off a photo.
struct Tag {
  AssetId asset;
  KeywordId keyword;
  bool present = false;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// A collection under `parent` or at the top. `query` holds a smart collection's filter; a JSON
// null there means the same as no query (and is written as none).
struct CollectionCreate {
  CollectionId collection;
  std::optional<CollectionId> parent;
  std::string name;
  CollectionKind kind = CollectionKind::manual;
  std::optional<json::Value> query;
  friend bool operator==(const CollectionCreate&, const CollectionCreate&) = default;
};

struct CollectionRename {
  CollectionId collection;
  std::string name;
  friend bool operator==(const CollectionRename&, const CollectionRename&) = default;
};

// A collection moved to the trash (trashed) or back.
struct CollectionTrash {
  CollectionId collection;
  bool trashed = false;
  friend bool operator==(const CollectionTrash&, const CollectionTrash&) = default;
};

// A photo put into (present) or taken out of a collection.
struct Membership {
  CollectionId collection;
  AssetId asset;
  bool present = false;
  friend bool operator==(const Membership&, const Membership&) = default;
};

struct StackCreate {
  StackId stack;
  StackKind kind = StackKind::manual;
  AssetId cover;
  friend bool operator==(const StackCreate&, const StackCreate&) = default;
};

struct StackCover {
  StackId stack;
  AssetId cover;
  friend bool operator==(const StackCover&, const StackCover&) = default;
};

// The twelve kinds, in the order of OpKind (index() is the kind's code).
using OpBody = std::variant<AssetCreate, AssetSet, FileAdd, KeywordCreate, KeywordRename, Tag, CollectionCreate,
                            CollectionRename, CollectionTrash, Membership, StackCreate, StackCover>;

enum class OpKind : uint8_t {
  asset_create,
  asset_set,
  file_add,
  keyword_create,
  keyword_rename,
  tag,
  collection_create,
  collection_rename,
  collection_trash,
  membership,
  stack_create,
  stack_cover,
};

// The "type" names, in kind order.
template <>
struct EnumNames<OpKind> {
  static constexpr std::array<std::string_view, 12> names = {
      "asset_create",      "asset_set",         "file_add",         "keyword_create", "keyword_rename", "tag",
      "collection_create", "collection_rename", "collection_trash", "membership",     "stack_create",   "stack_cover"};
};

inline OpKind kind_of(const OpBody& b) { return static_cast<OpKind>(b.index()); }

// An operation: its own identifier, its library, its stamp and the change.
struct Op {
  OpId id;
  LibraryId library;
  Stamp stamp;
  OpBody body;
  friend bool operator==(const Op&, const Op&) = default;
};

std::ostream& operator<<(std::ostream& os, OpKind k);
std::ostream& operator<<(std::ostream& os, const OpBody& b);  // its JSON text
std::ostream& operator<<(std::ostream& os, const Op& op);     // its JSON text

// ---------------------------------------------------------------------------------------
// JSON

// {"type":"<kind>", fields in declaration order}; an absent parent is written as null, an
// absent (or null) query is left out and a present one has its object members sorted by name.
void write_json(json::Writer& w, const OpBody& b);
void write_json(std::string& out, const OpBody& b);
std::string to_json(const OpBody& b);

// {"id":...,"library":...,"stamp":...,"body":...}
void write_json(json::Writer& w, const Op& op);
void write_json(std::string& out, const Op& op);
std::string to_json(const Op& op);

// A body from its text alone (the catalog's column): exactly one JSON value, white space may
// follow. Errors found while scanning the text and finding the kind carry their position;
// errors in the kind's fields carry none.
[[nodiscard]] std::expected<OpBody, json::Error> parse_op_body(std::string_view text);

// A whole operation from its text (the wire form); every error carries a position.
[[nodiscard]] std::expected<Op, json::Error> parse_op(std::string_view text);

// A body from inside a larger text, at the reader's cursor. Errors of the kind's fields come
// back without a position, all others with one.
[[nodiscard]] std::expected<OpBody, json::Error> read_op_body(json::Reader& r);

// The same from an already parsed value (as inside a larger record); no error carries a
// position, the caller knows where the value stood.
[[nodiscard]] std::expected<OpBody, json::Error> read_op_body(const json::Value& v);
[[nodiscard]] std::expected<Op, json::Error> read_op(const json::Value& v);

}  // namespace brisolt::model
