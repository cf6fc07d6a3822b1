/*
 * Checks two helpers on real files in a temporary folder: gone, which tells a removed file from
 * one that cannot be reached, and sweep_stale, which deletes old leftovers and counts them. The
 * sweep test sets file times and the wall clock itself and holds locks through open descriptors,
 * so age and ownership are exact and nothing has to wait.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fd.h"
#include "support/fixtures.h"

namespace brisolt::base {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::TempDir;

// Shared base for the file times and the faked wall clock, so ages come out as exact differences.
constexpr int64_t kThen = 1'700'000'000;

// The time is set after the write, which would otherwise reset it. On a folder the stream fails to
// open and writes nothing, so only the time changes.
void write_at(const fs::path& p, int64_t mtime) {
  std::ofstream(p) << "left";
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A missing folder must not count as a removed file, or every file on an unmounted volume would
// look deleted.
TEST(Gone, OnlyAMissingFileInAFolderThatIsThere) {
  TempDir dir;
  write_at(dir / "here.jpg", kThen);
  fs::create_symlink(dir / "removed.jpg", dir / "dangling.jpg");
  struct Case {
    const char* name;
    fs::path path;
    bool gone;
  } cases[] = {
      {"a file that is there", dir / "here.jpg", false},
      {"a removed file", dir / "removed.jpg", true},
      {"a link to a removed file", dir / "dangling.jpg", true},
      {"its folder missing too (a volume not mounted)", dir / "unmounted" / "x.jpg", false},
      {"below a file", dir / "here.jpg" / "x.jpg", false},
      {"the folder itself", dir.path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gone(c.path), c.gone);
  }
}

TEST(SweepStale, RemovesOnlyOldUnlockedMatchingLeftovers) {
  TempDir dir;
  // The clock stands 3600 s after kThen, so against the 600 s limit files from kThen are old, and
  // the young one, aged 10 s, is not.
  ScopedWallClock wall{[] { return WallTime{kThen + 3600, 0}; }};
  auto leftover = [](std::string_view name) { return name.starts_with(".left-"); };

  write_at(dir / ".left-old", kThen);
  write_at(dir / ".left-young", kThen + 3600 - 10);
  write_at(dir / ".left-held", kThen);
  write_at(dir / "photo.jpg", kThen);
  write_at(dir / "target", kThen);
  fs::create_symlink(dir / "target", dir / ".left-link");
  fs::create_directory(dir / ".left-folder");
  write_at(dir / ".left-folder" / "snapshot.db", kThen);
  // Creating snapshot.db updated the folder's own time, so it is set back only after that.
  write_at(dir / ".left-folder", kThen);
  fs::create_directory(dir / ".left-held-folder");
  write_at(dir / ".left-held-folder", kThen);

  // Held by another open file description, as another process's lock would be.
  UniqueFd file_lock{::open((dir / ".left-held").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_EQ(::flock(file_lock.get(), LOCK_EX | LOCK_NB), 0);
  UniqueFd folder_lock{::open((dir / ".left-held-folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_EQ(::flock(folder_lock.get(), LOCK_EX | LOCK_NB), 0);

  // The two are .left-old and .left-folder, the latter removed together with its contents.
  EXPECT_EQ(sweep_stale(dir.path(), leftover, std::chrono::seconds(600)), 2u);
  struct Case {
    const char* name;
    bool stays;
  } cases[] = {
      {".left-old", false},        {".left-folder", false}, {".left-young", true}, {".left-held", true},
      {".left-held-folder", true}, {"photo.jpg", true},     {".left-link", true},  {"target", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself, so .left-link is judged by its own presence and not
    // by its target's.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), c.stays);
  }

  // Once the owner lets go, the next sweep takes them.
  file_lock.reset();
  folder_lock.reset();
  EXPECT_EQ(sweep_stale(dir.path(), leftover, std::chrono::seconds(600)), 2u);
  EXPECT_FALSE(fs::exists(dir / ".left-held"));
  EXPECT_FALSE(fs::exists(dir / ".left-held-folder"));
  // A missing folder gives a count of zero, not an error.
  EXPECT_EQ(sweep_stale(dir / "missing", leftover, std::chrono::seconds(600)), 0u);
}

}  // namespace
}  // namespace brisolt::base
