// The Lightroom migration's entry points: the tab's job, its resume at start and the library's
// folder shown in the file manager.
#include "app/app.h"

#include "app/folders.h"
#include "app/launch.h"
#include "base/log.h"
#include "base/text.h"
#include "lightroom/lrcat.h"

namespace brisolt::desktop {

namespace {

std::shared_ptr<spdlog::logger> lr_log() { return base::logger("brisolt_desktop::lightroom"); }

}  // namespace

void App::open_lightroom() {
  // The tab takes the Sync window's place (one modal, two tabs).
  if (sync_dialog) {
    sync_dialog->stop->store(true);
    sync_dialog.reset();
  }
  if (lr_job && !lightroom::finished(lr_job->status().phase)) {
    lr_dialog_open = true;
    return;
  }
  const auto pictures = host_.pictures ? host_.pictures() : std::nullopt;
  const auto media = media_paths(paths, copy_dest, optimize_storage, pictures);
  // The old job stops before the new one reads the same library.
  lr_job.reset();
  lr_job.emplace(host_.jobs.lightroom(lightroom::Paths{paths.catalog, paths.previews, paths.proxies, media.originals},
                                      false, host_.repaint));
  lr_dialog_open = true;
}

void App::resume_lightroom() {
  if (lr_resume_checked) return;
  lr_resume_checked = true;
  if (lr_job) return;
  auto expected = catalog.expected_count();
  if (!expected) {
    lr_log()->warn("can't count expected originals: {}", expected.error().display());
    return;
  }
  if (*expected <= 0 || !brisolt::lightroom::lrcat::default_library()) return;
  lr_log()->info("a Lightroom migration waits for {} originals; watching the library", *expected);
  const auto pictures = host_.pictures ? host_.pictures() : std::nullopt;
  const auto media = media_paths(paths, copy_dest, optimize_storage, pictures);
  lr_job.emplace(host_.jobs.lightroom(lightroom::Paths{paths.catalog, paths.previews, paths.proxies, media.originals},
                                      true, host_.repaint));
}

void App::drain_lightroom() {
  if (!lr_job || !lr_job->changed || !lr_job->changed->exchange(false)) return;
  previews->clear_failed();
  needs_refresh = true;
  lists_stale = true;
  detail_stale = true;
}

void App::show_lightroom_library() {
  const auto library = brisolt::lightroom::lrcat::default_library();
  if (!library) {
    flash_note("There's no Lightroom library in Pictures on this computer");
    return;
  }
  if (auto started = launch::open_with("xdg-open", library->native()); !started)
    flash_failure("Couldn't open {}: {}", base::lossy_utf8(library->native()), started.error());
}

}  // namespace brisolt::desktop
