/*
 * Checks how the desktop window gets its size and position: text such as 1600x1000 becomes a size,
 * a size is raised to the 900 by 560 minimum, and a geometry goes to text and back. The last test
 * hands a saved geometry, a size, a list of monitors and an edge limit to fit_window, which
 * settles the final rectangle. These are plain function calls that open no window, and the rows
 * share no state, so they can be added or reordered freely.
 */
#include "toolkit/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

namespace brisolt::desktop {
namespace {

TEST(WindowSize, ParsesBrisoltWindow) {
  // Text that cannot be parsed yields the whole default and not a half-read size: 1600x gives 1440
  // by 900. The third value is true for that fallback and false for a size read from text, even a
  // tiny one like 300x200, since raising it to the minimum is left to clamp_window_size.
  const WindowSize deflt{1440, 900, true};
  struct Row {
    const char* name;
    std::optional<std::string> text;
    WindowSize want;
  };
  // The grammar is strict: a single lower-case x, no blanks, nothing after the second number.
  // Fractions, exponents and one leading plus do pass, while a plus followed by a minus does not.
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
  // Infinity goes to the minimum just as NaN does, not to some upper bound. A NaN that got through
  // would fail its row, since NaN equals nothing.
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
  // A negative x is legal, as for a window on a monitor left of the main one.
  const Geometry g{-20, 35, 1500, 950};
  EXPECT_EQ(geometry_text(g), "-20,35,1500,950");
  EXPECT_EQ(parse_geometry(geometry_text(g)), g);
  // Refused are a wrong count of numbers, a trailing comma and sizes out of range: 100 by 100 is
  // too small, 99999 too wide.
  for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "a,b,c,d", "0,0,100,100", "0,0,1500,950,", "0,0,99999,950"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_geometry(bad));
  }
}

}  // namespace

// Where the type lives, so that failures print placements readably.
void PrintTo(const Placement& p, std::ostream* os) {
  *os << geometry_text(p.geometry) << (p.place ? " placed" : " unplaced");
}

namespace {

TEST(WindowPlacement, StaysOnAMonitorAndWithinTheLimits) {
  const float nan = std::nanf("");
  const Area primary{0, 0, 1920, 1200};
  const Area right{1920, 0, 2560, 1440};    // a larger one to the right
  const Area left{-1280, 100, 1280, 1024};  // a smaller one to the left, lower down
  const std::vector<Area> one = {primary}, three = {primary, right, left};
  const WindowSize deflt{};
  struct Row {
    const char* name;
    std::optional<Geometry> saved;
    WindowSize size;
    std::vector<Area> monitors;
    // Upper bound for both edges, on top of the monitor's size: with 4096, a request for 8000 by
    // 4000 becomes 4096 by 4000. A value above kMaxEdge does not raise the cap.
    int max_edge;
    // The flag is false when there is no monitor to place on. The size is still limited then, and
    // a saved x and y pass through.
    Placement want;
  };
  // Centring drops the half point: 1600.5 rounds to 1601, and (1920 - 1601) / 2 = 159.5 gives 159.
  // A window past the right edge moves by its final width, 1920 - 1440 = 480. A saved x of
  // 2147483000 plus 1440 exceeds a 32-bit int, so the right edge cannot be computed in one. At x
  // 1800 a 1440 wide window shows 120 points on the primary and 1320 on the right monitor, hence
  // 1920. The minimum width beats a narrow monitor, 900 on 800, with x held at 0.
  const std::vector<Row> rows = {
      {"default size, centred", std::nullopt, deflt, one, kMaxEdge, {{240, 150, 1440, 900}, true}},
      {"BRISOLT_WINDOW as given", std::nullopt, {1600, 1000, false}, one, kMaxEdge, {{160, 100, 1600, 1000}, true}},
      {"fractional points round", std::nullopt, {1600.5f, 999.4f, false}, one, kMaxEdge, {{159, 100, 1601, 999}, true}},
      {"3000000000 wide: the monitor's width",
       std::nullopt,
       {3e9f, 900, false},
       one,
       kMaxEdge,
       {{0, 150, 1920, 900}, true}},
      {"20000 by 20000: the work area", std::nullopt, {20000, 20000, false}, one, kMaxEdge, {{0, 0, 1920, 1200}, true}},
      {"not a number: the minimum", std::nullopt, {nan, INFINITY, false}, one, kMaxEdge, {{510, 320, 900, 560}, true}},
      {"negative: the minimum", std::nullopt, {-5, -1e9f, false}, one, kMaxEdge, {{510, 320, 900, 560}, true}},
      {"saved and on screen: kept", Geometry{100, 50, 1200, 800}, deflt, one, kMaxEdge, {{100, 50, 1200, 800}, true}},
      {"saved 5000,4000 off screen: centred",
       Geometry{5000, 4000, 1440, 900},
       deflt,
       one,
       kMaxEdge,
       {{240, 150, 1440, 900}, true}},
      {"saved -100000: centred",
       Geometry{-100000, -100000, 1440, 900},
       deflt,
       one,
       kMaxEdge,
       {{240, 150, 1440, 900}, true}},
      {"saved near the int limit: centred",
       Geometry{2147483000, 2147483000, 1440, 900},
       deflt,
       one,
       kMaxEdge,
       {{240, 150, 1440, 900}, true}},
      {"saved 32768 by 32768: the work area",
       Geometry{0, 0, 32768, 32768},
       deflt,
       one,
       kMaxEdge,
       {{0, 0, 1920, 1200}, true}},
      {"saved below the minimum: the minimum",
       Geometry{10, 10, 100, 100},
       deflt,
       one,
       kMaxEdge,
       {{10, 10, 900, 560}, true}},
      {"saved half off the right edge: moved in",
       Geometry{1000, 100, 1440, 900},
       deflt,
       one,
       kMaxEdge,
       {{480, 100, 1440, 900}, true}},
      {"saved above the top: moved down",
       Geometry{200, -300, 1440, 900},
       deflt,
       one,
       kMaxEdge,
       {{200, 0, 1440, 900}, true}},
      {"on the second monitor: kept",
       Geometry{2000, 100, 2400, 1300},
       deflt,
       three,
       kMaxEdge,
       {{2000, 100, 2400, 1300}, true}},
      {"across two: onto the one showing most",
       Geometry{1800, 0, 1440, 900},
       deflt,
       three,
       kMaxEdge,
       {{1920, 0, 1440, 900}, true}},
      {"on the left monitor at negative x: kept",
       Geometry{-1200, 150, 1000, 700},
       deflt,
       three,
       kMaxEdge,
       {{-1200, 150, 1000, 700}, true}},
      {"taller than the left monitor: its height",
       Geometry{-1280, 100, 1200, 1400},
       deflt,
       three,
       kMaxEdge,
       {{-1280, 100, 1200, 1024}, true}},
      {"larger than the second monitor: its size",
       Geometry{2000, 0, 9000, 9000},
       deflt,
       three,
       kMaxEdge,
       {{1920, 0, 2560, 1440}, true}},
      {"off all three: centred on the first",
       Geometry{-9000, 5000, 1440, 900},
       deflt,
       three,
       kMaxEdge,
       {{240, 150, 1440, 900}, true}},
      {"the GL limit below the monitor",
       std::nullopt,
       {8000, 4000, false},
       {Area{0, 0, 7680, 4320}},
       4096,
       {{1792, 160, 4096, 4000}, true}},
      {"a monitor smaller than the minimum",
       std::nullopt,
       deflt,
       {Area{0, 0, 800, 600}},
       kMaxEdge,
       {{0, 0, 900, 600}, true}},
      {"monitors without an area are skipped",
       Geometry{5000, 10, 1440, 900},
       deflt,
       {Area{0, 0, 0, 0}, primary},
       kMaxEdge,
       {{240, 150, 1440, 900}, true}},
      {"no monitor: the size alone", std::nullopt, {20000, 20000, false}, {}, kMaxEdge, {{0, 0, 16384, 16384}, false}},
      {"no monitor, a small GL limit", Geometry{7, 8, 20000, 300}, deflt, {}, 8192, {{7, 8, 8192, 560}, false}},
      {"a GL limit above the hard cap", std::nullopt, {40000, 900, false}, {}, 1 << 20, {{0, 0, kMaxEdge, 900}, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fit_window(row.saved, row.size, row.monitors, row.max_edge), row.want);
  }
}

}  // namespace
}  // namespace brisolt::desktop
