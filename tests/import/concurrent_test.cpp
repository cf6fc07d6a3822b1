// Imports that meet another import or another writer of the same library: two processes, a
// second import waiting for the first or refusing, and bytes recorded by someone else meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <set>

#include "import/import.h"
#include "import/library.h"
#include "support/fixtures.h"
#include "support/import_fixtures.h"

// posix_spawn hands this to the child as its environment. It must be declared outside any
// namespace to name the C library's variable.
extern char** environ;

namespace brisolt::import {
namespace {

namespace fs = std::filesystem;
using testing::file_b3;
using testing::TempDir;
using testing::tree;

// The import_child program running with pipes on its standard input and output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends out of the child, where only the copies made on 0 and 1
    // stay open. Without it a second Child would inherit the first one's write end, and closing
    // that in finish would no longer end the first one's input.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all = {BRISOLT_IMPORT_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    // The parent has closed its copies of the child's ends by now. If it kept out[1], reading the
    // output would never reach its end after the child exits.
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    if (pid_ > 0) finish();
  }

  // Reads one byte at a time so nothing past the newline is taken and finish still gets the rest.
  // Blocks until a line arrives; at the end of the output it returns what it has.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void poke() { EXPECT_EQ(::write(in_, "x", 1), 1); }

  // Waits for the end: (exit code, the rest of its output).
  std::pair<int, std::string> finish() {
    ::close(in_);
    // Input is closed first, so a child still waiting on it sees the end; in wait-stdin mode it
    // then exits with 3. Output is drained before waitpid, because a child blocked on a full pipe
    // would never exit.
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A signal death is reported the way shells do: SIGKILL, 9, becomes 137.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

struct Shelf {
  TempDir src{"import-src"};
  TempDir lib{"import-lib"};
  TempDir dest{"import-dest"};
  static constexpr int kPhotos = 24;
  Shelf() {
    for (int i = 0; i < kPhotos; ++i) {
      // The last argument differs for each photo, since equal contents would be counted as
      // duplicates and the totals of 24 would not hold.
      testing::write_bytes(src / ("IMG_" + std::to_string(1000 + i) + ".JPG"),
                           testing::camera_jpeg({"C", "M", "2021:03:04 10:00:00", 1}, 24, 16, 300 + i));
    }
    // The catalog exists before either import starts.
    auto opened = LibraryPaths::under(lib.path()).open();
    EXPECT_TRUE(opened);
  }
  // Opens its own connection for each query, so it sees what has been committed, not the state of
  // an import's connection. The sql must yield at least one row, whose first column is returned.
  int64_t count(const std::string& sql) {
    auto opened = LibraryPaths::under(lib.path()).open();
    EXPECT_TRUE(opened);
    auto stmt = opened->first.conn.prepare(sql);
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->int64(0);
  }
};

TEST(TwoImports, TwoProcessesImportingOneFolderIntoOneLibraryRecordEachPhotoOnce) {
  struct Case {
    std::string name;
    bool copy;
    std::string second;  // what the import that came second reports
  };
  const std::vector<Case> cases = {
      {"in place", false, "imported=0 duplicates=0 known=24 failed=0"},
      {"copying", true, "imported=0 duplicates=24 known=0 failed=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shelf shelf;
    const std::string dest = c.copy ? shelf.dest.path().string() : "-";
    Child a({shelf.lib.path().string(), shelf.src.path().string(), dest, "wait"});
    Child b({shelf.lib.path().string(), shelf.src.path().string(), dest, "wait"});
    auto [a_code, a_out] = a.finish();
    auto [b_code, b_out] = b.finish();
    EXPECT_EQ(a_code, 0) << a_out;
    EXPECT_EQ(b_code, 0) << b_out;
    // A set ignores which process came first. Two equal outputs would collapse to one element and
    // fail the comparison.
    const std::set<std::string> outputs = {a_out, b_out};
    EXPECT_EQ(outputs, (std::set<std::string>{"imported=24 duplicates=0 known=0 failed=0\n", c.second + "\n"}));
    EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM assets"), Shelf::kPhotos);
    EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM files"), Shelf::kPhotos);
    EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM local_files"), Shelf::kPhotos);
    EXPECT_EQ(tree(shelf.dest.path()).size(), c.copy ? size_t{Shelf::kPhotos} : 0u);
  }
}

// A run killed part-way (a crash, a pulled plug) and run again: every photo once, under its plain
// name, with no temporary file left, and the source untouched.
TEST(TwoImports, AKilledRunAndItsRerunLoseNothingAndRecordNothingTwice) {
  // The child dies just before the numbered call, so with rename=9 eight renames have been made
  // and the ninth has not.
  for (const std::string kill : {"rename=1", "rename=9", "fsync=2", "fsync=17", "fsync=40"}) {
    SCOPED_TRACE(kill);
    Shelf shelf;
    std::map<std::string, std::string> before;
    for (const auto& name : tree(shelf.src.path())) before[name] = file_b3(shelf.src / name);
    const std::string lib = shelf.lib.path().string(), src = shelf.src.path().string(),
                      dest = shelf.dest.path().string();
    {
      Child killed({lib, src, dest, "wait", kill});
      EXPECT_EQ(killed.finish().first, 128 + SIGKILL);
    }
    if (kill.starts_with("rename")) {
      // Killed between writing a copy and naming it: its temporary file is what the rerun finds.
      const auto left = tree(shelf.dest.path());
      EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& f) {
        return f.ends_with(".brisolt-tmp");
      })) << ::testing::PrintToString(left);
    }
    Child again({lib, src, dest, "wait"});
    auto [code, out] = again.finish();
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM assets"), Shelf::kPhotos);
    EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM files"), Shelf::kPhotos);
    // Built in the map's name order and compared as a list, so a leftover temporary file, a second
    // copy or a missing photo each break the equality. The folder comes from the capture date
    // 2021:03:04.
    std::vector<std::string> want;
    for (const auto& [name, b3] : before) {
      want.push_back("2021/2021-03-04/" + name);
      EXPECT_EQ(file_b3(shelf.dest / "2021/2021-03-04" / name), b3) << name;
      EXPECT_EQ(file_b3(shelf.src / name), b3) << name;
    }
    EXPECT_EQ(tree(shelf.dest.path()), want);
  }
}

TEST(TwoImports, ASecondImportWaitsForTheFirstOrRefuses) {
  struct Case {
    std::string name;
    std::string mode;
    int code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"refusing", "refuse", 2, "error: another import is running in this library\n"},
      {"waiting", "wait-stdin", 0, "imported=24 duplicates=0 known=0 failed=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shelf shelf;
    auto held = ImportLock::try_take(shelf.lib.path());
    ASSERT_TRUE(held && *held);
    // The lock belongs to one import at a time within a process too.
    auto again = ImportLock::try_take(shelf.lib.path());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    Child child({shelf.lib.path().string(), shelf.src.path().string(), shelf.dest.path().string(), c.mode});
    if (c.mode == "wait-stdin") {
      EXPECT_EQ(child.read_line(), "waiting");
      EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM assets"), 0);
      // The lock must be released before the poke: the byte makes the child try again, and finding
      // the lock still held it would print a second "waiting" and spoil the expected output.
      held->reset();
      child.poke();
    }
    auto [code, out] = child.finish();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM assets"), c.code == 0 ? Shelf::kPhotos : 0);
  }
}

TEST(TwoImports, CancelWhileWaitingEndsTheRunWithNothingDone) {
  Shelf shelf;
  auto held = ImportLock::try_take(shelf.lib.path());
  ASSERT_TRUE(held && *held);
  auto opened = LibraryPaths::under(shelf.lib.path()).open();
  ASSERT_TRUE(opened);
  const imaging::PreviewCache cache(opened->second);
  std::atomic<bool> cancel{false};
  int pauses = 0;
  RunEnv env;
  // Called while the lock, held to the end of the test, cannot be had. It sets the flag and
  // returns, and the run must then notice the flag instead of pausing a second time.
  env.pause = [&] {
    ++pauses;
    cancel = true;
  };
  int progress = 0;
  auto r = import(opened->first, cache, shelf.src.path(), {}, &cancel, [&](const Report&) { ++progress; }, env);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->done, 0u);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(progress, 0);
  EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM assets"), 0);
}

// Another connection records one photo's bytes while the import reads it: the commit finds them
// and leaves that photo out, its copy removed.
TEST(TwoImports, BytesRecordedByAnotherWriterMeanwhileAreADuplicate) {
  Shelf shelf;
  // Canonical form, because the open hook compares paths as plain strings.
  const fs::path victim = fs::canonical(shelf.src.path()) / "IMG_1003.JPG";
  const std::string b3 = file_b3(victim);
  auto other = LibraryPaths::under(shelf.lib.path()).open();
  ASSERT_TRUE(other);
  std::atomic<bool> recorded{false};
  Io io = Io::system();
  io.open = [&](const char* p, int f, mode_t m) {
    // The path is tested first, so exchange is reached only for the victim; it lets just the first
    // open record the bytes.
    if (p == victim.native() && !recorded.exchange(true)) {
      const model::AssetId asset;
      std::vector<model::OpBody> ops;
      ops.push_back(model::AssetCreate{asset, {}});
      // b3 is the victim's real hash, which the query on blake3 looks for at the end. The file
      // name is a different one, so the match rests on the bytes.
      ops.push_back(model::FileAdd{asset, model::FileMeta{model::FileId{}, model::FileRole::original, b3,
                                                          std::string(64, 'a'), 1, "jpg", "elsewhere.jpg"}});
      auto r = other->first.commit_all(std::move(ops));
      EXPECT_TRUE(r) << (r ? "" : r.error().display());
    }
    // The real open runs after the commit, so the other record is in place before this open gives
    // the import a byte to read.
    return ::open(p, f, m);
  };
  auto opened = LibraryPaths::under(shelf.lib.path()).open();
  ASSERT_TRUE(opened);
  const imaging::PreviewCache cache(opened->second);
  RunEnv env;
  env.io = &io;
  Options opts;
  opts.copy_to = shelf.dest.path();
  auto r = import(opened->first, cache, shelf.src.path(), opts, nullptr, {}, env);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(recorded);
  // 24 photos less the victim give 23 imported; with the other writer's record the assets table
  // still holds 24.
  EXPECT_EQ(r->imported, Shelf::kPhotos - 1u);
  EXPECT_EQ(r->duplicates, 1u);
  EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM assets"), Shelf::kPhotos);
  EXPECT_EQ(shelf.count("SELECT COUNT(*) FROM files WHERE blake3 = '" + b3 + "'"), 1);
  const auto copies = tree(shelf.dest.path());
  EXPECT_EQ(copies.size(), Shelf::kPhotos - 1u);
  for (const auto& f : copies) EXPECT_EQ(f.find("IMG_1003"), std::string::npos) << f;
}

}  // namespace
}  // namespace brisolt::import
