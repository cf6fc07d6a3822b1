// The project's one JSON facility: a value tree, a strict reader with exact messages and
// line/column positions, a pull reader for records that must look at members as they come,
// and a compact writer with the number texts the data model depends on to the character.
//
// Messages follow the wording of Rust's serde_json, which peers and stored catalogs expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace brisolt::json {

// Where reading stopped: line from 1, column in bytes into that line (the column of the
// last byte read, so the first byte of a line is column 1).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading failure: the message and, when found while scanning text, where.
// Displayed as "msg" or "msg at line L column C".
struct Error {
  std::string message;
  std::optional<Position> position;

  Error() = default;
  explicit Error(std::string msg, std::optional<Position> pos = std::nullopt)
      : message(std::move(msg)), position(pos) {}

  std::string to_string() const;
  // Attaches `pos` unless a position is already there; returns *this.
  Error& at(Position pos) &;
  Error&& at(Position pos) &&;
  friend bool operator==(const Error&, const Error&) = default;
};

// ---------------------------------------------------------------------------------------
// Value tree

enum class Type : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in the order written; duplicates are kept so typed readers can report them.
using Object = std::vector<Member>;

// One JSON value. Numbers keep their written kind: a non-negative integer that fits 64 bits
// is u64, a negative one that fits is i64, everything else (fraction, exponent, overflow,
// and "-0") is f64. Positions are ignored by ==.
class Value {
 public:
  // Defined below Member: building the variant needs Member complete (clang insists).
  Value() noexcept;  // null
  Value(std::nullptr_t) noexcept;
  explicit Value(bool b) noexcept;
  explicit Value(std::uint64_t v) noexcept;
  explicit Value(std::int64_t v) noexcept;
  explicit Value(double v) noexcept;
  explicit Value(std::string s) noexcept;
  explicit Value(std::string_view s);
  explicit Value(const char* s);
  explicit Value(Array a) noexcept;
  explicit Value(Object o) noexcept;

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  bool is_null() const noexcept { return type() == Type::null; }
  bool is_bool() const noexcept { return type() == Type::boolean; }
  bool is_number() const noexcept { return type() == Type::u64 || type() == Type::i64 || type() == Type::f64; }
  bool is_integer() const noexcept { return type() == Type::u64 || type() == Type::i64; }
  bool is_string() const noexcept { return type() == Type::string; }
  bool is_array() const noexcept { return type() == Type::array; }
  bool is_object() const noexcept { return type() == Type::object; }

  // Accessors; the type must match (checked by assert).
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_f64() const;  // the stored double only (not a conversion)
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The first member named `key` of an object, or nullptr (also when not an object).
  const Value* find(std::string_view key) const;

  // Where reading stopped right after this value; {0,0} for values built in code.
  Position end() const noexcept { return end_; }
  void set_end(Position p) noexcept { end_ = p; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : data_(b) {}
inline Value::Value(std::uint64_t v) noexcept : data_(v) {}
inline Value::Value(std::int64_t v) noexcept : data_(v) {}
inline Value::Value(double v) noexcept : data_(v) {}
inline Value::Value(std::string s) noexcept : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) noexcept : data_(std::move(a)) {}
inline Value::Value(Object o) noexcept : data_(std::move(o)) {}

// ---------------------------------------------------------------------------------------
// Reading

// Nesting limit: the outermost value is level 1; level 128 fails.
inline constexpr int kMaxDepth = 127;

// Reads exactly one value from `text`; white space (space, tab, line feed, carriage return)
// may follow it, anything else fails with "trailing characters". Errors carry positions.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

// A pull reader over one text, for records that must act on members as they are read
// (a tag member that may stand anywhere, errors that must stop the scan early). Depth is
// counted across value(), enter_object() and enter_array() together.
//
//   Reader r(text);
//   if (r.peek() == '{') { enter_object(); while (next_key(k)) { ... value() ... } }
//   finish();
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept;

  // Skips white space (and the ':' after a key just read); the next byte, or '\0' at the
  // end of the text.
  char peek() noexcept;

  // Reads one whole value at the cursor.
  [[nodiscard]] std::expected<Value, Error> value();
  // Reads and discards one whole value (still fully checked).
  [[nodiscard]] std::expected<void, Error> skip_value();

  // The cursor must be at '{' (after white space). Counts one nesting level.
  [[nodiscard]] std::expected<void, Error> enter_object();
  // Reads the separator and the next key; false when the object ended (its '}' is consumed
  // and the nesting level released). `key` is overwritten. The key's ':' is checked by the
  // next read, so a caller can refuse a repeated key first.
  [[nodiscard]] std::expected<bool, Error> next_key(std::string& key);

  // The cursor must be at '['. Counts one nesting level.
  [[nodiscard]] std::expected<void, Error> enter_array();
  // Reads the separator before the next element; false when the array ended (its ']' is
  // consumed and the nesting level released).
  [[nodiscard]] std::expected<bool, Error> next_element();

  // Only white space may remain; else "trailing characters".
  [[nodiscard]] std::expected<void, Error> finish();

  // Position after the last byte consumed.
  Position position() const noexcept;
  // Position of the next byte (the last byte at the end of the text).
  Position peek_position() const noexcept;
  // An error with the message at peek_position().
  Error error(std::string message) const;
  // "invalid type: <the value at the cursor>, expected <expected>", reading that value to
  // describe it (a syntax error found while doing so wins), at the position after it.
  Error invalid_type_here(std::string_view expected);

  std::size_t offset() const noexcept { return pos_; }
  std::string_view text() const noexcept { return text_; }

 private:
  friend class Parser;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  int depth_ = 0;
  bool colon_pending_ = false;  // a key was read; its ':' is checked by the next read
};

// ---------------------------------------------------------------------------------------
// The typed readers' messages (serde's wording)

// How an unexpected value is told in "invalid type"/"invalid value" messages: null,
// "boolean `true`", "integer `1`", "integer `-1`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Value& v);
std::string describe_unsigned(std::uint64_t v);   // integer `5`
std::string describe_signed(std::int64_t v);      // integer `-5`
std::string describe_float(double v);             // floating point `1.5`
std::string describe_string(std::string_view s);  // string "x"

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string one_of(std::initializer_list<std::string_view> names);

Error missing_field(std::string_view name);    // missing field `name`
Error duplicate_field(std::string_view name);  // duplicate field `name`
// unknown variant `got`, expected one_of(names) (or ", there are no variants")
Error unknown_variant(std::string_view got, std::span<const std::string_view> names);
Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> names);
Error invalid_type(const Value& got, std::string_view expected);
Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_value(const Value& got, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error invalid_length(std::size_t len, std::string_view expected);  // invalid length N, expected X
// "N elements in sequence", "1 element in sequence" (for the surplus-array message).
std::string elements_in_sequence(std::size_t n);

// Typed reads of one value with serde's rules and messages.
// Booleans: true/false only ("a boolean"). Strings: JSON strings only ("a string").
[[nodiscard]] std::expected<bool, Error> read_bool(const Value& v);
[[nodiscard]] std::expected<std::string, Error> read_string(const Value& v);
// Integers: JSON integers within range; the expected text is the type name ("u8", "u32",
// "i16", "u64"...). Out of range: invalid value; fraction or other types: invalid type.
[[nodiscard]] std::expected<std::uint8_t, Error> read_u8(const Value& v);
[[nodiscard]] std::expected<std::uint16_t, Error> read_u16(const Value& v);
[[nodiscard]] std::expected<std::uint32_t, Error> read_u32(const Value& v);
[[nodiscard]] std::expected<std::uint64_t, Error> read_u64(const Value& v);
[[nodiscard]] std::expected<std::int16_t, Error> read_i16(const Value& v);
[[nodiscard]] std::expected<std::int32_t, Error> read_i32(const Value& v);
[[nodiscard]] std::expected<std::int64_t, Error> read_i64(const Value& v);
// Any JSON number; integers are converted exactly-rounded straight to the target type
// (so a u64 goes to f32 without passing through f64). Expected text "f32" / "f64".
[[nodiscard]] std::expected<float, Error> read_f32(const Value& v);
[[nodiscard]] std::expected<double, Error> read_f64(const Value& v);

// Rust's {:?} of a string: in double quotes, with \" \\ \0 \t \r \n escaped and characters
// that are not printable (controls, format characters, separators other than the space,
// combining marks, unassigned code points) as \u{hex}. Each invalid UTF-8 byte shows as U+FFFD.
std::string debug_quote(std::string_view s);

// ---------------------------------------------------------------------------------------
// Writing (compact: no white space outside strings)

// Appends `s` as a JSON string: \" \\ escaped; controls below 0x20 as \b \t \n \f \r or
// \u00xx (lower-case hex); everything else, non-ASCII included, as its bytes.
void write_string(std::string& out, std::string_view s);

// The f32 number text: shortest round-trip digits; plain layouts for exponents -6..12
// (whole numbers end in ".0"), else d.ddde-7 / d.ddde+13; zero as 0.0 or -0.0; NaN and
// infinities as null.
void write_f32(std::string& out, float v);
// The f64 number text: the same rule with plain layouts for exponents -5..15.
void write_f64(std::string& out, double v);
std::string f32_text(float v);
std::string f64_text(double v);

void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);

// Writes a value tree compactly; objects keep their member order and duplicates.
void write(std::string& out, const Value& v);
std::string to_string(const Value& v);

// Writes like write(), but every object's members come out sorted by key bytes and of
// members with equal keys only the last is written (as a map built from the text holds).
void write_sorted(std::string& out, const Value& v);

// Sorts every object's members by key bytes, recursively; of members with equal keys the
// last one written is kept (as a map built from the text would hold).
void canonicalize(Value& v);

// A streaming writer that places commas and colons itself.
//   Writer w(out); w.begin_object(); w.key("a"); w.u64(1); w.end_object();
class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(&out) {}

  void null() {
    pre();
    out_->append("null");
  }
  void boolean(bool b) {
    pre();
    out_->append(b ? "true" : "false");
  }
  void u64(std::uint64_t v) {
    pre();
    write_u64(*out_, v);
  }
  void i64(std::int64_t v) {
    pre();
    write_i64(*out_, v);
  }
  void f32(float v) {
    pre();
    write_f32(*out_, v);
  }
  void f64(double v) {
    pre();
    write_f64(*out_, v);
  }
  void string(std::string_view s) {
    pre();
    write_string(*out_, s);
  }
  void value(const Value& v) {
    pre();
    write(*out_, v);
  }
  void sorted_value(const Value& v) {
    pre();
    write_sorted(*out_, v);
  }
  // Text that is already one compact JSON value.
  void raw(std::string_view json) {
    pre();
    out_->append(json);
  }

  void begin_object() {
    pre();
    out_->push_back('{');
    comma_ = false;
  }
  void end_object() {
    out_->push_back('}');
    comma_ = true;
  }
  void begin_array() {
    pre();
    out_->push_back('[');
    comma_ = false;
  }
  void end_array() {
    out_->push_back(']');
    comma_ = true;
  }
  // The next call writes the member's value.
  void key(std::string_view k) {
    pre();
    write_string(*out_, k);
    out_->push_back(':');
    comma_ = false;
  }

  std::string& out() noexcept { return *out_; }

 private:
  void pre() {
    if (comma_) out_->push_back(',');
    comma_ = true;
  }
  std::string* out_;
  bool comma_ = false;
};

}  // namespace brisolt::json

template <>
struct fmt::formatter<brisolt::json::Error> : fmt::formatter<std::string_view> {
  auto format(const brisolt::json::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
