/*
 * Checks how a filter text is chosen, how the log folder is prepared and how an event ends up in
 * the file. The preparation tests build a folder in a temporary directory, call prepare_log_file
 * and look at both its result and what is left on disk. The last test joins the steps: the path
 * from prepare_log_file goes to base::init_logging, named loggers write to it, and the file is
 * read back after a flush.
 */
#include "app/logging.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fixtures.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;

// A text is taken whole or not at all: "info,=debug" yields the default although its first half is
// valid.
TEST(LogFilter, FallsBackToTheDefault) {
  struct Row {
    const char* name;
    std::optional<std::string> text;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"unset", std::nullopt, "warn,brisolt=info"},
      {"empty", "", "warn,brisolt=info"},
      {"a level", "debug", "debug"},
      {"directives", "warn,brisolt_catalog::schema=debug", "warn,brisolt_catalog::schema=debug"},
      {"a bare target", "brisolt_desktop", "brisolt_desktop"},
      {"unknown level", "brisolt=loud", "warn,brisolt=info"},
      {"garbage", "!!!", "warn,brisolt=info"},
      {"half valid", "info,=debug", "warn,brisolt=info"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = log_filter_or_default(row.text);
    EXPECT_EQ(got, row.want);
    // The result, default included, must give the parser at least one directive.
    EXPECT_FALSE(base::parse_log_filter(got).empty());
  }
}

std::string contents(const fs::path& p) {
  auto b = testing::read_file(p);
  return std::string(b.begin(), b.end());
}

TEST(LogFile, RotatesAndFollowsTheTerminalRule) {
  struct Row {
    const char* name;
    bool terminal;
    bool had_log;
    bool had_old;
  };
  const std::vector<Row> rows = {
      {"first start without terminal", false, false, false},   {"second start without terminal", false, true, false},
      {"third start replaces the old log", false, true, true}, {"from a terminal", true, true, false},
      {"from a terminal, first start", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const fs::path folder = dir / "state" / "Brisolt";
    // With neither log the folder stays absent, so prepare_log_file has to create both levels,
    // state and Brisolt.
    if (row.had_log || row.had_old) fs::create_directories(folder);
    if (row.had_log) testing::write_file(folder / "Brisolt.log", std::string("previous run\n"));
    if (row.had_old) testing::write_file(folder / "Brisolt.old.log", std::string("older run\n"));
    const auto file = prepare_log_file(folder, row.terminal);
    // A terminal changes only the returned path: the old log is still rotated and an empty
    // Brisolt.log still created.
    if (row.terminal) {
      EXPECT_FALSE(file);
    } else EXPECT_EQ(file, folder / "Brisolt.log");
    ASSERT_TRUE(fs::exists(folder / "Brisolt.log"));
    EXPECT_EQ(fs::file_size(folder / "Brisolt.log"), 0u);
    if (row.had_log) {
      EXPECT_EQ(contents(folder / "Brisolt.old.log"), "previous run\n");
    } else EXPECT_EQ(fs::exists(folder / "Brisolt.old.log"), row.had_old);
    // The folder holds at most the two logs.
    EXPECT_LE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  }
}

TEST(LogFile, FallsBackToStandardOutput) {
  testing::TempDir dir;
  EXPECT_FALSE(prepare_log_file(std::nullopt, false)) << "no home folder";
  testing::write_file(dir / "state", std::string("a file where the folder should be"));
  EXPECT_FALSE(prepare_log_file(dir / "state" / "Brisolt", false)) << "folder cannot be made";
  fs::create_directories(dir / "logs" / "Brisolt.log");  // a folder where the file should be
  // POSIX rename can replace an empty directory, so the x inside keeps Brisolt.log from being
  // moved onto this one.
  fs::create_directories(dir / "logs" / "Brisolt.old.log" / "x");
  EXPECT_FALSE(prepare_log_file(dir / "logs", false)) << "file cannot be made";
}

TEST(LogFile, EventsReachTheFile) {
  testing::TempDir dir;
  const auto file = prepare_log_file(dir / "Brisolt", false);
  ASSERT_TRUE(file);
  base::init_logging("warn,brisolt=info", file->string());
  base::logger("brisolt_desktop::logging_test")->info("opening library");
  base::logger("brisolt_desktop::logging_test")->debug("not shown");
  base::logger("other")->info("not shown either");
  // Flushing comes before the read, as buffered events would not be in the file yet.
  base::logger("brisolt_desktop::logging_test")->flush();
  base::logger("other")->flush();
  const std::string text = contents(*file);
  base::init_logging("warn,brisolt=info", {});
  EXPECT_NE(text.find("opening library"), std::string::npos) << text;
  // Both suppressed messages contain this text, so one search covers the debug event and the info
  // event of "other", which only has warn.
  EXPECT_EQ(text.find("not shown"), std::string::npos) << text;
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << "no colour codes in the file";
}

}  // namespace
}  // namespace brisolt::desktop
