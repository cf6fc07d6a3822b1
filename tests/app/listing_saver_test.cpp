/*
 * Checks that a background saver writes the catalog's listing to a file beside it once the library
 * has been idle long enough, and again after later changes. Time is a manual clock: a test starts
 * the saver, calls started() once, then poll() for each step, so both threads move in lockstep.
 * Results arrive through a callback that appends to a vector under a mutex.
 */
#include "app/listing_saver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/internal/listing_index.h"
#include "support/library/library.h"
#include "support/manual_clock.h"

namespace brisolt::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FileSpec;
using testing::Library;
using testing::ManualClock;
using testing::PhotoSpec;

// Nothing for a file that cannot be opened, which keeps it apart from an empty one.
std::optional<std::string> bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SaverTest : ::testing::Test {
  Library lib;
  ManualClock clock;
  std::mutex mu;
  std::vector<bool> saves;
  // Waits expected from the saver so far, in total. Each step adds one, so started() must come
  // before the first poll().
  size_t waits = 0;
  int photos = 0;
  // Built from `lib`, so it has to be declared after it.
  std::filesystem::path saved_file = lib.paths().catalog.string() + ".listing";

  ListingSaver::Options options(size_t min_photos = 0) {
    ListingSaver::Options o;
    o.min_photos = min_photos;
    o.clock = clock.steady();
    o.saved = [this](bool written) {
      std::lock_guard lock(mu);
      saves.push_back(written);
    };
    return o;
  }
  // The saver's clock moves on one poll; returns once it has looked and waits again.
  void poll() {
    clock.advance(ListingSaver::kPoll);
    clock.await_waits(++waits);
  }
  void started() { clock.await_waits(++waits); }
  std::vector<bool> saved() {
    std::lock_guard lock(mu);
    return saves;
  }
  void add() {
    FileSpec file;
    file.name = "p" + std::to_string(photos++) + ".jpg";
    PhotoSpec photo;
    photo.files = {file};
    lib.add(photo);
  }
};

TEST_F(SaverTest, SavesOnceIdleAndAgainAfterChanges) {
  for (int i = 0; i < 3; ++i) add();
  ListingSaver saver(lib.paths(), options());
  started();
  constexpr int kIdlePolls = ListingSaver::kIdle / ListingSaver::kPoll;
  // Starts at 1, so this stops one poll short of the idle time.
  for (int i = 1; i < kIdlePolls; ++i) poll();
  EXPECT_TRUE(saved().empty());
  EXPECT_FALSE(std::filesystem::exists(saved_file));
  poll();
  ASSERT_EQ(saved(), std::vector<bool>{true});
  const auto first = bytes_of(saved_file);
  ASSERT_TRUE(first);

  // Idle and unchanged: nothing more.
  for (int i = 0; i < 2 * kIdlePolls; ++i) poll();
  EXPECT_EQ(saved().size(), 1u);

  // Commits keep coming for longer than the idle time: no save until they stop.
  for (int i = 0; i < 2 * kIdlePolls; ++i) {
    // A commit every fifth poll keeps restarting the idle time, which works only while five polls
    // are shorter than kIdle.
    if (i % 5 == 0) add();
    poll();
  }
  EXPECT_EQ(saved().size(), 1u);
  EXPECT_EQ(bytes_of(saved_file), first);
  for (int i = 0; i < kIdlePolls + 1; ++i) poll();
  ASSERT_EQ(saved(), (std::vector<bool>{true, true}));
  EXPECT_NE(bytes_of(saved_file), first);

  // The next connection starts its listing from the file.
  auto next = catalog::Catalog::open(lib.paths().catalog);
  ASSERT_TRUE(next);
  auto rows = next->list_assets({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), static_cast<size_t>(photos));
  // The right row count could also come from a rebuild. This note shows that the file was used.
  EXPECT_EQ(next->listing_index->saved_note(), "used");
}

TEST_F(SaverTest, SmallLibraryIsNotWritten) {
  add();
  ListingSaver saver(lib.paths(), options(/*min_photos=*/2));
  started();
  for (int i = 0; i < ListingSaver::kIdle / ListingSaver::kPoll; ++i) poll();
  // The saver reports that it wrote nothing: one photo is below the minimum of two.
  EXPECT_EQ(saved(), std::vector<bool>{false});
  EXPECT_FALSE(std::filesystem::exists(saved_file));
}

}  // namespace
}  // namespace brisolt::desktop
