// The import dialog: a folder, card or drive to import, added in place or copied into the
// library's dated tree, with keywords for every photo; then the import job starts.
#pragma once

#include "app/import_state.h"

namespace brisolt::desktop {

class App;

namespace panels {

// Draws the dialog while `import_dialog` is open; the caller runs it every frame.
void import_dialog(App& a);

}  // namespace panels
}  // namespace brisolt::desktop
