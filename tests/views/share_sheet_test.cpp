// The share sheet: its texts, the address field, and the sheet in the running frame against the
// loopback account server (first listing, answers, replaced requests, stopping, closing).
#include "views/share_sheet.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/commands.h"
#include "app/menu.h"
#include "app/share_sheet.h"
#include "base/clock.h"
#include "runners/requests.h"
#include "support/app/app_fixture.h"
#include "support/server/server.h"
#include "support/server/share_store.h"
#include "sync/auth.h"

namespace brisolt::desktop::share_sheet {
namespace {

using brisolt::sync::shares::Invite;
using brisolt::testing::AppFixture;
using brisolt::testing::server::Fault;
using brisolt::testing::server::ShareStore;

// Times are milliseconds since the epoch. A fixed now, in place of the system clock, makes every
// age below exact.
constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// Entries are parted by commas, semicolons and white space, line breaks included. An entry counts
// once it holds both an at sign and a full stop; order and duplicates are kept, and empty pieces
// between separators are dropped.
TEST(ShareTexts, Addresses) {
  struct Row {
    const char* field;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"", {}},
      {"ana@example.com", {"ana@example.com"}},
      {"ana@example", {}},  // an at sign without a full stop
      {"ana.example.com", {}},
      {"a@x.org, a@x.org", {"a@x.org", "a@x.org"}},
      {"  b@y.io;c@z.de\nd@w.fr  ,, ", {"b@y.io", "c@z.de", "d@w.fr"}},
      {"\t@.\t", {"@."}},  // nothing else is tested
      {"x@y.z;;;", {"x@y.z"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    EXPECT_EQ(addresses(r.field), r.want);
  }
  // The number joins the label only from two addresses on, so an empty field and a single address
  // read the same.
  EXPECT_EQ(invite_label(0), "Invite");
  EXPECT_EQ(invite_label(1), "Invite");
  EXPECT_EQ(invite_label(2), "Invite 2");
}

// Each unit is cut off, not rounded: 3'599'999 ms is just under 60 minutes and reads 59 min. The
// rows stand on both sides of each change of unit, and days have no singular form.
TEST(ShareTexts, Ago) {
  struct Row {
    std::int64_t before;  // ms before now
    const char* want;
  };
  for (const Row& r : {Row{-5000, "just now"}, Row{0, "just now"}, Row{59'999, "just now"}, Row{60'000, "1 min ago"},
                       Row{3'599'999, "59 min ago"}, Row{3'600'000, "1 h ago"}, Row{86'399'999, "23 h ago"},
                       Row{86'400'000, "1 days ago"}, Row{10 * kDay + 5, "10 days ago"}}) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(ago(kNow - r.before, kNow), r.want);
  }
  // The true distance is 2^64 - 1 ms, which does not fit a signed 64-bit number. It has to stop at
  // INT64_MAX instead, which makes 106,751,991,167 whole days.
  EXPECT_EQ(ago(INT64_MIN, INT64_MAX), fmt::format("{} days ago", INT64_MAX / 1000 / 86400)) << "no wrap";
  // A time after now, however far, counts as no age at all.
  EXPECT_EQ(ago(INT64_MAX, INT64_MIN), "just now");
}

TEST(ShareTexts, CountsPasswordsInitialsAndSender) {
  EXPECT_EQ(count_text(0), "0 photos");
  EXPECT_EQ(count_text(1), "1 photo");
  EXPECT_EQ(count_text(1234), "1,234 photos");
  struct Pw {
    const char* text;
    bool ok;
  };
  // The minimum is six characters, not bytes: five é take 10 bytes and the five four-byte symbols
  // take 20, yet both are refused.
  for (const Pw& p : {Pw{"", false}, Pw{"12345", false}, Pw{"123456", true}, Pw{"ééééé", false}, Pw{"éééééé", true},
                      Pw{"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", false}}) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(password_ok(p.text), p.ok);
  }
  EXPECT_EQ(initial("ana@x.org"), "A");
  EXPECT_EQ(initial("émile@x.org"), "É");
  EXPECT_EQ(initial("straße@x.org"), "S");
  // Upper-casing can lengthen the text, so the initial is a string and not one character: ß
  // becomes SS.
  EXPECT_EQ(initial("ßig@x.org"), "SS");
  EXPECT_EQ(initial(""), "");
  // A first byte that is not valid UTF-8 gives no initial, the same as an empty address.
  EXPECT_EQ(initial("\xFF@x"), "");
  EXPECT_EQ(sender_line("  Ana \t"), "Invites come from Ana");
  EXPECT_EQ(sender_line("   "), "Invites come from you (no name yet)");
}

TEST(ShareTexts, StatusAndEndDate) {
  const char* old = std::getenv("TZ");
  // The text is copied before setenv, which may invalidate the pointer getenv gave. Afterwards old
  // is only tested for null, which keeps an unset TZ apart from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // One sheet is taken through its states in order: not loaded, loaded without a share, shared,
  // shared with an end, expired. Each step changes one field, so each text depends on what was set
  // before it.
  ShareSheet s;
  EXPECT_EQ(status_text(s), "") << "nothing before the first listing";
  EXPECT_EQ(subtitle(3, s), "3 photos");
  s.loaded = true;
  EXPECT_EQ(subtitle(1, s), "1 photo \u00b7 not shared yet");
  s.share.emplace();
  EXPECT_EQ(status_text(s), "shared");
  s.share->expires = 1'772'668'800'000;  // 5 March 2026, midnight UTC
  EXPECT_EQ(status_text(s), "shared until 5 March 2026");
  // The end date is still set here, so this also shows that expired wins over the date.
  s.share->expired = true;
  EXPECT_EQ(status_text(s), "the links have expired");
  // One millisecond before the epoch belongs to the day before. Dividing towards zero would give
  // day 0, 1 January 1970.
  EXPECT_EQ(end_date(-1), "31 December 1969");
  EXPECT_EQ(end_date(INT64_MAX), "") << "outside the calendar";
  // A failed EXPECT does not return, so the zone is put back even then. It belongs to the whole
  // process, and later tests would otherwise run in UTC.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(ShareTexts, PillsAndSquares) {
  Invite i;
  i.created = kNow - 2 * 3'600'000;
  EXPECT_EQ(invite_pill(i, kNow), std::pair(std::string("Invited 2 h ago"), false));
  i.opened = kNow - 60'000;
  EXPECT_EQ(invite_pill(i, kNow), std::pair(std::string("Invited 2 h ago"), false)) << "opened, never seen";
  // Only last_seen turns the pill to Opened, and the age is counted from it: 5 minutes, not the 1
  // minute since opened.
  i.last_seen = kNow - 5 * 60'000;
  EXPECT_EQ(invite_pill(i, kNow), std::pair(std::string("Opened \u00b7 5 min ago"), true));
  struct Sq {
    float w, h, x0, y0, x1, y1;
  };
  // The largest centred square is cut out along the longer side. For 300 by 400 it covers 300/400
  // = 0.75 of the height, which leaves (1 - 0.75) / 2 = 0.125 above and below. A picture without a
  // size gets the full range rather than a division by zero.
  for (const Sq& q : {Sq{300, 400, 0, 0.125f, 1, 0.875f}, Sq{400, 300, 0.125f, 0, 0.875f, 1}, Sq{50, 50, 0, 0, 1, 1},
                      Sq{0, 0, 0, 0, 1, 1}}) {
    SCOPED_TRACE(q.w);
    const ImRect uv = square_uv(q.w, q.h);
    EXPECT_FLOAT_EQ(uv.Min.x, q.x0);
    EXPECT_FLOAT_EQ(uv.Min.y, q.y0);
    EXPECT_FLOAT_EQ(uv.Max.x, q.x1);
    EXPECT_FLOAT_EQ(uv.Max.y, q.y1);
  }
}

TEST(ShareApply, FirstListingTakesTheSharesSettingsOnce) {
  ShareSheet s;
  s.from_name = "Me";
  brisolt::sync::shares::Share sh;
  sh.id = "s";
  sh.allow_originals = true;
  sh.expires = kNow + 20 * kDay;
  sh.from_name = "";
  apply(s, Listed{"note", sh}, kNow);
  EXPECT_TRUE(s.loaded);
  EXPECT_TRUE(s.allow_originals);
  // The form holds one of a few durations, not a date, so an end 20 days away is shown as the
  // thirty-day choice.
  EXPECT_EQ(s.lasts, Lasts::ThirtyDays);
  EXPECT_EQ(s.from_name, "Me") << "an empty sender name leaves the field";
  EXPECT_EQ(s.notice, "note");
  // The second listing differs in all three settings, so any that leaked into the form would show.
  // Error and notice, in contrast, follow each listing, and nullopt clears the notice.
  sh.from_name = "Ana";
  sh.allow_originals = false;
  sh.expires.reset();
  s.error = "old";
  apply(s, Listed{std::nullopt, sh}, kNow);
  EXPECT_EQ(s.from_name, "Me") << "later listings leave the form alone";
  EXPECT_TRUE(s.allow_originals);
  EXPECT_EQ(s.lasts, Lasts::ThirtyDays);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.notice);

  // The same share given to a new sheet is taken over, so it was the earlier load that held it
  // back above. A share without an end maps to Always.
  ShareSheet fresh;
  apply(fresh, Listed{std::nullopt, sh}, kNow);
  EXPECT_EQ(fresh.from_name, "Ana");
  EXPECT_EQ(fresh.lasts, Lasts::Always);
}

// The App signed in to the loopback server: a sync handle with a real session, no runners.
class Sheet : public AppFixture {
 protected:
  App& signed_in() {
    menu::imp::install();
    App& a = start();
    settle_keychain();
    // Step 2 means the first-run sheet is closed. Only one sheet is drawn at a time, so that one
    // and the import dialog must be out of the way before the share sheet can show.
    a.onboarding_step = 2;
    a.import_dialog.reset();
    server.add_library(email, a.catalog.library.to_string(), "Photos");
    a.syncer = sync::Syncer::idle();
    a.syncer->session = session;
    requests = a.syncer->requests;
    // The album is entered twice under one id and name: in the catalog and, by hand, in the list
    // the app holds. The count of 1234 has no photos behind it.
    model::CollectionCreate c;
    c.collection = album;
    c.name = "Trip";
    EXPECT_TRUE(lib.catalog().commit(c).has_value());
    catalog::query::CollectionRow row;
    row.id = album;
    row.name = "Trip";
    row.kind = model::CollectionKind::manual;
    row.count = 1234;
    a.albums.push_back(row);
    frame();
    return a;
  }
  void TearDown() override { menu::take(); }
  // Frames until the sheet waits for nothing, each after the next repaint a worker asks for.
  void settle() {
    frame();
    // The sheet can vanish during a frame, as after a stop, so it is tested anew each time round.
    // The limit of 50 ends the loop if answers keep leading to new requests.
    for (int i = 0; i < 50 && app->share_sheet && app->share_sheet->pending; ++i) {
      // Counted before the frame runs, so a repaint asked for during the frame already lies beyond
      // it and the wait returns at once.
      const int seen = repaints.count();
      frame();
      if (app->share_sheet && app->share_sheet->pending) {
        ASSERT_TRUE(repaints.wait_beyond(seen));
      }
    }
    frame();
  }
  // ImGui sees a key press as the change from up to down, so the key is released in a frame of its
  // own. The mapping lets ImGui find Escape at GLFW's index.
  void press_escape() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeysDown[GLFW_KEY_ESCAPE] = true;
    frame();
    io.KeysDown[GLFW_KEY_ESCAPE] = false;
    frame();
  }
  std::string library() const { return app->catalog.library.to_string(); }
  // Counts any open popup, not the share sheet in particular.
  static bool modal_open() { return ImGui::GetCurrentContext()->OpenPopupStack.Size > 0; }

  // The order of these members matters: they are initialised from top to bottom, shares and token
  // need the server, and the session needs the server's address, the email and the token.
  brisolt::testing::server::AccountServer server;
  ShareStore shares{server};
  std::string email = "ana@example.com";
  std::string token = server.add_device(email, "Studio");
  std::shared_ptr<brisolt::sync::Session> session =
      std::make_shared<brisolt::sync::Session>(brisolt::sync::Credentials{server.url(), email, token});
  std::shared_ptr<media::Requests> requests;
  model::CollectionId album = model::CollectionId::generate();
};

TEST_F(Sheet, OpensListsAndClosesLeavingTheWindowUsable) {
  App& a = signed_in();
  a.open_share_sheet(album);
  ASSERT_TRUE(a.share_sheet);
  EXPECT_EQ(a.share_sheet->title, "Trip");
  EXPECT_TRUE(commands::menu_state(a, false).busy) << "an open sheet has the keys";
  settle();
  ASSERT_TRUE(a.share_sheet);
  EXPECT_TRUE(a.share_sheet->loaded);
  EXPECT_FALSE(a.share_sheet->share);
  EXPECT_EQ(status_text(*a.share_sheet), "not shared yet");
  EXPECT_TRUE(requests->take_wake()) << "each listing wakes the media runner";
  EXPECT_EQ(server.requests("GET", "/v1/shares").size(), 1u) << "one listing, not one per frame";
  EXPECT_TRUE(modal_open()) << "the sheet is drawn";
  EXPECT_EQ(subtitle(1234, *a.share_sheet), "1,234 photos \u00b7 not shared yet");

  press_escape();
  EXPECT_FALSE(a.share_sheet) << "Escape closes it";
  EXPECT_FALSE(commands::menu_state(a, false).busy) << "and nothing holds the keys any more";
  frame();
  EXPECT_FALSE(modal_open());
}

TEST_F(Sheet, TheSyncGoneClosesTheSheet) {
  App& a = signed_in();
  a.open_share_sheet(album);
  settle();
  a.syncer.reset();
  frame();
  EXPECT_FALSE(a.share_sheet);
  EXPECT_EQ(a.toast, "Sign in (Sync) to share albums");
  frame();
  EXPECT_FALSE(modal_open()) << "its modal went with it";
  EXPECT_FALSE(commands::menu_state(a, false).busy);
}

TEST_F(Sheet, AFailedFirstListingIsTriedAgain) {
  App& a = signed_in();
  // Only the first listing fails; the next one gets the store's real answer.
  server.fault("GET", "/v1/shares", Fault::reply(500, R"({"error":"down"})").once());
  a.open_share_sheet(album);
  settle();
  ASSERT_TRUE(a.share_sheet);
  EXPECT_FALSE(a.share_sheet->loaded);
  EXPECT_EQ(a.share_sheet->error, "server refused: 500 down") << "kept, not shown";
  // settle runs one more frame after the failed answer was taken, and that frame has already sent
  // the second listing.
  EXPECT_TRUE(a.share_sheet->pending) << "the next frame lists again";
  settle();
  EXPECT_TRUE(a.share_sheet->loaded);
  EXPECT_FALSE(a.share_sheet->error);
  EXPECT_EQ(server.requests("GET", "/v1/shares").size(), 2u);
}

TEST_F(Sheet, RequestsAnswersAndStopping) {
  App& a = signed_in();
  // Set before opening, because the sheet takes its sender name from here. form_of then carries it
  // into the request, and the store shows it as the share's from_name below.
  a.share_from_name = "Ana";
  a.open_share_sheet(album);
  settle();
  // This reference ends with the sheet, so the checks around the stop go through a.share_sheet
  // instead.
  ShareSheet& s = *a.share_sheet;
  shares.set_next_id("sh");

  Chosen invite_one;
  invite_one.request = invite(form_of(s, library()), {"bo@example.com"}, "");
  s.notice = "old";
  after_drawing(a, std::move(invite_one));
  EXPECT_FALSE(a.share_sheet->notice) << "a new request clears the last notice";
  settle();
  ASSERT_TRUE(a.share_sheet && a.share_sheet->share);
  EXPECT_EQ(a.share_sheet->notice, "Invite sent to bo@example.com");
  EXPECT_EQ(a.share_sheet->share->invites.size(), 1u);
  EXPECT_EQ(shares.get("sh")->from_name, "Ana");

  // A request replaced before its answer came: only the newer one's answer is applied.
  Chosen first, second;
  first.request = change_originals(form_of(s, library()), true);
  after_drawing(a, std::move(first));
  // No frame runs between the two calls, so the first answer cannot have been applied before the
  // second request takes its place.
  second.request = set_password(form_of(s, library()), "secret 1");
  after_drawing(a, std::move(second));
  settle();
  EXPECT_EQ(a.share_sheet->notice, "Password set: the link opens with it now");
  ASSERT_TRUE(a.share_sheet->share->link);
  EXPECT_TRUE(a.share_sheet->link_on) << "the switch follows the link";

  // The sender name typed into the sheet is the application's at once.
  a.share_sheet->from_name = "Ana B";
  frame();
  EXPECT_EQ(a.share_from_name, "Ana B");

  Chosen stopping;
  stopping.stop = true;
  stopping.request = list_only();  // both asked in one frame: only the stop
  a.share_sheet->error = "kept";
  after_drawing(a, std::move(stopping));
  EXPECT_EQ(a.share_sheet->error, "kept") << "stopping leaves the messages";
  const auto listings = server.requests("GET", "/v1/shares").size();
  settle();
  EXPECT_FALSE(a.share_sheet);
  EXPECT_EQ(a.toast, "\u201cTrip\u201d isn't shared any more");
  EXPECT_FALSE(shares.get("sh"));
  EXPECT_EQ(server.requests("GET", "/v1/shares").size(), listings) << "no listing after a stop";
  frame();
  EXPECT_FALSE(commands::menu_state(a, false).busy);
}

TEST_F(Sheet, AFailedStopLeavesTheSheetWithItsError) {
  App& a = signed_in();
  shares.put(ShareStore::share("sh", library(), album.to_string(), "Trip"));
  a.open_share_sheet(album);
  settle();
  ASSERT_TRUE(a.share_sheet->share);
  // Without once() the fault stays, so a repeated DELETE would fail too. The share must then
  // survive in the store and the sheet stay open with the server's words.
  server.fault("DELETE", "/v1/shares/{id}", Fault::reply(500, R"({"error":"no"})"));
  Chosen stopping;
  stopping.stop = true;
  after_drawing(a, std::move(stopping));
  settle();
  ASSERT_TRUE(a.share_sheet);
  EXPECT_EQ(a.share_sheet->error, "server refused: 500 no");
  EXPECT_TRUE(shares.get("sh"));
}

}  // namespace
}  // namespace brisolt::desktop::share_sheet
