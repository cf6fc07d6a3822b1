/*
 * Reads JSON text into Value trees, writes them back, and words the errors for text or values that
 * don't fit. Parser does the reading on a Reader's cursor: parse() runs it over a whole text,
 * while a caller who wants to stream steps through objects and arrays with Reader's own calls.
 * Both ways share the position, line count, nesting depth and pending-colon flag in Reader.
 * Integers stay apart from floating point from reading through typed reads to writing. A failure
 * travels back as an Error in std::expected, and reading doesn't resume after it.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "base/text.h"

namespace brisolt::json {

// ---------------------------------------------------------------------------------------
// Error

std::string Error::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// The first position set stays. An error placed deep inside a value thus keeps its exact spot when
// callers further out add their own, coarser one.
Error& Error::at(Position pos) & {
  if (!position) position = pos;
  return *this;
}

// The same for a temporary, so that `invalid_type(...).at(pos)` can be returned directly without a
// copy.
Error&& Error::at(Position pos) && {
  if (!position) position = pos;
  return std::move(*this);
}

// ---------------------------------------------------------------------------------------
// Value

bool Value::as_bool() const {
  // Precondition of this and the accessors below: the caller has checked the type. The assertion
  // is gone in release builds, where get_if gives null for another type and the dereference is
  // undefined.
  assert(type() == Type::boolean);
  return *std::get_if<bool>(&data_);
}
std::uint64_t Value::as_u64() const {
  assert(type() == Type::u64);
  return *std::get_if<std::uint64_t>(&data_);
}
std::int64_t Value::as_i64() const {
  assert(type() == Type::i64);
  return *std::get_if<std::int64_t>(&data_);
}
double Value::as_f64() const {
  assert(type() == Type::f64);
  return *std::get_if<double>(&data_);
}
const std::string& Value::as_string() const {
  assert(type() == Type::string);
  return *std::get_if<std::string>(&data_);
}
std::string& Value::as_string() {
  assert(type() == Type::string);
  return *std::get_if<std::string>(&data_);
}
const Array& Value::as_array() const {
  assert(type() == Type::array);
  return *std::get_if<Array>(&data_);
}
Array& Value::as_array() {
  assert(type() == Type::array);
  return *std::get_if<Array>(&data_);
}
const Object& Value::as_object() const {
  assert(type() == Type::object);
  return *std::get_if<Object>(&data_);
}
Object& Value::as_object() {
  assert(type() == Type::object);
  return *std::get_if<Object>(&data_);
}

// Linear search, which suits small objects. Null means either that the key is absent or that this
// value is no object, so callers needn't check the type first. Of equal keys it returns the first,
// whereas write_sorted and canonicalize keep the last.
const Value* Value::find(std::string_view key) const {
  const Object* obj = std::get_if<Object>(&data_);
  if (obj == nullptr) return nullptr;
  for (const Member& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---------------------------------------------------------------------------------------
// Reading

namespace {

// Outside the range of a byte: skip_ws returns bytes as 0 to 255, so even 0xFF can't be taken for
// the end of the text.
constexpr int kEof = -1;

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// True for the bytes a string takes over unexamined: 0x20 to 0x7F without the quote and the
// backslash. Everything that needs a decision is false, so that one lookup per byte ends the fast
// loop in string().
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// The recursive-descent core; a friend of Reader so it works on the cursor directly.
class Parser {
 public:
  using Result = std::expected<void, Error>;

  // Moves to the next byte that isn't whitespace and returns it without consuming it, or kEof.
  // This is the one place that counts lines; that is enough because a raw newline inside a string,
  // literal or number is never accepted as part of it.
  static int skip_ws(Reader& r) noexcept {
    const char* s = r.text_.data();
    const std::size_t n = r.text_.size();
    std::size_t i = r.pos_;
    while (i < n) {
      const char c = s[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (c == '\n') {
        ++i;
        ++r.line_;
        // Columns are counted from here, the first byte after the newline.
        r.line_start_ = i;
      } else {
        r.pos_ = i;
        return static_cast<unsigned char>(c);
      }
    }
    r.pos_ = i;
    return kEof;
  }

  // For a byte that was looked at but not consumed: the position is worked out as if it had been.
  // In `[1 2]` the cursor stands before the `2` with pos_ 3, and with line_start_ 0 the error
  // names column 4.
  static std::unexpected<Error> peek_fail(const Reader& r, const char* msg) {
    return std::unexpected(Error(msg, r.peek_position()));
  }
  // For a byte already consumed: the cursor is past it, so position() gives its column as it is.
  static std::unexpected<Error> here_fail(const Reader& r, const char* msg) {
    return std::unexpected(Error(msg, r.position()));
  }

  // The colon after a key is read late, by whichever call comes next, not together with the key.
  // Without a pending colon this does nothing, so the Reader calls that start a value can run it
  // unconditionally, also for array elements and the top-level value.
  static Result colon(Reader& r) {
    if (!r.colon_pending_) return {};
    const int c = skip_ws(r);
    if (c == ':') {
      ++r.pos_;
      r.colon_pending_ = false;
      return {};
    }
    if (c == kEof) return peek_fail(r, "EOF while parsing an object");
    return peek_fail(r, "expected `:`");
  }

  // The cursor must be on the opening bracket, which is consumed here. Depth is checked before it
  // is raised, so kMaxDepth containers may be open at once and the next one fails; this bounds the
  // recursion of value(). The matching decrement is in object_step and array_step, where the
  // closing bracket is consumed.
  static Result enter(Reader& r) {
    if (r.depth_ >= kMaxDepth) return peek_fail(r, "recursion limit exceeded");
    ++r.depth_;
    ++r.pos_;
    return {};
  }

  // After '{' or a member's value: the next key (true) or the end of the object (false).
  static std::expected<bool, Error> object_step(Reader& r, bool first, std::string& key) {
    // The end is tested before the comma, so `{}` and `{"a":1}` both finish here. From then on, a
    // step that isn't the first must see a comma.
    int c = skip_ws(r);
    if (c == '}') {
      ++r.pos_;
      --r.depth_;
      return false;
    }
    if (c == kEof) return peek_fail(r, "EOF while parsing an object");
    if (!first) {
      if (c != ',') return peek_fail(r, "expected `,` or `}`");
      ++r.pos_;
      c = skip_ws(r);
    }
    if (c == '"') {
      ++r.pos_;
      if (auto s = string(r, key); !s) return std::unexpected(std::move(s.error()));
      // The colon itself is left for colon() or Reader::peek, whichever runs first.
      r.colon_pending_ = true;
      return true;
    }
    // Reached only after a comma, since a brace without one has already ended the object above:
    // `{"a":1,}` fails here.
    if (c == '}') return peek_fail(r, "trailing comma");
    if (c == kEof) return peek_fail(r, "EOF while parsing a value");
    return peek_fail(r, "key must be a string");
  }

  // After '[' or an element: whether another element follows.
  static std::expected<bool, Error> array_step(Reader& r, bool first) {
    int c = skip_ws(r);
    if (c == ']') {
      ++r.pos_;
      --r.depth_;
      return false;
    }
    if (c == kEof) return peek_fail(r, "EOF while parsing a list");
    if (!first) {
      if (c != ',') return peek_fail(r, "expected `,` or `]`");
      ++r.pos_;
      c = skip_ws(r);
      if (c == ']') return peek_fail(r, "trailing comma");
      if (c == kEof) return peek_fail(r, "EOF while parsing a value");
    }
    // The cursor is on the element's first byte, which hasn't been judged yet: `[,1]` also gets
    // here, and value() then reports "expected value" at the comma.
    return true;
  }

  // Matches the remainder of null, true or false after the caller has consumed the first letter.
  // Each byte is consumed before it is compared, so the error names the offending one. What
  // follows the word isn't looked at: in `nullx` the x is left for the next step, such as
  // finish(), to reject.
  static Result ident(Reader& r, const char* rest) {
    const std::size_t n = r.text_.size();
    for (const char* p = rest; *p != '\0'; ++p) {
      if (r.pos_ >= n) return here_fail(r, "EOF while parsing a value");
      const char c = r.text_[r.pos_++];
      if (c != *p) return here_fail(r, "expected ident");
    }
    return {};
  }

  // The cursor is just past the opening quote.
  static Result string(Reader& r, std::string& out) {
    // Unsigned, because bytes from 0x80 up would be negative as plain char where char is signed,
    // and would index outside kPlainByte.
    const auto* s = reinterpret_cast<const unsigned char*>(r.text_.data());
    const std::size_t n = r.text_.size();
    std::size_t i = r.pos_;
    // Start of the bytes accepted but not yet copied to `out`. For `a\nb` the run "a" is stored at
    // the backslash, the newline is pushed, the run restarts at "b", and the closing quote appends
    // it.
    std::size_t run = i;
    bool copied = false;  // whether `out` already holds the text before `run`
    for (;;) {
      // Plain bytes: everything but the quote, the backslash, controls and non-ASCII.
      while (i < n && kPlainByte[s[i]]) ++i;
      if (i >= n) {
        r.pos_ = n;
        return here_fail(r, "EOF while parsing a string");
      }
      const unsigned char c = s[i];
      if (c == '"') {
        if (copied) {
          out.append(reinterpret_cast<const char*>(s + run), i - run);
        } else {
          // No escape occurred, so the whole string is copied at once. assign also discards what
          // the caller's string held before, such as the previous key.
          out.assign(reinterpret_cast<const char*>(s + run), i - run);
        }
        r.pos_ = i + 1;
        return {};
      }
      if (c >= 0x80) {
        // A well-formed sequence stays in the run and is copied byte for byte; an ill-formed one
        // fails the whole read instead of being replaced.
        const base::Utf8Sequence q = base::utf8_at(r.text_, i);
        if (!q.valid) {
          r.pos_ = i + 1;
          return here_fail(r, "invalid unicode code point");
        }
        i += q.size;
        continue;
      }
      if (c < 0x20) {
        r.pos_ = i + 1;
        return here_fail(r, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      // A backslash: flush the run, then decode the escape.
      if (copied) {
        out.append(reinterpret_cast<const char*>(s + run), i - run);
      } else {
        // The first escape replaces the old contents of `out`; later ones must append. This holds
        // even for an empty run, as when the string begins with an escape.
        out.assign(reinterpret_cast<const char*>(s + run), i - run);
        copied = true;
      }
      ++i;
      if (i >= n) {
        r.pos_ = n;
        return here_fail(r, "EOF while parsing a string");
      }
      const unsigned char e = s[i++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // hex4 works on the Reader's cursor, not on the local index, so `i` is handed over here
          // and taken back after the code point is stored.
          r.pos_ = i;
          std::uint32_t cp = 0;
          if (auto h = hex4(r, cp); !h) return h;
          // A low surrogate can't come first; one that follows a high surrogate is consumed in the
          // branch below and doesn't get here.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return here_fail(r, "lone leading surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (r.pos_ >= n) return here_fail(r, "EOF while parsing a string");
            if (s[r.pos_] != '\\') {
              ++r.pos_;
              return here_fail(r, "unexpected end of hex escape");
            }
            ++r.pos_;
            if (r.pos_ >= n) return here_fail(r, "EOF while parsing a string");
            if (s[r.pos_] != 'u') {
              ++r.pos_;
              return here_fail(r, "unexpected end of hex escape");
            }
            ++r.pos_;
            std::uint32_t lo = 0;
            if (auto h = hex4(r, lo); !h) return h;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              return here_fail(r, "lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::append_utf8(out, static_cast<char32_t>(cp));
          i = r.pos_;
          break;
        }
        default: r.pos_ = i; return here_fail(r, "invalid escape");
      }
      // The next run begins after the escape, whose decoded form is already in `out`.
      run = i;
    }
  }

  // Reads exactly four hex digits, of either case, most significant first: "00e9" gives 0xE9. The
  // cursor ends past the last byte looked at, also on failure.
  static Result hex4(Reader& r, std::uint32_t& cp) {
    const std::size_t n = r.text_.size();
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (r.pos_ >= n) {
        r.pos_ = n;
        return here_fail(r, "EOF while parsing a string");
      }
      const int h = hex_value(static_cast<unsigned char>(r.text_[r.pos_++]));
      if (h < 0) return here_fail(r, "invalid escape");
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    return {};
  }

  // The cursor is at '-' or a digit.
  static Result number(Reader& r, Value& out) {
    // Scans the token by JSON's grammar while collecting the integer part in `mag`. A non-negative
    // integer that fits becomes u64 and a negative one i64; a fraction, an exponent or too many
    // digits leads to a second reading of the same text as a double.
    const char* s = r.text_.data();
    const std::size_t n = r.text_.size();
    const std::size_t start = r.pos_;
    std::size_t i = start;
    const bool negative = s[i] == '-';
    if (negative) ++i;
    if (i >= n) {
      r.pos_ = i;
      return here_fail(r, "invalid number");
    }
    std::uint64_t mag = 0;
    bool overflow = false;
    // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, while `01` fails at the 1.
    if (s[i] == '0') {
      ++i;
      if (i < n && is_digit(s[i])) {
        r.pos_ = i;
        return peek_fail(r, "invalid number");
      }
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < n && is_digit(s[i])) {
        const unsigned d = static_cast<unsigned>(s[i] - '0');
        // Tests whether mag * 10 + d would fit before computing it. The largest value ends in 5:
        // with mag 1844674407370955161 a next digit 5 still passes, but 6 lowers the bound to
        // 1844674407370955160 and sets overflow. The scan goes on regardless, since the double
        // needs the end of the token.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) mag = mag * 10 + d;
        ++i;
      }
    } else {
      r.pos_ = i + 1;
      return here_fail(r, "invalid number");
    }
    bool is_float = false;
    // At least one digit must follow the point, so `1.` is an error. Even `1.0` counts as floating
    // point, which the integer reads further down refuse.
    if (i < n && s[i] == '.') {
      is_float = true;
      ++i;
      if (i >= n || !is_digit(s[i])) {
        r.pos_ = i;
        return peek_fail(r, "invalid number");
      }
      while (i < n && is_digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      is_float = true;
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= n || !is_digit(s[i])) {
        r.pos_ = i;
        return peek_fail(r, "invalid number");
      }
      while (i < n && is_digit(s[i])) ++i;
    }
    r.pos_ = i;
    if (!is_float && !overflow) {
      if (!negative) {
        out = Value(mag);
        return {};
      }
      // The bound is 2^63, the magnitude of the smallest i64. Negating in unsigned arithmetic
      // avoids the signed overflow that this one value would cause: 0 - 2^63 wraps to 2^63, which
      // converts to the minimum.
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        out = Value(static_cast<std::int64_t>(0 - mag));
        return {};
      }
      // "-0" and negatives beyond i64 are floating point, as the reference reader has it.
    }
    double d = 0;
    // Takes the token from its sign on, independent of the locale. The grammar was checked above,
    // because from_chars by itself would accept forms JSON forbids, such as `01`.
    const auto res = std::from_chars(s + start, s + i, d);
    // from_chars reports the same error for too large and too small. `1e400` is refused, but
    // `1e-400` becomes zero with the sign of its text.
    if (res.ec == std::errc::result_out_of_range) {
      if (!tiny_magnitude(std::string_view(s + start, i - start))) {
        return here_fail(r, "number out of range");
      }
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != s + i) {
      return here_fail(r, "invalid number");
    }
    out = Value(d);
    return {};
  }

  // Whether an out-of-range number text is too small rather than too large.
  static bool tiny_magnitude(std::string_view t) {
    // Works out the decimal exponent of the first nonzero digit from the text alone, then adds the
    // written exponent. For "0.00012e-400" three zeros follow the point, so the digit 1 has
    // exponent -4 and the sum is -404: too small. For "123e400" it is 2 + 400: too large.
    std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
    std::int64_t point = 0;  // decimal exponent of the first significant digit
    bool seen = false, after_point = false;
    std::int64_t int_digits = 0, leading_frac_zeros = 0;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
      if (t[i] == '.') {
        after_point = true;
        continue;
      }
      if (!after_point) {
        // Zeros before the first nonzero digit don't count towards the integer part's length.
        if (seen || t[i] != '0') {
          seen = true;
          ++int_digits;
        }
      } else if (!seen) {
        if (t[i] == '0') {
          ++leading_frac_zeros;
        } else {
          seen = true;
        }
      }
    }
    // Digits that are all zero make the number zero whatever its exponent.
    if (!seen) return true;
    point = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
    std::int64_t e = 0;
    if (i < t.size()) {
      ++i;
      bool neg = false;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
      for (; i < t.size(); ++i) {
        // Digits stop counting once `e` has reached 10^9, so it stays below 10^10 and can't
        // overflow however long the exponent is, while its sign still decides the result.
        if (e < 1'000'000'000) e = e * 10 + (t[i] - '0');
      }
      if (neg) e = -e;
    }
    // The text is known to be out of a double's range, so the sign of the sum is enough; the exact
    // limits don't matter.
    return point + e < 0;
  }

  // Chooses by the first byte and recurses for elements and members, with the depth bounded by
  // enter(). On failure `out` may be left unset or, for a container, without the part already
  // read.
  static Result value(Reader& r, Value& out) {
    const int c = skip_ws(r);
    switch (c) {
      case kEof: return peek_fail(r, "EOF while parsing a value");
      case 'n':
        ++r.pos_;
        if (auto e = ident(r, "ull"); !e) return e;
        out = Value();
        break;
      case 't':
        ++r.pos_;
        if (auto e = ident(r, "rue"); !e) return e;
        out = Value(true);
        break;
      case 'f':
        ++r.pos_;
        if (auto e = ident(r, "alse"); !e) return e;
        out = Value(false);
        break;
      case '"': {
        ++r.pos_;
        std::string s;
        if (auto e = string(r, s); !e) return e;
        out = Value(std::move(s));
        break;
      }
      case '[': {
        if (auto e = enter(r); !e) return e;
        Array items;
        for (bool first = true;; first = false) {
          auto more = array_step(r, first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
          // The element is made first and then filled in place, which saves moving a finished
          // subtree. The reference stays valid because the recursive call grows only its own
          // containers.
          items.emplace_back();
          if (auto e = value(r, items.back()); !e) return e;
        }
        out = Value(std::move(items));
        break;
      }
      case '{': {
        if (auto e = enter(r); !e) return e;
        Object members;
        members.reserve(4);
        std::string key;
        for (bool first = true;; first = false) {
          auto more = object_step(r, first, key);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
          if (auto e = colon(r); !e) return e;
          // Members keep the order of the text, and equal keys are all kept: `{"a":1,"a":2}` gives
          // two members. Whoever uses the object decides what a duplicate means.
          members.push_back(Member{std::move(key), Value()});
          key = std::string();
          if (auto e = value(r, members.back().value); !e) return e;
        }
        out = Value(std::move(members));
        break;
      }
      default:
        // The first byte isn't consumed here, unlike in the other cases, because number() needs
        // the sign or digit itself.
        if (c == '-' || is_digit(c)) {
          if (auto e = number(r, out); !e) return e;
          break;
        }
        return peek_fail(r, "expected value");
    }
    // Recorded for containers too, after their closing bracket, so a later complaint about the
    // value can name where it ended.
    out.set_end(r.position());
    return {};
  }
};

Reader::Reader(std::string_view text) noexcept : text_(text) {}

// Shows the first byte of the next value, consuming whitespace and a pending colon on the way. If
// the colon is missing, the flag stays set and the byte found is returned, so the call that reads
// the value reports the error. '\0' stands for the end of the text.
char Reader::peek() noexcept {
  int c = Parser::skip_ws(*this);
  if (colon_pending_ && c == ':') {
    ++pos_;
    colon_pending_ = false;
    c = Parser::skip_ws(*this);
  }
  return c == kEof ? '\0' : static_cast<char>(c);
}

std::expected<Value, Error> Reader::value() {
  if (auto c = Parser::colon(*this); !c) return std::unexpected(std::move(c.error()));
  Value v;
  if (auto e = Parser::value(*this, v); !e) return std::unexpected(std::move(e.error()));
  return v;
}

// Parses the value in full and drops it, so a skipped value must be as well-formed as one that is
// used.
std::expected<void, Error> Reader::skip_value() {
  auto v = value();
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

std::expected<void, Error> Reader::enter_object() {
  if (auto c = Parser::colon(*this); !c) return c;
  const int c = Parser::skip_ws(*this);
  // Precondition: the caller has seen the brace through peek(). enter() consumes whatever byte
  // stands there.
  assert(c == '{');
  (void)c;
  return Parser::enter(*this);
}

std::expected<bool, Error> Reader::next_key(std::string& key) {
  if (auto c = Parser::colon(*this); !c) return std::unexpected(std::move(c.error()));
  // Right after '{' the previous byte is that brace; after a value it never is.
  const bool first = pos_ > 0 && text_[pos_ - 1] == '{';
  return Parser::object_step(*this, first, key);
}

std::expected<void, Error> Reader::enter_array() {
  if (auto c = Parser::colon(*this); !c) return c;
  const int c = Parser::skip_ws(*this);
  assert(c == '[');
  (void)c;
  return Parser::enter(*this);
}

std::expected<bool, Error> Reader::next_element() {
  // As in next_key: no value ends in `[`, so that byte directly before the cursor means that no
  // element has been read yet. The same order of calls applies.
  const bool first = pos_ > 0 && text_[pos_ - 1] == '[';
  return Parser::array_step(*this, first);
}

// To be called after the top-level value; whitespace may follow it, but nothing else.
std::expected<void, Error> Reader::finish() {
  if (Parser::skip_ws(*this) != kEof) return Parser::peek_fail(*this, "trailing characters");
  return {};
}

// The column is the number of bytes consumed on this line, so a multi-byte character counts more
// than once.
Position Reader::position() const noexcept { return Position{line_, static_cast<std::uint32_t>(pos_ - line_start_)}; }

Position Reader::peek_position() const noexcept {
  if (pos_ >= text_.size()) return position();
  // A newline that would be consumed next belongs to the line after it, at column 0. At the end of
  // the text there is no next byte, and the cursor's own position is used.
  if (text_[pos_] == '\n') return Position{line_ + 1, 0};
  return Position{line_, static_cast<std::uint32_t>(pos_ + 1 - line_start_)};
}

Error Reader::error(std::string message) const { return Error(std::move(message), peek_position()); }

// Reads the unwanted value in order to describe it, so the cursor ends after it and the error is
// placed there. If the value is itself malformed, that syntax error is returned instead.
Error Reader::invalid_type_here(std::string_view expected) {
  auto v = value();
  if (!v) return std::move(v.error());
  return invalid_type(*v, expected).at(position());
}

// Accepts exactly one value: text after it is an error, and so is empty text.
std::expected<Value, Error> parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (auto e = Parser::value(r, v); !e) return std::unexpected(std::move(e.error()));
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return v;
}

// ---------------------------------------------------------------------------------------
// Number text

namespace {

// Lays out shortest digits (as std::to_chars writes them in scientific form, "d.ddde±xx")
// by the data model's rule: plain for lo <= exponent <= hi, else exponent form.
void lay_out(std::string& out, const char* first, const char* last, int lo, int hi, bool plus_sign) {
  // Gathers the digits without sign and point, and the exponent f of the first one: "1.25e+01"
  // gives "125" and 1. The shortest form of a double has at most 17 digits, so the buffer
  // suffices.
  char digits[24];
  int n = 0;
  const char* p = first;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  for (; p < last && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int f = 0;
  // from_chars reads a minus but not a plus, which therefore has to be stepped over.
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, last, f);
  while (n > 1 && digits[n - 1] == '0') --n;
  if (f >= lo && f <= hi) {
    // Plain form, by where the point falls. Digits "15" with f 3 are padded to "1500.0"; "125"
    // with f 1 is split into "12.5"; "125" with f -3 gets two zeros in front, "0.00125". The ".0"
    // makes a whole number read back as f64 instead of an integer.
    if (f >= n - 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(f - n + 1), '0');
      out.append(".0");
    } else if (f >= 0) {
      out.append(digits, static_cast<std::size_t>(f + 1));
      out.push_back('.');
      out.append(digits + f + 1, static_cast<std::size_t>(n - f - 1));
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-f - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  if (f < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  // Written anew from the number because to_chars pads the exponent to two digits: "e-07" becomes
  // "e-7".
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, f < 0 ? -f : f);
  out.append(buf, r.ptr);
}

// A template so that a float is shortened as a float: 0.1f gives "0.1", while widening it to
// double first would give "0.10000000149011612".
template <typename F>
void write_float(std::string& out, F v, int lo, int hi, bool plus_sign) {
  // JSON has no text for NaN or infinity, so they become null and don't survive a round trip.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    // Zero's sign is kept: "-0.0" reads back as negative zero.
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  lay_out(out, buf, r.ptr, lo, hi, plus_sign);
}

}  // namespace

// The widths differ in where the plain form ends: 1e-6 is "0.000001" as f32 but "1e-6" as f64, and
// 1e13 is "1e+13" as f32 but "10000000000000.0" as f64.
void write_f32(std::string& out, float v) { write_float(out, v, -6, 12, true); }
void write_f64(std::string& out, double v) { write_float(out, v, -5, 15, true); }

std::string f32_text(float v) {
  std::string s;
  write_f32(s, v);
  return s;
}

std::string f64_text(double v) {
  std::string s;
  write_f64(s, v);
  return s;
}

void write_u64(std::string& out, std::uint64_t v) {
  // The longest results take 20 characters, here and in write_i64. to_chars adds no terminator, so
  // the end comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---------------------------------------------------------------------------------------
// Messages

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

std::string describe_float(double v) {
  std::string s = "floating point `";
  // NaN and infinity are named here, since write_float would turn them into "null".
  if (std::isnan(v)) {
    s += "NaN";
  } else if (std::isinf(v)) {
    s += v < 0 ? "-inf" : "inf";
  } else {
    // The reference reader tells floats in its shortest form, exponents without '+'.
    write_float(s, v, -5, 15, false);
  }
  s += '`';
  return s;
}

std::string describe_string(std::string_view s) { return "string " + debug_quote(s); }

// The "unexpected" half of a message. Scalars show their value; containers are only named, which
// keeps messages short.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::null: return "null";
    case Type::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::u64: return describe_unsigned(v.as_u64());
    case Type::i64: return describe_signed(v.as_i64());
    case Type::f64: return describe_float(v.as_f64());
    case Type::string: return describe_string(v.as_string());
    case Type::array: return "sequence";
    case Type::object: return "map";
  }
  return {};
}

// Words a choice for a message: "`a`", "`a` or `b`", and from three names on "one of `a`, `b`,
// `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

std::string one_of(std::initializer_list<std::string_view> names) {
  // The span borrows the list's storage, which outlives this call.
  return one_of(std::span<const std::string_view>(names.begin(), names.size()));
}

// This and the error builders below leave the position unset; the caller adds it with Error::at
// where it knows one.
Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

Error unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  if (names.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", got));
  return Error(fmt::format("unknown variant `{}`, expected {}", got, one_of(names)));
}

Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> names) {
  return unknown_variant(got, std::span<const std::string_view>(names.begin(), names.size()));
}

// For a value of the wrong kind, such as a string where a number belongs. invalid_value is for the
// right kind with unacceptable contents, such as 300 for a u8.
Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error invalid_type(const Value& got, std::string_view expected) { return invalid_type(describe(got), expected); }

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error invalid_value(const Value& got, std::string_view expected) { return invalid_value(describe(got), expected); }

Error invalid_length(std::size_t len, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", len, expected));
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

// ---------------------------------------------------------------------------------------
// Typed reads

std::expected<bool, Error> read_bool(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, Error> read_string(const Value& v) {
  if (v.is_string()) return v.as_string();
  return std::unexpected(invalid_type(v, "a string"));
}

namespace {

// Accepts integers only, within T's range. A floating-point value is the wrong type even when it
// is whole, so `1.0` and `-0` are refused.
template <typename T>
std::expected<T, Error> read_integer(const Value& v, std::string_view name) {
  using L = std::numeric_limits<T>;
  switch (v.type()) {
    case Type::u64:
      if (v.as_u64() <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(v.as_u64());
      return std::unexpected(invalid_value(describe_unsigned(v.as_u64()), name));
    case Type::i64:
      // Only the lower bound is tested, because number() stores just negative integers as i64. An
      // unsigned T has no branch to take and refuses them all.
      if constexpr (L::is_signed) {
        if (v.as_i64() >= static_cast<std::int64_t>(L::min())) return static_cast<T>(v.as_i64());
      }
      return std::unexpected(invalid_value(describe_signed(v.as_i64()), name));
    // Listed instead of a default so that the compiler can warn here when Type gains a member.
    case Type::null:
    case Type::boolean:
    case Type::f64:
    case Type::string:
    case Type::array:
    case Type::object: break;
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::expected<std::uint8_t, Error> read_u8(const Value& v) { return read_integer<std::uint8_t>(v, "u8"); }
std::expected<std::uint16_t, Error> read_u16(const Value& v) { return read_integer<std::uint16_t>(v, "u16"); }
std::expected<std::uint32_t, Error> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, Error> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::expected<std::int16_t, Error> read_i16(const Value& v) { return read_integer<std::int16_t>(v, "i16"); }
std::expected<std::int32_t, Error> read_i32(const Value& v) { return read_integer<std::int32_t>(v, "i32"); }
std::expected<std::int64_t, Error> read_i64(const Value& v) { return read_integer<std::int64_t>(v, "i64"); }

std::expected<float, Error> read_f32(const Value& v) {
  switch (v.type()) {
    // Integers are accepted as floating point and rounded to the nearest value float can hold:
    // 16777217 becomes 16777216.
    case Type::u64: return static_cast<float>(v.as_u64());
    case Type::i64: return static_cast<float>(v.as_i64());
    case Type::f64: {
      const double d = v.as_f64();
      // Beyond the largest float plus half an ulp rounds to infinity (a plain cast is undefined).
      constexpr double kOverflow = 3.4028235677973366e38;
      // The bound lies exactly halfway between the largest float and the next step, and a tie
      // rounds away to infinity, hence >=. Anything between the largest float and the bound still
      // rounds down to it.
      if (d >= kOverflow) return std::numeric_limits<float>::infinity();
      if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
      return static_cast<float>(d);
    }
    case Type::null:
    case Type::boolean:
    case Type::string:
    case Type::array:
    case Type::object: break;
  }
  return std::unexpected(invalid_type(v, "f32"));
}

std::expected<double, Error> read_f64(const Value& v) {
  switch (v.type()) {
    // Exact up to 2^53; beyond that it rounds, so 9007199254740993 becomes 9007199254740992.
    case Type::u64: return static_cast<double>(v.as_u64());
    case Type::i64: return static_cast<double>(v.as_i64());
    case Type::f64: return v.as_f64();
    case Type::null:
    case Type::boolean:
    case Type::string:
    case Type::array:
    case Type::object: break;
  }
  return std::unexpected(invalid_type(v, "f64"));
}

// ---------------------------------------------------------------------------------------
// Debug quoting

namespace {

// Both ends belong to the range.
struct CodeRange {
  std::uint32_t first, last;
};

// The binary search in unprintable() needs these ranges in ascending order and without overlap.
constexpr CodeRange kUnprintable[] = {
#include "base/internal/unicode_unprintable.inc"
};

bool unprintable(std::uint32_t cp) {
  // Finds the first range that starts after cp; only the one before it can contain cp. With ranges
  // 10-20 and 30-40, 25 steps back to 10-20 and fails its upper end, while 35 steps back to 30-40
  // and matches.
  const auto* it = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), cp,
                                    [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
  if (it == std::begin(kUnprintable)) return false;
  --it;
  return cp <= it->last;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Unlike lossy_utf8, each byte of an ill-formed sequence gets its own U+FFFD.
    const base::Utf8Sequence q = base::utf8_at(text, i);
    if (!q.valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto cp = static_cast<std::uint32_t>(q.cp);
    if (unprintable(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(i, q.size));
    }
    i += q.size;
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// Bytes that a JSON string cannot hold as they are.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// Copies stretches that need no escape in one piece and escapes the bytes between them. Non-ASCII
// bytes pass through unchanged and unchecked, so the output is valid UTF-8 only if the input was.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  // The rest after the last escape, or the whole string if there was none.
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

namespace {

// Writes compact text, without whitespace, and passes `sorted` down so that nested objects follow
// the same rule. Unsorted output keeps the members' order and any duplicates.
void write_value(std::string& out, const Value& v, bool sorted) {
  switch (v.type()) {
    case Type::null: out.append("null"); return;
    case Type::boolean: out.append(v.as_bool() ? "true" : "false"); return;
    case Type::u64: write_u64(out, v.as_u64()); return;
    case Type::i64: write_i64(out, v.as_i64()); return;
    case Type::f64: write_f64(out, v.as_f64()); return;
    case Type::string: write_string(out, v.as_string()); return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item, sorted);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      const Object& members = v.as_object();
      out.push_back('{');
      if (!sorted) {
        bool first = true;
        for (const Member& m : members) {
          if (!first) out.push_back(',');
          first = false;
          write_string(out, m.key);
          out.push_back(':');
          write_value(out, m.value, sorted);
        }
      } else {
        // The value is const, so indices are sorted instead of the members, which also avoids
        // copying subtrees.
        std::vector<std::size_t> order(members.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Must be stable: equal keys then stay in written order, and the last of a group is the
        // last written. `{"b":1,"a":2,"b":3}` gives the order 1, 0, 2; index 0 is skipped, leaving
        // {"a":2,"b":3}.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
        bool first = true;
        for (std::size_t k = 0; k < order.size(); ++k) {
          // Of equal keys only the last written counts.
          if (k + 1 < order.size() && members[order[k + 1]].key == members[order[k]].key) continue;
          const Member& m = members[order[k]];
          if (!first) out.push_back(',');
          first = false;
          write_string(out, m.key);
          out.push_back(':');
          write_value(out, m.value, sorted);
        }
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write(std::string& out, const Value& v) { write_value(out, v, false); }
void write_sorted(std::string& out, const Value& v) { write_value(out, v, true); }

std::string to_string(const Value& v) {
  std::string s;
  write(s, v);
  return s;
}

// Does to the tree itself what write_sorted does in its output: sorts the members by key at every
// level and keeps the last of equal keys. Plain write() then gives the same text as
// write_sorted().
void canonicalize(Value& v) {
  if (v.is_array()) {
    for (Value& item : v.as_array()) canonicalize(item);
    return;
  }
  if (!v.is_object()) return;
  Object& members = v.as_object();
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  Object kept;
  kept.reserve(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    // Compares only with the next member, which hasn't been moved from yet, so its key is still
    // whole.
    if (k + 1 < members.size() && members[k + 1].key == members[k].key) continue;
    kept.push_back(std::move(members[k]));
    // Runs after the choice, so no work goes into members that are dropped.
    canonicalize(kept.back().value);
  }
  members = std::move(kept);
}

}  // namespace brisolt::json
