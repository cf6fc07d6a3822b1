/*
 * Drives the XMP reader with packets put together from string pieces and compares whole results.
 * The helpers nest a list in a description and that in a packet, parse_xmp turns the text into an
 * Xmp, and Expect holds what the row should give. Malformed input is not returned as an error: the
 * reader keeps what it has read and writes a debug line, so a log capture runs beside each parse
 * in the main table. A second table checks how a packet is cut out of surrounding bytes.
 */
#include "metadata/xmp.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "metadata/containers.h"

namespace brisolt::metadata {
namespace xmp {
// Lets a failed comparison print readable fields. It lives in the namespace of Xmp so that
// argument-dependent lookup finds it from inside the test library. The rating goes through
// std::to_string because a std::uint8_t would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Xmp& x) {
  os << "{keywords:";
  for (const auto& k : x.keywords) os << " [" << k << "]";
  os << ", title: " << x.title.value_or("-") << ", description: " << x.description.value_or("-")
     << ", rating: " << (x.rating ? std::to_string(*x.rating) : "-") << ", flag: " << (x.flag ? "reject" : "-")
     << ", label: ";
  if (x.label) {
    os << *x.label;
  } else {
    os << "-";
  }
  return os << "}";
}
}  // namespace xmp

namespace {

using xmp::Xmp;

constexpr std::string_view kHead =
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)";
constexpr std::string_view kTail = "</rdf:RDF></x:xmpmeta>";

// The text without its last `n` bytes.
std::string cut(const std::string& s, std::size_t n) { return s.substr(0, s.size() - n); }

// The body goes in unescaped and unchecked, so rows can place broken markup, a DOCTYPE or several
// descriptions inside an otherwise complete packet.
std::string packet(std::string_view body) { return std::string(kHead) + std::string(body) + std::string(kTail); }

// Without children the element closes itself; otherwise they go between its tags. Only the xmp,
// dc, lr and rdf prefixes are declared. Rows that use another one, such as photoshop, still expect
// a normal read, so an undeclared prefix must not count as malformed.
std::string description(std::string_view attributes, std::string_view children = {}) {
  std::string s = R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" )"
                  R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:lr="http://ns.adobe.com/lightroom/1.0/" )";
  s += attributes;
  if (children.empty()) return s + "/>";
  return s + ">" + std::string(children) + "</rdf:Description>";
}

// Items are pasted in as they are, which lets rows pass CDATA sections, references or nested
// elements. The kind is "Alt" for titles and descriptions, the list of alternatives by language.
std::string bag(std::string_view property, std::initializer_list<std::string_view> items,
                std::string_view kind = "Bag") {
  std::string s = "<" + std::string(property) + "><rdf:" + std::string(kind) + ">";
  for (auto item : items) s += "<rdf:li>" + std::string(item) + "</rdf:li>";
  return s + "</rdf:" + std::string(kind) + "></" + std::string(property) + ">";
}

// Captures the debug lines of the XMP reader while alive.
class LogCapture {
 public:
  // The sink keeps a reference to out_, so out_ must be declared before sink_ to exist by the time
  // the sink is made.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Each line starts with the logger name and the level, and the table looks for both.
    sink_->set_pattern("%n %l %v");
    base::add_log_sink(sink_);
    // The reader reports malformed input at debug level, which a plain "warn" filter would hide,
    // so its logger is opened up by name.
    base::set_log_filter("warn,brisolt_metadata::xmp=debug");
  }
  ~LogCapture() {
    // The sink has to be taken out of the logging before out_ is destroyed, or later lines would
    // be written to a dead stream.
    base::remove_log_sink(sink_);
    base::set_log_filter("");
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// What a row expects, built with setters so rows name only what they set.
struct Expect {
  Xmp xmp;
  bool malformed = false;
  // The setters are const and change a copy, so rows can chain them from the shared E without
  // affecting one another. Keyword order matters, since the lists are compared element by element
  // and the reader sorts by bytes: "B" comes before "a".
  Expect keywords(std::vector<std::string> k) const {
    auto e = *this;
    e.xmp.keywords = std::move(k);
    return e;
  }
  Expect title(std::string t) const {
    auto e = *this;
    e.xmp.title = std::move(t);
    return e;
  }
  Expect description(std::string t) const {
    auto e = *this;
    e.xmp.description = std::move(t);
    return e;
  }
  // The value is the rating after rounding half away from zero: 4.5 gives 5 and 5.49 gives 5,
  // while 5.5 becomes 6, is out of range and sets nothing.
  Expect rating(std::uint8_t r) const {
    auto e = *this;
    e.xmp.rating = r;
    return e;
  }
  // Reached through a rating that rounds to -1, for instance -0.7. The flag then stands alone with
  // no rating beside it, whereas -0.4 rounds to an explicit rating of 0 and -1.5 rounds to -2 and
  // is ignored.
  Expect reject() const {
    auto e = *this;
    e.xmp.flag = model::Flag::reject;
    return e;
  }
  // Label names match regardless of case. An unknown name is not merely skipped: coming after
  // "Blue", it leaves no label at all.
  Expect label(model::ColorLabel l) const {
    auto e = *this;
    e.xmp.label = l;
    return e;
  }
  // Adds the mark on top of the fields set before it, because malformed input keeps its earlier
  // values.
  Expect bad() const {
    auto e = *this;
    e.malformed = true;
    return e;
  }
};
const Expect E;

TEST(ParseXmp, Table) {
  using model::ColorLabel;
  struct Row {
    const char* name;
    std::string text;
    Expect expected;
  };
  // Flat keywords are dropped when a hierarchical path already has them as a level:
  // "Places|Europe|Amsterdam" covers "Amsterdam", and the doubled "travel" is kept once. In the
  // truncated row the tail takes 22 of the 30 bytes cut, so the text ends in "</rdf:Desc", after
  // the keyword list has closed. That is why both the keyword and the rating survive. An
  // undeclared reference adds no text, which leaves two spaces in "Tom  Jerry", but a bare
  // ampersand ends the reading as malformed.
  const std::vector<Row> rows = {
      {"attributes", packet(description(R"(xmp:Rating="3" xmp:Label="Red")")), E.rating(3).label(ColorLabel::red)},
      {"child elements", packet(description("", "<xmp:Rating>3</xmp:Rating><xmp:Label>Red</xmp:Label>")),
       E.rating(3).label(ColorLabel::red)},
      {"rating -1 rejects", packet(description(R"(xmp:Rating="-1")")), E.reject()},
      {"rating 0 is an explicit zero", packet(description(R"(xmp:Rating="0")")), E.rating(0)},
      {"rating 4.5 rounds away from zero", packet(description(R"(xmp:Rating="4.5")")), E.rating(5)},
      {"rating -0.7 rejects", packet(description(R"(xmp:Rating="-0.7")")), E.reject()},
      {"rating -0.4 is zero", packet(description(R"(xmp:Rating="-0.4")")), E.rating(0)},
      {"rating 5.49", packet(description(R"(xmp:Rating="5.49")")), E.rating(5)},
      {"rating 5.5 ignored", packet(description(R"(xmp:Rating="5.5")")), E},
      {"rating 6 ignored", packet(description(R"(xmp:Rating="6")")), E},
      {"rating -2 ignored", packet(description(R"(xmp:Rating="-2")")), E},
      {"rating -1.5 ignored", packet(description(R"(xmp:Rating="-1.5")")), E},
      {"rating with spaces", packet(description(R"(xmp:Rating=" 2 ")")), E.rating(2)},
      {"rating +4", packet(description(R"(xmp:Rating="+4")")), E.rating(4)},
      {"rating 3e0", packet(description(R"(xmp:Rating="3e0")")), E.rating(3)},
      {"rating text", packet(description(R"(xmp:Rating="three")")), E},
      {"rating nan", packet(description(R"(xmp:Rating="NaN")")), E},
      {"rating inf", packet(description(R"(xmp:Rating="inf")")), E},
      {"rating hex", packet(description(R"(xmp:Rating="0x3")")), E},
      {"rating ++3", packet(description(R"(xmp:Rating="++3")")), E},
      {"element rating empty", packet(description("", "<xmp:Rating>  </xmp:Rating>")), E},
      {"label in capitals", packet(description(R"(xmp:Label="PURPLE")")), E.label(ColorLabel::purple)},
      {"unknown label", packet(description(R"(xmp:Label="Approved")")), E},
      {"unknown label clears a known one",
       packet(description(R"(xmp:Label="Blue")") + description(R"(xmp:Label="Approved")")), E},
      {"keywords merge",
       packet(description("", bag("dc:subject", {"Amsterdam", "travel", "travel"}) +
                                  bag("lr:hierarchicalSubject", {"Places|Europe|Amsterdam"}))),
       E.keywords({"Places/Europe/Amsterdam", "travel"})},
      {"flat covered ignoring ASCII case",
       packet(description("", bag("dc:subject", {"EUROPE", "Zebra", "apple"}) +
                                  bag("lr:hierarchicalSubject", {" Places | Europe ||", "|||"}))),
       E.keywords({"Places/Europe", "Zebra", "apple"})},
      {"keywords sorted by bytes", packet(description("", bag("dc:subject", {"b", "B", "a", "\xC3\xA9"}))),
       E.keywords({"B", "a", "b", "\xC3\xA9"})},
      {"empty items dropped", packet(description("", bag("dc:subject", {"", "  ", "x"}))), E.keywords({"x"})},
      {"title: the last non-empty alternative wins",
       packet(description("", bag("dc:title", {"First", "Second"}, "Alt"))), E.title("Second")},
      {"title: an empty second alternative keeps the first",
       packet(description("", bag("dc:title", {"First", ""}, "Alt"))), E.title("First")},
      {"title held directly is not read", packet(description("", "<dc:title>Direct</dc:title>")), E},
      {"description", packet(description("", bag("dc:description", {" A caption "}, "Alt"))),
       E.description("A caption")},
      {"entities and character references",
       packet(description("", bag("dc:title", {"Tom &amp; Jerry &lt;&#169;&#x263A;&gt; &quot;&apos;"}, "Alt"))),
       E.title("Tom & Jerry <\xC2\xA9\xE2\x98\xBA> \"'")},
      {"CDATA", packet(description("", bag("dc:title", {"<![CDATA[a <b> &foo; c]]>"}, "Alt"))),
       E.title("a <b> &foo; c")},
      {"undeclared entity appends nothing and reading goes on",
       packet(description("", bag("dc:title", {"Tom &foo; Jerry"}, "Alt") + "<xmp:Rating>4</xmp:Rating>")),
       E.title("Tom  Jerry").rating(4)},
      {"undeclared entity in an attribute", packet(description(R"(xmp:Label="Re&x;d" xmp:Rating="2")")),
       E.rating(2).label(ColorLabel::red)},
      {"rating inside a list item is not a rating",
       packet(description("", "<xmp:Rating><rdf:Seq><rdf:li>4</rdf:li></rdf:Seq></xmp:Rating>")), E},
      {"a list of another property does not hide a later element rating",
       packet(description("", bag("photoshop:SupplementalCategories", {"x"}) + "<xmp:Rating>4</xmp:Rating>")),
       E.rating(4)},
      {"nested property names while a property is open are ignored",
       packet(
           description("", "<dc:subject><rdf:Bag><rdf:li><xmp:Rating>5</xmp:Rating>k</rdf:li></rdf:Bag></dc:subject>")),
       E.keywords({"k"})},
      {"namespaces matched by local name only",
       packet(R"(<foo:Description bar:Rating="2" baz:Label="green" xmlns:foo="a" xmlns:bar="b" xmlns:baz="c"/>)"),
       E.rating(2).label(ColorLabel::green)},
      {"empty element in a property keeps its text", packet(description("", "<xmp:Label>Yel<br/>low</xmp:Label>")),
       E.label(ColorLabel::yellow)},
      {"self-closing property element is nothing", packet(description("", "<xmp:Rating/><xmp:Label>red</xmp:Label>")),
       E.label(ColorLabel::red)},
      {"truncated packet keeps what parsed",
       cut(packet(description(R"(xmp:Rating="3")", bag("dc:subject", {"kept"}))), 30),
       E.keywords({"kept"}).rating(3).bad()},
      {"DOCTYPE stops reading and keeps what came before",
       packet(description(R"(xmp:Rating="3")") +
              R"(<!DOCTYPE x [<!ENTITY e "boom">]><rdf:Description xmp:Label="red"/>)"),
       E.rating(3).bad()},
      {"DOCTYPE at the top of a sidecar gives nothing",
       R"(<?xml version="1.0"?><!DOCTYPE x:xmpmeta [<!ENTITY e "&#x26;e;&#x26;e;">]>)" +
           packet(description(R"(xmp:Rating="&e;")")),
       E.bad()},
      {"external entity is never loaded",
       R"(<!DOCTYPE r SYSTEM "file:///etc/passwd">)" + packet(description(R"(xmp:Rating="1")")), E.bad()},
      {"malformed markup keeps what came before",
       packet(description(R"(xmp:Rating="2")") + "<a><b></a>" + description(R"(xmp:Label="red")")), E.rating(2).bad()},
      {"a bare ampersand is malformed", packet(description(R"(xmp:Rating="1")") + "<x>a & b</x>"), E.rating(1).bad()},
      {"declared encoding other than UTF-8 is ignored",
       R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" +
           packet(description("", bag("dc:subject", {"\xC3\xA9t\xC3\xA9"}))),
       E.keywords({"\xC3\xA9t\xC3\xA9"})},
      {"empty input", "", E.bad()},
      {"no packet at all", "<a>hello</a>", E},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row keeps the lines of an earlier malformed row from being counted
    // here.
    LogCapture log;
    const Xmp got = xmp::parse_xmp(row.text);
    EXPECT_EQ(got, row.expected.xmp) << got;
    const std::string lines = log.text();
    if (row.expected.malformed) {
      EXPECT_NE(lines.find("malformed XMP, keeping what parsed error="), std::string::npos) << lines;
      EXPECT_NE(lines.find("debug"), std::string::npos) << lines;
      EXPECT_NE(lines.find("brisolt_metadata::xmp"), std::string::npos) << lines;
    } else {
      // Values that are ignored, such as a rating of 6, must pass without a log line; only broken
      // markup is reported.
      EXPECT_EQ(lines, "");
    }
  }
}

// An explicit rating of 0 counts as content, so such a packet is not empty. A packet whose only
// label is unknown is empty, the same as one that says nothing.
TEST(ParseXmp, IsEmpty) {
  Xmp x;
  EXPECT_TRUE(x.is_empty());
  x.keywords = {"k"};
  EXPECT_FALSE(x.is_empty());
  EXPECT_TRUE(xmp::parse_xmp(packet(description(R"(xmp:Label="Approved")"))).is_empty());
  EXPECT_FALSE(xmp::parse_xmp(packet(description(R"(xmp:Rating="0")"))).is_empty());
}

TEST(ParseXmp, ManyEntityReferencesStayLinear) {
  // A long run of undeclared references is dropped in one pass.
  std::string items;
  // This makes 600,000 bytes of references. No time is measured, so a slower algorithm would show
  // up only as a very long run.
  for (int i = 0; i < 200000; ++i) items += "&e;";
  const Xmp got = xmp::parse_xmp(packet(description("", bag("dc:title", {items + "ok"}, "Alt"))));
  EXPECT_EQ(got.title, "ok");
}

// The result runs from the opening tag through the first closing tag after it, both included,
// without the xpacket wrapper. UTF-8 is checked only within that range: a bad byte inside gives no
// packet, while bad bytes around it do no harm.
TEST(FindXmpPacket, Table) {
  const std::string p = packet(description(R"(xmp:Rating="1")"));
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"embedded", "\xFF\xD8junk<?xpacket begin?>" + p + "<?xpacket end?>tail", p},
      {"first of two", p + "between" + p, p},
      {"no closing tag", "junk<x:xmpmeta xmlns:x='adobe:ns:meta/'>", std::nullopt},
      {"closing before opening only", "</x:xmpmeta><x:xmpmeta", std::nullopt},
      {"invalid UTF-8 inside", "<x:xmpmeta>\xFF</x:xmpmeta>", std::nullopt},
      {"invalid UTF-8 outside is fine", "\xFF\xFE<x:xmpmeta></x:xmpmeta>\xFF", "<x:xmpmeta></x:xmpmeta>"},
      {"nothing", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Held in a variable until the comparison is done, so that a result pointing into the bytes
    // would stay valid.
    const auto bytes = testing::bytes_of(row.bytes);
    const auto got = xmp::find_xmp_packet(bytes);
    if (row.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *row.expected);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

}  // namespace
}  // namespace brisolt::metadata
