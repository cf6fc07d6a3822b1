/*
 * Checks two pieces of text handling with tables of inputs: the translation of typed search words
 * into a full-text query, and the fast reading of ids in their 36-character form. The first
 * compares the produced query text with the wanted one. The second runs each text through the fast
 * reader in two modes, the general parser and parse_id, and requires them to agree wherever the
 * fast reader answers.
 */
#include "catalog/query.h"

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "catalog/internal/uuid_text.h"

namespace brisolt::catalog::query {
namespace {

// Input is split at white space, double quotes are removed, and each word left is wrapped in
// quotes with a star after it, so that FTS5 treats it as a prefix and not as syntax.
TEST(FtsQuery, QuotesEachWordAsAPrefixPhrase) {
  struct Case {
    const char* name;
    std::string input;
    // No value means that no word was left to search for, as with input of only spaces or quotes.
    std::optional<std::string> expected;
  };
  // For example, a"b loses its quote and becomes "ab"*, while a quote standing alone leaves no
  // word at all. The Unicode spaces in the table split words as a plain space does, but U+200B
  // stays inside its word.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"white space only", " \t\n ", std::nullopt},
      {"quotes only", "\"\"\" \"", std::nullopt},
      {"one word", "sea", "\"sea\"*"},
      {"two spaces", "sea  view", "\"sea\"* \"view\"*"},
      {"tab", "sea\tview", "\"sea\"* \"view\"*"},
      {"line feed", "sea\nview", "\"sea\"* \"view\"*"},
      {"vertical tab and form feed", "sea\v\fview", "\"sea\"* \"view\"*"},
      {"no-break space", "sea\u00a0view", "\"sea\"* \"view\"*"},
      {"ideographic space", "sea\u3000view", "\"sea\"* \"view\"*"},
      {"next line", "sea\u0085view", "\"sea\"* \"view\"*"},
      {"ogham space", "sea\u1680view", "\"sea\"* \"view\"*"},
      {"en quad and hair space", "sea\u2000view\u200a", "\"sea\"* \"view\"*"},
      {"line and paragraph separators", "\u2028sea\u2029view", "\"sea\"* \"view\"*"},
      {"narrow and medium spaces", "sea\u202fview\u205f", "\"sea\"* \"view\"*"},
      {"zero width space is not white space", "sea\u200bview", "\"sea\u200bview\"*"},
      {"leading and trailing", "  sea ", "\"sea\"*"},
      {"quote inside word", "a\"b", "\"ab\"*"},
      {"word that is only a quote", "sea \" view", "\"sea\"* \"view\"*"},
      {"accents and case kept", "Crème", "\"Crème\"*"},
      {"punctuation kept", "f/2.8 AND", "\"f/2.8\"* \"AND\"*"},
      {"fts operators stay inside quotes", "NEAR( a* -b", "\"NEAR(\"* \"a*\"* \"-b\"*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fts_query(c.input), c.expected);
  }
}

}  // namespace
}  // namespace brisolt::catalog::query

namespace brisolt::catalog {
namespace {

// The short reader of the 36-character form against the general parser: the same bytes where it
// answers, and it declines every other text so that the general parser decides.
TEST(UuidText, AgreesWithTheGeneralParser) {
  // The field taken is for the default mode, which accepts either case; taken_lower is for
  // HexCase::lower, which refuses a text with an upper-case digit.
  struct Row {
    std::string name, text;
    bool taken, taken_lower;
  };
  // An id made of digits alone passes both modes since it has no letter to be in the wrong case.
  // In "hyphen moved" the length is still 36, so only a check of the positions catches it.
  const std::vector<Row> rows = {
      {"lower", "0190a8c4-5e6f-7abc-9def-0123456789ab", true, true},
      {"upper", "0190A8C4-5E6F-7ABC-9DEF-0123456789AB", true, false},
      {"mixed", "0190a8c4-5e6f-7abc-9def-0123456789aB", true, false},
      {"all digits", "00000000-0000-0000-0000-000000000000", true, true},
      {"all f", "ffffffff-ffff-ffff-ffff-ffffffffffff", true, true},
      {"g", "0190a8c4-5e6f-7abc-9def-0123456789ag", false, false},
      {"hyphen moved", "0190a8c45-e6f-7abc-9def-0123456789ab", false, false},
      {"space", "0190a8c4-5e6f-7abc-9def-0123456789a ", false, false},
      {"high byte", "0190a8c4-5e6f-7abc-9def-0123456789a\xe9", false, false},
      {"35 chars", "0190a8c4-5e6f-7abc-9def-0123456789a", false, false},
      {"37 chars", "0190a8c4-5e6f-7abc-9def-0123456789abc", false, false},
      {"simple form", "0190a8c45e6f7abc9def0123456789ab", false, false},
      {"braced", "{0190a8c4-5e6f-7abc-9def-0123456789ab}", false, false},
      {"empty", "", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model::UuidBytes fast{}, lower{};
    EXPECT_EQ(internal::parse_uuid36(row.text, fast), row.taken);
    EXPECT_EQ(internal::parse_uuid36(row.text, lower, internal::HexCase::lower), row.taken_lower);
    auto general = model::parse_uuid(row.text);
    // Each row with taken_lower set also has taken set, so the assertion in this block guards the
    // later dereference of general as well.
    if (row.taken) {
      ASSERT_TRUE(general);
      EXPECT_EQ(fast, *general);
      auto id = parse_id<model::AssetId>(row.text);
      ASSERT_TRUE(id);
      EXPECT_EQ(id->bytes(), *general);
    }
    if (row.taken_lower) {
      EXPECT_EQ(lower, *general);
    }
    // Where the general parser refuses too, parse_id has to report corruption and quote the text.
    // A text that only the fast reader declines skips this block.
    if (!general) {
      auto id = parse_id<model::AssetId>(row.text);
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().display(), Error::corrupt("bad id " + debug_quote(row.text)).display());
    }
  }
}

}  // namespace
}  // namespace brisolt::catalog
