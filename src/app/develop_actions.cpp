// The App's develop actions: which files the develop session reads, opening, following and closing
// the session, committing its settings, copy and paste, automatic settings, crop start and
// straightening while developing.
#include "app/app.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/log.h"
#include "runners/requests.h"

namespace brisolt::desktop {

namespace {

std::shared_ptr<spdlog::logger> develop_actions_log() { return base::logger("brisolt_desktop::develop"); }

}  // namespace

// Switches to the develop view even when sync_develop opens no session, for instance because the
// photo has no file to read yet. Each develop_frame in this view calls sync_develop again, so the
// session opens once a source is there.
void App::open_develop() {
  if (!focus) {
    if (ids.empty()) return;
    selection.click(ids, 0, false, false);
    sync_focus();
    if (!focus) return;
  }
  view = View::Develop;
  sync_develop();
}

// Can be called repeatedly: while the session belongs to the focused photo it only takes in the
// listed settings. Default settings stand in for a row that has none.
void App::sync_develop() {
  if (!focus || *focus >= rows.size()) return;
  const catalog::query::AssetRow& row = rows[*focus];
  if (session && session->asset == row.id) {
    session->follow_stored(row.develop.value_or(model::Develop{}));
    return;
  }
  // Ended before the new source is looked up, so the old photo's edits are saved or queued even
  // when the new photo cannot be opened.
  end_develop_session();
  auto source = source_for(row);
  if (!source) return;
  if (source->files.empty()) {
    if (source->original_missing && syncer && syncer->requests) syncer->requests->want_original(row.id);
    return;
  }
  const model::Develop settings = row.develop.value_or(model::Develop{});
  // Each load gets a new number, also when the same photo is opened again, so that Session::pump
  // can tell this load's results from those of an earlier one.
  ++develop_seq;
  if (develop_worker) {
    if (!develop_worker->jobs.send(develop_view::job::Load{std::move(*source), develop_seq}))
      develop_actions_log()->warn("the develop worker is gone");
  }
  session.emplace(row.id, develop_seq, settings);
}

void App::close_develop() {
  end_develop_session();
  view = View::Grid;
  scroll_to_focus = true;
}

// True without a commit means only that `current` has changed. After a failed save the new
// settings stay in `current`.
bool App::develop_set(const model::Develop& settings, bool commit_now) {
  if (!session) return false;
  session->current = settings.clamped();
  // A failed save is tried again at the next commit point.
  return !commit_now || commit_develop();
}

// Settings left over from ended sessions go first, as one batch, and the open session waits if
// that batch fails. A reopened photo's older settings are therefore written before its newer ones.
// With nothing to save the result is true.
bool App::commit_develop() {
  if (!develop_unsaved.empty()) {
    std::vector<model::OpBody> ops;
    for (const auto& [asset, settings] : develop_unsaved)
      ops.push_back(model::AssetSet{asset, model::DevelopValue{settings}});
    if (!commit_batch(std::move(ops))) return false;
    develop_unsaved.clear();
  }
  if (!session) return true;
  return session->commit([this](model::OpBody op) {
    std::vector<model::OpBody> ops;
    ops.push_back(std::move(op));
    return commit_batch(std::move(ops));
  });
}

// commit_develop can also fail on the leftovers alone, so the comparison keeps an unchanged
// session out of the queue. Queued settings outlive the session and are tried again by the next
// commit_develop.
void App::end_develop_session() {
  if (!session) return;
  if (!commit_develop() && session->current != session->committed)
    develop_unsaved.emplace_back(session->asset, session->current);
  session.reset();
}

bool App::save_before_close() {
  if (session) end_develop_session();
  else commit_develop();
  if (develop_unsaved.empty()) return true;
  const std::size_t n = develop_unsaved.size();
  develop_actions_log()->error("develop settings of {} photo{} could not be saved before closing", n,
                               n == 1 ? "" : "s");
  return false;
}

// An open session gives its settings as edited, including changes not yet committed; otherwise the
// focused row's listed settings are taken.
void App::develop_copy() {
  if (session) {
    develop_clipboard = session->current;
  } else if (focus && *focus < rows.size()) {
    develop_clipboard = rows[*focus].develop.value_or(model::Develop{});
  } else {
    return;
  }
  flash("Copied develop settings");
}

// In the develop view only the open session is changed, crop and angle included. In other views
// all edit targets are written in one batch.
void App::develop_paste() {
  if (!develop_clipboard) return;
  if (view == View::Develop) {
    if (!session) return;
    session->current = develop_clipboard->clamped();
    if (commit_develop()) flash("Pasted develop settings");
    return;
  }
  const auto targets = edit_targets();
  for (const auto& id : targets) edit_pulses[id] = now;
  std::vector<model::OpBody> ops;
  for (const auto& id : targets) ops.push_back(model::AssetSet{id, model::DevelopValue{*develop_clipboard}});
  if (commit_batch(std::move(ops)))
    flash("Pasted develop settings onto {} photo{}", targets.size(), targets.size() == 1 ? "" : "s");
}

// Only asks the worker. The answer reaches `auto_settings` through Session::pump, and
// develop_frame applies it.
void App::develop_auto() {
  if (!session || !develop_worker) return;
  if (!develop_worker->jobs.send(develop_view::job::Auto{session->seq}))
    develop_actions_log()->warn("the develop worker is gone");
}

void App::crop_start() {
  if (session) session->crop_start();
}

// Works as a toggle. With angle 0 and a finding of 1.5 that clamping leaves alone, the first call
// stores both versions and sets 1.5; the second sees `current` equal to the stored result and
// returns to 0. After an exposure change in between they differ, so the finding is applied afresh.
void App::straighten_develop() {
  if (!session || !session->finding) return;
  auto& s = *session;
  if (s.straightened && s.straightened->second == s.current) {
    s.current = s.straightened->first;
    s.straightened.reset();
  } else {
    model::Develop levelled = s.current;
    levelled.angle = s.finding->angle;
    levelled = levelled.clamped();
    s.straightened = std::pair(s.current, levelled);
    s.current = levelled;
  }
  if (!commit_develop()) {
    // Tried again at the next commit point.
  }
}

void App::develop_frame() {
  if (view != View::Develop) {
    end_develop_session();
    return;
  }
  sync_develop();
  if (!session || !develop_worker) return;
  session->pump(*develop_worker, host_.gpu);
  // The exchange empties the field, so one answer is applied once. Only the tone and colour fields
  // below are copied; crop and angle stay as the user set them.
  if (auto settings = std::exchange(session->auto_settings, std::nullopt)) {
    model::Develop& c = session->current;
    c.exposure = settings->exposure;
    c.contrast = settings->contrast;
    c.highlights = settings->highlights;
    c.shadows = settings->shadows;
    c.whites = settings->whites;
    c.blacks = settings->blacks;
    c.temperature = settings->temperature;
    c.tint = settings->tint;
    c.vibrance = settings->vibrance;
    c.saturation = settings->saturation;
    if (commit_develop()) flash("Auto settings applied");
  }
}

}  // namespace brisolt::desktop
