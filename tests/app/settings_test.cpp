/*
 * Checks that settings survive the trip from key and value pairs to RON text and back, and that
 * the store built on that text loads, filters and rewrites its file. The text tests call the
 * writer and the parser directly, while the store tests go through a file: load, set, write, then
 * load again or read the raw text. Each store test works in a temporary folder of its own, so none
 * depends on what another left on disk.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace brisolt::desktop {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string text_of(const std::filesystem::path& p) {
  const auto bytes = testing::read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

TEST(SettingsText, WritesARonMapAndReadsItBack) {
  // This value is itself JSON, so its quotes have to be escaped inside the outer string; the
  // expected prefix below shows each one as a backslash and a quote.
  const Entries entries = {{"place", R"({"scope":"All","focus":null})"},
                           {"share_from_name", "Ana \"Lu\" \\ o\tk\n"},
                           {"copy_dest", "/home/ana/Bilder/Übersee"},
                           {"ctl", std::string("a\x01\x7f", 3)},
                           {"empty", ""}};
  const std::string text = settings_text(entries);
  EXPECT_TRUE(text.starts_with("{\n    \"place\": \"{\\\"scope\\\""));
  // The bytes 0x01 and 0x7f come out as hex escapes in braces, so the file holds no raw control
  // characters.
  EXPECT_NE(text.find(R"("ctl": "a\u{1}\u{7f}",)"), std::string::npos) << text;
  auto back = parse_settings(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, entries);
}

TEST(SettingsText, Reading) {
  struct Row {
    const char* name;
    std::string text;
    // nullopt means the parser must return an error. An empty Entries is a successful read of an
    // empty map, so the two are not interchangeable.
    std::optional<Entries> want;
  };
  const std::vector<Row> rows = {
      {"empty map", "{}", Entries{}},
      {"no trailing comma", R"({"a": "1", "b": "2"})", Entries{{"a", "1"}, {"b", "2"}}},
      {"comments and space", "// saved\n{\n  \"a\": \"1\", // one\n}\n", Entries{{"a", "1"}}},
      {"a repeated key keeps the last", R"({"a": "1", "a": "2"})", Entries{{"a", "2"}}},
      {"unicode escape", R"({"a": "\u{e9}"})", Entries{{"a", "\xc3\xa9"}}},
      {"not a map", R"(["a"])", std::nullopt},
      {"missing colon", R"({"a" "1"})", std::nullopt},
      {"unterminated", R"({"a": "1)", std::nullopt},
      {"bad escape", R"({"a": "\q"})", std::nullopt},
      {"surrogate escape", R"({"a": "\u{d800}"})", std::nullopt},
      {"not UTF-8", std::string("{\"a\": \"\xff\"}"), std::nullopt},
      {"trailing text", R"({"a": "1"} x)", std::nullopt},
      {"number value", R"({"a": 1})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_settings(row.text);
    EXPECT_EQ(got.has_value(), row.want.has_value()) << (got ? "" : got.error());
    // The check above only records a mismatch and goes on, so both sides are tested again before
    // either is dereferenced.
    if (got && row.want) {
      EXPECT_EQ(*got, *row.want);
    }
  }
}

TEST(SettingsStore, WritesWholeAndLoadsAgain) {
  testing::TempDir dir;
  // Neither folder above the file exists yet, so the load has to cope with a missing path and the
  // write has to create the folders.
  const auto file = dir / "config" / "Tormelin" / "app.ron";
  SettingsStore fresh = SettingsStore::load(file);
  EXPECT_TRUE(fresh.entries().empty());
  fresh.set("glass", "solid");
  fresh.set("thumb_size", "180");
  // A second set replaces the first: the reload below finds one "glass" entry with "liquid", still
  // ahead of "thumb_size".
  fresh.set("glass", "liquid");
  ASSERT_TRUE(fresh.write().has_value());
  SettingsStore again = SettingsStore::load(file);
  EXPECT_EQ(again.entries(), (Entries{{"glass", "liquid"}, {"thumb_size", "180"}}));
  EXPECT_EQ(std::filesystem::directory_iterator(file.parent_path())->path().filename(), "app.ron");

  // An unreadable file is read as empty and replaced by the next write.
  testing::write_file(file, std::string("{garbage"));
  SettingsStore broken = SettingsStore::load(file);
  EXPECT_TRUE(broken.entries().empty());
  broken.set("onboarded", "true");
  ASSERT_TRUE(broken.write().has_value());
  EXPECT_EQ(SettingsStore::load(file).get("onboarded"), "true");
}

TEST(SettingsStore, KeepsOnlyTheKeysTheApplicationKnows) {
  testing::TempDir dir;
  const auto file = dir / "app.ron";
  testing::write_file(file, std::string(R"({"glass": "solid", "egui_memory": "lots", "window": "1,2,900,600"})"));
  SettingsStore store = SettingsStore::load(file);
  EXPECT_EQ(store.entries(), (Entries{{"glass", "solid"}, {"window", "1,2,900,600"}}));
  ASSERT_TRUE(store.write().has_value());
  // The raw text is parsed instead of loaded, because a load would filter the unknown key again
  // and hide it if the write had kept it.
  auto written = parse_settings(text_of(file));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, (Entries{{"glass", "solid"}, {"window", "1,2,900,600"}}));
  // Every key the application writes survives a load.
  for (std::string_view key : kSettingsKeys) {
    SCOPED_TRACE(key);
    SettingsStore one(file);
    one.set(key, "v");
    ASSERT_TRUE(one.write().has_value());
    EXPECT_EQ(SettingsStore::load(file).get(key), "v");
  }
}

TEST(SettingsStore, AFileOverTheLimitIsRefusedAndKept) {
  struct Row {
    const char* name;
    std::size_t bytes;  // of the file, padded with a comment
    bool refused;
  };
  constexpr std::size_t kLimit = 4096;
  const std::vector<Row> rows = {
      {"well below", 100, false},
      {"exactly the limit", kLimit, false},
      {"one byte over", kLimit + 1, true},
      {"far over", 3 * kLimit, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const auto file = dir / "app.ron";
    std::string text = R"({"glass": "solid"})";
    text += "\n//";
    // The padding lies inside a comment, so the map reads the same at every size. For 100 bytes
    // the text grows to 99 and the newline below makes it 100.
    text.resize(row.bytes - 1, 'x');
    text += "\n";
    ASSERT_EQ(text.size(), row.bytes);
    testing::write_file(file, text);
    SettingsStore store = SettingsStore::load(file, kSettingsKeys, kLimit);
    EXPECT_EQ(store.refused(), row.refused);
    EXPECT_EQ(store.get("glass"), row.refused ? std::nullopt : std::optional<std::string>("solid"));
    store.set("glass", "liquid");
    const auto written = store.write();
    // A refused store must also fail to write: it never took in the file's entries, so writing
    // would replace them with the single one set here.
    EXPECT_EQ(written.has_value(), !row.refused);
    if (row.refused) {
      EXPECT_EQ(text_of(file), text);  // kept byte for byte
    }
  }
}

TEST(SettingsStore, AFolderInTheWayIsAnError) {
  testing::TempDir dir;
  // A plain file stands where the first folder should be, so the folders for app.ron cannot be
  // created.
  testing::write_file(dir / "config", std::string("a file, not a folder"));
  SettingsStore store(dir / "config" / "Tormelin" / "app.ron");
  store.set("a", "b");
  auto r = store.write();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("config"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace brisolt::desktop
