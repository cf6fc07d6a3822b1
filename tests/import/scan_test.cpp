/*
 * Checks how scan() turns a folder tree into photo groups, and how key_stem() derives the name
 * that files are matched by. Most tests build a small tree in a temporary folder with make_tree,
 * scan it, and flatten the groups to one line of text each through describe_all. A whole scan then
 * compares as a list of strings, so a changed group order fails a test just as changed grouping
 * does.
 */
#include "import/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "base/log.h"
#include "support/fixtures.h"

namespace brisolt::import::scan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// "primary | other, other | sidecar, sidecar" with paths relative to the root.
std::string describe(const Group& g, const fs::path& root) {
  // The path is worked out from the text alone, so the temporary folder's name drops out and no
  // link is resolved.
  auto rel = [&](const fs::path& p) { return p.lexically_relative(root).string(); };
  std::string s = rel(g.primary.path) + " |";
  // The separator goes in front of each entry, so an empty list leaves a bare bar: a lone primary
  // reads "a.NEF | |".
  for (size_t i = 0; i < g.others.size(); ++i) s += (i ? ", " : " ") + rel(g.others[i].path);
  s += " |";
  for (size_t i = 0; i < g.sidecars.size(); ++i) s += (i ? ", " : " ") + rel(g.sidecars[i]);
  return s;
}

std::vector<std::string> describe_all(const std::vector<Group>& groups, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(describe(g, root));
  return out;
}

// Entries: "a/b.jpg" a file, "a/" a folder, "link -> target" a symbolic link.
void make_tree(const fs::path& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    // Links are recognised first, so a target may contain or end in a slash. Entries must not be
    // empty, because back() is called on them below.
    if (auto arrow = e.find(" -> "); arrow != std::string::npos) {
      const fs::path link = root / e.substr(0, arrow);
      fs::create_directories(link.parent_path());
      // The target is stored as written and so resolves from the link's own folder, not from the
      // root.
      fs::create_symlink(e.substr(arrow + 4), link);
    } else if (e.back() == '/') {
      fs::create_directories(root / e);
    } else {
      fs::create_directories((root / e).parent_path());
      // The content is just the entry's own text, so these cases can only pass if files are
      // classified by name.
      testing::write_file(root / e, e);
    }
  }
}

TEST(Scan, GroupingTable) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> want;
  };
  // Two ordering cases are easy to misread. "a/b" comes before "a-b" although '-' sorts before '/'
  // as a byte, because folders compare by component. "a.jpg" comes before "B.jpg" because the
  // lower-cased stems compare first, and "B.jpg" before "b.jpg" because equal stems fall back to
  // the bytes of the path.
  const std::vector<Case> cases = {
      {"raw, jpeg and sidecar are one photo",
       {"IMG_1.CR2", "IMG_1.JPG", "IMG_1.xmp"},
       {"IMG_1.CR2 | IMG_1.JPG | IMG_1.xmp"}},
      {"heif still with its video", {"IMG_2.HEIC", "IMG_2.MOV"}, {"IMG_2.HEIC | IMG_2.MOV |"}},
      {"two raws split the bucket", {"a.CR2", "a.NEF", "a.JPG"}, {"a.CR2 | a.JPG |", "a.NEF | |"}},
      {"stems compare lower-cased, one kind per group",
       {"img_3.jpeg", "IMG_3.JPG"},
       {"IMG_3.JPG | |", "img_3.jpeg | |"}},
      {"a sidecar alone gives nothing", {"IMG_4.xmp"}, {}},
      {"sidecar in another folder is ignored", {"A/IMG_5.JPG", "B/IMG_5.xmp"}, {"A/IMG_5.JPG | |"}},
      {"hidden folders and files are skipped",
       {".thumbnails/IMG_6.JPG", "._IMG_6.JPG", "IMG_6.JPG", "sub/.hidden/x.jpg"},
       {"IMG_6.JPG | |"}},
      {"links are ignored and not entered",
       {"real/IMG_7.JPG", "link.jpg -> real/IMG_7.JPG", "dirlink -> real"},
       {"real/IMG_7.JPG | |"}},
      {"unknown extensions are ignored", {"notes.txt", "README", "photo.JPG"}, {"photo.JPG | |"}},
      {"inner media extension of a sidecar",
       {"IMG_7.CR2", "IMG_7.CR2.xmp", "IMG_7.JPG", "IMG_7.xmp"},
       {"IMG_7.CR2 | IMG_7.JPG | IMG_7.CR2.xmp, IMG_7.xmp"}},
      {"a sidecar goes to the group holding its media file",
       {"a.CR2", "a.NEF", "a.NEF.xmp", "a.xmp"},
       {"a.CR2 | | a.xmp", "a.NEF | | a.NEF.xmp"}},
      {"non-media inner extension keeps the stem", {"a.b.jpg", "a.b.xmp", "a.xmp.xmp"}, {"a.b.jpg | | a.b.xmp"}},
      {"folders order component by component",
       {"a/z.jpg", "a-b/y.jpg", "a/b/x.jpg"},
       {"a/z.jpg | |", "a/b/x.jpg | |", "a-b/y.jpg | |"}},
      {"stems order by bytes", {"b.jpg", "B.jpg", "a.jpg"}, {"a.jpg | |", "B.jpg | |", "b.jpg | |"}},
      {"kinds sort before paths inside a bucket",
       {"x.mov", "x.heic", "x.jpg", "x.dng"},
       {"x.dng | x.jpg, x.heic, x.mov |"}},
      {"empty folder", {"empty/"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("import-scan");
    make_tree(dir.path(), c.entries);
    EXPECT_EQ(describe_all(scan(dir.path()), dir.path()), c.want);
  }
}

// The rule that skips hidden names applies to entries found below the root, not to the root the
// caller chose.
TEST(Scan, RootFolderWhoseNameIsHiddenIsStillWalked) {
  TempDir dir("import-scan");
  make_tree(dir.path(), {".card/DCIM/IMG_1.JPG"});
  auto groups = scan(dir / ".card");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].primary.path, dir / ".card/DCIM/IMG_1.JPG");
}

// The sidecar beside the file shares its stem, yet it is not picked up: a file given as root
// brings in no neighbours.
TEST(Scan, RootThatIsAMediaFileIsOneGroup) {
  TempDir dir("import-scan");
  make_tree(dir.path(), {"IMG_1.JPG", "IMG_1.xmp"});
  auto groups = scan(dir / "IMG_1.JPG");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].primary.path, dir / "IMG_1.JPG");
  EXPECT_EQ(groups[0].primary.kind, FileKind::Image);
  EXPECT_TRUE(groups[0].sidecars.empty());
}

TEST(Scan, MissingRootIsLoggedAndGivesNothing) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  base::add_log_sink(sink);
  TempDir dir("import-scan");
  EXPECT_TRUE(scan(dir / "missing").empty());
  // The sink writes into the local stream by reference, so it has to be detached before that
  // stream goes away.
  base::remove_log_sink(sink);
  EXPECT_NE(captured.str().find("skipping unreadable entry"), std::string::npos);
}

// Root reads every folder, so the scan runs without privileges.
std::vector<std::string> scan_as_unprivileged(const std::filesystem::path& root) {
  // The result comes back as a single string, so the groups are joined with newlines here and
  // split again below.
  std::string text = testing::run_unprivileged([&] {
    std::string out;
    for (const auto& line : describe_all(scan(root), root)) out += line + "\n";
    return out;
  });
  std::vector<std::string> lines;
  // Each line carries its own newline, so nothing is left over after the last one and an empty
  // scan gives no lines.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(Scan, UnreadableFolderIsSkipped) {
  TempDir dir("import-scan");
  make_tree(dir.path(), {"ok/a.jpg", "locked/b.jpg"});
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "locked").c_str(), 0);
  // The root was opened to other users with 0755, so the folder with mode 0 is the one thing the
  // scan cannot read.
  auto groups = scan_as_unprivileged(dir.path());
  ::chmod((dir / "locked").c_str(), 0755);
  EXPECT_EQ(groups, std::vector<std::string>{"ok/a.jpg | |"});
}

// A sidecar loses its own extension and then a media extension inside it: "IMG_7.CR2.xmp" becomes
// "IMG_7.CR2", then "img_7". "a.xmp.xmp" loses just one, as xmp is not a media extension.
// Lower-casing reaches beyond ASCII.
TEST(Scan, KeyStemTable) {
  struct Case {
    std::string name;
    FileKind kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"IMG_7.CR2.xmp", FileKind::Sidecar, "img_7"}, {"IMG_7.xmp", FileKind::Sidecar, "img_7"},
      {"a.b.xmp", FileKind::Sidecar, "a.b"},         {"a.xmp.xmp", FileKind::Sidecar, "a.xmp"},
      {"IMG_7.CR2", FileKind::Raw, "img_7"},         {"my.photo.JPG", FileKind::Image, "my.photo"},
      {"ÄBC.JPG", FileKind::Image, "äbc"},           {"x.JPG.xmp", FileKind::Sidecar, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_stem(c.name, c.kind), c.want);
  }
}

}  // namespace
}  // namespace brisolt::import::scan
