/*
 * Checks the functions that turn catalog rows into what the grid shows: folding stacks, grouping
 * duplicates, ordering tilted photos and summing up a selection, with spinner geometry and count
 * phrases at the end. Rows are named by single letters, and Names ties each letter to one id, so
 * an expected listing can be written as a short string such as "DBAE". Folding takes two steps:
 * the stack counts are made from all rows first, then used both to drop rows and to count the
 * hidden ones.
 */
#include "app/listing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "jobs/notices.h"

namespace brisolt::desktop {
namespace {

using catalog::query::AssetRow;

// Rows named by letters; ids made once per letter so tables can speak of them.
struct Names {
  std::map<char, model::AssetId> ids;
  std::map<char, model::StackId> stacks;
  // The id is made on the first use of a letter and reused afterwards, so rows, groups and
  // selections agree on it.
  model::AssetId id(char c) { return ids.try_emplace(c).first->second; }
  model::StackId stack(char c) { return stacks.try_emplace(c).first->second; }
  // A zero for `stack` or `cover` leaves that field unset.
  AssetRow row(char c, char stack = 0, char cover = 0) {
    AssetRow r;
    r.id = id(c);
    r.name = std::string(1, c) + ".jpg";
    if (stack) r.stack = this->stack(stack);
    if (cover) r.cover = id(cover);
    return r;
  }
  // Reads the letter from the name, not the id, so it suits only rows that were not renamed.
  std::string letters(const Rows& rows) {
    std::string out;
    for (const auto& r : rows) out += r.name[0];
    return out;
  }
};

TEST(ListingRows, StackFolding) {
  struct Row {
    const char* name;
    std::vector<std::tuple<char, char, char>> rows;  // photo, stack, cover
    std::string open;                                // open stacks
    bool all_open;
    std::string shown;
    std::size_t hidden;
    std::map<char, std::size_t> counts;
  };
  // In "two stacks, one open" S shows A and B, while T has no cover and folds to D, its first
  // listed member, hiding E and F: "ADB" with 2 hidden. In the moved cover case A is listed but no
  // longer belongs to S, so B stands in for the stack.
  const std::vector<Row> table = {
      {"cover shown at its own place",
       {{'B', 'S', 'A'}, {'A', 'S', 'A'}, {'C', 'S', 'A'}},
       "",
       false,
       "A",
       2,
       {{'S', 3}}},
      {"cover filtered out: first listed member", {{'B', 'S', 'A'}, {'C', 'S', 'A'}}, "", false, "B", 1, {{'S', 2}}},
      {"no cover: first listed member", {{'x', 0, 0}, {'B', 'S', 0}, {'C', 'S', 0}}, "", false, "xB", 1, {{'S', 2}}},
      {"single listed member never folds", {{'B', 'S', 'A'}, {'x', 0, 0}}, "", false, "Bx", 0, {{'S', 1}}},
      {"open stack shows every member", {{'B', 'S', 'A'}, {'A', 'S', 'A'}}, "S", false, "BA", 0, {{'S', 2}}},
      {"all stacks open",
       {{'B', 'S', 'A'}, {'A', 'S', 'A'}, {'D', 'T', 0}, {'E', 'T', 0}},
       "",
       true,
       "BADE",
       0,
       {{'S', 2}, {'T', 2}}},
      {"two stacks, one open",
       {{'A', 'S', 'A'}, {'D', 'T', 0}, {'B', 'S', 'A'}, {'E', 'T', 0}, {'F', 'T', 0}},
       "S",
       false,
       "ADB",
       2,
       {{'S', 2}, {'T', 3}}},
      {"cover moved out of the stack and listed unstacked",
       {{'A', 0, 0}, {'B', 'S', 'A'}, {'C', 'S', 'A'}},
       "",
       false,
       "AB",
       1,
       {{'S', 2}}},
      {"empty listing", {}, "", false, "", 0, {}},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    Names n;
    Rows rows;
    for (auto [c, s, cover] : t.rows) rows.push_back(n.row(c, s, cover));
    std::unordered_set<model::StackId> open;
    for (char c : t.open) open.insert(n.stack(c));
    const auto counts = count_stacks(rows);
    // The size is compared first, since the loop after it would not notice an extra stack.
    EXPECT_EQ(counts.size(), t.counts.size());
    for (auto [c, k] : t.counts) EXPECT_EQ(counts.at(n.stack(c)), k) << c;
    const auto shown = collapse_stacks(rows, counts, open, t.all_open);
    EXPECT_EQ(n.letters(shown), t.shown);
    // count_hidden() is not told about `all_open`, so the caller has to supply the zero.
    EXPECT_EQ(t.all_open ? 0 : count_hidden(counts, open), t.hidden);
    if (!t.all_open) {
      // A closed stack with n listed members hides n - 1 of them, so a single member hides none.
      EXPECT_EQ(rows.size() - shown.size(), t.hidden) << "the hidden count is what was dropped";
    }
  }
}

TEST(ListingRows, DuplicatesListGroupByGroup) {
  Names n;
  const Rows rows = {n.row('A'), n.row('B'), n.row('C'), n.row('D'), n.row('E')};
  // Z, Y and X have no row. They are skipped, and the last group then adds nothing.
  const std::vector<std::vector<model::AssetId>> groups = {
      {n.id('D'), n.id('B')}, {n.id('Z'), n.id('A'), n.id('E')}, {n.id('Y'), n.id('X')}};
  std::unordered_map<model::AssetId, std::size_t> group_of;
  const auto listed = duplicate_rows(rows, groups, group_of);
  EXPECT_EQ(n.letters(listed), "DBAE") << "group order, members in group order; C is in no group";
  EXPECT_EQ(group_of.size(), 4u);
  EXPECT_EQ(group_of.at(n.id('D')), 0u);
  EXPECT_EQ(group_of.at(n.id('B')), 0u);
  // The number is the group's place in `groups`, not the row's place in the list.
  EXPECT_EQ(group_of.at(n.id('A')), 1u);
  EXPECT_EQ(group_of.at(n.id('E')), 1u);
}

TEST(ListingRows, TiltedKeepsLevelledPhotosAndSortsByConfidence) {
  Names n;
  const Rows rows = {n.row('A'), n.row('B'), n.row('C'), n.row('D'), n.row('E'), n.row('F')};
  auto found = [](float confidence) {
    catalog::LevelFound f;
    f.angle = 2;
    f.confidence = confidence;
    return f;
  };
  // F has the highest confidence but is neither in this set nor in the undo record, so it must not
  // be listed.
  const std::unordered_set<model::AssetId> tilted = {n.id('A'), n.id('B'), n.id('C'), n.id('E')};
  LevelFindings levels = {{n.id('A'), found(0.75f)},
                          {n.id('B'), found(0.9f)},
                          {n.id('C'), found(0.75f)},
                          {n.id('D'), found(0.95f)},
                          {n.id('F'), found(0.99f)}};
  // The key alone keeps D in the list; its value is empty.
  const LevelUndo undo = {{n.id('D'), std::nullopt}};
  // E is tilted but its finding is gone: confidence 0, last. D is levelled here: kept.
  EXPECT_EQ(n.letters(tilted_rows(rows, tilted, levels, undo)), "DBACE");
  EXPECT_EQ(n.letters(tilted_rows(rows, tilted, levels, {})), "BACE") << "without the undo record D leaves";
  levels[n.id('A')] = found(-0.0f);
  levels[n.id('C')] = found(0.0f);
  // C and E both count as +0 and keep their list order, and A with -0 goes last. A plain
  // comparison treats the two zeros as equal and would give "BACE".
  EXPECT_EQ(n.letters(tilted_rows(rows, tilted, levels, {})), "BCEA") << "total order: -0 below +0";
}

TEST(ListingRows, StackMembersAndBrackets) {
  Names n;
  Rows rows = {n.row('A', 'S'), n.row('x'), n.row('B', 'S'), n.row('C', 'T'), n.row('D', 'S')};
  rows[2].name = "IMG_0101-HDR.tif";
  rows[4].name = "IMG_0101-HDR-2.tif";
  EXPECT_EQ(stack_member_ids(rows, n.stack('S')), (std::vector<model::AssetId>{n.id('A'), n.id('B'), n.id('D')}));
  // B and D are members too, but their names mark them as merged HDR results, with or without a
  // number, so only A is left as a source frame.
  EXPECT_EQ(bracket_ids(rows, n.stack('S')), (std::vector<model::AssetId>{n.id('A')}));
  EXPECT_TRUE(stack_member_ids(rows, n.stack('U')).empty());
}

TEST(ListingRows, SelectedRowsAndTheirSummary) {
  Names n;
  Rows rows = {n.row('A'), n.row('B'), n.row('C')};
  rows[0].rating = *model::Rating::try_from(3);
  rows[1].rating = *model::Rating::try_from(3);
  rows[2].rating = *model::Rating::try_from(1);
  rows[0].flag = model::Flag::pick;
  rows[1].label = model::ColorLabel::red;
  rows[2].label = model::ColorLabel::red;
  rows[1].flag = model::Flag::none;
  rows[2].flag = model::Flag::none;
  struct Row {
    const char* name;
    std::string selected;
    MultiSummary want;
  };
  // The label has two levels: an empty outer value means the labels differ, and an empty inner one
  // means that all of them have none.
  auto summary = [](bool same, std::uint8_t rating, std::optional<model::Flag> flag,
                    std::optional<std::optional<model::ColorLabel>> label) {
    MultiSummary m;
    m.rating_same = same;
    m.rating = rating;
    m.flag = flag;
    m.label = label;
    return m;
  };
  // B and C have ratings 3 and 1, so the rating is marked as not shared while the value is still
  // the first row's 3. An empty selection shares nothing and has rating 0.
  const std::vector<Row> table = {
      {"same rating, mixed flag, mixed label", "AB", summary(true, 3, std::nullopt, std::nullopt)},
      {"shared label and flag, ratings differ", "BC",
       summary(false, 3, model::Flag::none, std::optional(model::ColorLabel::red))},
      {"nothing selected", "", summary(false, 0, std::nullopt, std::nullopt)},
      {"one row without label", "A", summary(true, 3, model::Flag::pick, std::optional<model::ColorLabel>())},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    std::unordered_set<model::AssetId> selected;
    for (char c : t.selected) selected.insert(n.id(c));
    const auto picked = selected_rows(rows, selected);
    ASSERT_EQ(picked.size(), t.selected.size());
    // The picked rows are pointers into `rows`, so they hold only while that list is unchanged.
    for (std::size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(picked[i]->id, n.id(t.selected[i])) << "list order";
    EXPECT_EQ(summarise(picked), t.want);
  }
}

TEST(ListingRows, SpinnerPoints) {
  const auto points = spinner_points(0, 0, 0, 0, 12);
  // Both ends of the range count, so 0 to 12 gives 13 points. They lie on a circle of radius 5,
  // from angle 0 to 4.2 radians.
  ASSERT_EQ(points.size(), 13u);
  EXPECT_FLOAT_EQ(points.front().first, 5.0f);
  EXPECT_FLOAT_EQ(points.front().second, 0.0f);
  EXPECT_FLOAT_EQ(points.back().first, 5.0f * std::cos(4.2f));
  EXPECT_FLOAT_EQ(points.back().second, 5.0f * std::sin(4.2f));
  EXPECT_LT(points.back().second, 0.0f) << "about 240.6 degrees";
  EXPECT_EQ(spinner_points(10, 20, 1.5f, 3, 3).size(), 1u);
  // A start beyond the end gives no points, while an equal start and end above gives one.
  EXPECT_TRUE(spinner_points(0, 0, 0, 5, 4).empty());
}

TEST(ListingRows, CountPhrases) {
  const jobs::Counted none[] = {{"bracket", 0, "brackets"}, {"burst", 0, "bursts"}};
  EXPECT_TRUE(jobs::count_phrases(none).empty());
  const jobs::Counted some[] = {
      {"bracket", 1, "brackets"}, {"burst", 0, "bursts"}, {"RAW+JPEG pair", 2, "RAW+JPEG pairs"}};
  // Zero counts are left out, 1 takes the singular, 2 the plural, and the input order is kept.
  EXPECT_EQ(jobs::count_phrases(some), (std::vector<std::string>{"1 bracket", "2 RAW+JPEG pairs"}));
}

}  // namespace
}  // namespace brisolt::desktop
