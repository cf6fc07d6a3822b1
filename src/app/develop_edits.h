// Edits the develop view makes through the App: the ends of crop mode and the suggestions, looks
// and straightening applied at once. Shared by the panel, the canvas, the keys and the screenshot
// mode.
#pragma once

#include "app/develop_session.h"
#include "develop/advice.h"
#include "develop/suggest.h"
#include "model/develop.h"

namespace brisolt::desktop {
class App;
}

namespace brisolt::desktop::develop_view {

// Crop mode's two ends, for the panel's buttons, the canvas's double-click and the keys.
void crop_done(App& app);
void crop_cancel(App& app);
// A suggestion, a look and the straighten suggestion, each committed at once; the toast only when
// the commit succeeded.
void apply_advice(App& app, const develop::advice::Advice& advice);
void apply_look(App& app, const develop::suggest::Look& look, const model::Develop& at_start);
void apply_level(App& app, const LevelFinding& finding);
}  // namespace brisolt::desktop::develop_view
