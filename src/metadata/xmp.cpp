/*
 * Cuts an XMP packet out of raw bytes and turns packet text into an Xmp value. The text first
 * loses its undeclared entity references, then goes to Expat, whose handlers share one State
 * through the user-data pointer. A start tag picks the property being read, character data gathers
 * in State::text, and the end tag stores the trimmed text. Keywords collect in two lists that are
 * merged only after parsing ends, whether or not it ended in an error.
 */
#include "metadata/xmp.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <expat.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "metadata/internal/search.h"

namespace brisolt::metadata::xmp {
namespace {

// Has no closing '>', because attributes may follow the element name in the opening tag.
constexpr std::string_view kOpen = "<x:xmpmeta";
constexpr std::string_view kClose = "</x:xmpmeta>";

// The parser is created without namespace handling, so names arrive with their prefix. Only the
// part after the first colon is compared: "xmp:Rating" and "Rating" both match "Rating".
std::string_view local_name(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string_view trim(std::string_view s) { return base::trim_unicode(s); }

// Bytes from 0x80 up are accepted whole, so names with multi-byte UTF-8 characters pass without
// being decoded.
bool name_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// Length of a "&name;" reference to an entity other than the five predefined ones at `i`, or 0.
std::size_t undeclared_reference(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  // A character reference such as "&#38;" ends here, since '#' cannot start a name; it is left in
  // the text for Expat to resolve.
  if (j >= s.size() || !name_start(static_cast<unsigned char>(s[j]))) return 0;
  while (j < s.size() && name_char(static_cast<unsigned char>(s[j]))) ++j;
  if (j >= s.size() || s[j] != ';') return 0;
  const std::string_view name = s.substr(i + 1, j - i - 1);
  if (name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos") return 0;
  // The length covers both the '&' and the ';': for "&foo;" at i = 0, j stops at 4 and the result
  // is 5.
  return j + 1 - i;
}

// Removes references to entities that were never declared (no DTD is ever read, so that is every
// entity but the predefined five): such a reference contributes nothing, and reading goes on.
// Comments, CDATA sections and processing instructions are copied untouched. Returns false when
// nothing needed removing.
bool drop_undeclared_references(std::string_view in, std::string& out) {
  std::size_t i = in.find('&');
  if (i == std::string_view::npos) return false;
  bool changed = false;
  // End of the input already handled, either copied to `out` or dropped. Text from here to the
  // next dropped reference is appended in one piece.
  std::size_t copied = 0;
  std::size_t pos = 0;
  // The next '<' and '&' at or after `pos`, each found again only once passed: find_first_of
  // looks every byte up in its set with its own memchr call.
  std::size_t next_lt = in.find('<'), next_amp = i;
  auto next_markup = [&] {
    if (next_lt != std::string_view::npos && next_lt < pos) next_lt = in.find('<', pos);
    if (next_amp != std::string_view::npos && next_amp < pos) next_amp = in.find('&', pos);
    return std::min(next_lt, next_amp);
  };
  // Returns the position just past a region that opens at `at`, or 0 when none opens there. 0 is
  // free to mean that because a real end lies beyond `at`. An unterminated region runs to the end
  // of the input.
  auto skip_region = [&](std::size_t at, std::string_view open, std::string_view close) -> std::size_t {
    if (in.compare(at, open.size(), open) != 0) return 0;
    const auto end = in.find(close, at + open.size());
    return end == std::string_view::npos ? in.size() : end + close.size();
  };
  while (pos < in.size()) {
    const std::size_t next = next_markup();
    if (next == std::string_view::npos) break;
    if (in[next] == '<') {
      std::size_t end = skip_region(next, "<!--", "-->");
      if (!end) end = skip_region(next, "<![CDATA[", "]]>");
      if (!end) end = skip_region(next, "<?", "?>");
      // An ordinary tag is passed by one byte only, so references inside its attribute values are
      // still examined.
      pos = end ? end : next + 1;
      continue;
    }
    const std::size_t len = undeclared_reference(in, next);
    if (len == 0) {
      pos = next + 1;
      continue;
    }
    // `out` is untouched until the first removal, so text with nothing to remove is not copied.
    if (!changed) {
      out.clear();
      out.reserve(in.size());
      changed = true;
    }
    // For "a&foo;b" this appends "a" and moves `copied` to 6; the append after the loop then adds
    // "b", giving "ab".
    out.append(in.substr(copied, next - copied));
    copied = next + len;
    pos = copied;
  }
  if (changed) out.append(in.substr(copied));
  return changed;
}

enum class Property { Rating, Label, Subject, Hierarchical, Title, Description };

// The comparison is case-sensitive, which keeps the property "description" apart from the
// "Description" element whose attributes on_start reads.
std::optional<Property> property_of(std::string_view local) {
  if (local == "Rating") return Property::Rating;
  if (local == "Label") return Property::Label;
  if (local == "subject") return Property::Subject;
  if (local == "hierarchicalSubject") return Property::Hierarchical;
  if (local == "title") return Property::Title;
  if (local == "description") return Property::Description;
  return std::nullopt;
}

// Must stay the inverse of property_of: on_end compares an end tag with this name to know that the
// current property is finished.
std::string_view property_name(Property p) {
  switch (p) {
    case Property::Rating: return "Rating";
    case Property::Label: return "Label";
    case Property::Subject: return "subject";
    case Property::Hierarchical: return "hierarchicalSubject";
    case Property::Title: return "title";
    case Property::Description: return "description";
  }
  return {};
}

struct State {
  XML_Parser parser = nullptr;
  std::string_view input;  // what Expat is given, to tell empty-element tags apart
  Xmp xmp;
  // The outermost property element now open. Property elements nested inside it do not replace it,
  // and its own end tag resets it.
  std::optional<Property> current;
  bool in_item = false;
  bool skip_end = false;  // the end event Expat reports for an empty-element tag
  std::string text;
  // Kept apart from `hierarchical` until the end, because either list may come first in the packet
  // and merging needs both complete.
  std::vector<std::string> flat;
  std::vector<std::string> hierarchical;
  // Set by a handler that stops the parser itself, so that the log gives this reason instead of
  // Expat's general abort message.
  const char* stop_reason = nullptr;
};

// Handles the form in which Rating and Label are attributes of a Description element. Expat passes
// names and values alternately and ends the array with a null, hence the step of two.
void read_description_attributes(State& s, const XML_Char** attrs) {
  for (std::size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) {
    const std::string_view local = local_name(attrs[i]);
    const std::string_view value = trim(attrs[i + 1]);
    if (local == "Label") {
      s.xmp.label = model::parse_color_label(value);
    } else if (local == "Rating") {
      apply_rating(s.xmp, value);
    }
  }
}

// Expat reports "<a/>" with the same start and end events as "<a></a>", so the source bytes of the
// current event are checked instead. The byte index counts from the start of the whole input,
// across chunks, so `input` must be exactly the text given to XML_Parse. A 4-byte tag at 10 has
// end = 14, and bytes 12 and 13 must be "/>".
bool empty_element_tag(const State& s) {
  const XML_Index at = XML_GetCurrentByteIndex(s.parser);
  const int n = XML_GetCurrentByteCount(s.parser);
  if (at < 0 || n < 2) return false;
  const auto end = static_cast<std::size_t>(at) + static_cast<std::size_t>(n);
  return end <= s.input.size() && s.input[end - 2] == '/' && s.input[end - 1] == '>';
}

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& s = *static_cast<State*>(data);
  const std::string_view local = local_name(name);
  if (empty_element_tag(s)) {
    // The matching end event comes next, before any other element, so one flag is enough.
    // Returning early also keeps an empty property element from becoming the current one.
    s.skip_end = true;
    if (local == "Description") read_description_attributes(s, attrs);
    return;
  }
  if (local == "Description") {
    read_description_attributes(s, attrs);
  } else if (local == "li") {
    s.in_item = true;
    // Drops the whitespace between the list's opening tag and this item.
    s.text.clear();
  } else if (!s.current) {
    if (const auto p = property_of(local)) {
      s.current = p;
      s.text.clear();
    }
  }
}

void on_end(void* data, const XML_Char* name) {
  auto& s = *static_cast<State*>(data);
  // Leaves `current`, `in_item` and `text` as they were, so an empty tag inside an element does
  // not disturb the value being gathered.
  if (s.skip_end) {
    s.skip_end = false;
    return;
  }
  const std::string_view local = local_name(name);
  // A view into s.text, so the buffer may be cleared only after the last use of `t`.
  const std::string_view t = trim(s.text);
  if (local == "li") {
    // Cleared whatever the property: a list of some other property must not leave the flag set
    // and so hide a later element-form Rating or Label.
    s.in_item = false;
  }
  if (s.current) {
    if (local == "li") {
      if (!t.empty()) {
        switch (*s.current) {
          case Property::Subject: s.flat.emplace_back(t); break;
          case Property::Hierarchical: s.hierarchical.emplace_back(t); break;
          // Each non-empty item overwrites the previous one, so a title with several language
          // alternatives keeps the last.
          case Property::Title: s.xmp.title = std::string(t); break;
          case Property::Description: s.xmp.description = std::string(t); break;
          case Property::Rating:
          case Property::Label: break;
        }
      }
    } else if (local == property_name(*s.current)) {
      // The list-item flag is the one of the element's own content, read before this end.
      if (!s.in_item && !t.empty()) {
        // Only Label and Rating take their value from the element's own text; the other properties
        // are filled from list items alone.
        if (*s.current == Property::Label) {
          s.xmp.label = model::parse_color_label(t);
        } else if (*s.current == Property::Rating) {
          apply_rating(s.xmp, t);
        }
      }
      s.current.reset();
    }
  }
  s.text.clear();
}

// Expat may deliver one run of text in several calls, so the pieces are appended and interpreted
// only at the end tag.
void on_text(void* data, const XML_Char* text, int len) {
  auto& s = *static_cast<State*>(data);
  if (len > 0) s.text.append(text, static_cast<std::size_t>(len));
}

// XML_FALSE makes the stop final: XML_Parse then returns an error, and parse_xmp leaves its loop
// with what was read so far.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& s = *static_cast<State*>(data);
  s.stop_reason = "document type declarations are not read";
  XML_StopParser(s.parser, XML_FALSE);
}

void on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
  auto& s = *static_cast<State*>(data);
  s.stop_reason = "entity declarations are not read";
  XML_StopParser(s.parser, XML_FALSE);
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

void log_malformed(const std::string& error) {
  base::logger("brisolt_metadata::xmp")->debug("malformed XMP, keeping what parsed error={}", error);
}

// Changes only A to Z, so multi-byte UTF-8 passes through intact and accented letters keep their
// case.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Writes each hierarchy as a path and drops flat keywords that already occur as one of its levels,
// ignoring ASCII case. "Animals|Bird" with flat "bird" and "sky" gives "Animals/Bird" and "sky".
std::vector<std::string> merge_keywords(const std::vector<std::string>& flat,
                                        const std::vector<std::string>& hierarchical) {
  std::vector<std::string> out;
  std::unordered_set<std::string> covered;
  for (const auto& subject : hierarchical) {
    std::string path;
    std::size_t start = 0;
    // `<=` lets the empty part after a trailing bar take its turn: for "a|", start reaches 2,
    // yields an empty part that adds nothing to the path, then becomes 3 and ends the loop.
    while (start <= subject.size()) {
      auto bar = subject.find('|', start);
      if (bar == std::string::npos) bar = subject.size();
      const std::string_view part = trim(std::string_view(subject).substr(start, bar - start));
      covered.insert(to_lower_ascii(part));
      if (!part.empty()) {
        if (!path.empty()) path += '/';
        path += part;
      }
      start = bar + 1;
    }
    if (!path.empty()) out.push_back(std::move(path));
  }
  for (const auto& subject : flat) {
    if (!covered.contains(to_lower_ascii(subject))) out.push_back(subject);
  }
  // std::unique removes only equal neighbours, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<std::string_view> find_xmp_packet(std::span<const std::uint8_t> bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto open = internal::find_bytes(bytes, kOpen);
  if (open == internal::kNotFound) return std::nullopt;
  const auto close = internal::find_bytes(bytes, kClose, open + kOpen.size());
  if (close == internal::kNotFound) return std::nullopt;
  // With the opening at 100 and the closing tag at 400, the length is 400 + 12 - 100 = 312. Only
  // this part is checked as UTF-8, since the bytes around it may be binary.
  const std::string_view packet = all.substr(open, close + kClose.size() - open);
  if (!base::valid_utf8(packet)) return std::nullopt;
  return packet;
}

void apply_rating(Xmp& xmp, std::string_view text) {
  // Decimal real as Rust-style float text: an optional sign, digits, fraction, exponent.
  std::string_view s = text;
  // std::from_chars does not accept a leading '+', so it is removed here. A second sign is
  // refused, or "+-1" would be read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return;
  }
  if (s.empty()) return;
  float value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Requiring the whole text to be consumed rejects "4 stars"; the finite check is needed because
  // from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return;
  // "4.5" becomes 5, "5.5" becomes 6 and is ignored, and "-0.5" becomes -1 and rejects. Flag and
  // rating are set independently, so neither clears the other.
  const float rounded = std::round(value);
  if (rounded == -1.0f) {
    xmp.flag = model::Flag::reject;
  } else if (rounded >= 0.0f && rounded <= 5.0f) {
    xmp.rating = static_cast<std::uint8_t>(rounded);
  }
}

Xmp parse_xmp(std::string_view text) {
  // Must outlive `input` and State::input, which view it when something was removed.
  std::string filtered;
  const std::string_view input = drop_undeclared_references(text, filtered) ? std::string_view(filtered) : text;

  // The caller's text is UTF-8 whatever its declaration says.
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  State s;
  if (!parser) {
    log_malformed("out of memory");
    return s.xmp;
  }
  s.parser = parser.get();
  s.input = input;
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, on_start, on_end);
  XML_SetCharacterDataHandler(s.parser, on_text);
  XML_SetStartDoctypeDeclHandler(s.parser, on_doctype);
  XML_SetEntityDeclHandler(s.parser, on_entity_declaration);
  XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  std::size_t done = 0;
  // XML_Parse takes its length as an int, so larger input is fed in pieces of 2^30 bytes.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  // Runs once even for empty input, so Expat still gets a final call and reports the missing root
  // element.
  do {
    const std::size_t n = std::min(kChunk, input.size() - done);
    const bool last = done + n == input.size();
    if (XML_Parse(s.parser, input.data() + done, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
        XML_STATUS_ERROR) {
      std::string error = s.stop_reason ? s.stop_reason : XML_ErrorString(XML_GetErrorCode(s.parser));
      // Expat counts lines from 1 but columns from 0, hence the + 1.
      error += fmt::format(" at line {}, column {}", XML_GetCurrentLineNumber(s.parser),
                           XML_GetCurrentColumnNumber(s.parser) + 1);
      log_malformed(error);
      break;
    }
    done += n;
  } while (done < input.size());

  s.xmp.keywords = merge_keywords(s.flat, s.hierarchical);
  // A member of a local is not moved implicitly on return, so std::move avoids a copy.
  return std::move(s.xmp);
}

}  // namespace brisolt::metadata::xmp
