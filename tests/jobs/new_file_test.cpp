/*
 * Creates files through place_new_file in a temporary folder and checks that it takes the first
 * free name, replaces nothing and leaves nothing behind on failure. The parameterised tests run
 * once per mode, so both ways of creating a file must keep the same rules. The fallback tests swap
 * single system calls in NewFileOps for failing ones, to reach file systems that lack a feature or
 * refuse writing. Names come from name_for, contents from a writer that is given the open
 * descriptor.
 */
#include "jobs/internal/new_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "support/fixtures.h"

namespace brisolt::jobs::internal {
namespace {

namespace fs = std::filesystem;
using base::write_all;
using brisolt::testing::read_file;
using brisolt::testing::TempDir;
using brisolt::testing::write_file;

// Gives the candidates in the order they are tried: 0 is "a.jpg", 1 is "a-1.jpg".
std::string name_for(unsigned n) { return n == 0 ? "a.jpg" : "a-" + std::to_string(n) + ".jpg"; }

FdWriter bytes(std::string text) {
  // The text is captured by copy, because the writer outlives this function's parameter.
  return [text](int fd) { return write_all(fd, text.data(), text.size()); };
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted to make comparisons stable.
  std::sort(out.begin(), out.end());
  return out;
}

class NewFile : public ::testing::TestWithParam<NewFileMode> {};

TEST_P(NewFile, TakesTheFirstFreeNameAndNeverReplaces) {
  TempDir dir;
  write_file(dir / "a.jpg", std::string("old"));
  write_file(dir / "a-2.jpg", std::string("old2"));
  auto first = place_new_file(dir.path(), name_for, 5, bytes("one"), false, NewFileOps::system(), GetParam());
  ASSERT_TRUE(first) << first.error().err;
  EXPECT_EQ(*first, dir / "a-1.jpg");
  auto second = place_new_file(dir.path(), name_for, 5, bytes("two"), true, NewFileOps::system(), GetParam());
  ASSERT_TRUE(second);
  // "a.jpg", "a-1.jpg" and "a-2.jpg" are taken by now, so the fourth candidate is the first free
  // one.
  EXPECT_EQ(*second, dir / "a-3.jpg");
  const auto r = [](const fs::path& p) {
    auto b = read_file(p);
    return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(r(dir / "a.jpg"), "old");
  EXPECT_EQ(r(dir / "a-1.jpg"), "one");
  EXPECT_EQ(r(dir / "a-2.jpg"), "old2");
  EXPECT_EQ(r(dir / "a-3.jpg"), "two");
  // Created with 0666 before the mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask can be read just by setting it, hence the two calls above that put it back at once.
  // With a mask of 022 the expected mode is 0644.
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "a-1.jpg").permissions()), 0666 & ~mask);
}

TEST_P(NewFile, AFailedWriteLeavesNothing) {
  TempDir dir;
  // Puts 7 bytes in the file before failing, so there is partial content to get rid of.
  const FdWriter half = [](int fd) -> std::expected<void, std::string> {
    if (auto ok = write_all(fd, "partial", 7); !ok) return ok;
    return std::unexpected(std::string("No space left on device"));
  };
  auto placed = place_new_file(dir.path(), name_for, 5, half, false, NewFileOps::system(), GetParam());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind, NewFileError::Kind::Write);
  EXPECT_EQ(placed.error().message, "No space left on device");
  // Neither the target name nor a temporary file may remain.
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST_P(NewFile, NoFreeName) {
  TempDir dir;
  // Takes the candidates 0 to 2, which are all that a limit of 3 allows.
  for (unsigned n = 0; n < 3; ++n) write_file(dir / name_for(n), std::string("x"));
  auto placed = place_new_file(dir.path(), name_for, 3, bytes("y"), false, NewFileOps::system(), GetParam());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind, NewFileError::Kind::NoFreeName);
  // With no free name the error carries the folder, not one of the candidates.
  EXPECT_EQ(placed.error().path, dir.path());
  EXPECT_EQ(listing(dir.path()).size(), 3u);
}

TEST_P(NewFile, MissingFolderIsACreateError) {
  TempDir dir;
  auto placed = place_new_file(dir / "gone", name_for, 3, bytes("y"), false, NewFileOps::system(), GetParam());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind, NewFileError::Kind::Create);
  EXPECT_EQ(placed.error().err, ENOENT);
}

TEST_P(NewFile, SimultaneousCreationsGetDistinctNames) {
  TempDir dir;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<fs::path> got(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto placed =
          place_new_file(dir.path(), name_for, 100, bytes(std::to_string(i)), false, NewFileOps::system(), GetParam());
      if (placed) got[i] = *placed;
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 16u);
  // A failed creation leaves its path empty, and a single empty path would still pass the count of
  // 16.
  EXPECT_FALSE(distinct.contains(fs::path()));
}

INSTANTIATE_TEST_SUITE_P(Modes, NewFile, ::testing::Values(NewFileMode::Auto, NewFileMode::ExclusiveOnly),
                         [](const ::testing::TestParamInfo<NewFileMode>& info) {
                           return info.param == NewFileMode::Auto ? "Anonymous" : "Exclusive";
                         });

TEST(NewFileFallback, FileSystemsWithoutAnonymousFilesUseExclusiveNames) {
  TempDir dir;
  NewFileOps ops = NewFileOps::system();
  std::atomic<int> tmpfile_tries{0};
  ops.open = [&](const char* path, int flags, mode_t mode) {
    // O_TMPFILE includes the bits of O_DIRECTORY, so the whole mask is compared; testing for a
    // non-zero result would also catch a plain open of a directory.
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      ++tmpfile_tries;
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  write_file(dir / "a.jpg", std::string("old"));
  auto placed = place_new_file(dir.path(), name_for, 5, bytes("new"), false, ops);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, dir / "a-1.jpg");
  // One refusal is enough: moving on from the taken "a.jpg" to "a-1.jpg" does not try an anonymous
  // file again.
  EXPECT_EQ(tmpfile_tries.load(), 1);
}

TEST(NewFileFallback, FileSystemsWithoutLinksUseExclusiveNames) {
  TempDir dir;
  NewFileOps ops = NewFileOps::system();
  // The writing can succeed here and just the step that gives the file its name fails.
  ops.link = [](const char*, const char*) {
    errno = EPERM;
    return -1;
  };
  auto placed = place_new_file(dir.path(), name_for, 5, bytes("new"), false, ops);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, dir / "a.jpg");
  // The abandoned first attempt leaves no second file in the folder.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a.jpg"});
}

TEST(NewFileFallback, ARefusedFolderReportsItsError) {
  TempDir dir;
  NewFileOps ops = NewFileOps::system();
  // Every open fails, and a read-only file system is no reason to try further names: the error
  // names the first candidate, "a.jpg".
  ops.open = [](const char*, int, mode_t) {
    errno = EROFS;
    return -1;
  };
  auto placed = place_new_file(dir.path(), name_for, 5, bytes("new"), false, ops);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind, NewFileError::Kind::Create);
  EXPECT_EQ(placed.error().err, EROFS);
  EXPECT_EQ(placed.error().path, dir / "a.jpg");
}

}  // namespace
}  // namespace brisolt::jobs::internal
