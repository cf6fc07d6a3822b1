// The info panel on the right: the focused photo's details and edits, a multi-selection's shared
// controls, or an empty state; with its section cards (stack, duplicates, tilt, camera, keywords,
// albums, files). It owns nothing: every change goes through an App action or op batch.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/query.h"
#include "model/values.h"

namespace brisolt::desktop {
class App;
}

namespace brisolt::desktop::info {

// Draws the panel into the pane rectangle the layout gave it.
void info(App& app, const ImRect& pane);

}  // namespace brisolt::desktop::info
