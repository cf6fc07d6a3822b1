/*
 * Checks the byte search in two ways. A seeded random run compares find_text with
 * std::string_view::find, and a table pins exact results at edges the random run may miss. Both
 * feed it the same three inputs: haystack, needle and start offset.
 */
#include "metadata/internal/search.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace brisolt::metadata {
namespace {

// The SIMD search against std::string_view::find on random haystacks over a small alphabet
// (so that partial matches are frequent), at every start offset near the ends.
TEST(FindBytes, AgreesWithPlainFind) {
  std::mt19937 rng(12345);
  // Needles with zero bytes carry an explicit length, because a plain literal would end at the
  // first zero.
  const std::string needles[] = {"<x:xmpmeta",
                                 "</x:xmpmeta>",
                                 std::string("II*\0\x08\0\0\0", 8),
                                 std::string("MM\0*\0\0\0\x08", 8),
                                 "ab",
                                 "a",
                                 std::string("\0\0", 2),
                                 "aaaaaaaaaaaaaaaaaaab"};
  for (int round = 0; round < 3000; ++round) {
    const std::string& needle = needles[round % std::size(needles)];
    const std::size_t size = rng() % 200;
    std::string hay(size, '\0');
    const std::string alphabet = needle + "xyz";
    for (auto& c : hay) c = alphabet[rng() % alphabet.size()];
    // About half the haystacks with room get a planted needle. It replaces as many bytes as it
    // has, so `size` stays right. The modulus leaves out the last fitting position, which the
    // table below covers.
    if (size > needle.size() && rng() % 2) hay.replace(rng() % (size - needle.size()), needle.size(), needle);
    // The check on size keeps size - 1 from wrapping around for an empty haystack.
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, size / 2, size > 0 ? size - 1 : 0, size, size + 1}) {
      const auto want = from <= size ? std::string_view(hay).find(needle, from) : std::string_view::npos;
      const auto got = internal::find_text(hay, needle, from);
      ASSERT_EQ(got, want == std::string_view::npos ? internal::kNotFound : want)
          << "needle size " << needle.size() << " hay size " << size << " from " << from;
    }
  }
}

TEST(FindBytes, EdgesTable) {
  struct Row {
    const char* name;
    std::string hay, needle;
    std::size_t from, expected;
  };
  // In the block edge row the ten-byte needle covers offsets 13 to 22 and so crosses 16.
  const Row rows[] = {
      {"at the very end", std::string(100, 'x') + "<x:xmpmeta", "<x:xmpmeta", 0, 100},
      {"one byte short", std::string(100, 'x') + "<x:xmpmet", "<x:xmpmeta", 0, internal::kNotFound},
      {"needle longer than hay", "abc", "abcd", 0, internal::kNotFound},
      {"empty needle", "abc", "", 2, 2},
      {"from past a match", "ab__ab", "ab", 1, 4},
      {"across a 16-byte block edge", std::string(13, '.') + "<x:xmpmeta" + std::string(20, '.'), "<x:xmpmeta", 0, 13},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(internal::find_text(row.hay, row.needle, row.from), row.expected);
  }
}

}  // namespace
}  // namespace brisolt::metadata
