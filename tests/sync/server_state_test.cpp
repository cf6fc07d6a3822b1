// The loopback account server's state file: what one server saved, another loads whole; stored
// bytes live once beside the file and go when nothing names them; a malformed state is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "support/fixtures.h"
#include "support/server/library_log.h"
#include "support/server/media_store.h"
#include "support/server/server.h"
#include "support/server/state_folder.h"

namespace brisolt::testing::server {
namespace {

namespace fs = std::filesystem;

// One whole server side. `accounts` is declared first because the other two are built on it, and
// members are initialised in declaration order.
struct Servers {
  AccountServer accounts;
  LibraryLog log{accounts};
  MediaStore media{accounts};

  void save(StateFolder& state) {
    json::Object all;
    all.emplace_back("server", accounts.save_state());
    all.emplace_back("log", log.save_state(state));
    all.emplace_back("media", media.save_state(state));
    state.save(json::Value(std::move(all)));
  }
  // ASSERT_TRUE returns from this function only, so after a failed load the calling test goes on
  // with empty stores. The three keys are dereferenced unchecked and must match those that save()
  // writes.
  void load(const StateFolder& state) {
    const auto saved = state.load();
    ASSERT_TRUE(saved);
    accounts.load_state(*saved->find("server"));
    log.load_state(*saved->find("log"), state);
    media.load_state(*saved->find("media"), state);
  }
};

// Counts directory entries whose names do not start with a dot; the negated test adds 1 or 0 for
// each.
std::size_t blobs(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += !e.path().filename().string().starts_with(".");
  return n;
}

TEST(ServerState, ASavedServerComesBackWhole) {
  TempDir dir("server-state");
  const std::string email = "ana@example.com", library = "0123456789abcdef0123456789abcdef";
  StateFolder state(dir / "state.json");
  EXPECT_FALSE(state.load()) << "no file yet";

  Servers first;
  const std::string token = first.accounts.add_device(email, "Laptop");
  first.accounts.add_library(email, library, "Photos");
  first.log.put_snapshot(library, 3, 12, "snapshot bytes");
  first.media.put(library, "archive", "k1", "original bytes");
  first.media.put(library, "preview", "k2", "preview bytes");
  first.save(state);
  // One file for the snapshot and one for each of the two media objects.
  EXPECT_EQ(blobs(dir / "state.json.d"), 3u);

  // Built from nothing, so whatever it answers below can only have come through the state folder.
  Servers second;
  second.load(state);
  EXPECT_EQ(second.accounts.device_id(token), first.accounts.device_id(token));
  EXPECT_EQ(second.accounts.libraries(email), first.accounts.libraries(email));
  EXPECT_EQ(second.log.newest_snapshot(library, 3), std::optional<int64_t>(12));
  const auto snap = second.log.snapshot(library, 3, 12);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->bytes, "snapshot bytes");
  EXPECT_EQ(second.media.get(library, "archive", "k1"), std::optional<std::string>("original bytes"));
  EXPECT_EQ(second.media.get(library, "preview", "k2"), std::optional<std::string>("preview bytes"));

  // An object replaced: saved again, the old bytes' file goes, the new one is read back.
  second.media.put(library, "archive", "k1", "newer bytes");
  second.save(state);
  // Still three: the newer bytes add a file and the replaced ones lose theirs. A save that left
  // the old file behind would give four.
  EXPECT_EQ(blobs(dir / "state.json.d"), 3u);
  Servers third;
  third.load(state);
  EXPECT_EQ(third.media.get(library, "archive", "k1"), std::optional<std::string>("newer bytes"));
}

TEST(ServerState, AMalformedStateIsRefused) {
  TempDir dir("server-state");
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"a device without its token", R"({"devices":[{"email":"a","id":"b","name":"c","key":""}],"revoked":[],)"
                                     R"("accounts":[]})"},
      {"a library's name a number", R"({"devices":[],"revoked":[],"accounts":[{"email":"a","libraries":)"
                                    R"([{"id":"x","name":1}]}]})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the folder reads it; truncating removes the previous row's text.
    std::ofstream(dir / "state.json", std::ios::trunc) << r.text;
    StateFolder state(dir / "state.json");
    // The refusal may come from reading the file or from load_state, so both stand inside the
    // check. A load that returned nothing would skip load_state, throw nothing and fail the row.
    EXPECT_THROW(
        {
          auto saved = state.load();
          AccountServer server;
          if (saved) server.load_state(*saved);
        },
        std::runtime_error);
  }
}

}  // namespace
}  // namespace brisolt::testing::server
