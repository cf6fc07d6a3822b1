// Library actions on the selection, stack and HDR actions, and levelling outside the develop view.
// Each turns an edit into operations committed through commit_batch; a success toast shows only
// after the commit succeeded, so it never hides "Couldn't save: {}".
#include "app/app.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "app/folders.h"
#include "base/log.h"
#include "jobs/notices.h"
#include "runners/requests.h"
#include "runners/source.h"

namespace brisolt::desktop {

namespace {

std::shared_ptr<spdlog::logger> actions_log() { return base::logger("brisolt_desktop::app"); }

// Decides whether commit_batch marks lists_stale. An edit of a photo counts only for its trashed
// state or its flag: a batch that sets labels answers false, one that sets picks answers true.
// Stack operations answer false too, so the stack actions below set lists_stale themselves once
// their commit succeeds.
bool touches_lists(const model::OpBody& body) {
  switch (model::kind_of(body)) {
    case model::OpKind::keyword_create:
    case model::OpKind::tag:
    case model::OpKind::collection_create:
    case model::OpKind::collection_trash:
    case model::OpKind::membership: return true;
    case model::OpKind::asset_set: {
      // The sidebar counts trashed photos and picks.
      const model::AssetField f = model::field_of(std::get<model::AssetSet>(body).value);
      return f == model::AssetField::trashed || f == model::AssetField::flag;
    }
    case model::OpKind::asset_create:
    case model::OpKind::file_add:
    case model::OpKind::keyword_rename:
    case model::OpKind::collection_rename:
    case model::OpKind::stack_create:
    case model::OpKind::stack_cover: return false;
  }
  return false;
}

// Marks older than a second go; the edited photos get `now`.
void renew_pulses(std::unordered_map<model::AssetId, double>& pulses, double now,
                  std::span<const model::AssetId> edited) {
  // With now at 10.0, a mark made at 9.0 goes and one made at 9.5 stays. Editing a photo again
  // overwrites its mark, so its second starts over.
  std::erase_if(pulses, [now](const auto& e) { return now - e.second >= 1; });
  for (const auto& id : edited) pulses[id] = now;
}

}  // namespace

// Outside the grid the focused photo alone is the target, even while several are selected. In the
// grid the targets follow the listing's order, because ids is walked rather than the selection; a
// selected photo that the listing doesn't hold is left out. The result may be empty.
std::vector<model::AssetId> App::edit_targets() const {
  if (view != View::Grid && selection.focus) return {*selection.focus};
  std::vector<model::AssetId> out;
  for (const auto& id : ids) {
    if (selection.contains(id)) out.push_back(id);
  }
  return out;
}

// Counts by walking the whole listing, but only when the selection or the listing has changed
// since the last count; otherwise the kept numbers are returned. This holds only while a change to
// ids or tilted also moves listing_generation_, as set_tilted does.
const App::SelectionCounts& App::selection_counts() const {
  const std::pair at{selection.generation(), listing_generation_};
  if (counts_.at != at) {
    // The new key and both zeros go in together, so the loop below never adds to the counts of an
    // earlier listing.
    counts_ = {at, 0, 0};
    for (const auto& id : ids) {
      if (!selection.contains(id)) continue;
      ++counts_.listed;
      counts_.tilted += tilted.contains(id);
    }
  }
  return counts_;
}

// Gives the size edit_targets() would have, without building the list. The two must keep the same
// rule for the focused photo outside the grid, or the numbers told would differ from the photos
// edited.
std::size_t App::target_count() const {
  if (view != View::Grid && selection.focus) return 1;
  return selection_counts().listed;
}

// Counts over the listed selection in each view; unlike target_count() it doesn't narrow to the
// focused photo outside the grid.
std::size_t App::tilted_selected() const { return selection_counts().tilted; }

// The tilted count is cached under listing_generation_, so replacing the set without the step
// would leave the old count standing.
void App::set_tilted(std::unordered_set<model::AssetId> found) {
  tilted = std::move(found);
  ++listing_generation_;
}

std::optional<jobs::Source> App::source_for(const catalog::query::AssetRow& row) {
  return previews::source_for(catalog, row);
}

// Returns true for an empty batch without touching the catalog, and false after telling the user
// of a failed save. Callers do their own follow-up work only on true. What is needed from the
// batch is worked out before the commit, which moves it away.
bool App::commit_batch(std::vector<model::OpBody> batch) {
  if (batch.empty()) return true;
  const bool lists = std::any_of(batch.begin(), batch.end(), touches_lists);
  // Asked before the commit: a photo leaving a shared album is still in it now.
  const bool shared = touches_shared_album(batch);
  // One step per batch, however many of its operations are something other than a photo edit. It
  // comes before the commit, so a failed save counts too.
  if (std::any_of(batch.begin(), batch.end(),
                  [](const model::OpBody& b) { return !std::holds_alternative<model::AssetSet>(b); }))
    ++group_edits_;
  // Planned before the commit takes the batch; a listing already due takes the edit in anyway.
  auto patch = needs_refresh ? std::nullopt : plan_patch(batch);
  if (auto done = catalog.commit_all(std::move(batch)); !done) {
    flash_failure("Couldn't save: {}", done.error().display());
    return false;
  }
  // The flags first: a nudge that cannot be sent is dropped alone, never the refresh.
  if (patch) apply_patch(std::move(*patch));
  else needs_refresh = true;
  detail_stale = true;
  if (lists) lists_stale = true;
  // A running syncer is nudged after each successful commit, whereas its requests runner is woken
  // only for a batch that touches a shared album.
  if (syncer) {
    syncer->nudge();
    if (shared && syncer->requests) syncer->requests->wake();
  }
  return true;
}

// Tells whether a batch may change what a shared album holds or shows. It leans towards yes: with
// a smart album among the shares, an edit to one photo is enough. Without a syncer or its media
// status there are no shares to know of, and the answer is no.
bool App::touches_shared_album(std::span<const model::OpBody> batch) {
  if (!syncer || !syncer->media_mutex || !syncer->media_status) return false;
  std::vector<model::CollectionId> albums;
  {
    // Held only while the album ids are copied out, so the catalog queries below don't keep the
    // syncer's threads waiting. Expired shares and ids that don't parse are passed over.
    std::lock_guard lock(*syncer->media_mutex);
    for (const auto& share : syncer->media_status->shares)
      if (!share.expired)
        if (auto id = model::CollectionId::from_str(share.collection)) albums.push_back(*id);
  }
  if (albums.empty()) return false;
  bool smart = false;
  for (const auto& id : albums) {
    auto album = catalog.collection(id);
    // An album that can't be read or isn't found counts as not smart.
    if (album && *album && (*album)->kind == model::CollectionKind::smart) smart = true;
  }
  const auto shared = [&](const model::CollectionId& id) { return std::ranges::find(albums, id) != albums.end(); };
  const auto in_shared = [&](const model::AssetId& asset) {
    if (smart) return true;  // any change may bring the photo in or take it out
    for (const auto& id : albums) {
      auto member = catalog.membership_state(id, asset);
      // Three things must hold: the query succeeded, it found a state, and that state is true. A
      // failed query therefore counts as not being in the album.
      if (member && *member && **member) return true;
    }
    return false;
  };
  for (const auto& body : batch) {
    switch (model::kind_of(body)) {
      case model::OpKind::membership:
        // The present flag isn't looked at: adding a photo and taking one out both change the
        // album.
        if (shared(std::get<model::Membership>(body).collection)) return true;
        break;
      case model::OpKind::collection_trash:
        if (shared(std::get<model::CollectionTrash>(body).collection)) return true;
        break;
      case model::OpKind::asset_set:
        if (in_shared(std::get<model::AssetSet>(body).asset)) return true;
        break;
      case model::OpKind::file_add:
        if (in_shared(std::get<model::FileAdd>(body).asset)) return true;
        break;
      // Tags matter only to smart albums here; for other shared albums a tag edit alone wakes
      // nothing.
      case model::OpKind::tag:
        if (smart) return true;
        break;
      case model::OpKind::asset_create:
      case model::OpKind::keyword_create:
      case model::OpKind::keyword_rename:
      case model::OpKind::collection_create:
      case model::OpKind::collection_rename:
      case model::OpKind::stack_create:
      case model::OpKind::stack_cover: break;
    }
  }
  return false;
}

// Gives the same value to each target in one batch. The marks are renewed before the commit, so
// they show even when the save fails.
bool App::edit_selected(model::AssetValue value) {
  const auto targets = edit_targets();
  renew_pulses(edit_pulses, now, targets);
  std::vector<model::OpBody> batch;
  batch.reserve(targets.size());
  for (const auto& id : targets) batch.push_back(model::AssetSet{id, value});
  return commit_batch(std::move(batch));
}

// Clears the label only when all targets carry it; otherwise gives it to all. With three photos of
// which two are red, the first press makes all three red and the second clears them. ids and rows
// run in parallel, so an index found in one is used in the other.
void App::toggle_label(model::ColorLabel label) {
  const auto targets = edit_targets();
  bool all_have = !targets.empty();
  for (const auto& id : targets) {
    const auto i = index_of(ids, id);
    if (!i || rows[*i].label != label) {
      all_have = false;
      break;
    }
  }
  edit_selected(model::LabelValue{all_have ? std::nullopt : std::optional(label)});
}

void App::tag_targets(const model::KeywordId& keyword, bool present) {
  const auto targets = edit_targets();
  renew_pulses(edit_pulses, now, targets);
  std::vector<model::OpBody> batch;
  for (const auto& id : targets) batch.push_back(model::Tag{id, keyword, present});
  commit_batch(std::move(batch));
}

void App::member_targets(const model::CollectionId& album, bool present) {
  const auto targets = edit_targets();
  renew_pulses(edit_pulses, now, targets);
  std::vector<model::OpBody> batch;
  for (const auto& id : targets) batch.push_back(model::Membership{album, id, present});
  commit_batch(std::move(batch));
}

void App::trash_selected() {
  // Counted before the commit, so the toast tells how many photos the edit was asked for, whatever
  // the commit does to the listing.
  const std::size_t n = target_count();
  // In the Trash listing the same command restores, so the value written is the opposite of where
  // the user stands.
  const bool in_trash = std::holds_alternative<scope::Trash>(scope);
  if (!edit_selected(model::TrashedValue{!in_trash})) return;
  if (in_trash) flash("Restored {} from trash", jobs::photos(n));
  else flash("Moved {} to trash — find them under Trash", jobs::photos(n));
}

void App::select_all() {
  selection.select_all(ids);
  sync_focus();
}

void App::stack_selection() {
  if (!selection.focus) return;
  const auto targets = edit_targets();
  if (targets.size() < 2) {
    flash_note("Select two or more photos to stack");
    return;
  }
  const model::StackId stack;
  // The stack is created first and the photos then join it by the same id, all in one batch. The
  // focused photo becomes the cover, which is why nothing happens without a focus.
  std::vector<model::OpBody> batch{model::StackCreate{stack, model::StackKind::manual, *selection.focus}};
  for (const auto& id : targets) batch.push_back(model::AssetSet{id, model::StackValue{stack}});
  if (!commit_batch(std::move(batch))) return;
  lists_stale = true;
  flash("Stacked {} photos", targets.size());
}

void App::toggle_stack() {
  if (!focus || *focus >= rows.size() || !rows[*focus].stack) return;
  const model::StackId s = *rows[*focus].stack;
  // erase returns 0 when the stack wasn't open, and only then is it inserted, so one line covers
  // both directions.
  if (!open_stacks.erase(s)) open_stacks.insert(s);
  needs_refresh = true;
  scroll_to_focus = true;
}

void App::toggle_all_stacks() {
  const bool were_open = all_stacks_open;
  all_stacks_open = !all_stacks_open;
  // Stacks opened one by one are forgotten whichever way the switch goes, so closing all leaves
  // none of them open.
  open_stacks.clear();
  needs_refresh = true;
  scroll_to_focus = true;
  flash(were_open ? "Stacks closed" : "All stacks open (⇧S closes them)");
}

void App::make_cover() {
  if (!focus || *focus >= rows.size() || !rows[*focus].stack) return;
  commit_batch({model::StackCover{*rows[*focus].stack, rows[*focus].id}});
}

// Keeps the focused photo and trashes the rest of its duplicate group in one batch. Does nothing
// when the photo is in no group.
void App::keep_duplicate() {
  if (!selection.focus) return;
  const model::AssetId kept = *selection.focus;
  auto group = std::find_if(duplicates.begin(), duplicates.end(),
                            [&](const auto& g) { return std::find(g.begin(), g.end(), kept) != g.end(); });
  if (group == duplicates.end()) return;
  std::vector<model::AssetId> others;
  for (const auto& id : *group) {
    if (id != kept) others.push_back(id);
  }
  renew_pulses(edit_pulses, now, others);
  std::vector<model::OpBody> batch;
  for (const auto& id : others) batch.push_back(model::AssetSet{id, model::TrashedValue{true}});
  if (!commit_batch(std::move(batch))) return;
  // Dropped only after the commit: a failed save leaves the group in the list, to be tried again.
  std::erase_if(duplicates, [&](const auto& g) { return std::find(g.begin(), g.end(), kept) != g.end(); });
  // The Duplicates listing no longer holds the group.
  needs_refresh = true;
  lists_stale = true;
  flash("Kept one, moved {} to Trash", others.size());
}

void App::set_stored(const model::CollectionId& album, bool keep) {
  const std::string key = album.to_string();
  // Written to the catalog before the set in memory changes, so a failure leaves both as they
  // were. App::create reads these marks back at the next start and takes in only those whose state
  // is "on".
  if (auto marked = catalog.media_mark("stored", std::span(&key, 1), keep ? "on" : "off"); !marked) {
    actions_log()->warn("couldn't note the album as kept here: {}", marked.error().display());
    return;
  }
  if (keep) stored_albums.insert(album);
  else stored_albums.erase(album);
  if (syncer && syncer->requests) syncer->requests->wake();
}

namespace {

// The whole stack of the focused row, from the library's unfiltered listing (trashed photos left
// out); none when the focused row has no stack. A failed listing gives no members.
template <class Members>
std::optional<std::pair<model::StackId, std::vector<model::AssetId>>> focused_stack(App& a, Members members) {
  if (!a.focus || *a.focus >= a.rows.size() || !a.rows[*a.focus].stack) return std::nullopt;
  const model::StackId s = *a.rows[*a.focus].stack;
  auto all = a.catalog.list_assets(catalog::query::AssetFilter{});
  if (!all) {
    actions_log()->warn("listing the stack's photos failed: {}", all.error().display());
    // The stack's id is still given, so a caller can tell a failed listing from a row without a
    // stack: unstack() closes the stack even then, but edits nothing.
    return std::pair(s, std::vector<model::AssetId>{});
  }
  return std::pair(s, members(*all, s));
}

}  // namespace

void App::unstack() {
  auto targets = edit_targets();
  // Two or more targets leave their stacks by themselves, the other members staying. With one or
  // none, the whole stack of the focused row is taken apart, including members the current filter
  // hides.
  if (targets.size() <= 1) {
    if (auto stack = focused_stack(*this, [](const auto& rows, const auto& s) { return stack_member_ids(rows, s); })) {
      targets = std::move(stack->second);
      open_stacks.erase(stack->first);
    }
  }
  if (targets.empty()) return;
  std::vector<model::OpBody> batch;
  for (const auto& id : targets) batch.push_back(model::AssetSet{id, model::StackValue{std::nullopt}});
  if (!commit_batch(std::move(batch))) return;
  lists_stale = true;
  flash("Unstacked {} photos", targets.size());
}

void App::merge_hdr() {
  // One merge at a time: a second request is ignored while merge_job is held.
  if (merge_job) return;
  auto targets = edit_targets();
  if (targets.size() < 2) {
    // Earlier merge results of the stack are not frames of the bracket.
    if (auto stack = focused_stack(*this, [](const auto& rows, const auto& s) { return bracket_ids(rows, s); }))
      targets = std::move(stack->second);
  }
  if (targets.size() < 2) {
    flash_note("Select the photos of one bracket to merge them");
    return;
  }
  // With a copy folder chosen the pictures folder isn't looked up at all. Otherwise the host's own
  // answer goes before the platform default.
  const auto pictures = copy_dest ? std::nullopt : (host_.pictures ? host_.pictures() : pictures_folder());
  merge_job = host_.jobs.merge(paths, std::move(targets), merged_folder(paths, copy_dest, pictures), host_.repaint);
}

void App::load_levels() {
  // A failed read keeps the levels and tilted photos already loaded.
  if (auto l = side::read_levels(catalog)) {
    levels = std::move(l->levels);
    set_tilted(std::move(l->tilted));
  }
}

void App::level_selected() {
  const auto targets = edit_targets();
  const std::unordered_set<model::AssetId> target_set(targets.begin(), targets.end());
  std::vector<const catalog::query::AssetRow*> candidates;
  for (const auto& r : rows) {
    // Only listed targets with a measured level take part; the others are passed over silently
    // unless none is left.
    if (target_set.contains(r.id) && levels.contains(r.id)) candidates.push_back(&r);
  }
  if (candidates.empty()) {
    flash_note("No horizon or verticals found to level by");
    return;
  }
  // Undo needs every candidate to have been levelled before. With three candidates of which two
  // are in level_undo, this press levels the third alone, and the next one puts all three back.
  const bool undo =
      std::all_of(candidates.begin(), candidates.end(), [&](const auto* r) { return level_undo.contains(r->id); });
  // Kept aside until the commit succeeds: a failed save must leave nothing to undo.
  LevelUndo saved;
  std::vector<std::pair<model::AssetId, StraightenAnim>> anims;
  std::vector<model::OpBody> batch;
  for (const auto* r : candidates) {
    const std::string key = r->cache_key().value_or("");
    if (undo) {
      // An empty entry means the photo had no develop settings before levelling; it gets the
      // defaults back.
      const model::Develop restored = level_undo.at(r->id).value_or(model::Develop{});
      if (restored.angle == 0)
        anims.emplace_back(r->id, StraightenAnim{key, now, r->develop ? r->develop->angle : 0, 0});
      batch.push_back(model::AssetSet{r->id, model::DevelopValue{restored}});
      continue;
    }
    // Levelling it again would store the levelled settings as the ones to return to, and the real
    // earlier ones would be lost.
    if (level_undo.contains(r->id)) continue;
    model::Develop d = r->develop.value_or(model::Develop{});
    d.angle = levels.at(r->id).angle;
    // Clamped before use, so the animation ends at the same angle that is saved.
    d = d.clamped();
    // Only a turn that starts at 0 is animated here, as only one that ends at 0 is on undo: 0 to
    // 2.5 and back to 0 both move, while a photo that stood at 1 before changes without animation.
    if (!r->develop || r->develop->angle == 0) anims.emplace_back(r->id, StraightenAnim{key, now, 0, d.angle});
    saved.emplace(r->id, r->develop);
    batch.push_back(model::AssetSet{r->id, model::DevelopValue{d}});
  }
  // Taken before the batch is moved away, and not from candidates, since photos levelled earlier
  // were skipped.
  const std::size_t changed = batch.size();
  if (!commit_batch(std::move(batch))) return;
  if (undo) {
    for (const auto* r : candidates) level_undo.erase(r->id);
  } else {
    // merge leaves keys that are already present alone; the skip above means saved holds none of
    // those.
    level_undo.merge(saved);
  }
  // Started only after the save, so a failed one turns no picture. An animation still running for
  // the photo is replaced.
  for (auto& [id, anim] : anims) straighten_anims[id] = std::move(anim);
  needs_refresh = true;
  lists_stale = true;
  if (undo) flash("Put {} back as it was", jobs::photos(changed));
  else flash("Levelled {} — L again to undo", jobs::photos(changed));
}

// The mark goes by the content hash, so photos without one are skipped. Each is written on its own
// rather than through commit_batch: one failure is logged and the rest go on, and the toast counts
// only those that succeeded.
void App::dismiss_tilt() {
  const auto targets = edit_targets();
  const std::unordered_set<model::AssetId> target_set(targets.begin(), targets.end());
  std::size_t dismissed = 0;
  for (const auto& r : rows) {
    if (!target_set.contains(r.id) || !r.blake3) continue;
    if (auto done = catalog.dismiss_level(*r.blake3); !done) {
      actions_log()->warn("dismiss level: {}", done.error().display());
      continue;
    }
    ++dismissed;
  }
  // Nothing here passes through commit_batch, so the refresh has to be asked for by hand.
  needs_refresh = true;
  lists_stale = true;
  flash("Marked {} photo{} as not tilted", dismissed, dismissed == 1 ? "" : "s");
}

}  // namespace brisolt::desktop
