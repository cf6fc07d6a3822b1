// Library, stack, HDR and levelling actions on a headless App over a temporary catalog.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "catalog/query.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::add_photo;
using brisolt::testing::AppFixture;
using brisolt::testing::WriteLock;

// Two handles reach the same catalog: the App's own (a.catalog) and the test's (lib.catalog()).
// What a test commits through the second goes past the App, so it must raise a.needs_refresh and
// draw a frame before the listing shows it.
class Actions : public AppFixture {
 protected:
  // Photos p0..p{n-1}, captured a second apart; listed newest first.
  App& start_with(int n) {
    // The photos go in before start(), so the first frame already lists them.
    for (int i = 0; i < n; ++i) photos.push_back(add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
    App& a = start();
    frame();
    EXPECT_EQ(a.ids.size(), static_cast<std::size_t>(n));
    return a;
  }
  // Reads through the test's handle, so it shows what was really committed and not what the App
  // holds in a.rows.
  catalog::query::AssetDetail detail(const model::AssetId& id) { return lib.detail(id); }
  // Puts the members into a new stack in one commit, the stack's creation ahead of the assignments
  // that name it, and returns its id. The App is not told: the caller refreshes the listing. The
  // cover should be one of the members, since nothing here adds it.
  model::StackId stack_of(const std::vector<model::AssetId>& members, const model::AssetId& cover,
                          model::StackKind kind = model::StackKind::bracket) {
    const model::StackId s;
    std::vector<model::OpBody> ops{model::StackCreate{s, kind, cover}};
    for (const auto& id : members) ops.push_back(model::AssetSet{id, model::StackValue{s}});
    EXPECT_TRUE(lib.catalog().commit_all(std::move(ops)).has_value());
    return s;
  }
  // In capture order, the reverse of a.ids: with four photos a.ids[0] is photos[3]. Tests that
  // don't use start_with fill it themselves.
  std::vector<model::AssetId> photos;
};

TEST_F(Actions, EditTargetsAreTheSelectionInTheGridAndTheFocusElsewhere) {
  App& a = start_with(4);
  // The arguments after the row are "add to the selection" and "extend to here", so the next click
  // takes the range from row 0.
  a.click(0, false, false);
  a.click(2, false, true);  // rows 0..2 selected, focus on row 2
  struct Row {
    const char* name;
    View view;
    std::vector<std::size_t> rated;
  };
  // The selection stays the same for all three rows and only the view changes. With four photos,
  // rows 0..2 are p3, p2 and p1, and the focus is on p1.
  const std::vector<Row> table = {{"grid: every selected photo", View::Grid, {0, 1, 2}},
                                  {"loupe: the focused photo alone", View::Loupe, {2}},
                                  {"develop: the focused photo alone", View::Develop, {2}}};
  // Goes up with each row, so a rating left by the row before can't pass for this one's: the grid
  // writes 1 to three photos, then the loupe 2 and develop 3 to row 2.
  std::uint8_t stars = 1;
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    a.view = t.view;
    std::vector<model::AssetId> want;
    for (auto i : t.rated) want.push_back(a.ids[i]);
    EXPECT_EQ(a.edit_targets(), want);
    // Emptied so that the count below is of this edit alone.
    a.edit_pulses.clear();
    ASSERT_TRUE(a.edit_selected(model::RatingValue{*model::Rating::try_from(stars)}));
    EXPECT_EQ(a.edit_pulses.size(), want.size());
    for (const auto& id : want) EXPECT_EQ(detail(id).row.rating.value(), stars);
    // The listing shows it at once, without listing again.
    for (auto i : t.rated) EXPECT_EQ(a.rows[i].rating.value(), stars);
    // The rating was taken into the listed rows in place, so no new listing is asked for; the
    // focused photo's details still have to be read again.
    EXPECT_FALSE(a.needs_refresh);
    EXPECT_TRUE(a.detail_stale);
    EXPECT_FALSE(a.toast);
    ++stars;
  }
  EXPECT_EQ(detail(a.ids[3]).row.rating.value(), 0) << "unselected photos are never targets";
}

TEST_F(Actions, CommitBatchFlagsAndFailures) {
  App& a = start_with(2);
  // Another frame lets the sidebar's lists settle; with lists_stale still up, the rows that expect
  // it down could not be told apart.
  frame();
  ASSERT_FALSE(a.lists_stale);
  const auto keyword = *lib.catalog().ensure_keyword_path("sea");
  struct Row {
    const char* name;
    std::vector<model::OpBody> batch;
    bool lists;
    bool relist;  // only a new listing shows it; the others are taken into the listing in place
  };
  // The order matters: the third row trashes photos[1], and the last one rates that same photo. By
  // then it has left the listing, so there is no row to change in place and a new listing is
  // needed.
  const std::vector<Row> table = {
      {"rating only", {model::AssetSet{photos[0], model::RatingValue{*model::Rating::try_from(4)}}}, false, false},
      {"a tag", {model::Tag{photos[0], keyword, true}}, true, false},
      {"trashed", {model::AssetSet{photos[1], model::TrashedValue{true}}}, true, false},
      {"a pick flag: the Picks count", {model::AssetSet{photos[0], model::FlagValue{model::Flag::pick}}}, true, false},
      {"a label", {model::AssetSet{photos[0], model::LabelValue{model::ColorLabel::red}}}, false, false},
      {"stack cover", {model::StackCover{model::StackId(), photos[0]}}, false, true},
      {"a photo no longer listed", {model::AssetSet{photos[1], model::RatingValue{}}}, false, true},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    // A commit that succeeds raises flags and leaves the others alone, so each row starts with all
    // three down.
    a.needs_refresh = a.lists_stale = a.detail_stale = false;
    EXPECT_TRUE(a.commit_batch(t.batch));
    EXPECT_EQ(a.needs_refresh, t.relist);
    EXPECT_TRUE(a.detail_stale);
    EXPECT_EQ(a.lists_stale, t.lists);
  }
  // The last row left needs_refresh and detail_stale up; they go down so that the empty batch and
  // the failing commit can be seen to raise nothing.
  a.needs_refresh = a.lists_stale = a.detail_stale = false;
  EXPECT_TRUE(a.commit_batch({})) << "an empty batch does nothing";
  EXPECT_FALSE(a.needs_refresh);

  // While this lives the App's commits fail, because the test's handle holds the catalog's write
  // lock. It lasts to the end of the test.
  WriteLock lock(a.catalog, lib.catalog());
  // Tagging raised lists_stale in the table above, so a flag raised ahead of the commit would show
  // here.
  EXPECT_FALSE(a.commit_batch({model::Tag{photos[0], keyword, false}}));
  ASSERT_TRUE(a.toast);
  EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  EXPECT_FALSE(a.needs_refresh || a.lists_stale || a.detail_stale) << "a failed commit raises no flag";
}

TEST_F(Actions, SuccessToastsOnlyAfterSuccess) {
  App& a = start_with(3);
  a.select_all();
  struct Row {
    const char* name;
    std::function<void()> act;
    std::string success;
  };
  // Each row relies on the success of the one before: there is a stack to undo only once "stack"
  // went through. No frame runs in the loop, so the new stack doesn't fold and the three photos
  // stay selected.
  const std::vector<Row> table = {
      {"stack", [&] { a.stack_selection(); }, "Stacked 3 photos"},
      {"unstack", [&] { a.unstack(); }, "Unstacked 3 photos"},
      {"trash", [&] { a.trash_selected(); }, "Moved 3 photos to trash — find them under Trash"},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    a.toast.reset();
    {
      // Each action is tried first with the catalog locked, where its success toast must not
      // appear, then again once the inner scope has released the lock.
      WriteLock lock(a.catalog, lib.catalog());
      t.act();
      ASSERT_TRUE(a.toast);
      EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
    }
    t.act();
    EXPECT_EQ(a.toast, t.success);
  }
}

TEST_F(Actions, TrashAndRestoreToasts) {
  App& a = start_with(3);
  a.click(0, false, false);
  a.trash_selected();
  EXPECT_EQ(a.toast, "Moved 1 photo to trash — find them under Trash");
  // Setting the scope doesn't list anything by itself; the flag and a frame do. In the Trash scope
  // the same action restores instead of trashing.
  a.scope = scope::Trash{};
  a.needs_refresh = true;
  frame();
  ASSERT_EQ(a.ids.size(), 1u);
  a.select_all();
  a.trash_selected();
  EXPECT_EQ(a.toast, "Restored 1 photo from trash");
  // No frame has run since the restore, so a.ids still holds the photo although it no longer
  // belongs in Trash.
  EXPECT_FALSE(detail(a.ids[0]).trashed);
}

TEST_F(Actions, ToggleLabelSetsThenClears) {
  App& a = start_with(2);
  a.select_all();
  a.toggle_label(model::ColorLabel::green);
  frame();
  for (const auto& r : a.rows) EXPECT_EQ(r.label, model::ColorLabel::green);
  // Every selected photo carries green by now, which is what turns the press into a clear.
  a.toggle_label(model::ColorLabel::green);
  frame();
  for (const auto& r : a.rows) EXPECT_FALSE(r.label);
  // A mixed selection: the first press sets the label on all.
  a.click(0, false, false);
  a.toggle_label(model::ColorLabel::red);
  frame();
  // Row 0 is red and the other has no label. One photo without the label is enough for the press
  // to set it, where a clear would have left both without.
  a.select_all();
  a.toggle_label(model::ColorLabel::red);
  frame();
  for (const auto& r : a.rows) EXPECT_EQ(r.label, model::ColorLabel::red);
}

TEST_F(Actions, StackSelectionFoldsAndUnstackExpands) {
  App& a = start_with(4);
  // One photo is too few for a stack: the toast says so and the commit is skipped.
  a.click(1, false, false);
  a.stack_selection();
  EXPECT_EQ(a.toast, "Select two or more photos to stack");
  frame();
  EXPECT_FALSE(a.rows[1].stack) << "nothing committed";

  a.click(0, false, false);
  a.click(2, false, true);
  a.stack_selection();
  EXPECT_EQ(a.toast, "Stacked 3 photos");
  frame();
  // Three of the four photos are stacked, so the cover and p0 stay listed and the other two count
  // as hidden.
  ASSERT_EQ(a.ids.size(), 2u) << "the new stack folds to its cover";
  EXPECT_EQ(a.stacked_hidden, 2u);
  // After stacking, the focus is on the cover. selection.focus is a photo's id, while a.focus,
  // used further down, is its row in the listing.
  const model::AssetId cover = *a.selection.focus;
  EXPECT_TRUE(std::find(a.ids.begin(), a.ids.end(), cover) != a.ids.end());

  // One photo selected in the grid: the whole stack leaves it and its stack is closed.
  a.select(*index_of(a.ids, cover));
  // Opens the stack of the selected cover, so its two hidden members are listed again: 2 + 2 = 4
  // rows.
  a.toggle_stack();
  frame();
  EXPECT_EQ(a.ids.size(), 4u);
  const auto s = *a.rows[*a.focus].stack;
  EXPECT_TRUE(a.open_stacks.contains(s));
  // Row 0 is one of the three stacked photos, as p0, the oldest, is the one outside. Selecting it
  // alone makes unstack take the whole stack.
  a.select(0);
  a.unstack();
  EXPECT_EQ(a.toast, "Unstacked 3 photos");
  EXPECT_FALSE(a.open_stacks.contains(s));
  frame();
  for (const auto& r : a.rows) EXPECT_FALSE(r.stack);
}

TEST_F(Actions, UnstackInTheLoupeTakesTheWholeStackEvenWhereFiltersHideMembers) {
  App& a = start_with(5);
  // p1..p4 stacked, p0 unstacked; p2 trashed stays out of the stack's members.
  const auto s = stack_of({photos[1], photos[2], photos[3], photos[4]}, photos[4]);
  ASSERT_TRUE(lib.catalog().commit(model::AssetSet{photos[2], model::TrashedValue{true}}).has_value());
  ASSERT_TRUE(lib.catalog().commit(model::AssetSet{photos[4], model::RatingValue{*model::Rating::try_from(3)}}));
  a.filters.min_rating = 3;  // only p4 is listed
  a.needs_refresh = true;
  frame();
  ASSERT_EQ(a.ids, std::vector<model::AssetId>{photos[4]});
  a.select(0);
  a.view = View::Loupe;
  // The loupe has one photo, p4, and the filter hides p1 and p3, yet the members come from the
  // catalog and not from the listing. Of the four stacked, the trashed p2 is left out, which gives
  // 3.
  a.unstack();
  EXPECT_EQ(a.toast, "Unstacked 3 photos");
  for (const auto& id : {photos[1], photos[3], photos[4]}) EXPECT_FALSE(detail(id).row.stack);
  auto trashed = lib.catalog().asset(photos[2]);
  ASSERT_TRUE(trashed && *trashed);
  EXPECT_EQ((*trashed)->row.stack, s) << "a trashed member is not unstacked";

  // Two photos of one stack selected in the grid: only those two leave it.
  const auto t = stack_of({photos[0], photos[1], photos[3]}, photos[0], model::StackKind::manual);
  a.filters = Filters{};
  // With the stacks open each member has its own row; folded, p1 and p3 could not be clicked.
  a.all_stacks_open = true;
  a.view = View::Grid;
  a.needs_refresh = true;
  frame();
  a.click(*index_of(a.ids, photos[1]), false, false);
  a.click(*index_of(a.ids, photos[3]), true, false);
  // Two selected photos are taken as an explicit choice, unlike the single one above that stood
  // for its whole stack, so p0 keeps its place in it.
  a.unstack();
  EXPECT_EQ(a.toast, "Unstacked 2 photos");
  EXPECT_EQ(detail(photos[0]).row.stack, t);
  EXPECT_FALSE(detail(photos[1]).row.stack);
}

TEST_F(Actions, MakeCoverAndToggleAllStacks) {
  App& a = start_with(3);
  stack_of({photos[0], photos[1], photos[2]}, photos[2]);
  a.needs_refresh = true;
  frame();
  ASSERT_EQ(a.ids, std::vector<model::AssetId>{photos[2]});
  a.toggle_all_stacks();
  EXPECT_EQ(a.toast, "All stacks open (⇧S closes them)");
  frame();
  EXPECT_EQ(a.ids.size(), 3u);
  EXPECT_EQ(a.stacked_hidden, 0u);
  a.select(*index_of(a.ids, photos[0]));
  a.make_cover();
  // Closing the stacks folds the listing again, which shows who the cover is now: p0 in place of
  // p2.
  a.toggle_all_stacks();
  EXPECT_EQ(a.toast, "Stacks closed");
  frame();
  EXPECT_EQ(a.ids, std::vector<model::AssetId>{photos[0]}) << "the new cover stands for the stack";
  EXPECT_EQ(a.selection.focus, photos[0]);
}

TEST_F(Actions, KeepDuplicateTrashesTheOthersOfItsGroup) {
  App& a = start_with(5);
  // Set by hand in place of a duplicate search. The group that holds p1 is the second, so the
  // first must come through untouched.
  a.duplicates = {{photos[3], photos[4]}, {photos[0], photos[1], photos[2]}};
  a.select(*index_of(a.ids, photos[1]));
  a.keep_duplicate();
  EXPECT_EQ(a.toast, "Kept one, moved 2 to Trash");
  // The settled group is dropped whole, not left with its one remaining photo.
  EXPECT_EQ(a.duplicates, (std::vector<std::vector<model::AssetId>>{{photos[3], photos[4]}}));
  EXPECT_TRUE(detail(photos[0]).trashed);
  EXPECT_TRUE(detail(photos[2]).trashed);
  EXPECT_FALSE(detail(photos[1]).trashed);
  EXPECT_TRUE(a.lists_stale);

  a.toast.reset();
  // The listing hasn't been refreshed since, so p1 still has a row to select. With its group gone
  // the call does nothing, not even a toast.
  a.select(*index_of(a.ids, photos[1]));
  a.keep_duplicate();
  EXPECT_FALSE(a.toast) << "no group holds it any more";
}

TEST_F(Actions, DuplicatesScopeListsTheGroups) {
  App& a = start_with(5);
  a.duplicates = {{photos[3], photos[1]}, {photos[0], photos[4]}};
  // Elsewhere these two would fold into p0; here a group has to show all its photos, stacked or
  // not.
  stack_of({photos[0], photos[4]}, photos[0]);
  a.scope = scope::Duplicates{};
  a.needs_refresh = true;
  frame();
  // Group after group, each in its own order, and not newest first, which would begin with p4.
  EXPECT_EQ(a.ids, (std::vector<model::AssetId>{photos[3], photos[1], photos[0], photos[4]}));
  EXPECT_EQ(a.stacked_hidden, 0u) << "nothing folds here";
  EXPECT_TRUE(a.stack_counts.empty());
  // Groups are numbered from 0 in the order of a.duplicates, so p4 is in the second.
  EXPECT_EQ(a.duplicate_group.at(photos[4]), 1u);
}

TEST_F(Actions, SetStoredRecordsTheKeepMark) {
  App& a = start_with(0);
  model::CollectionCreate album;
  album.name = "Trip";
  ASSERT_TRUE(lib.catalog().commit(album).has_value());
  a.set_stored(album.collection, true);
  EXPECT_TRUE(a.stored_albums.contains(album.collection));
  auto ledger = lib.catalog().media_ledger("stored");
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->at(album.collection.to_string()).state, "on");
  a.set_stored(album.collection, false);
  EXPECT_FALSE(a.stored_albums.contains(album.collection));
  // Taking the mark away writes "off" to the ledger entry under the album's id; the entry itself
  // stays.
  EXPECT_EQ(lib.catalog().media_ledger("stored")->at(album.collection.to_string()).state, "off");
}

// A local edit of a shared album wakes the media runner, which publishes at once rather than at
// its next cycle; other edits leave it waiting.
TEST_F(Actions, EditsOfASharedAlbumWakeThePublisher) {
  App& a = start_with(3);
  a.syncer = sync::Syncer::idle();
  const auto album = [&](const char* name, model::CollectionKind kind) {
    model::CollectionCreate c;
    c.name = name;
    c.kind = kind;
    // A smart album has a query in place of memberships. The empty filter sets no condition, so
    // any photo edit can concern it.
    if (kind == model::CollectionKind::smart) c.query = catalog::query::filter_to_json({});
    EXPECT_TRUE(lib.catalog().commit(c).has_value());
    return c.collection;
  };
  const auto shared = album("Shared", model::CollectionKind::manual);
  const auto other = album("Other", model::CollectionKind::manual);
  const auto smart = album("Everything", model::CollectionKind::smart);
  // p0 is in the shared album from the start, so rating it counts as an edit of that album, while
  // p2 stays outside until the expired-share row puts it in.
  ASSERT_TRUE(lib.catalog().commit(model::Membership{shared, photos[0], true}).has_value());
  const auto share_of = [](const model::CollectionId& id, bool expired = false) {
    brisolt::sync::shares::Share s;
    s.id = "s-" + id.to_string();
    s.collection = id.to_string();
    s.expired = expired;
    return s;
  };
  const model::AssetValue three = model::RatingValue{*model::Rating::try_from(3)};
  struct Row {
    const char* name;
    std::vector<brisolt::sync::shares::Share> shares;
    std::vector<model::OpBody> batch;
    bool wakes;
  };
  // The rows run on one catalog and build on each other: the first puts p1 into the shared album
  // and the third takes it out again. In the last row p2 is in that album too, but there only the
  // smart one is shared.
  const std::vector<Row> rows = {
      {"a photo put into the shared album", {share_of(shared)}, {model::Membership{shared, photos[1], true}}, true},
      {"a photo of it rated", {share_of(shared)}, {model::AssetSet{photos[0], three}}, true},
      {"a photo taken out of it", {share_of(shared)}, {model::Membership{shared, photos[1], false}}, true},
      {"the album deleted", {share_of(shared)}, {model::CollectionTrash{shared, true}}, true},
      {"another album's membership", {share_of(shared)}, {model::Membership{other, photos[1], true}}, false},
      {"a photo outside it rated", {share_of(shared)}, {model::AssetSet{photos[2], three}}, false},
      {"an expired share", {share_of(shared, true)}, {model::Membership{shared, photos[2], true}}, false},
      {"nothing shared", {}, {model::AssetSet{photos[0], three}}, false},
      {"a shared smart album: any photo rated", {share_of(smart)}, {model::AssetSet{photos[2], three}}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      // The list of shares belongs to the status shared with the media runner, so it is replaced
      // under its mutex. The lock ends before the commit below, which has to look at the shares
      // itself.
      std::lock_guard lock(*a.syncer->media_mutex);
      a.syncer->media_status->shares = r.shares;
    }
    // take_wake returns the pending wake and clears it. Emptied here, the value read after the
    // commit comes from this row alone.
    a.syncer->requests->take_wake();
    ASSERT_TRUE(a.commit_batch(r.batch));
    EXPECT_EQ(a.syncer->requests->take_wake(), r.wakes);
    if (r.name == std::string_view("the album deleted")) {
      // The album comes back for the rows that follow; otherwise the expired share would be tried
      // on a deleted album and prove nothing. It goes through the test's handle, past
      // commit_batch.
      ASSERT_TRUE(lib.catalog().commit(model::CollectionTrash{shared, false}).has_value());
    }
  }
}

TEST_F(Actions, ShareSheetNeedsSignIn) {
  App& a = start_with(0);
  // The id is of no album made here, yet the toast is about signing in.
  a.open_share_sheet(model::CollectionId());
  EXPECT_EQ(a.toast, "Sign in (Sync) to share albums");
  EXPECT_FALSE(a.share_sheet);
}

}  // namespace
}  // namespace brisolt::desktop

namespace brisolt::desktop {
namespace {

class Levelling : public Actions {
 protected:
  // A finding for the photo's primary file.
  void find(const model::AssetId& id, float angle, float confidence) {
    // A finding is filed under the hash of the photo's content, not its asset id, so the photo
    // must have one. The App sees it once load_levels has run.
    catalog::LevelFound f;
    f.angle = angle;
    f.confidence = confidence;
    const catalog::LevelEntry entry{*lib.detail(id).row.blake3, 2, f};
    ASSERT_TRUE(lib.catalog().put_levels(std::span(&entry, 1)).has_value());
  }
  // Empty for a photo that has no develop settings, which differs from settings that change
  // nothing.
  std::optional<model::Develop> develop(const model::AssetId& id) { return lib.detail(id).row.develop; }
};

TEST_F(Levelling, TiltedListFollowsTheFindings) {
  for (int i = 0; i < 5; ++i) photos.push_back(add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
  find(photos[0], 2.0f, 0.9f);
  find(photos[1], 0.4f, 0.9f);    // too small an angle
  find(photos[2], -3.0f, 0.69f);  // too unsure
  find(photos[3], -0.5f, 0.7f);   // both limits met
  find(photos[4], 1.0f, 0.8f);
  model::Develop turned;
  turned.angle = 1.0f;
  ASSERT_TRUE(lib.catalog().commit(model::AssetSet{photos[4], model::DevelopValue{turned}}).has_value());
  App& a = start();
  a.load_levels();
  // Every finding is loaded; the limits decide only who counts as tilted. An angle of 0.5 either
  // way with a confidence of 0.7 is enough, while 0.4, or 0.69, is not.
  EXPECT_EQ(a.levels.size(), 5u);
  EXPECT_EQ(a.tilted, (std::unordered_set<model::AssetId>{photos[0], photos[3]}))
      << "an already turned photo is not tilted";
  ASSERT_TRUE(lib.catalog().dismiss_level(*lib.detail(photos[0]).row.blake3).has_value());
  a.load_levels();
  EXPECT_EQ(a.tilted, std::unordered_set<model::AssetId>{photos[3]});
  EXPECT_FALSE(a.levels.contains(photos[0])) << "a dismissed finding is gone";
}

TEST_F(Levelling, LevelThenUndoRestoresTheExactSettings) {
  App& a = start_with(4);
  find(photos[0], 2.0f, 0.9f);
  find(photos[1], -1.5f, 0.9f);
  find(photos[2], 3.0f, 0.95f);
  // Settings other than the angle, to show that levelling changes the angle alone and that the
  // undo brings back the rest as it was.
  model::Develop warm;
  warm.exposure = 0.5f;
  warm.temperature = 12;
  ASSERT_TRUE(lib.catalog().commit(model::AssetSet{photos[2], model::DevelopValue{warm}}).has_value());
  a.needs_refresh = true;
  frame();
  a.load_levels();
  a.select_all();  // p3 has no finding: not a candidate

  a.level_selected();
  EXPECT_EQ(a.toast, "Levelled 3 photos — L again to undo");
  EXPECT_EQ(develop(photos[0])->angle, 2.0f);
  EXPECT_EQ(develop(photos[1])->angle, -1.5f);
  model::Develop warm_level = warm;
  warm_level.angle = 3.0f;
  // The levelled settings are compared in their clamped form; after the undo the comparison is
  // with warm just as it was committed.
  EXPECT_EQ(develop(photos[2]), warm_level.clamped());
  EXPECT_FALSE(develop(photos[3]));
  EXPECT_EQ(a.level_undo.size(), 3u);
  ASSERT_EQ(a.straighten_anims.size(), 3u);
  // The animation runs from the angle the photo had, 0, to the one found. The undo turns it round,
  // 3 to 0 for photos[2].
  EXPECT_EQ(a.straighten_anims.at(photos[1]).from, 0.0f);
  EXPECT_EQ(a.straighten_anims.at(photos[1]).to, -1.5f);
  EXPECT_TRUE(a.needs_refresh && a.lists_stale);

  frame();
  // The same call undoes when the selected photos with a finding are all levelled already. The
  // frame before it lets the listing take in their new angles.
  a.level_selected();
  EXPECT_EQ(a.toast, "Put 3 photos back as it was");
  // Accepts both no settings and settings that change nothing, since either shows the photo as it
  // was.
  EXPECT_EQ(develop(photos[0]).value_or(model::Develop{}), model::Develop{})
      << "no settings before: the identity settings";
  EXPECT_EQ(develop(photos[2]), warm);
  EXPECT_TRUE(a.level_undo.empty());
  EXPECT_EQ(a.straighten_anims.at(photos[2]).from, 3.0f);
  EXPECT_EQ(a.straighten_anims.at(photos[2]).to, 0.0f);
}

TEST_F(Levelling, OnlyTheUnlevelledAreLevelledAndFailuresKeepNoUndo) {
  App& a = start_with(3);
  for (const auto& id : photos) find(id, 2.0f, 0.9f);
  a.load_levels();
  a.select(*index_of(a.ids, photos[0]));
  a.level_selected();
  EXPECT_EQ(a.toast, "Levelled 1 photo — L again to undo");
  frame();

  a.select_all();
  {
    WriteLock lock(a.catalog, lib.catalog());
    a.level_selected();
    ASSERT_TRUE(a.toast);
    EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  }
  // The one entry is photos[0]'s from the first levelling; the failed save neither adds to it nor
  // drops it.
  EXPECT_EQ(a.level_undo.size(), 1u) << "a failed save leaves nothing to undo";
  EXPECT_EQ(a.straighten_anims.size(), 1u);
  // One levelled and two unlevelled photos: as long as any is left to level, the call levels and
  // doesn't undo. The two new entries join the first, 1 + 2 = 3.
  a.level_selected();
  EXPECT_EQ(a.toast, "Levelled 2 photos — L again to undo") << "the levelled one is left as it is";
  EXPECT_EQ(a.level_undo.size(), 3u);
}

TEST_F(Levelling, DismissAndNothingToLevel) {
  App& a = start_with(2);
  find(photos[0], 2.0f, 0.9f);
  a.load_levels();
  a.select(*index_of(a.ids, photos[1]));
  a.level_selected();
  EXPECT_EQ(a.toast, "No horizon or verticals found to level by");

  a.select(*index_of(a.ids, photos[0]));
  a.dismiss_tilt();
  EXPECT_EQ(a.toast, "Marked 1 photo as not tilted");
  EXPECT_TRUE(a.needs_refresh && a.lists_stale);
  a.load_levels();
  EXPECT_TRUE(a.tilted.empty());
  // photos[0] is still selected, but its finding was dismissed, so it now gets the same answer as
  // a photo that never had one.
  a.level_selected();
  EXPECT_EQ(a.toast, "No horizon or verticals found to level by");
}

TEST_F(Levelling, TheTiltedScopeKeepsLevelledPhotosUntilLeft) {
  for (int i = 0; i < 3; ++i) photos.push_back(add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
  find(photos[0], 2.0f, 0.8f);
  find(photos[1], 2.0f, 0.95f);
  Place p;
  p.scope = scope::Tilted{};
  // Saved before start(), so the App opens in the Tilted scope and the findings must be there for
  // its first frame.
  store.set("place", place_json(p));
  App& a = start();
  frame();
  EXPECT_EQ(a.ids, (std::vector<model::AssetId>{photos[1], photos[0]})) << "listed on the first frame, surest first";
  a.select(0);
  a.level_selected();
  frame();
  // Reading the findings again takes the levelled photo out of a.tilted, and the new listing must
  // still hold it, so that L can undo.
  a.load_levels();
  a.needs_refresh = true;
  frame();
  EXPECT_FALSE(a.tilted.contains(photos[1]));
  EXPECT_EQ(a.ids, (std::vector<model::AssetId>{photos[1], photos[0]})) << "kept for the undo";
  a.scope = scope::All{};
  a.needs_refresh = true;
  // A frame is drawn in the other scope before coming back, so the Tilted scope is really left and
  // what it kept can go.
  frame();
  a.scope = scope::Tilted{};
  a.needs_refresh = true;
  frame();
  EXPECT_EQ(a.ids, std::vector<model::AssetId>{photos[0]}) << "re-entering forgets it";
}

}  // namespace
}  // namespace brisolt::desktop

namespace brisolt::desktop {
namespace {

TEST_F(Actions, MergeTakesTheBracketWithoutEarlierResults) {
  for (int i = 0; i < 3; ++i) photos.push_back(add_photo(lib, "IMG_010" + std::to_string(i) + ".jpg", i));
  const auto result = add_photo(lib, "IMG_0101-HDR.tif", 9);
  const auto loner = add_photo(lib, "loner.jpg", 20);
  // The earlier result is both a member and the cover, so taking the stack as it stands would
  // merge it with its own frames.
  stack_of({photos[0], photos[1], photos[2], result}, result);
  pictures = lib.root() / "Pictures";
  App& a = start();
  frame();
  a.all_stacks_open = true;
  a.needs_refresh = true;
  frame();

  // Nothing to merge: one photo outside a stack.
  a.select(*index_of(a.ids, loner));
  a.merge_hdr();
  EXPECT_EQ(a.toast, "Select the photos of one bracket to merge them");
  EXPECT_TRUE(jobs.merge.empty());

  // One photo selected in the grid, focused on the bracket: its frames, not the earlier result.
  a.select(*index_of(a.ids, photos[1]));
  a.merge_hdr();
  ASSERT_EQ(jobs.merge.size(), 1u);
  // The frames of the whole stack, newest first, although only p1 is selected.
  EXPECT_EQ(jobs.merge[0].ids, (std::vector<model::AssetId>{photos[2], photos[1], photos[0]}));
  EXPECT_EQ(jobs.merge[0].folder, lib.root() / "Pictures" / "Brisolt");
  ASSERT_TRUE(a.merge_job);
  a.merge_hdr();
  EXPECT_EQ(jobs.merge.size(), 1u) << "one merge at a time";

  // An explicit selection stays as chosen.
  a.merge_job.reset();
  // A chosen copy folder comes before the one under Pictures, and is used as it is, without a
  // "Brisolt" folder inside.
  ASSERT_TRUE(a.set_copy_dest(lib.root() / "Copies").has_value());
  a.click(*index_of(a.ids, result), false, false);
  a.click(*index_of(a.ids, photos[0]), true, false);
  a.merge_hdr();
  ASSERT_EQ(jobs.merge.size(), 2u);
  EXPECT_EQ(jobs.merge[1].ids, (std::vector<model::AssetId>{result, photos[0]}));
  EXPECT_EQ(jobs.merge[1].folder, lib.root() / "Copies");

  // In the loupe the focused photo's whole bracket is merged.
  a.merge_job.reset();
  a.view = View::Loupe;
  // The two photos are still selected, but the loupe goes by the focus, which is on photos[0]. Its
  // bracket is three frames, again without the result.
  a.merge_hdr();
  ASSERT_EQ(jobs.merge.size(), 3u);
  EXPECT_EQ(jobs.merge[2].ids.size(), 3u);
}

TEST_F(Actions, MergeFallsBackToTheLibraryFolderWithoutPictures) {
  for (int i = 0; i < 2; ++i) photos.push_back(add_photo(lib, "b" + std::to_string(i) + ".jpg", i));
  App& a = start();
  frame();
  a.select_all();
  a.merge_hdr();
  ASSERT_EQ(jobs.merge.size(), 1u);
  // No Pictures folder is set in this test, so the merge goes into "merged", beside the proxies
  // folder.
  EXPECT_EQ(jobs.merge[0].folder, lib.paths().proxies.parent_path() / "merged");
}

}  // namespace
}  // namespace brisolt::desktop
