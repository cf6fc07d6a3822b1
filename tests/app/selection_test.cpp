/*
 * Drives Selection through clicks, keyboard moves, select all, retain and collapse, and compares
 * the selected photos, the focus and the anchor at the end. Photos are ids in a fixed listing, and
 * small helpers turn them back into their indexes so that the expectations can be written as
 * numbers. Most cases are rows of one table, replayed step by step on a fresh Selection; two
 * separate tests cover an empty listing and a listing that no longer holds the anchor.
 */
#include "app/selection.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace brisolt::desktop {
namespace {

// Photos are named by their index in a listing of twelve.
std::vector<model::AssetId> listing(std::size_t n = 12) {
  std::vector<model::AssetId> ids;
  for (std::size_t i = 0; i < n; ++i) {
    model::UuidBytes b{};
    // The last byte holds the index plus one, so the first photo's id isn't all zeros; index_of
    // takes the one off again. This works for up to 255 photos.
    b[15] = static_cast<std::uint8_t>(i + 1);
    ids.push_back(model::AssetId::from_bytes(b));
  }
  return ids;
}

const std::vector<model::AssetId> kIds = listing();

std::optional<int> index_of(const std::optional<model::AssetId>& id) {
  // An absent id stays absent, so a missing focus or anchor can be compared with nullopt directly.
  if (!id) return std::nullopt;
  return static_cast<int>(id->bytes()[15]) - 1;
}

std::set<int> names(const Selection& s) {
  // A set leaves out the order of selection, which these tests don't check here.
  std::set<int> out;
  for (const auto& id : s.selected()) out.insert(*index_of(id));
  return out;
}

// Both ends are included: range(3, 7) has five members.
std::set<int> range(int a, int b) {
  std::set<int> out;
  for (int i = a; i <= b; ++i) out.insert(i);
  return out;
}

struct Step {
  enum Kind { click, move, all, retain, collapse } kind;
  // Used by click and move alone; rows for the other kinds leave it at 0 or fill it in to reach
  // the later fields.
  int i = 0;
  bool command = false, shift = false;
  std::vector<int> listed = {};  // for retain: the indexes still listed
};

struct Want {
  std::set<int> selected;
  std::optional<int> focus, anchor;
};

TEST(Selection, Operations) {
  using K = Step::Kind;
  struct Row {
    const char* name;
    std::vector<Step> steps;
    Want want;
  };
  // A plain or command click sets the anchor, and a shift-click keeps it. In "command-shift keeps
  // a separate selection", the command-click makes 5 the anchor, so the range to 7 adds 5, 6 and 7
  // beside 0. In "command-click removes the focus", 6 is dropped but stays the anchor, and the
  // focus goes to 4, first in the listing, though 8 was selected earlier.
  const std::vector<Row> rows = {
      {"plain click", {{K::click, 3}}, {{3}, 3, 3}},
      {"click then shift-click", {{K::click, 3}, {K::click, 7, false, true}}, {range(3, 7), 7, 3}},
      {"shift range replaces the earlier one",
       {{K::click, 3}, {K::click, 7, false, true}, {K::click, 1, false, true}},
       {range(1, 3), 1, 3}},
      {"command-shift adds a range",
       {{K::click, 3}, {K::click, 7, false, true}, {K::click, 10, true, true}},
       {range(3, 10), 10, 3}},
      {"command-shift keeps a separate selection",
       {{K::click, 0}, {K::click, 5, true, false}, {K::click, 7, true, true}},
       {{0, 5, 6, 7}, 7, 5}},
      {"shift-click without anchor selects one", {{K::click, 4, false, true}}, {{4}, 4, std::nullopt}},
      {"second shift-click without anchor selects one again",
       {{K::click, 4, false, true}, {K::click, 8, false, true}},
       {{8}, 8, std::nullopt}},
      {"command-click on the only photo empties", {{K::click, 2}, {K::click, 2, true, false}}, {{}, std::nullopt, 2}},
      {"command-click removes a photo that is not the focus",
       {{K::click, 2}, {K::click, 5, true, false}, {K::click, 2, true, false}},
       {{5}, 5, 2}},
      {"command-click removes the focus: first still selected in list order takes it",
       {{K::click, 8}, {K::click, 4, true, false}, {K::click, 6, true, false}, {K::click, 6, true, false}},
       {{4, 8}, 4, 6}},
      {"command-click adds", {{K::click, 2}, {K::click, 9, true, false}}, {{2, 9}, 9, 9}},
      {"click past the end changes nothing", {{K::click, 2}, {K::click, 12}}, {{2}, 2, 2}},
      {"move past the end changes nothing", {{K::click, 2}, {K::move, 12, false, true}}, {{2}, 2, 2}},
      {"move", {{K::click, 2}, {K::move, 3}}, {{3}, 3, 3}},
      {"shift-move replaces a command-click selection by the range",
       {{K::click, 2}, {K::click, 9, true, false}, {K::click, 5, true, false}, {K::move, 7, false, true}},
       {range(5, 7), 7, 5}},
      {"shift-move without anchor", {{K::move, 4, false, true}}, {{4}, 4, std::nullopt}},
      {"select all keeps a listed focus", {{K::click, 5}, {K::all}}, {range(0, 11), 5, 5}},
      {"select all without focus takes the first", {{K::all}}, {range(0, 11), 0, 0}},
      {"retain drops unlisted",
       {{K::click, 1}, {K::click, 4, false, true}, {K::retain, 0, false, false, {1, 2, 4}}},
       {{1, 2, 4}, 4, 1}},
      {"retain without the anchor moves it to the focus",
       {{K::click, 1}, {K::click, 4, false, true}, {K::retain, 0, false, false, {2, 3, 4}}},
       {{2, 3, 4}, 4, 4}},
      {"retain without focus or anchor",
       {{K::click, 1}, {K::retain, 0, false, false, {2, 3}}},
       {{}, std::nullopt, std::nullopt}},
      {"retain keeps a listed deselected anchor",
       {{K::click, 2}, {K::click, 5, true, false}, {K::click, 2, true, false}, {K::retain, 0, false, false, {2, 5}}},
       {{5}, 5, 2}},
      {"retain with an empty listing",
       {{K::click, 1}, {K::retain, 0, false, false, {}}},
       {{}, std::nullopt, std::nullopt}},
      {"collapse", {{K::click, 1}, {K::click, 6, false, true}, {K::collapse}}, {{6}, 6, 6}},
      {"collapse without focus",
       {{K::click, 1}, {K::click, 1, true, false}, {K::collapse}},
       {{}, std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Selection s;
    for (const Step& st : row.steps) {
      switch (st.kind) {
        case K::click: s.click(kIds, st.i, st.command, st.shift); break;
        case K::move: s.move_to(kIds, st.i, st.shift); break;
        case K::all: s.select_all(kIds); break;
        case K::retain: {
          std::vector<model::AssetId> listed;
          // retain is given ids, so the indexes in the row are looked up first.
          for (int i : st.listed) listed.push_back(kIds[i]);
          s.retain(listed);
          break;
        }
        case K::collapse: s.collapse(); break;
      }
    }
    EXPECT_EQ(names(s), row.want.selected);
    EXPECT_EQ(index_of(s.focus), row.want.focus);
    EXPECT_EQ(index_of(s.anchor), row.want.anchor);
  }
}

TEST(Selection, SelectAllOnAnEmptyListingClearsEverything) {
  Selection s;
  // Gives the selection a focus and an anchor, so that there is something to clear.
  s.click(kIds, 3, false, false);
  s.select_all({});
  EXPECT_TRUE(s.selected().empty());
  EXPECT_FALSE(s.focus);
  EXPECT_FALSE(s.anchor);
}

TEST(Selection, ShiftClickAfterTheAnchorWasFilteredOutIsARangeOfOne) {
  Selection s;
  s.click(kIds, 3, false, false);
  // The filtered listing begins with photo 5, so position 2 below means photo 7, while the anchor,
  // photo 3, isn't in it.
  const std::vector<model::AssetId> filtered(kIds.begin() + 5, kIds.end());
  s.click(filtered, 2, false, true);
  EXPECT_EQ(names(s), std::set<int>{7});
  EXPECT_EQ(index_of(s.focus), 7);
  // The anchor is kept although it isn't listed; only retain moves or drops it, and this test
  // doesn't call that.
  EXPECT_EQ(index_of(s.anchor), 3);
}

}  // namespace
}  // namespace brisolt::desktop
