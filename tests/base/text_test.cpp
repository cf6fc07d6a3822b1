/*
 * Checks the UTF-8 helpers against the edges of the encoding: the first and last code point of
 * each length, overlong forms, surrogates, and sequences cut short. Validation, lossy replacement
 * and single-sequence decoding are held to the same rules, first with hand-written byte strings
 * and then with a sweep over the whole code point range. The last test covers trimming of Unicode
 * white space. The tables share no state, so a row can be added without touching the others.
 */
#include "base/text.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace brisolt::base {
namespace {

constexpr const char* kR = "\xEF\xBF\xBD";  // U+FFFD

// Builds the expected text for inputs that lose several bytes; zero gives an empty string.
std::string repeat_r(int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += kR;
  return out;
}

TEST(Utf8, ValidityAndLossyText) {
  struct Case {
    const char* name;
    std::string input;
    bool valid;
    std::string lossy;
  };
  // The number of replacement characters is part of the contract. A sequence that began correctly
  // and was cut short becomes one, so E2 82 gives one. Bytes that cannot belong together are
  // replaced singly: 9F may not follow E0, so E0 9F BF gives three.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"nul byte", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"last one-byte U+007F", "\x7F", true, "\x7F"},
      {"overlong U+007F in two bytes", "\xC1\xBF", false, repeat_r(2)},
      {"overlong nul in two bytes", "\xC0\x80", false, repeat_r(2)},
      {"first two-byte U+0080", "\xC2\x80", true, "\xC2\x80"},
      {"last two-byte U+07FF", "\xDF\xBF", true, "\xDF\xBF"},
      {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", false, repeat_r(3)},
      {"first three-byte U+0800", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"first surrogate U+D800", "\xED\xA0\x80", false, repeat_r(3)},
      {"last surrogate U+DFFF", "\xED\xBF\xBF", false, repeat_r(3)},
      {"first after surrogates U+E000", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"last three-byte U+FFFF", "\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
      {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", false, repeat_r(4)},
      {"first four-byte U+10000", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
      {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"past the last U+110000", "\xF4\x90\x80\x80", false, repeat_r(4)},
      {"lead byte F5", "\xF5\x80\x80\x80", false, repeat_r(4)},
      {"lone continuation byte",
       "a\x80"
       "b",
       false, std::string("a") + kR + "b"},
      {"bytes FF FE", "\xFF\xFE", false, repeat_r(2)},
      {"two-byte cut at the end", "a\xC3", false, std::string("a") + kR},
      {"three-byte cut at the end", "\xE2\x82", false, kR},
      {"four-byte cut at the end", "\xF0\x9F\x98", false, kR},
      {"three-byte cut by ASCII", "\xE2\x82z", false, std::string(kR) + "z"},
      {"four-byte cut by a new lead", "\xF0\x9F\xC3\xA9", false, std::string(kR) + "\xC3\xA9"},
      {"mixed text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.input), c.valid);
    EXPECT_EQ(lossy_utf8(c.input), c.lossy);
    // Replacing must leave well-formed text whatever came in, including for the rows that are
    // invalid.
    EXPECT_TRUE(valid_utf8(lossy_utf8(c.input)));
  }
}

TEST(Utf8, SequenceAtAPosition) {
  struct Case {
    const char* name;
    std::string input;
    size_t at;
    Utf8Sequence expected;
  };
  // For invalid input the size tells how many bytes to skip before decoding resumes. In E2 82
  // followed by z it is 2, which leaves the z to be read as its own character. The code point is
  // then U+FFFD.
  const Case cases[] = {
      {"ascii", "xa", 1, {1, true, U'a'}},
      {"two bytes", "caf\xC3\xA9", 3, {2, true, U'\u00E9'}},
      {"three bytes", "\xE2\x82\xAC", 0, {3, true, U'\u20AC'}},
      {"four bytes", "\xF0\x9F\x98\x80", 0, {4, true, U'\U0001F600'}},
      {"invalid lead", "\xC0\x80", 0, {1, false, 0xFFFD}},
      {"continuation alone", "\xE2\x82\xAC", 1, {1, false, 0xFFFD}},
      {"cut after two of four", "\xF0\x9F", 0, {2, false, 0xFFFD}},
      {"cut after three of four", "\xF0\x9F\x98", 0, {3, false, 0xFFFD}},
      {"bad third byte", "\xE2\x82z", 0, {2, false, 0xFFFD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Sequence q = utf8_at(c.input, c.at);
    EXPECT_EQ(q.size, c.expected.size);
    EXPECT_EQ(q.valid, c.expected.valid);
    EXPECT_EQ(static_cast<uint32_t>(q.cp), static_cast<uint32_t>(c.expected.cp));
  }
}

// Every code point, encoded by the textbook rule: well formed and decoded back unless it is a
// surrogate.
TEST(Utf8, EveryCodePointRoundTrips) {
  // Surrogates are included on purpose, as they must be rejected. The checks inside are ASSERTs,
  // so the first bad code point ends the test instead of flooding the output.
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00E9 gives C0|03 = C3, then 80|29 = A9.
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // U+20AC gives E0|02 = E2, then 80|02 = 82, then 80|2C = AC.
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // U+1F600 gives F0|00 = F0, then 9F, 98 and 80.
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    // These values fit the three-byte pattern, ED A0 80 to ED BF BF, yet UTF-8 forbids them.
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const Utf8Sequence q = utf8_at(s, 0);
    ASSERT_EQ(q.valid, !surrogate) << cp;
    ASSERT_EQ(valid_utf8(s), !surrogate) << cp;
    if (!surrogate) {
      ASSERT_EQ(q.size, s.size()) << cp;
      ASSERT_EQ(static_cast<uint32_t>(q.cp), cp);
    }
  }
}

}  // namespace
}  // namespace brisolt::base

namespace brisolt::base {
namespace {

TEST(Utf8, TrimUnicode) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Trimming has to work on whole code points. U+00A0 is C2 A0 and U+0085 is C2 85, so removing
  // just the last byte would leave a stray lead byte; likewise the final A9 of a letter must stay
  // with its C3. U+200B has no white space property and is kept.
  const Case cases[] = {
      {"empty", "", ""},
      {"only white", " \t\r\n\v\f", ""},
      {"ascii both ends", "  a b  ", "a b"},
      {"no-break space U+00A0 and U+0085", "\xC2\xA0x\xC2\x85", "x"},
      {"ideographic space U+3000", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"U+2000 and U+200A, U+202F", "\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF", "x"},
      {"zero-width space U+200B is not white", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"inner white kept",
       "a\xE3\x80\x80"
       "b",
       "a\xE3\x80\x80"
       "b"},
      {"last letter multi-byte", " \xC3\xA9", "\xC3\xA9"},
      {"four-byte letter", "\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode(c.input), c.want);
  }
}

}  // namespace
}  // namespace brisolt::base
