/*
 * Checks the rules that choose the app's folders: settings, logs, pictures, originals and merged
 * photos. The environment and the answer of xdg-user-dir are passed in as functions, so the
 * outcome does not depend on the machine running the tests.
 */
#include "app/folders.h"

#include <gtest/gtest.h>

#include <map>

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;

import::EnvFn env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value because the returned function outlives the argument. A variable
  // that is not in the map reads as unset.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, SettingsAndLogs) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path settings, logs;
  };
  // XDG variables count only when absolute: "cfg" is passed over and the path falls back to
  // .config under HOME.
  const std::vector<Row> rows = {
      {"defaults", {{"HOME", "/home/ana"}}, "/home/ana/.config/Tormelin/app.ron", "/home/ana/.local/state/Brisolt"},
      {"xdg",
       {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_STATE_HOME", "/st"}},
       "/cfg/Tormelin/app.ron",
       "/st/Brisolt"},
      {"relative xdg ignored",
       {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_STATE_HOME", "st"}},
       "/home/ana/.config/Tormelin/app.ron",
       "/home/ana/.local/state/Brisolt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(settings_file(env_of(row.env)), row.settings);
    EXPECT_EQ(log_folder(env_of(row.env)), row.logs);
  }
}

TEST(Folders, PicturesAndOriginals) {
  const auto env = env_of({{"HOME", "/home/ana"}});
  struct Row {
    const char* name;
    std::optional<std::string> xdg_answer;
    fs::path want;
  };
  // The answer is used only if it is absolute and differs from the home folder, with or without a
  // trailing slash; otherwise Pictures under HOME is taken.
  const std::vector<Row> rows = {
      {"xdg-user-dir names it", "/home/ana/Bilder", "/home/ana/Bilder"},
      {"xdg-user-dir answers the home folder", "/home/ana", "/home/ana/Pictures"},
      {"xdg-user-dir answers the home folder with a slash", "/home/ana/", "/home/ana/Pictures"},
      {"xdg-user-dir missing", std::nullopt, "/home/ana/Pictures"},
      {"relative answer", "Bilder", "/home/ana/Pictures"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pictures_folder(env, [&] { return row.xdg_answer; }), row.want);
  }

  const auto paths = import::LibraryPaths::under("/lib/Brisolt");
  const std::optional<fs::path> pictures = fs::path("/home/ana/Pictures");
  // A chosen folder wins, then Brisolt inside the pictures folder, and last a folder inside the
  // library.
  EXPECT_EQ(originals_folder(paths, fs::path("/nowhere/yet"), pictures), "/nowhere/yet");
  EXPECT_EQ(originals_folder(paths, std::nullopt, pictures), "/home/ana/Pictures/Brisolt");
  EXPECT_EQ(originals_folder(paths, std::nullopt, std::nullopt), "/lib/Brisolt/originals");
  EXPECT_EQ(merged_folder(paths, std::nullopt, std::nullopt), "/lib/Brisolt/merged");
  EXPECT_EQ(merged_folder(paths, std::nullopt, pictures), "/home/ana/Pictures/Brisolt");

  auto flag = std::make_shared<std::atomic<bool>>(true);
  const auto m = media_paths(paths, std::nullopt, flag, pictures);
  EXPECT_EQ(m.catalog, paths.catalog);
  EXPECT_EQ(m.previews, paths.previews);
  EXPECT_EQ(m.originals, "/home/ana/Pictures/Brisolt");
  // Compares the pointers, not the values: the result must share this flag so that a later change
  // reaches it.
  EXPECT_EQ(m.optimize_storage, flag);
}

}  // namespace
}  // namespace brisolt::desktop
