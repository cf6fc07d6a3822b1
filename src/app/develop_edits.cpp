/*
 * Ends crop mode and puts a suggestion, a look or a level angle into the App's open session: the
 * appliers hand a complete Develop value to develop_set, while crop_cancel changes the session
 * without committing.
 */
#include "app/develop_edits.h"

#include <cmath>

#include "app/app.h"

namespace brisolt::desktop::develop_view {

void crop_done(App& app) {
  if (app.session) app.session->cropping.reset();
  if (!app.commit_develop()) {
    // Tried again at the next commit point.
  }
}

void crop_cancel(App& app) {
  if (!app.session || !app.session->cropping) return;
  // Copied first, because the reset destroys the CropState that holds it. Only crop and angle go
  // back; tone changes made during crop mode stay.
  const model::Develop saved = app.session->cropping->saved;
  app.session->cropping.reset();
  app.session->current.crop = saved.crop;
  app.session->current.angle = saved.angle;
}

void apply_advice(App& app, const develop::advice::Advice& advice) {
  if (!app.session) return;
  auto& list = app.session->suggestions;
  std::erase_if(list, [&](const develop::advice::Advice& a) { return a.kind == advice.kind; });
  if (app.develop_set(advice.settings, true)) app.flash("Applied: {}", advice.title);
}

void apply_look(App& app, const develop::suggest::Look& look, const model::Develop& at_start) {
  // A look supplies tone and colour only, so the crop and angle come from `at_start`.
  model::Develop d = look.develop;
  d.crop = at_start.crop;
  d.angle = at_start.angle;
  if (app.develop_set(d, true)) app.flash("Applied {}", look.name);
}

void apply_level(App& app, const LevelFinding& finding) {
  if (!app.session) return;
  model::Develop d = app.session->current;
  d.angle = finding.angle;
  if (app.develop_set(d, true)) app.flash("Straightened by {:.1f}\xC2\xB0", std::abs(finding.angle));
}

}  // namespace brisolt::desktop::develop_view
