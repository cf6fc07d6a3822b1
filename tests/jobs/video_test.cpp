// Videos in the jobs that render photos: the export, the local render and the level analysis skip
// them before reading any of their bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "jobs/export.h"
#include "jobs/jobs.h"
#include "jobs/render_local.h"
#include "support/fixtures.h"
#include "support/library/library.h"

namespace brisolt::jobs {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::TempDir;

// Bytes this process has read through read(2) and its kin so far.
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A clip of 256 MiB that costs no disk: reading it whole would show in bytes_read.
fs::path sparse_clip(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
  ::close(fd);
  return path;
}

constexpr uint64_t kReadLimit = uint64_t{16} << 20;

TEST(Videos, AreSkippedBeforeAnyByteIsRead) {
  testing::Library lib;
  const fs::path clip = sparse_clip(lib.root() / "clip.mov");
  const fs::path still = lib.write_image("still.jpg", testing::seascape(600, 400, 2.0f));
  TempDir out("export-out");

  struct Case {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"export of a video alone fails as unreadable",
       [&] {
         ExportItem item;
         item.name = "clip.mov";
         item.source.files = {{clip, imaging::FileKind::Video}};
         auto got = export_one(item, out.path());
         ASSERT_FALSE(got);
         EXPECT_EQ(got.error(), "clip.mov: no readable file on this computer");
       }},
      {"export of a video with a still renders the still",
       [&] {
         ExportItem item;
         item.name = "clip.mov";
         item.source.files = {{clip, imaging::FileKind::Video}, {still, imaging::FileKind::Image}};
         auto got = export_one(item, out.path());
         ASSERT_TRUE(got) << got.error();
         EXPECT_EQ(got->filename(), "clip.jpg");
       }},
      {"local render of a video original falls to its proxy",
       [&] {
         std::vector<catalog::query::FileRow> files(2);
         files[0].role = model::FileRole::original;
         files[0].path = clip.string();
         files[1].role = model::FileRole::proxy;
         files[1].path = still.string();
         auto got = render_local(files, std::nullopt, 320);
         ASSERT_TRUE(got);
         EXPECT_TRUE(got->second);
       }},
      {"level analysis of a video finds nothing, stored so it is not tried again",
       [&] {
         testing::PhotoSpec spec;
         spec.files.push_back({model::FileRole::original, "clip.mov", clip, {}});
         const auto id = lib.add(spec);
         auto files = lib.catalog().asset_files(id);
         ASSERT_TRUE(files);
         const auto got = level_photo_fn()(level::WorkItem{files->front().blake3, std::nullopt, *files});
         ASSERT_TRUE(got);
         EXPECT_FALSE(got->found);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = bytes_read();
    c.run();
    EXPECT_LT(bytes_read() - before, kReadLimit);
  }
}

}  // namespace
}  // namespace brisolt::jobs
