/*
 * Turns operations and their bodies into JSON text and back. Writing goes from the operation down
 * to its body, where a visit picks the field writer for the kind it holds. Reading accepts text
 * through a streaming reader or an already parsed value, as an object or an array; it finds the
 * kind first, gathers the rest, and hands both to one switch that describes the fields of each
 * kind. Shared templates then fill those fields by name or by position, so both sources follow the
 * same field rules. Member names in that switch and in the writers must agree, or written text
 * will not read back.
 */
#include "model/op.h"

#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace brisolt::model {
namespace {

// The accepted names, listed in the error for an unknown kind.
constexpr std::span<const std::string_view> kKindNames(EnumNames<OpKind>::names);

// The array form's expectation in the too-few message, per kind.
constexpr std::array<std::string_view, 12> kArrayExpectation = {
    "struct variant OpBody::AssetCreate with 2 elements",
    "struct variant OpBody::AssetSet with 2 elements",
    "struct variant OpBody::FileAdd with 2 elements",
    "struct variant OpBody::KeywordCreate with 3 elements",
    "struct variant OpBody::KeywordRename with 2 elements",
    "struct variant OpBody::Tag with 3 elements",
    "struct variant OpBody::CollectionCreate with 5 elements",
    "struct variant OpBody::CollectionRename with 2 elements",
    "struct variant OpBody::CollectionTrash with 2 elements",
    "struct variant OpBody::Membership with 3 elements",
    "struct variant OpBody::StackCreate with 3 elements",
    "struct variant OpBody::StackCover with 2 elements",
};

using JsonError = json::Error;
template <typename T>
using Result = std::expected<T, JsonError>;
// A plain function pointer, so a field description stays a small value and a reader must have
// exactly this signature.
template <typename T>
using ReadFn = Result<T> (*)(const json::Value&);

// ---------------------------------------------------------------------------------------
// Field descriptions: how each member of a kind is named and read.

// Must be present, in both forms.
template <typename T>
struct Required {
  std::string_view name;
  ReadFn<T> read;
  using Out = T;
};

// May be missing or null in the object form (absent); must be given in the array form.
template <typename T>
struct Optional {
  std::string_view name;
  ReadFn<T> read;
  using Out = std::optional<T>;
};

// Like Optional, but may also be left off at the end of the array form.
template <typename T>
struct Trailing {
  std::string_view name;
  ReadFn<T> read;
  using Out = std::optional<T>;
};

// A null is not treated specially here: it goes to the reader, which decides whether null is a
// valid value for its type.
template <typename T>
Result<T> read_field(const Required<T>& f, const json::Value& v) {
  return f.read(v);
}

// Turns null into an empty optional before the reader sees it, so the reader handles real values
// only. Shared by Optional and Trailing, which differ only in how a short array is treated.
template <typename FieldT>
Result<typename FieldT::Out> read_optional_field(const FieldT& f, const json::Value& v) {
  if (v.is_null()) return typename FieldT::Out();
  auto r = f.read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return typename FieldT::Out(std::move(*r));
}
template <typename T>
Result<std::optional<T>> read_field(const Optional<T>& f, const json::Value& v) {
  return read_optional_field(f, v);
}
template <typename T>
Result<std::optional<T>> read_field(const Trailing<T>& f, const json::Value& v) {
  return read_optional_field(f, v);
}

// False unless the specialisation below matches. The variable templates let the generic lambdas
// ask, at compile time, which sort of field they were given.
template <typename FieldT>
constexpr bool kRequired = false;
template <typename T>
constexpr bool kRequired<Required<T>> = true;
template <typename FieldT>
constexpr bool kTrailing = false;
template <typename T>
constexpr bool kTrailing<Trailing<T>> = true;

// Object form: members in any order, unknown ones skipped, each value read as its member comes
// (so a bad value before a repeated member is the error reported), then the missing ones in
// field order.
template <typename Body, typename... FieldT, std::size_t... I>
Result<OpBody> from_members(const json::Object& members, std::index_sequence<I...>, const FieldT&... fields) {
  // One slot for each field, in field order. For Optional and Trailing fields the slot is an
  // optional inside an optional: the outer one says the member was seen, the inner one whether it
  // had a value. A member given as null is thus seen but empty, and giving it again is still a
  // duplicate.
  std::tuple<std::optional<typename FieldT::Out>...> slots;
  std::optional<JsonError> err;
  for (const json::Member& m : members) {
    bool matched = false;
    // Offered to each field in turn for the current member; the first field with the same name
    // takes it. If none does, nothing is stored and the member is skipped.
    auto take = [&](const auto& f, auto& slot) {
      if (matched || m.key != f.name) return;
      matched = true;
      // Checked before the value is read, so a repeated member is reported as a duplicate even
      // when its second value is bad.
      if (slot) {
        err = json::duplicate_field(f.name);
        return;
      }
      auto r = read_field(f, m.value);
      if (!r) {
        err = std::move(r.error());
        return;
      }
      slot.emplace(std::move(*r));
    };
    (take(fields, std::get<I>(slots)), ...);
    // Stops at the first failing member, before later ones can overwrite the error.
    if (err) return std::unexpected(std::move(*err));
  }
  // Runs over the fields after all members are in. The test of err keeps the first missing field
  // as the one reported: an empty object for a tag names "asset", not "keyword".
  auto check = [&](const auto& f, auto& slot) {
    if (err || slot) return;
    if constexpr (kRequired<std::decay_t<decltype(f)>>) {
      err = json::missing_field(f.name);
    } else {
      // Fills the outer optional with an empty inner one. The build below dereferences every slot,
      // so an absent optional member must still leave its slot filled.
      slot.emplace();
    }
  };
  (check(fields, std::get<I>(slots)), ...);
  if (err) return std::unexpected(std::move(*err));
  // Aggregate initialisation by position: the fields must be passed in the order in which Body
  // declares its members. No slot is empty here, since the checks above either filled it or
  // returned.
  return OpBody(std::in_place_type<Body>, Body{std::move(*std::get<I>(slots))...});
}

// Array form: the fields by position; too few fail naming how many were given, too many
// after every field has been read.
template <typename Body, typename... FieldT, std::size_t... I>
Result<OpBody> from_elements(std::span<const json::Value> elems, std::string_view expectation,
                             std::index_sequence<I...>, const FieldT&... fields) {
  std::tuple<std::optional<typename FieldT::Out>...> slots;
  std::optional<JsonError> err;
  // Called once for each field with its position. After an error the remaining calls do nothing,
  // so the first bad position is the one reported.
  auto take = [&](const auto& f, auto& slot, std::size_t i) {
    if (err) return;
    // Only a Trailing field may lie beyond the end. For a collection creation, four elements leave
    // out "query" at position 4 and succeed; three fail at "kind", position 3, with a given length
    // of 3. The type name at the front of the array is not counted.
    if (i >= elems.size()) {
      if constexpr (kTrailing<std::decay_t<decltype(f)>>) {
        slot.emplace();
      } else {
        err = json::invalid_length(elems.size(), expectation);
      }
      return;
    }
    auto r = read_field(f, elems[i]);
    if (!r) {
      err = std::move(r.error());
      return;
    }
    slot.emplace(std::move(*r));
  };
  (take(fields, std::get<I>(slots), I), ...);
  if (err) return std::unexpected(std::move(*err));
  constexpr std::size_t n = sizeof...(FieldT);
  // Checked last, so a bad value among the known positions is reported before the surplus. A tag
  // body with four elements has n = 3 and fails with length 4.
  if (elems.size() > n) {
    return std::unexpected(json::invalid_length(elems.size(), json::elements_in_sequence(n)));
  }
  return OpBody(std::in_place_type<Body>, Body{std::move(*std::get<I>(slots))...});
}

// The body of a kind from its held members or elements.
template <typename Body, typename... FieldT>
Result<OpBody> build(const json::Object* members, std::span<const json::Value> elems, std::string_view expectation,
                     const FieldT&... fields) {
  // A non-null pointer means the object form, and elems is then ignored. Null means the array
  // form, where an empty span is a legal input that simply has too few elements.
  if (members != nullptr) {
    return from_members<Body>(*members, std::index_sequence_for<FieldT...>(), fields...);
  }
  return from_elements<Body>(elems, expectation, std::index_sequence_for<FieldT...>(), fields...);
}

// Has the signature of ReadFn, so its address can go into a field description.
Result<std::string> read_name(const json::Value& v) { return json::read_string(v); }
Result<bool> read_flag(const json::Value& v) { return json::read_bool(v); }

// Works on a copy, because the input is const and sorting happens in place.
Result<json::Value> read_query(const json::Value& v) {
  json::Value q = v;
  // Stored and sent sorted, so equal filters give equal text.
  json::canonicalize(q);
  return q;
}

// The one place that ties each kind to its body type, member names and readers. A new kind needs a
// case here, an entry in kArrayExpectation and a write_fields overload. The order of the fields is
// both their position in the array form and the order in which the body is initialised, so
// changing it changes the accepted format.
Result<OpBody> build_body(OpKind kind, const json::Object* members, std::span<const json::Value> elems) {
  // The enumerator's value is the index, so the table must follow the order of OpKind, counted
  // from zero.
  const std::string_view expect = kArrayExpectation[static_cast<std::size_t>(kind)];
  switch (kind) {
    case OpKind::asset_create:
      return build<AssetCreate>(members, elems, expect, Required<AssetId>{"asset", &read_id<AssetId>},
                                Required<AssetMeta>{"meta", &read_asset_meta});
    case OpKind::asset_set:
      return build<AssetSet>(members, elems, expect, Required<AssetId>{"asset", &read_id<AssetId>},
                             Required<AssetValue>{"value", &read_asset_value});
    case OpKind::file_add:
      return build<FileAdd>(members, elems, expect, Required<AssetId>{"asset", &read_id<AssetId>},
                            Required<FileMeta>{"file", &read_file_meta});
    // The parent may be missing from an object, but in the array form its place must be held by
    // null: two elements after the type name are too few, even for a keyword without a parent.
    case OpKind::keyword_create:
      return build<KeywordCreate>(members, elems, expect, Required<KeywordId>{"keyword", &read_id<KeywordId>},
                                  Optional<KeywordId>{"parent", &read_id<KeywordId>},
                                  Required<std::string>{"name", &read_name});
    case OpKind::keyword_rename:
      return build<KeywordRename>(members, elems, expect, Required<KeywordId>{"keyword", &read_id<KeywordId>},
                                  Required<std::string>{"name", &read_name});
    case OpKind::tag:
      return build<Tag>(members, elems, expect, Required<AssetId>{"asset", &read_id<AssetId>},
                        Required<KeywordId>{"keyword", &read_id<KeywordId>}, Required<bool>{"present", &read_flag});
    // The query is the one Trailing field: a collection without one may omit it, give null, or end
    // the array after "kind". All three leave it absent.
    case OpKind::collection_create:
      return build<CollectionCreate>(
          members, elems, expect, Required<CollectionId>{"collection", &read_id<CollectionId>},
          Optional<CollectionId>{"parent", &read_id<CollectionId>}, Required<std::string>{"name", &read_name},
          Required<CollectionKind>{"kind", &read_enum<CollectionKind>}, Trailing<json::Value>{"query", &read_query});
    case OpKind::collection_rename:
      return build<CollectionRename>(members, elems, expect,
                                     Required<CollectionId>{"collection", &read_id<CollectionId>},
                                     Required<std::string>{"name", &read_name});
    case OpKind::collection_trash:
      return build<CollectionTrash>(members, elems, expect,
                                    Required<CollectionId>{"collection", &read_id<CollectionId>},
                                    Required<bool>{"trashed", &read_flag});
    case OpKind::membership:
      return build<Membership>(members, elems, expect, Required<CollectionId>{"collection", &read_id<CollectionId>},
                               Required<AssetId>{"asset", &read_id<AssetId>}, Required<bool>{"present", &read_flag});
    case OpKind::stack_create:
      return build<StackCreate>(members, elems, expect, Required<StackId>{"stack", &read_id<StackId>},
                                Required<StackKind>{"kind", &read_enum<StackKind>},
                                Required<AssetId>{"cover", &read_id<AssetId>});
    case OpKind::stack_cover:
      return build<StackCover>(members, elems, expect, Required<StackId>{"stack", &read_id<StackId>},
                               Required<AssetId>{"cover", &read_id<AssetId>});
  }
  // Reached only when kind equals none of the cases above.
  return std::unexpected(JsonError("unreachable operation kind"));
}

// The kind named by a "type" value (or the first element of the array form).
Result<OpKind> read_kind(const json::Value& v) {
  // A value that is not a string is a type error; a string that names no kind is a separate error
  // that lists the known names.
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
  if (auto k = parse_enum<OpKind>(v.as_string())) return *k;
  return std::unexpected(json::unknown_variant(v.as_string(), kKindNames));
}

// ---------------------------------------------------------------------------------------
// Writing

// An identifier's text straight into the writer, without a temporary string.
template <typename Tag>
void put_id(json::Writer& w, const Id<Tag>& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  // 38 characters exactly: 2 quotes, 32 hex digits for 16 bytes, and 4 dashes.
  char buf[38];
  char* p = buf;
  *p++ = '"';
  const UuidBytes& b = id.bytes();
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits. Each
    // byte is written high half first, so 0xAF becomes "af".
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[b[i] >> 4];
    *p++ = kHex[b[i] & 0xF];
  }
  *p++ = '"';
  // The quotes are already in the buffer and hex digits and dashes need no JSON escaping, so the
  // text can go out raw. The loop has filled the whole buffer, hence sizeof and no terminator.
  w.raw(std::string_view(buf, sizeof buf));
}

// Writes null for an absent identifier, because the caller has already written the key and a value
// must follow it.
template <typename Tag>
void put_optional_id(json::Writer& w, const std::optional<Id<Tag>>& id) {
  if (id) {
    put_id(w, *id);
  } else {
    w.null();
  }
}

// One overload for each body type, writing members into an object that the caller has opened and
// will close. The order of the calls fixes the order in the text, so equal bodies give members in
// the same order. Keys must match the names in build_body.
void write_fields(json::Writer& w, const AssetCreate& b) {
  w.key("asset");
  put_id(w, b.asset);
  w.key("meta");
  write_json(w, b.meta);
}
void write_fields(json::Writer& w, const AssetSet& b) {
  w.key("asset");
  put_id(w, b.asset);
  w.key("value");
  write_json(w, b.value);
}
void write_fields(json::Writer& w, const FileAdd& b) {
  w.key("asset");
  put_id(w, b.asset);
  w.key("file");
  write_json(w, b.file);
}
void write_fields(json::Writer& w, const KeywordCreate& b) {
  w.key("keyword");
  put_id(w, b.keyword);
  w.key("parent");
  put_optional_id(w, b.parent);
  w.key("name");
  w.string(b.name);
}
void write_fields(json::Writer& w, const KeywordRename& b) {
  w.key("keyword");
  put_id(w, b.keyword);
  w.key("name");
  w.string(b.name);
}
void write_fields(json::Writer& w, const Tag& b) {
  w.key("asset");
  put_id(w, b.asset);
  w.key("keyword");
  put_id(w, b.keyword);
  w.key("present");
  w.boolean(b.present);
}
void write_fields(json::Writer& w, const CollectionCreate& b) {
  w.key("collection");
  put_id(w, b.collection);
  w.key("parent");
  put_optional_id(w, b.parent);
  w.key("name");
  w.string(b.name);
  w.key("kind");
  write_enum(w, b.kind);
  // Unlike "parent", an absent query leaves its key out altogether. A query holding JSON null is
  // treated the same way, which matches reading, where null and missing both give an absent query.
  if (b.query && !b.query->is_null()) {
    w.key("query");
    // Sorted on output too, so a body built in code, whose query never went through read_query,
    // gives the same text as one that was read.
    w.sorted_value(*b.query);
  }
}
void write_fields(json::Writer& w, const CollectionRename& b) {
  w.key("collection");
  put_id(w, b.collection);
  w.key("name");
  w.string(b.name);
}
void write_fields(json::Writer& w, const CollectionTrash& b) {
  w.key("collection");
  put_id(w, b.collection);
  w.key("trashed");
  w.boolean(b.trashed);
}
void write_fields(json::Writer& w, const Membership& b) {
  w.key("collection");
  put_id(w, b.collection);
  w.key("asset");
  put_id(w, b.asset);
  w.key("present");
  w.boolean(b.present);
}
void write_fields(json::Writer& w, const StackCreate& b) {
  w.key("stack");
  put_id(w, b.stack);
  w.key("kind");
  write_enum(w, b.kind);
  w.key("cover");
  put_id(w, b.cover);
}
void write_fields(json::Writer& w, const StackCover& b) {
  w.key("stack");
  put_id(w, b.stack);
  w.key("cover");
  put_id(w, b.cover);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, OpKind k) { return os << name(k); }
std::ostream& operator<<(std::ostream& os, const OpBody& b) { return os << to_json(b); }
std::ostream& operator<<(std::ostream& os, const Op& op) { return os << to_json(op); }

// "type" is written first and the fields follow in the same object, not in a nested one. Readers
// here accept "type" at any place.
void write_json(json::Writer& w, const OpBody& b) {
  w.begin_object();
  w.key("type");
  w.string(name(kind_of(b)));
  // The overload is chosen by the alternative held, so a body type without a write_fields overload
  // fails to compile.
  std::visit([&](const auto& body) { write_fields(w, body); }, b);
  w.end_object();
}

void write_json(std::string& out, const OpBody& b) {
  json::Writer w(out);
  write_json(w, b);
}

std::string to_json(const OpBody& b) {
  std::string s;
  // Only a starting capacity to save regrowth; longer text still fits.
  s.reserve(256);
  write_json(s, b);
  return s;
}

// The body is written as a nested object under "body", with its own "type", so its members cannot
// clash with those of the operation.
void write_json(json::Writer& w, const Op& op) {
  w.begin_object();
  w.key("id");
  put_id(w, op.id);
  w.key("library");
  put_id(w, op.library);
  w.key("stamp");
  write_json(w, op.stamp);
  w.key("body");
  write_json(w, op.body);
  w.end_object();
}

void write_json(std::string& out, const Op& op) {
  json::Writer w(out);
  write_json(w, op);
}

std::string to_json(const Op& op) {
  std::string s;
  s.reserve(384);
  write_json(s, op);
  return s;
}

// ---------------------------------------------------------------------------------------
// Reading

std::expected<OpBody, json::Error> read_op_body(json::Reader& r) {
  // Looks at the next character without taking it, to choose between the object and array forms;
  // enter_object and enter_array still need to find the bracket.
  const char c = r.peek();
  if (c == '{') {
    if (auto e = r.enter_object(); !e) return std::unexpected(std::move(e.error()));
    std::optional<OpKind> kind;
    json::Object held;  // every member but "type", until the object ends
    // The kind with the most fields has five besides "type", so a normal body fits without
    // regrowth.
    held.reserve(6);
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == "type") {
        // Tested on the key alone, before the second value is read.
        if (kind) return std::unexpected(json::duplicate_field("type").at(r.position()));
        auto v = r.value();
        if (!v) return std::unexpected(std::move(v.error()));
        auto k = read_kind(*v);
        // read_kind works on a detached value and knows no place in the text, so the position is
        // added here.
        if (!k) return std::unexpected(std::move(k.error()).at(r.position()));
        kind = *k;
        continue;
      }
      auto v = r.value();
      if (!v) return std::unexpected(std::move(v.error()));
      // Held as parsed values because "type" may come last, and until then it is unknown how to
      // read them. As a result, broken JSON later in the body is reported ahead of a wrong field
      // value earlier in it.
      held.push_back(json::Member{std::move(key), std::move(*v)});
      // The key was moved from, so it is given a definite empty state before the reader fills it
      // again.
      key = std::string();
    }
    if (!kind) return std::unexpected(json::missing_field("type").at(r.position()));
    // Field errors leave here without a position added; read_body_member supplies one when the
    // body is part of an operation.
    return build_body(*kind, &held, {});
  }
  if (c == '[') {
    if (auto e = r.enter_array(); !e) return std::unexpected(std::move(e.error()));
    auto first = r.next_element();
    if (!first) return std::unexpected(std::move(first.error()));
    // An empty array lacks its first element, the kind, so it gets the same error as an object
    // without "type".
    if (!*first) return std::unexpected(json::missing_field("type").at(r.position()));
    auto tag = r.value();
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto kind = read_kind(*tag);
    if (!kind) return std::unexpected(std::move(kind.error()).at(r.position()));
    // Gathers every element, including surplus ones, so that build_body can report the real
    // length.
    json::Array rest;
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto v = r.value();
      if (!v) return std::unexpected(std::move(v.error()));
      rest.push_back(std::move(*v));
    }
    return build_body(*kind, nullptr, rest);
  }
  return std::unexpected(r.invalid_type_here("internally tagged enum OpBody"));
}

// The same rules for a value already parsed: no positions are added to errors. The object form
// copies its members, since the input is const; the array form only views the elements.
std::expected<OpBody, json::Error> read_op_body(const json::Value& v) {
  if (v.is_object()) {
    std::optional<OpKind> kind;
    json::Object held;
    held.reserve(v.as_object().size());
    for (const json::Member& m : v.as_object()) {
      if (m.key == "type") {
        if (kind) return std::unexpected(json::duplicate_field("type"));
        auto k = read_kind(m.value);
        if (!k) return std::unexpected(std::move(k.error()));
        kind = *k;
      } else {
        held.push_back(m);
      }
    }
    if (!kind) return std::unexpected(json::missing_field("type"));
    return build_body(*kind, &held, {});
  }
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.empty()) return std::unexpected(json::missing_field("type"));
    auto kind = read_kind(a.front());
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Skips the type name, so position 0 is the first field, as in the streaming version.
    return build_body(*kind, nullptr, std::span<const json::Value>(a).subspan(1));
  }
  return std::unexpected(json::invalid_type(v, "internally tagged enum OpBody"));
}

std::expected<OpBody, json::Error> parse_op_body(std::string_view text) {
  json::Reader r(text);
  auto body = read_op_body(r);
  if (!body) return body;
  // Only the whole text counts as a body: one that reads well is still refused if finish() fails
  // on what follows.
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return body;
}

namespace {

// Reads one member of an operation into its slot. The duplicate check comes before the value is
// read, and errors from the detached value get the reader's position here.
template <typename T>
std::expected<void, json::Error> read_member(json::Reader& r, std::optional<T>& slot, std::string_view name,
                                             ReadFn<T> read) {
  if (slot) return std::unexpected(json::duplicate_field(name).at(r.position()));
  auto v = r.value();
  if (!v) return std::unexpected(std::move(v.error()));
  auto x = read(*v);
  if (!x) return std::unexpected(std::move(x.error()).at(r.position()));
  slot.emplace(std::move(*x));
  return {};
}

// A body inside an operation: errors of its fields are placed where reading stopped.
std::expected<void, json::Error> read_body_member(json::Reader& r, std::optional<OpBody>& slot) {
  if (slot) return std::unexpected(json::duplicate_field("body").at(r.position()));
  auto b = read_op_body(r);
  if (!b) {
    // The character is dropped; the call is made for its effect on the reader, before
    // peek_position is asked for.
    r.peek();
    return std::unexpected(std::move(b.error()).at(r.peek_position()));
  }
  slot.emplace(std::move(*b));
  return {};
}

}  // namespace

std::expected<Op, json::Error> parse_op(std::string_view text) {
  json::Reader r(text);
  // An empty slot means not seen yet; this serves both the duplicate check and the check for
  // missing members.
  std::optional<OpId> id;
  std::optional<LibraryId> library;
  std::optional<Stamp> stamp;
  std::optional<OpBody> body;
  const char c = r.peek();
  if (c == '{') {
    if (auto e = r.enter_object(); !e) return std::unexpected(std::move(e.error()));
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // A default-constructed expected<void> holds success; each branch below replaces it.
      std::expected<void, json::Error> e;
      if (key == "id") {
        e = read_member<OpId>(r, id, "id", &read_id<OpId>);
      } else if (key == "library") {
        e = read_member<LibraryId>(r, library, "library", &read_id<LibraryId>);
      } else if (key == "stamp") {
        e = read_member<Stamp>(r, stamp, "stamp", &read_stamp);
      } else if (key == "body") {
        e = read_body_member(r, body);
      } else {
        // The unknown value must still be consumed, or the next call to next_key would start in
        // front of it.
        e = r.skip_value();
      }
      if (!e) return std::unexpected(std::move(e.error()));
    }
    // Missing members are all placed at the end of the object, and tested in a fixed order: an
    // empty object reports "id".
    const json::Position end = r.position();
    if (!id) return std::unexpected(json::missing_field("id").at(end));
    if (!library) return std::unexpected(json::missing_field("library").at(end));
    if (!stamp) return std::unexpected(json::missing_field("stamp").at(end));
    if (!body) return std::unexpected(json::missing_field("body").at(end));
  } else if (c == '[') {
    if (auto e = r.enter_array(); !e) return std::unexpected(std::move(e.error()));
    for (std::size_t i = 0; i < 4; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        // Here i is the number of elements already read, so an array holding just an identifier
        // and a library fails with length 2.
        return std::unexpected(json::invalid_length(i, "struct Op with 4 elements").at(r.position()));
      }
      std::expected<void, json::Error> e;
      switch (i) {
        case 0: e = read_member<OpId>(r, id, "id", &read_id<OpId>); break;
        case 1: e = read_member<LibraryId>(r, library, "library", &read_id<LibraryId>); break;
        case 2: e = read_member<Stamp>(r, stamp, "stamp", &read_stamp); break;
        default: e = read_body_member(r, body); break;
      }
      if (!e) return std::unexpected(std::move(e.error()));
    }
    // Asks once more after the fourth element, both to consume the end of the array and to refuse
    // a fifth. The surplus is not read or counted, so the error differs from the length error in
    // read_op.
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(r.error("trailing characters"));
  } else {
    return std::unexpected(r.invalid_type_here("struct Op"));
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  // All four slots are filled here: the object form tested each one, and the array loop returned
  // unless every position was read.
  return Op{*id, *library, *stamp, std::move(*body)};
}

std::expected<Op, json::Error> read_op(const json::Value& v) {
  std::optional<OpId> id;
  std::optional<LibraryId> library;
  std::optional<Stamp> stamp;
  std::optional<OpBody> body;
  // The counterpart of read_member for parsed values, without positions. The reader's type is left
  // open so that both function pointers and the lambda below can be passed.
  auto take = [](auto& slot, std::string_view name, const json::Value& x,
                 auto read) -> std::expected<void, json::Error> {
    if (slot) return std::unexpected(json::duplicate_field(name));
    auto r = read(x);
    if (!r) return std::unexpected(std::move(r.error()));
    slot.emplace(std::move(*r));
    return {};
  };
  // read_op_body is overloaded, so its bare name cannot be passed to a parameter of deduced type;
  // the lambda picks the version for parsed values.
  const auto read_body = [](const json::Value& x) { return read_op_body(x); };
  if (v.is_object()) {
    for (const json::Member& m : v.as_object()) {
      // Starts as success and stays so for an unknown member, which is thereby skipped.
      std::expected<void, json::Error> e;
      if (m.key == "id") {
        e = take(id, "id", m.value, &read_id<OpId>);
      } else if (m.key == "library") {
        e = take(library, "library", m.value, &read_id<LibraryId>);
      } else if (m.key == "stamp") {
        e = take(stamp, "stamp", m.value, &read_stamp);
      } else if (m.key == "body") {
        e = take(body, "body", m.value, read_body);
      }
      if (!e) return std::unexpected(std::move(e.error()));
    }
    if (!id) return std::unexpected(json::missing_field("id"));
    if (!library) return std::unexpected(json::missing_field("library"));
    if (!stamp) return std::unexpected(json::missing_field("stamp"));
    if (!body) return std::unexpected(json::missing_field("body"));
    return Op{*id, *library, *stamp, std::move(*body)};
  }
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    std::expected<void, json::Error> e;
    // Stops as soon as an element fails. Values are read before the length is known to be enough,
    // so a single bad element reports its own error, while a single good one fails next with
    // length 1.
    for (std::size_t i = 0; i < 4 && e; ++i) {
      if (i >= a.size()) return std::unexpected(json::invalid_length(i, "struct Op with 4 elements"));
      switch (i) {
        case 0: e = take(id, "id", a[i], &read_id<OpId>); break;
        case 1: e = take(library, "library", a[i], &read_id<LibraryId>); break;
        case 2: e = take(stamp, "stamp", a[i], &read_stamp); break;
        default: e = take(body, "body", a[i], read_body); break;
      }
    }
    if (!e) return std::unexpected(std::move(e.error()));
    // Comes after the element error, so five elements with a bad stamp report the stamp, not the
    // length.
    if (a.size() > 4) return std::unexpected(json::invalid_length(a.size(), json::elements_in_sequence(4)));
    return Op{*id, *library, *stamp, std::move(*body)};
  }
  return std::unexpected(json::invalid_type(v, "struct Op"));
}

}  // namespace brisolt::model
