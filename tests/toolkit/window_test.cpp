#include "toolkit/window.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brisolt::desktop {
namespace {

TEST(WindowSize, ParsesBrisoltWindow) {
  const WindowSize deflt{1440, 900, true};
  struct Row {
    const char* name;
    std::optional<std::string> text;
    WindowSize want;
  };
  const std::vector<Row> rows = {
      {"unset", std::nullopt, deflt},
      {"plain", "1600x1000", {1600, 1000, false}},
      {"fraction", "1600.5x1000", {1600.5f, 1000, false}},
      {"exponent", "1.6e3x1e3", {1600, 1000, false}},
      {"small sizes are taken as given", "300x200", {300, 200, false}},
      {"upper-case X", "1600X1000", deflt},
      {"spaces", "1600 x 1000", deflt},
      {"leading space", " 1600x1000", deflt},
      {"no height", "1600x", deflt},
      {"no width", "x1000", deflt},
      {"second x", "1600x1000x2", deflt},
      {"no x", "1600", deflt},
      {"empty", "", deflt},
      {"words", "widexhigh", deflt},
      {"plus sign", "+1600x1000", {1600, 1000, false}},
      {"double sign", "+-1600x1000", deflt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_window_size(row.text), row.want);
  }
}

TEST(WindowSize, ClampsToTheMinimum) {
  struct Row {
    const char* name;
    WindowSize in, want;
  };
  const float nan = std::nanf("");
  const std::vector<Row> rows = {
      {"large stays", {1600, 1000, false}, {1600, 1000, false}},
      {"exactly the minimum", {900, 560, false}, {900, 560, false}},
      {"below", {300, 200, false}, {900, 560, false}},
      {"negative", {-5, -5, false}, {900, 560, false}},
      {"not a number", {nan, INFINITY, false}, {900, 560, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clamp_window_size(row.in), row.want);
  }
}

TEST(WindowGeometry, RoundTripsAndRefusesNonsense) {
  const Geometry g{-20, 35, 1500, 950};
  EXPECT_EQ(geometry_text(g), "-20,35,1500,950");
  EXPECT_EQ(parse_geometry(geometry_text(g)), g);
  for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "a,b,c,d", "0,0,100,100", "0,0,1500,950,", "0,0,99999,950"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_geometry(bad));
  }
}

}  // namespace
}  // namespace brisolt::desktop
