/*
 * Checks that write_file_atomic replaces a file as a whole or leaves it alone, and that
 * rename_no_replace never overwrites. The plain tests use the real system calls, while the fault
 * loop passes in a FileOps that fails one chosen call and then inspects the folder. Leftover
 * temporary files are found by counting the folder's entries, so each test needs a folder of its
 * own.
 */
#include "base/atomic_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

using brisolt::base::FileOps;
using brisolt::base::write_file_atomic;
using brisolt::testing::TempDir;

std::string slurp(const std::filesystem::path& p) {
  auto v = brisolt::testing::read_file(p);
  return {v.begin(), v.end()};
}

// Counts what lies directly in the folder, hidden files included, so a temporary file beside the
// target shows up as a second entry.
size_t entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, WritesWithModeAndReplaces) {
  TempDir dir;
  auto target = dir / "secret.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("one"), 0600).has_value());
  EXPECT_EQ(slurp(target), "one");
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(target, std::string_view("two"), 0600).has_value());
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, MissingFolderIsAnErrorNamingThePath) {
  TempDir dir;
  auto r = write_file_atomic(dir / "no" / "such" / "file", std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().err, ENOENT);
  EXPECT_NE(r.error().message.find("no/such"), std::string::npos);
}

// Fail the Nth system call of the write path for every N until none fires: each run ends
// in success or a clear error, the target is wholly old or wholly new, and no temp remains.
TEST(AtomicFile, FaultLoopLeavesOldOrNewAndNoTemp) {
  TempDir dir;
  auto target = dir / "catalog-note.txt";
  // With each write cut to 30000 bytes, the 100000 bytes need four writes, three full ones and one
  // of 10000, so a fault can also strike between them.
  const std::string old_text = "old contents", new_text(100000, 'n');
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    // Every round starts again from the old contents, written with the real calls.
    ASSERT_TRUE(write_file_atomic(target, std::string_view(old_text)).has_value());
    int calls = 0;
    // The four replaced calls share this counter, so fail_at picks the Nth call of the whole
    // sequence, not the Nth of one kind.
    auto hit = [&] { return ++calls == fail_at; };
    const auto& sys = FileOps::system();
    FileOps ops{
        [&](const char* p, int f, mode_t m) { return hit() ? (errno = EACCES, -1) : sys.open(p, f, m); },
        // Short writes exercise the write-all loop; a failure mid-way leaves a partial temp.
        [&](int fd, const void* b, size_t n) -> ssize_t {
          return hit() ? (errno = ENOSPC, -1) : sys.write(fd, b, std::min<size_t>(n, 30000));
        },
        [&](int fd) { return hit() ? (errno = EIO, -1) : sys.fsync(fd); },
        [&](const char* a, const char* b) { return hit() ? (errno = EXDEV, -1) : sys.rename(a, b); },
    };
    auto r = write_file_atomic(target, std::string_view(new_text), 0644, ops);
    EXPECT_EQ(entries(dir.path()), 1u) << "temp file left behind";
    auto now = slurp(target);
    if (r) {
      EXPECT_EQ(now, new_text);
      // Success is accepted only if the chosen call was never reached; a fault that was hit and
      // then ignored would fail here.
      EXPECT_LT(calls, fail_at);
      break;
    }
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(now, old_text);
    // Keeps the loop from running on if the write never succeeds.
    ASSERT_LT(fail_at, 100);
  }
}

TEST(AtomicFile, RenameNeverReplaces) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "a", std::string_view("new")));
  ASSERT_TRUE(write_file_atomic(dir / "b", std::string_view("old")));
  // Cleared so that the EEXIST below can only come from the rename.
  errno = 0;
  EXPECT_EQ(brisolt::base::rename_no_replace((dir / "a").c_str(), (dir / "b").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(dir / "a"), "new");
  EXPECT_EQ(slurp(dir / "b"), "old");
  EXPECT_EQ(brisolt::base::rename_no_replace((dir / "a").c_str(), (dir / "c").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ(slurp(dir / "c"), "new");
  EXPECT_EQ(brisolt::base::rename_no_replace((dir / "gone").c_str(), (dir / "d").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
