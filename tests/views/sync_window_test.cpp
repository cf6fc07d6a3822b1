// The Sync window: its answers from the workers, the account screens' choices, what a frame does
// with the user's actions, and headless frames of every stage against the loopback server.
#include "views/sync_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <utility>

#include "app/app.h"
#include "app/sync_window.h"
#include "base/json.h"
#include "support/app/account_fixture.h"
#include "sync/store.h"

namespace brisolt::desktop {
namespace {

using namespace std::chrono_literals;
using brisolt::testing::AccountFixture;
using brisolt::testing::add_photo;
namespace srv = brisolt::testing::server;

class SyncWindow : public AccountFixture {
 protected:
  // A reply as if a worker had sent it.
  static void answer(SyncDialog& d, ReplyMsg msg) {
    auto [tx, rx] = base::bounded_channel<ReplyMsg>(1);
    ASSERT_TRUE(tx.send(std::move(msg)));
    d.reply.emplace(std::move(rx));
  }
  // Waits for the awaited worker's answer (an event, with a generous bound), then lets one frame
  // take it.
  void next_answer() {
    ASSERT_TRUE(app->sync_dialog && app->sync_dialog->reply);
    auto m = app->sync_dialog->reply->recv_for(60s);
    ASSERT_TRUE(m) << "the worker never answered";
    auto [tx, rx] = base::bounded_channel<ReplyMsg>(1);
    ASSERT_TRUE(tx.send(std::move(*m)));
    app->sync_dialog->reply.emplace(std::move(rx));
    frame();
  }
};

TEST_F(SyncWindow, RepliesMoveTheStages) {
  App& a = start();
  settle_keychain();
  brisolt::sync::LinkStart link{"ABCD-EFGH", "poll-token", server.url() + "/link?code=ABCD-EFGH", 5, 600};
  struct Row {
    const char* name;
    LinkStage from;
    ReplyMsg msg;
    LinkStage to;
    std::optional<std::string> message, notice;
    bool link, approved, awaiting;
  };
  const model::LibraryId lib = model::LibraryId::generate();
  const std::vector<Row> rows = {
      {"started", LinkStage::NotLinked, SyncReply{reply::Started{link}}, LinkStage::AwaitingApproval, std::nullopt,
       std::nullopt, true, false, true},
      {"approved", LinkStage::AwaitingApproval,
       SyncReply{reply::Approved{{server.url(), email, "t"}, {{lib, "Photos"}}}}, LinkStage::ChooseLibrary,
       std::nullopt, std::nullopt, false, true, false},
      {"expired", LinkStage::AwaitingApproval, SyncReply{reply::Expired{}}, LinkStage::NotLinked,
       "The code expired before it was approved. Try again.", std::nullopt, false, false, false},
      {"linked another", LinkStage::NotLinked, SyncReply{reply::Linked{"Studio"}}, LinkStage::NotLinked, "old",
       "Studio is linked to your account.", false, false, false},
      {"error while waiting", LinkStage::AwaitingApproval, std::unexpected(std::string("server refused: 403 no")),
       LinkStage::NotLinked, "server refused: 403 no", std::nullopt, false, false, false},
      {"error while choosing", LinkStage::ChooseLibrary, std::unexpected(std::string("network: down")),
       LinkStage::ChooseLibrary, "network: down", std::nullopt, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    opened_pages.clear();
    SyncDialog d;
    d.server = "  " + server.url() + " ";
    d.stage = r.from;
    d.message = "old";
    if (r.from == LinkStage::AwaitingApproval) d.link = link;
    const auto old_stop = d.stop;
    answer(d, r.msg);
    const bool working = syncwin::take_reply(a, d);
    EXPECT_EQ(d.stage, r.to);
    EXPECT_EQ(d.message, r.message);
    EXPECT_EQ(d.notice, r.notice);
    EXPECT_EQ(d.link.has_value(), r.link);
    EXPECT_EQ(d.approved.has_value(), r.approved);
    EXPECT_EQ(working, r.awaiting);
    if (r.to == LinkStage::AwaitingApproval) {
      EXPECT_EQ(opened_pages, std::vector<std::string>{link.url}) << "the approval page opened";
      EXPECT_NE(d.stop, old_stop) << "a fresh stop flag for the new poll";
      EXPECT_FALSE(old_stop->load()) << "the old flag let go, not raised";
      syncwin::cancel(d);
      EXPECT_TRUE(d.stop->load());
      EXPECT_FALSE(d.reply);
      EXPECT_EQ(d.stage, LinkStage::NotLinked);
    } else {
      EXPECT_TRUE(opened_pages.empty());
    }
  }
}

TEST_F(SyncWindow, LinkNowWaitsForAServerAndAFreeWorker) {
  struct Row {
    const char* name;
    std::string server;
    bool clicked, working, link_now;
    bool starts, keeps_request;
  };
  const std::vector<Row> rows = {
      {"a click", "https://a", true, false, false, true, false},
      {"the first-run request", "https://a", false, false, true, true, false},
      {"no request", "https://a", false, false, false, false, false},
      {"blank server keeps the request", "   ", false, false, true, false, true},
      {"working keeps the request", "https://a", false, true, true, false, true},
      {"a click while working does nothing", "https://a", true, true, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SyncDialog d;
    d.server = r.server;
    d.link_now = r.link_now;
    EXPECT_EQ(syncwin::should_link(d, r.clicked, r.working), r.starts);
    EXPECT_EQ(d.link_now, r.keeps_request);
  }
}

TEST_F(SyncWindow, TheLibraryChoiceOffered) {
  const model::LibraryId mine = model::LibraryId::generate(), other = model::LibraryId::generate();
  struct Row {
    const char* name;
    bool empty;
    std::vector<model::LibraryId> approved;
    syncwin::Choose want;
    const char* button;
  };
  const std::vector<Row> rows = {
      {"empty, account has others", true, {other}, syncwin::Choose::JoinList, "Start a new library"},
      {"empty, account has none", true, {}, syncwin::Choose::PutOnAccount, "Start syncing"},
      {"photos, not on the account", false, {other}, syncwin::Choose::PutOnAccount, "Start syncing"},
      {"on the account", false, {other, mine}, syncwin::Choose::OnAccount, "Start syncing"},
      {"empty and on the account", true, {mine}, syncwin::Choose::OnAccount, "Start syncing"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SyncDialog d;
    d.approved.emplace();
    for (const auto& id : r.approved) d.approved->second.push_back({id, "Photos"});
    syncwin::FrameValues f;
    f.library_empty = r.empty;
    for (const auto& id : r.approved) f.on_account |= id == mine;
    EXPECT_EQ(syncwin::choose_view(f, d), r.want);
    EXPECT_STREQ(syncwin::start_label(r.want), r.button);
  }
  EXPECT_EQ(syncwin::short_id(mine), mine.to_string().substr(0, mine.to_string().find('-')));
}

// Two libraries made within a minute share their identifiers' first 8 characters: their join
// buttons still read differently.
TEST(SyncWindowJoin, LibraryButtonsTellLibrariesApart) {
  struct Lib {
    const char* name;
    const char* id;
  };
  struct Row {
    const char* name;
    std::vector<Lib> libraries;
    std::vector<std::string> want;
  };
  const char* a = "0193a2b4-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
  const char* same_minute = "0193a2b4-77aa-7111-9222-333344445555";
  const char* same_ms = "0193a2b4-1c2d-7e3f-9999-000011112222";
  const char* same_group3 = "0193a2b4-1c2d-7e3f-8a4b-ffffffffffff";
  const char* later = "0193a2c9-0000-7000-8000-000000000000";
  const std::vector<Row> rows = {
      {"one library", {{"Photos", a}}, {"0193a2b4"}},
      {"different first 8", {{"Photos", a}, {"Photos", later}}, {"0193a2b4", "0193a2c9"}},
      {"same first 8, other names", {{"Photos", a}, {"Travel", same_minute}}, {"0193a2b4", "0193a2b4"}},
      {"same first 8, same name", {{"Photos", a}, {"Photos", same_minute}}, {"0193a2b4-1c2d", "0193a2b4-77aa"}},
      {"same millisecond",
       {{"Photos", a}, {"Photos", same_ms}},
       {"0193a2b4-1c2d-7e3f-8a4b", "0193a2b4-1c2d-7e3f-9999"}},
      {"only the last group differs",
       {{"Photos", a}, {"Photos", same_group3}},
       {"0193a2b4-1c2d-7e3f-8a4b-5c6d7e8f9a0b", "0193a2b4-1c2d-7e3f-8a4b-ffffffffffff"}},
      {"three, two alike",
       {{"Photos", a}, {"Photos", later}, {"Photos", same_minute}},
       {"0193a2b4-1c2d", "0193a2c9", "0193a2b4-77aa"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<brisolt::sync::LibraryInfo> libs;
    for (const Lib& l : r.libraries) libs.push_back({*model::LibraryId::from_str(l.id), l.name});
    EXPECT_EQ(syncwin::join_ids(libs), r.want);
  }
}

TEST_F(SyncWindow, WhatAFrameCarriesOut) {
  App& a = start();
  settle_keychain();
  // Keep mode changed and closed in the same frame: the new value is stored.
  a.optimize_storage->store(false);
  a.keep_sheet_open = true;
  media::KEEP_UNDECIDED.store(true);
  a.open_sync_dialog();
  SyncDialog d = std::move(*a.sync_dialog);
  a.sync_dialog.reset();
  const auto stop = d.stop;
  syncwin::Actions close;
  close.close = true;
  syncwin::finish(a, std::move(d), close, 0, 1);
  EXPECT_TRUE(a.optimize_storage->load());
  // Saved at once: a crash right after the choice does not ask again.
  EXPECT_EQ(SettingsStore::load(store.file()).get("optimize_storage"), "true");
  EXPECT_TRUE(a.keep_decided);
  EXPECT_FALSE(a.keep_sheet_open);
  EXPECT_FALSE(media::KEEP_UNDECIDED.load());
  EXPECT_FALSE(a.sync_dialog);
  EXPECT_TRUE(stop->load()) << "closing stops a poll worker";

  // The Lightroom tab closes the window in the same frame.
  a.open_sync_dialog();
  d = std::move(*a.sync_dialog);
  a.sync_dialog.reset();
  syncwin::Actions tab;
  tab.tab = 1;
  syncwin::finish(a, std::move(d), tab, 0, 0);
  EXPECT_FALSE(a.sync_dialog);

  // A join that fails keeps the window on the choice with the message.
  add_photo(lib, "p.jpg", 1);
  a.open_sync_dialog();
  d = std::move(*a.sync_dialog);
  a.sync_dialog.reset();
  d.stage = LinkStage::ChooseLibrary;
  d.approved.emplace(brisolt::sync::Credentials{server.url(), email, server.add_device(email)},
                     std::vector<brisolt::sync::LibraryInfo>{});
  syncwin::Actions join;
  join.choice = LibraryChoice{model::LibraryId::generate()};
  syncwin::finish(a, std::move(d), join, 0, 0);
  ASSERT_TRUE(a.sync_dialog);
  EXPECT_EQ(a.sync_dialog->stage, LinkStage::ChooseLibrary);
  ASSERT_TRUE(a.sync_dialog->message);
  EXPECT_NE(a.sync_dialog->message->find("only an empty one can join"), std::string::npos);
  EXPECT_TRUE(a.sync_dialog->approved) << "the user can choose again";
  EXPECT_FALSE(a.syncer);

  // Starting instead succeeds: toast, refresh, window closed, runners on.
  d = std::move(*a.sync_dialog);
  a.sync_dialog.reset();
  syncwin::Actions start_lib;
  start_lib.choice = LibraryChoice{};
  a.needs_refresh = false;
  syncwin::finish(a, std::move(d), start_lib, 0, 0);
  ASSERT_TRUE(a.sync_dialog) << "the window waits, working, for the connect worker";
  ASSERT_TRUE(a.connecting);
  // Taken here rather than in a frame, which would do the refresh it asks for at once.
  auto answer = a.connecting->recv_for(60s);
  ASSERT_TRUE(answer) << "the connect worker never answered";
  a.connecting.reset();
  a.finish_connect(std::move(*answer));
  EXPECT_FALSE(a.sync_dialog);
  ASSERT_TRUE(a.syncer);
  EXPECT_TRUE(a.needs_refresh);
  EXPECT_EQ(a.toast, "Sync is on");

  // Signed in: sign out from the window closes it and stops the runners.
  a.open_sync_dialog();
  d = std::move(*a.sync_dialog);
  a.sync_dialog.reset();
  syncwin::Actions out;
  out.sign_out = true;
  syncwin::finish(a, std::move(d), out, 0, 0);
  EXPECT_FALSE(a.sync_dialog);
  EXPECT_FALSE(a.syncer);
  ASSERT_TRUE(a.signing_out);
  auto done = a.signing_out->recv_for(60s);
  ASSERT_TRUE(done) << "the sign-out worker never answered";
  a.signing_out.reset();
  a.finish_sign_out(std::move(*done));
  EXPECT_EQ(a.toast, "Signed out; this library no longer syncs");
}

// The registration waits on the server while frames run: a loopback route holds its answer until
// the test lets it go, and the window keeps drawing, working, meanwhile.
TEST_F(SyncWindow, StartingWaitsOnItsOwnThreadWhileFramesRun) {
  add_photo(lib, "p.jpg", 1);
  App& a = start();
  settle_keychain();
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // Let go at the end whatever happened, before the server joins its connection threads.
  struct LetGo {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~LetGo() { now(); }
  } let_go{release};
  server.route("POST", "/v1/libraries", [&, released](const srv::Request& r) {
    if (first.exchange(false)) arrived.set_value();
    // Bounded only so that a frame blocked on this request fails the test instead of hanging it.
    if (released.wait_for(120s) != std::future_status::ready) return srv::Response::error(503, "held too long");
    auto who = server.caller(r);
    auto body = json::parse(r.body);
    const json::Value* id = body && body->is_object() ? body->find("id") : nullptr;
    if (!who || !id || !id->is_string()) return srv::Response::error(400, "bad request");
    server.add_library(who->email, id->as_string(), "Photos");
    return srv::Response::json(json::Value(json::Object{}));
  });
  const brisolt::sync::Credentials creds{server.url(), email, server.add_device(email)};
  a.open_sync_dialog();
  a.onboarding_step = 2;
  SyncDialog d = std::move(*a.sync_dialog);
  a.sync_dialog.reset();
  d.stage = LinkStage::ChooseLibrary;
  d.approved.emplace(creds, std::vector<brisolt::sync::LibraryInfo>{});
  syncwin::Actions start_lib;
  start_lib.choice = LibraryChoice{};
  syncwin::finish(a, std::move(d), start_lib, 0, 0);
  arrived.get_future().wait();  // the request is at the server, held there
  for (int i = 0; i < 5; ++i) frame();
  ASSERT_TRUE(a.sync_dialog) << "the window stays while the answer is held";
  EXPECT_TRUE(a.connecting);
  EXPECT_FALSE(a.syncer);
  EXPECT_FALSE(brisolt::sync::Store::for_catalog(a.paths.catalog, a.catalog.library).load())
      << "nothing kept before the server said yes";
  EXPECT_TRUE(server.libraries(email).empty());
  let_go.now();
  settle_connect();
  EXPECT_FALSE(a.sync_dialog);
  ASSERT_TRUE(a.syncer);
  EXPECT_EQ(a.toast, "Sync is on");
  EXPECT_EQ(brisolt::sync::Store::for_catalog(a.paths.catalog, a.catalog.library).load(), creds);
  ASSERT_EQ(server.libraries(email).size(), 1u);
  EXPECT_EQ(server.libraries(email)[0].first, a.catalog.library.to_string());
}

// The whole road in headless frames: link, approval on the server, library choice, joined.
TEST_F(SyncWindow, LinkingThroughTheWindowFrames) {
  server.set_link_timing(1, 600);
  const model::LibraryId theirs = model::LibraryId::generate();
  server.add_library(email, theirs.to_string(), "Photos");
  App& a = start();
  settle_keychain();
  a.open_sync_dialog();
  a.sync_dialog->server = " " + server.url() + " ";
  a.sync_dialog->link_now = true;
  a.onboarding_step = 2;  // no first-run sheet over the window
  // link_now starts the link-start worker once the window shows (a sheet that was up goes first).
  for (int i = 0; i < 5 && a.sync_dialog && !a.sync_dialog->reply; ++i) frame();
  ASSERT_TRUE(a.sync_dialog);
  ASSERT_TRUE(a.sync_dialog->reply);
  EXPECT_FALSE(a.sync_dialog->link_now);
  next_answer();  // Started: the code shows, the poll worker runs
  ASSERT_TRUE(a.sync_dialog);
  ASSERT_EQ(a.sync_dialog->stage, LinkStage::AwaitingApproval) << a.sync_dialog->message.value_or("");
  ASSERT_TRUE(a.sync_dialog->link);
  EXPECT_EQ(opened_pages.size(), 1u);
  ASSERT_TRUE(server.approve(a.sync_dialog->link->code, email));
  next_answer();  // Approved
  ASSERT_TRUE(a.sync_dialog);
  ASSERT_EQ(a.sync_dialog->stage, LinkStage::ChooseLibrary) << a.sync_dialog->message.value_or("");
  ASSERT_TRUE(a.sync_dialog->approved);
  EXPECT_EQ(a.sync_dialog->approved->first.email, email);
  EXPECT_EQ(syncwin::choose_view(syncwin::frame_values(a, *a.sync_dialog), *a.sync_dialog), syncwin::Choose::JoinList);
  for (int i = 0; i < 3; ++i) frame();  // the choice screen draws

  SyncDialog d = std::move(*a.sync_dialog);
  a.sync_dialog.reset();
  syncwin::Actions join;
  join.choice = LibraryChoice{theirs};
  syncwin::finish(a, std::move(d), join, 0, 0);
  EXPECT_EQ(a.catalog.library, theirs) << "adopted at once, here";
  settle_connect();
  EXPECT_FALSE(a.sync_dialog);
  ASSERT_TRUE(a.syncer);
  EXPECT_EQ(a.toast, "Joined; your photos' edits are on their way");
  EXPECT_TRUE(brisolt::sync::Store::for_catalog(a.paths.catalog, theirs).load());

  // Signed in, the window shows the overview; the demonstration figures too.
  a.open_sync_dialog();
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_TRUE(a.sync_dialog);
  a.sync_dialog->overview = std::make_shared<OverviewData>(syncwin::demo_overview("busy", base::wall_now()));
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(a.sync_dialog);
}

}  // namespace
}  // namespace brisolt::desktop
