// The account actions against the loopback account server: opening the Sync window, joining or
// starting a library after a link, and signing out.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app.h"
#include "catalog/sync.h"
#include "support/app/account_fixture.h"
#include "support/manual_clock.h"
#include "sync/store.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::AccountFixture;
using brisolt::testing::add_photo;
using brisolt::testing::PhotoSpec;
namespace srv = brisolt::testing::server;

class Account : public AccountFixture {
 protected:
  brisolt::sync::Credentials credentials() { return {server.url(), email, server.add_device(email, "Laptop")}; }
  // Joins and takes the connect worker's answer: the error of either half.
  std::expected<void, std::string> connect(App& a, brisolt::sync::Credentials c, LibraryChoice choice) {
    if (auto begun = a.sync_connect(std::move(c), std::move(choice)); !begun) return begun;
    if (!a.connecting) return std::unexpected(std::string("no connect worker"));
    auto answer = a.connecting->recv_for(std::chrono::seconds(60));
    a.connecting.reset();
    if (!answer) return std::unexpected(std::string("the connect worker never answered"));
    std::optional<std::string> error;
    if (!*answer) error = answer->error();
    a.finish_connect(std::move(*answer));
    if (error) return std::unexpected(*error);
    return {};
  }
  brisolt::sync::Store store(const App& a) {
    return brisolt::sync::Store::for_catalog(a.paths.catalog, a.catalog.library);
  }
};

TEST_F(Account, TheWindowOpensWithTheStoredServerElseTheDefault) {
  App& a = start();
  settle_keychain();
  a.open_sync_dialog();
  ASSERT_TRUE(a.sync_dialog);
  EXPECT_EQ(a.sync_dialog->server, std::string(kDefaultServer));
  EXPECT_EQ(a.sync_dialog->stage, LinkStage::NotLinked);
  EXPECT_FALSE(a.sync_dialog->reply || a.sync_dialog->message || a.sync_dialog->link || a.sync_dialog->approved);

  ::setenv("BRISOLT_SERVER", " http://127.0.0.1:1 ", 1);
  a.open_sync_dialog();
  EXPECT_EQ(a.sync_dialog->server, "http://127.0.0.1:1");
  ::unsetenv("BRISOLT_SERVER");

  // A typed server and a message go when the window opens again: the file's server comes first.
  ASSERT_TRUE(store(a).save({"http://stored.example", email, "secret"}));
  a.sync_dialog->message = "old";
  a.open_sync_dialog();
  EXPECT_EQ(a.sync_dialog->server, "http://stored.example");
  EXPECT_FALSE(a.sync_dialog->message);
  ASSERT_TRUE(store(a).clear());
}

TEST_F(Account, StartingPutsThisLibraryOnTheAccount) {
  add_photo(lib, "p.jpg", 1);
  App& a = start();
  settle_keychain();
  const auto creds = credentials();
  auto joined = connect(a, creds, LibraryChoice{});
  ASSERT_TRUE(joined) << joined.error();
  const auto libs = server.libraries(email);
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(libs[0].first, a.catalog.library.to_string());
  EXPECT_EQ(libs[0].second, "Photos");
  EXPECT_EQ(store(a).load(), creds);
  ASSERT_TRUE(a.syncer);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], creds);

  // Connecting again replaces the runners (the old handle's stop flag is raised by the swap).
  auto again = connect(a, creds, LibraryChoice{});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(started.size(), 2u);
}

TEST_F(Account, JoiningAdoptsTheLibraryAndKeepsTheSignInUnderIt) {
  App& a = start();
  settle_keychain();
  const model::LibraryId before = a.catalog.library;
  const model::LibraryId theirs = model::LibraryId::generate();
  server.add_library(email, theirs.to_string(), "Photos");
  const auto creds = credentials();
  auto joined = connect(a, creds, LibraryChoice{theirs});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(a.catalog.library, theirs);
  EXPECT_EQ(brisolt::sync::Store::for_catalog(a.paths.catalog, theirs).load(), creds);
  EXPECT_NE(before, theirs);
  EXPECT_TRUE(a.syncer);
  EXPECT_EQ(server.libraries(email).size(), 1u) << "joining registers nothing";
}

TEST_F(Account, AFailedJoinSavesNothingAndKeepsTheRunnersThatRun) {
  add_photo(lib, "p.jpg", 1);
  App& a = start();
  settle_keychain();
  const auto creds = credentials();
  ASSERT_TRUE(connect(a, creds, LibraryChoice{}));
  ASSERT_TRUE(store(a).clear());
  const auto* running = &*a.syncer;
  const auto session = a.syncer->session;

  struct Row {
    const char* name;
    LibraryChoice choice;
    brisolt::sync::Credentials credentials;
    std::string starts;
  };
  const std::vector<Row> rows = {
      {"joining while the catalog holds photos", LibraryChoice{model::LibraryId::generate()}, creds,
       "this library already has photos"},
      {"a revoked device starts nothing",
       LibraryChoice{},
       {server.url(), email, "not-a-device"},
       server_host(server.url()) + " no longer knows this computer"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto failed = connect(a, r.credentials, r.choice);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(r.starts)) << failed.error();
    EXPECT_FALSE(store(a).load());
    ASSERT_TRUE(a.syncer);
    EXPECT_EQ(&*a.syncer, running);
    EXPECT_EQ(a.syncer->session, session);
  }
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(Account, SigningOutStopsTheRunnersAndForgetsTheSignIn) {
  App& a = start();
  settle_keychain();
  ASSERT_TRUE(connect(a, credentials(), LibraryChoice{}));
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  a.syncer->stop = stop;
  ASSERT_TRUE(store(a).load());
  // The server hears of it late: the interface thread does not wait for it, nor for the store.
  server.fault("POST", "/v1/auth/signout", srv::Fault::stall(0));
  a.sync_sign_out();
  EXPECT_FALSE(a.syncer);
  EXPECT_TRUE(stop->load()) << "dropping the runners raised their stop flag";
  ASSERT_TRUE(a.signing_out) << "a worker signs out";
  // The store's outcome does not wait for the server either.
  auto done = a.signing_out->recv_for(std::chrono::seconds(60));
  server.release_stalls();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  a.finish_sign_out(std::move(*done));
  EXPECT_FALSE(store(a).load());
  EXPECT_FALSE(std::filesystem::exists(store(a).path));
  ASSERT_TRUE(a.toast);
  EXPECT_EQ(*a.toast, "Signed out; this library no longer syncs");
  // Signed out already: still clears and says so.
  a.sync_sign_out();
  ASSERT_TRUE(a.signing_out);
  done = a.signing_out->recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  a.finish_sign_out(std::move(*done));
  EXPECT_EQ(*a.toast, "Signed out; this library no longer syncs");
}

// A credentials file that cannot be removed signs this computer in again at the next start: the
// toast says that the sign-out failed, and why, never that it is done.
TEST_F(Account, ASignOutThatLeavesTheFileSaysSo) {
  App& a = start();
  settle_keychain();
  ASSERT_TRUE(connect(a, credentials(), LibraryChoice{}));
  const auto path = store(a).path;
  ASSERT_TRUE(store(a).clear());
  // A folder with something in it where the file was: no remove takes it.
  std::filesystem::create_directory(path);
  testing::write_file(path / "x", "x");
  a.toast.reset();
  a.sync_sign_out();
  EXPECT_FALSE(a.syncer);
  ASSERT_TRUE(a.signing_out);
  auto done = a.signing_out->recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  a.finish_sign_out(std::move(*done));
  ASSERT_TRUE(a.toast);
  EXPECT_TRUE(a.toast->starts_with("Sign-out failed: can't remove " + path.string() + ": ")) << *a.toast;
  EXPECT_TRUE(a.toast->ends_with("; the next start signs in again")) << *a.toast;
}

// What a computer that joins shows: the sidebar's lists come from their own thread and connection,
// which was opened before the join, and must follow the library the catalog now belongs to.
enum class JoinPath { Join, SignOutThenLinkAgain, JoinThenRestart };

struct JoinRow {
  const char* name;
  JoinPath path;
};

class JoinLists : public Account, public ::testing::WithParamInterface<JoinRow> {
 protected:
  brisolt::testing::ManualClock clock;
  void SetUp() override {
    Account::SetUp();
    steady = clock.steady();
    lists_on_frame = false;
  }
  // One read of the sidebar's lists, asked for after everything before it, taken.
  void read_lists(App& a) {
    clock.advance(std::chrono::seconds(3));
    a.lists_stale = true;
    frame();
    ASSERT_TRUE(a.side_loader);
    settle([&] { return a.side_loader->busy(); }, "the sidebar's lists");
  }
};

TEST_P(JoinLists, ListsEqualTheCatalogs) {
  const JoinRow& row = GetParam();
  SCOPED_TRACE(row.name);
  App* a = &start();
  settle_keychain();
  read_lists(*a);  // the sidebar's thread opens its connection on the library before the join
  ASSERT_TRUE(a->albums.empty());

  // The other computer's library: a photo in an album, with a keyword.
  brisolt::testing::Library other;
  const model::LibraryId theirs = model::LibraryId::generate();
  ASSERT_TRUE(other.catalog().adopt_library(theirs));
  PhotoSpec p;
  p.files.push_back({model::FileRole::original, "o.jpg", std::nullopt, ""});
  p.time = brisolt::testing::at(9, 0, 0);
  const model::AssetId photo = other.add(p);
  const model::CollectionId album = model::CollectionId::generate();
  const model::KeywordId keyword = model::KeywordId::generate();
  ASSERT_TRUE(other.catalog().commit_all(
      {model::CollectionCreate{album, std::nullopt, "Harbour", model::CollectionKind::manual, std::nullopt},
       model::Membership{album, photo, true}, model::KeywordCreate{keyword, std::nullopt, "boats"},
       model::Tag{photo, keyword, true}}));
  server.add_library(email, theirs.to_string(), "Photos");

  const auto creds = credentials();
  ASSERT_TRUE(connect(*a, creds, LibraryChoice{theirs}));
  if (row.path == JoinPath::SignOutThenLinkAgain) {
    a->sync_sign_out();
    ASSERT_TRUE(a->signing_out);
    ASSERT_TRUE(a->signing_out->recv_for(std::chrono::seconds(60)).has_value());
    a->signing_out.reset();
    ASSERT_TRUE(connect(*a, creds, LibraryChoice{theirs}));
  }
  ASSERT_EQ(a->catalog.library, theirs);

  // The sync runner takes in the other computer's operations on a connection of its own.
  {
    auto pending = other.catalog().pending_ops(10'000);
    ASSERT_TRUE(pending);
    std::vector<catalog::PulledOp> page;
    for (auto& op : *pending) page.push_back({std::move(op), static_cast<std::int64_t>(page.size()) + 1});
    auto runner = catalog::Catalog::open(lib.paths().catalog);
    ASSERT_TRUE(runner) << runner.error().display();
    auto taken = runner->ingest_synced(page);
    ASSERT_TRUE(taken) << taken.error().display();
    ASSERT_EQ(*taken, page.size());
  }
  if (row.path == JoinPath::JoinThenRestart) {
    app.reset();
    a = &start();
    settle_keychain();
  } else {
    ASSERT_TRUE(a->syncer);
    a->syncer->changed->store(true);
  }
  read_lists(*a);

  auto albums = a->catalog.collections();
  ASSERT_TRUE(albums);
  ASSERT_EQ(albums->size(), 1u);
  EXPECT_EQ(a->albums, *albums);
  auto keywords = a->catalog.keywords();
  ASSERT_TRUE(keywords);
  ASSERT_EQ(keywords->size(), 1u);
  const auto names = [](const std::vector<catalog::query::KeywordRow>& rows) {
    std::vector<std::tuple<model::KeywordId, std::string, std::int64_t>> out;
    for (const auto& k : rows) out.emplace_back(k.id, k.name, k.count);
    return out;
  };
  EXPECT_EQ(names(a->keywords), names(*keywords));
  EXPECT_EQ(a->stats.assets, 1);
  EXPECT_EQ(a->album_tree.roots.size(), 1u);
  EXPECT_EQ(a->ids, std::vector<model::AssetId>{photo});
}

INSTANTIATE_TEST_SUITE_P(Paths, JoinLists,
                         ::testing::Values(JoinRow{"join", JoinPath::Join},
                                           JoinRow{"sign-out then link again", JoinPath::SignOutThenLinkAgain},
                                           JoinRow{"join then restart", JoinPath::JoinThenRestart}),
                         [](const ::testing::TestParamInfo<JoinRow>& info) {
                           switch (info.param.path) {
                             case JoinPath::Join: return std::string("Join");
                             case JoinPath::SignOutThenLinkAgain: return std::string("SignOutThenLinkAgain");
                             case JoinPath::JoinThenRestart: return std::string("JoinThenRestart");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace brisolt::desktop
