#include "catalog/query.h"

#include <gtest/gtest.h>

namespace brisolt::catalog::query {
namespace {

TEST(FtsQuery, QuotesEachWordAsAPrefixPhrase) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  };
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
