/*
 * Checks the disk helpers on a real temporary folder: finding the nearest existing ancestor of a
 * path, measuring free space, comparing volumes and listing the files under a folder. The ancestor
 * rule carries over to space and volume questions, which can be asked about folders not made yet.
 * Figures are compared with statvfs, and /proc serves as a second volume with known properties.
 * The listing tests set out which entries count, and check that folder_size gives the same files
 * as a count and a sum.
 */
#include "runners/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace brisolt::desktop::disk {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::TempDir;
using brisolt::testing::write_file;

class DiskTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The helpers return canonical paths, so the expected ones must start from a canonical root too;
  // a temporary folder reached through a link would otherwise never match. It is declared after
  // dir because it is computed from it.
  fs::path root = fs::canonical(dir.path());
};

TEST_F(DiskTest, TheNearestReadableAncestor) {
  fs::create_directories(root / "photos" / "2024");
  write_file(root / "photos" / "a.jpg", "jpeg");
  struct Row {
    const char* name;
    fs::path path;
    fs::path want;
  };
  // The search moves up one level at a time until something exists, and that may be a file: for a
  // path below a.jpg the answer is a.jpg itself.
  const std::vector<Row> rows = {
      {"a folder that exists is itself", root / "photos", root / "photos"},
      {"a file that exists is itself", root / "photos" / "a.jpg", root / "photos" / "a.jpg"},
      {"a folder not made yet: its parent", root / "photos" / "2025", root / "photos"},
      {"several levels not made yet", root / "photos" / "2025" / "06" / "15", root / "photos"},
      {"below a file: the file", root / "photos" / "a.jpg" / "inside", root / "photos" / "a.jpg"},
      {"the root", "/", "/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(nearest_readable(r.path), r.want);
  }
  // A relative path is taken from the working folder.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process. The checks that follow do not abort the test,
  // so it is put back even when one fails, before the temporary folder goes.
  fs::current_path(root);
  EXPECT_EQ(nearest_readable("photos/2025/x"), root / "photos");
  EXPECT_EQ(nearest_readable("missing"), root);
  fs::current_path(cwd);
}

TEST_F(DiskTest, FreeSpaceIsWhatUnprivilegedUsersMayWrite) {
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(root.c_str(), &vfs), 0);
  // The count is widened to 64 bits before it is multiplied by the fragment size. f_bavail leaves
  // out blocks reserved for the superuser, while f_bfree below includes them.
  const std::uint64_t avail = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
  const std::uint64_t total_free = std::uint64_t{vfs.f_bfree} * vfs.f_frsize;
  auto here = free_space(root);
  ASSERT_TRUE(here);
  // Other programs write to this volume meanwhile: close, not equal.
  constexpr std::uint64_t kSlack = std::uint64_t{512} << 20;
  // The slack is added to the larger side and never subtracted, since these values are unsigned
  // and a difference below zero would wrap to a huge number.
  EXPECT_LE(*here, avail + kSlack);
  EXPECT_GE(*here + kSlack, avail);
  EXPECT_LE(*here, total_free + kSlack) << "the root's reserve is not counted";

  // A folder not made yet measures its nearest existing ancestor, and makes nothing.
  auto missing = free_space(root / "originals" / "2024" / "06");
  ASSERT_TRUE(missing);
  EXPECT_LE(*missing, *here + kSlack);
  EXPECT_GE(*missing + kSlack, *here);
  // Measuring must not create the folder it was asked about.
  EXPECT_FALSE(fs::exists(root / "originals"));

  // Another volume gives its own figure.
  auto proc = free_space("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_EQ(*proc, 0u) << "/proc has no free blocks";
}

TEST_F(DiskTest, SameVolume) {
  fs::create_directories(root / "a");
  // A folder and its parent share a volume, as nothing is mounted between them here.
  EXPECT_TRUE(same_volume(root / "a", root));
  EXPECT_TRUE(same_volume(root / "a" / "not" / "yet", root / "b")) << "both measured at their ancestors";
  EXPECT_FALSE(same_volume(root, "/proc/self")) << "different volumes";
  EXPECT_FALSE(same_volume("/proc/self/missing", root));
}

TEST_F(DiskTest, FilesUnderLeavesOutHiddenFilesAndDoesNotFollowLinks) {
  write_file(root / "a.jpg", "12345");
  write_file(root / ".DS_Store", "xyz");
  fs::create_directories(root / "sub" / "deeper");
  write_file(root / "sub" / "b.raw", "1234567");
  write_file(root / "sub" / "deeper" / "c.tif", "1");
  fs::create_directories(root / ".hidden");
  write_file(root / ".hidden" / "d.jpg", "12");
  // Hidden folders are entered but hidden files are left out, wherever they lie: d.jpg is listed,
  // .e.jpg beside it is not.
  write_file(root / ".hidden" / ".e.jpg", "123");
  // Followed, this link would list the two files of sub a second time.
  fs::create_directory_symlink(root / "sub", root / "link-to-folder");
  fs::create_symlink(root / "a.jpg", root / "link-to-file");
  // Neither a regular file nor a folder. It must be passed over without being opened, as opening a
  // pipe for reading can block until a writer comes.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // 400 days back, so that a time of listing or creation cannot pass for the modification time.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(root / "sub" / "b.raw", when);

  const auto files = files_under(root);
  std::vector<std::pair<fs::path, std::uint64_t>> got;
  for (const auto& [path, facts] : files) got.emplace_back(path, facts.size);
  // The order matters: the listing is sorted by path, and ".hidden" comes before "a.jpg".
  const std::vector<std::pair<fs::path, std::uint64_t>> want = {
      {root / ".hidden" / "d.jpg", 2},
      {root / "a.jpg", 5},
      {root / "sub" / "b.raw", 7},
      {root / "sub" / "deeper" / "c.tif", 1},
  };
  EXPECT_EQ(got, want);
  const auto b = files.at(root / "sub" / "b.raw").modified;
  // File times have their own clock, so the value is converted to system time before comparing.
  // The one-second tolerance allows for file systems that store coarser times.
  const auto want_b = std::chrono::file_clock::to_sys(when);
  EXPECT_LT(std::chrono::abs(b - want_b), std::chrono::seconds(1));

  // The pair is count, then bytes: 2 + 5 + 7 + 1 = 15 in four files, and 7 + 1 = 8 in the two
  // under sub.
  EXPECT_EQ(folder_size(root), (std::pair<std::uint64_t, std::uint64_t>{4, 15}));
  EXPECT_EQ(folder_size(root / "sub"), (std::pair<std::uint64_t, std::uint64_t>{2, 8}));
}

// A link given as the starting folder is resolved, unlike links met during the walk, and the paths
// returned name the real folder.
TEST_F(DiskTest, FilesUnderTakesTheFolderByItsCanonicalPath) {
  fs::create_directories(root / "real");
  write_file(root / "real" / "a.jpg", "12");
  fs::create_directory_symlink(root / "real", root / "alias");
  const auto files = files_under(root / "alias");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, root / "real" / "a.jpg");
}

TEST_F(DiskTest, FilesUnderWhatCannotBeRead) {
  EXPECT_TRUE(files_under(root / "missing").empty());
  EXPECT_EQ(folder_size(root / "missing"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  write_file(root / "file", "12");
  EXPECT_TRUE(files_under(root / "file").empty()) << "a file is no folder";

  // Ends the test at this point for root; the checks above have already run.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold back the superuser";
  fs::create_directories(root / "locked");
  write_file(root / "locked" / "x.jpg", "123");
  write_file(root / "open.jpg", "1");
  fs::permissions(root / "locked", fs::perms::none);
  const auto files = files_under(root);
  // Access is restored before the assertion, which may leave the test early, so that the temporary
  // folder can still be removed.
  fs::permissions(root / "locked", fs::perms::owner_all);
  // The two are "file" from above and open.jpg. One unreadable folder does not spoil the rest of
  // the listing.
  ASSERT_EQ(files.size(), 2u) << "the locked folder is skipped";
}

}  // namespace
}  // namespace brisolt::desktop::disk
