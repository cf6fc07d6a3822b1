/*
 * Checks where a library lives on disk, how it is opened and how import errors read as text. The
 * location cases feed default_location_with a made-up environment through env_of and place
 * catalogs under a temporary home, so the user's own variables and home folder do not affect the
 * answer. The open cases take paths from LibraryPaths::under, call open and look at the disk as
 * well as at the result, for success and for two kinds of failure. The last table pins the exact
 * wording of the errors listed in it.
 */
#include "import/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/fixtures.h"

namespace brisolt::import {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The map is captured by value, so the returned function stays valid after the argument is gone. A
// missing name gives nullopt while a variable set to nothing gives an empty string. The table
// below relies on that difference: an empty BRISOLT_HOME yields bare relative names, an absent one
// lets the search go on.
EnvFn env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LibraryPaths, UnderNamesTheThreeEntries) {
  auto p = LibraryPaths::under("/lib");
  EXPECT_EQ(p.catalog, fs::path("/lib/catalog.db"));
  EXPECT_EQ(p.previews, fs::path("/lib/previews"));
  EXPECT_EQ(p.proxies, fs::path("/lib/proxies"));
}

TEST(LibraryPaths, DefaultLocationTable) {
  TempDir home("import-home");
  const fs::path h = home.path();
  const fs::path cur = h / ".local/share/Brisolt";
  const fs::path old = h / ".local/share/Tormelin";
  const fs::path cur_cache = h / ".cache/Brisolt";
  const fs::path old_cache = h / ".cache/Tormelin";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool catalog_current;
    bool catalog_legacy;
    std::optional<LibraryPaths> want;
  };
  // Only the previews sit under the cache folder, so falling back to the legacy location has to
  // switch two roots together.
  const LibraryPaths current{cur / "catalog.db", cur_cache / "previews", cur / "proxies"};
  const LibraryPaths legacy{old / "catalog.db", old_cache / "previews", old / "proxies"};
  const std::vector<Case> cases = {
      {"both variables: BRISOLT_HOME wins",
       {{"BRISOLT_HOME", "/a"}, {"TORMELIN_HOME", "/b"}, {"HOME", h}},
       false,
       false,
       LibraryPaths::under("/a")},
      {"only TORMELIN_HOME", {{"TORMELIN_HOME", "/b"}, {"HOME", h}}, false, false, LibraryPaths::under("/b")},
      {"BRISOLT_HOME empty: bare names",
       {{"BRISOLT_HOME", ""}, {"HOME", h}},
       false,
       false,
       LibraryPaths{"catalog.db", "previews", "proxies"}},
      {"BRISOLT_HOME set without a home folder", {{"BRISOLT_HOME", "/a"}}, false, false, LibraryPaths::under("/a")},
      {"no catalog anywhere: current folders", {{"HOME", h}}, false, false, current},
      {"catalog in the legacy folder only", {{"HOME", h}}, false, true, legacy},
      {"catalogs in both: current", {{"HOME", h}}, true, true, current},
      {"catalog in the current folder only", {{"HOME", h}}, true, false, current},
      {"XDG folders honoured",
       {{"HOME", h}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
       false,
       false,
       LibraryPaths{"/d/Brisolt/catalog.db", "/c/Brisolt/previews", "/d/Brisolt/proxies"}},
      {"relative XDG folders ignored",
       {{"HOME", h}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", "rel2"}},
       false,
       false,
       current},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one home, so the catalogs of the previous case have to go first. Otherwise
    // the one made for the legacy-only case would still be there for the cases after it.
    fs::remove_all(h / ".local");
    if (c.catalog_current) {
      fs::create_directories(cur);
      testing::write_file(cur / "catalog.db", "");
    }
    if (c.catalog_legacy) {
      fs::create_directories(old);
      // Any kind of entry counts.
      fs::create_directories(old / "catalog.db");
    }
    EXPECT_EQ(default_location_with(env_of(c.env)), c.want);
  }
}

TEST(LibraryPaths, OpenCreatesTheFolderAndAMigratedCatalog) {
  TempDir dir("import-lib");
  auto paths = LibraryPaths::under(dir / "deep" / "library");
  auto opened = paths.open();
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(fs::is_regular_file(paths.catalog));
  EXPECT_EQ(opened->second, paths.previews);
  // open hands back the previews path without creating that folder, and it leaves the proxies
  // folder uncreated too.
  EXPECT_FALSE(fs::exists(paths.previews));
  EXPECT_FALSE(fs::exists(paths.proxies));
  auto all = opened->first.all_blake3();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  // Two connections to one library share its identity.
  auto again = paths.open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.library, opened->first.library);
}

TEST(LibraryPaths, OpenUnderARegularFileNamesThatFile) {
  TempDir dir("import-lib");
  testing::write_file(dir / "file", "x");
  auto paths = LibraryPaths::under(dir / "file");
  auto opened = paths.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Error::Kind::Io);
  // The error names the regular file that blocks the folder, not the catalog.db that would have
  // been below it.
  EXPECT_EQ(opened.error().path, dir / "file");
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test
  // that leaves the system's own message open.
  EXPECT_EQ(opened.error().display().rfind((dir / "file").string() + ": ", 0), 0u);
}

TEST(LibraryPaths, OpenOnAFileThatIsNotADatabaseIsACatalogError) {
  TempDir dir("import-lib");
  // The file exists and can be read, so the failure comes from its contents and is reported as
  // Catalog rather than Io.
  testing::write_file(dir / "catalog.db", std::string(4096, 'x'));
  auto opened = LibraryPaths::under(dir.path()).open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Error::Kind::Catalog);
  EXPECT_EQ(opened.error().display().rfind("catalog: ", 0), 0u) << opened.error().display();
  ASSERT_NE(opened.error().source(), nullptr);
}

TEST(ImportError, DisplayAndDebugTexts) {
  struct Case {
    std::string name;
    Error error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"verify", Error::verify("/x/a.jpg"), "/x/a.jpg: copy verification failed (hash mismatch)",
       "Verify(\"/x/a.jpg\")"},
      {"merge is its text alone", Error::merge("Frames differ in size"), "Frames differ in size",
       "Merge(\"Frames differ in size\")"},
      {"io with the system's message", Error::io("/x/a.jpg", ENOSPC), "/x/a.jpg: No space left on device",
       "Io(\"/x/a.jpg\", \"No space left on device\" (os error 28))"},
      {"no free file name", Error::io_message("/d/2021/2021-03-04", "no free file name"),
       "/d/2021/2021-03-04: no free file name", "Io(\"/d/2021/2021-03-04\", \"no free file name\")"},
      {"preview", Error::preview("/x/a.png", "decode: bad"), "/x/a.png: preview: decode: bad",
       "Preview(\"/x/a.png\", \"decode: bad\")"},
      {"catalog", Error::from_catalog(catalog::Error::invalid("busy")), "catalog: busy", "Catalog(Invalid(\"busy\"))"},
      {"invalid UTF-8 in a path is replaced", Error::verify(fs::path(std::string("/x/\xff.jpg"))),
       "/x/\xEF\xBF\xBD.jpg: copy verification failed (hash mismatch)", "Verify(\"/x/\xEF\xBF\xBD.jpg\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only a catalog error wraps another error, so source must be null for the other kinds.
    EXPECT_EQ(c.error.source() != nullptr, c.error.kind == Error::Kind::Catalog);
  }
}

}  // namespace
}  // namespace brisolt::import
