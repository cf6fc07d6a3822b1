// What the frame loop does with the jobs' reports: progress kept in the job record, one final
// message turned into a toast and refresh flags, and the chaining import → similar → level.
#include "app/app.h"

#include "base/log.h"
#include "jobs/notices.h"

namespace brisolt::desktop {

namespace {

std::shared_ptr<spdlog::logger> results_log() { return base::logger("brisolt_desktop::app"); }

}  // namespace

void App::drain_jobs() {
  // Export: progress into the job, then the report.
  if (export_job) {
    std::optional<jobs::ExportDone> done;
    while (auto msg = export_job->rx.try_recv()) {
      if (auto* p = std::get_if<jobs::ExportProgress>(&*msg)) export_job->done = p->done;
      else done = std::move(std::get<jobs::ExportDone>(*msg));
    }
    if (done) {
      export_job.reset();
      // Some photos failed: the toast says so by its icon too, never with a check.
      if (done->failures.empty()) flash(jobs::export_notice(*done));
      else flash_failure(jobs::export_notice(*done));
    }
  }

  // Merge: one message.
  if (merge_job) {
    if (auto msg = merge_job->rx.try_recv()) {
      merge_job.reset();
      if (*msg) {
        needs_refresh = lists_stale = detail_stale = true;
        refresh();
        const model::AssetId merged = (*msg)->asset;
        selection.add(merged);
        selection.focus = merged;
        if (!selection.anchor) selection.anchor = merged;
        focus = index_of(ids, merged);
        scroll_to_focus = true;
        detail_stale = true;
      }
      if (*msg) flash(jobs::merge_notice(*msg));
      else flash_failure(jobs::merge_notice(*msg));
    }
  }

  // Similar pass: once per start and after every import, never beside an import.
  if (similar_pending && !similar_job && !import_job) {
    similar_pending = false;
    similar_job = host_.jobs.similar(paths, host_.repaint);
  }
  if (similar_job) {
    if (auto msg = similar_job->rx.try_recv()) {
      similar_job.reset();
      // The level pass always follows a similar pass.
      if (!level_job) level_job = host_.jobs.level(paths, host_.repaint);
      if (auto warning = jobs::similar_warning(*msg)) {
        results_log()->warn("{}", *warning);
      } else {
        duplicates = std::move((*msg)->duplicates);
        if (auto notice = jobs::similar_notice(*msg)) {
          needs_refresh = lists_stale = detail_stale = true;
          flash(std::move(*notice));
        } else {
          lists_stale = true;
        }
      }
    }
  }

  // Level pass: progress, then its end once nothing more waits.
  if (level_job) {
    std::optional<jobs::LevelMsg> last;
    while (auto msg = level_job->rx.try_recv()) {
      if (auto* p = std::get_if<jobs::LevelProgress>(&*msg)) level_progress = *p;
      else last = std::move(*msg);
    }
    if (last) {
      level_job.reset();
      level_progress.reset();
      if (auto warning = jobs::level_warning(*last)) {
        results_log()->warn("{}", *warning);
      } else {
        const std::size_t before = tilted.size();
        load_levels();
        lists_stale = true;
        if (std::holds_alternative<scope::Tilted>(scope)) needs_refresh = true;
        if (auto notice = jobs::level_notice(*last, before, tilted.size())) flash(std::move(*notice));
      }
      if (host_.repaint) host_.repaint();
    }
  }
}

void App::drain_import() {
  if (!import_job) return;
  std::optional<jobs::ImportMsg> last;
  while (auto msg = import_job->rx.try_recv()) {
    if (auto* p = std::get_if<jobs::ImportProgress>(&*msg)) {
      // The grid fills while the import runs.
      if (p->imported != import_job->counters.imported) needs_refresh = lists_stale = true;
      import_job->counters = *p;
    } else {
      last = std::move(*msg);
    }
  }
  if (!last) return;
  import_job.reset();
  needs_refresh = lists_stale = detail_stale = similar_pending = true;
  previews->clear_failed();
  const auto* done = std::get_if<jobs::ImportDone>(&*last);
  if (done && done->summary.failures.empty()) flash(jobs::import_notice(*last));
  else flash_failure(jobs::import_notice(*last));
}

}  // namespace brisolt::desktop
