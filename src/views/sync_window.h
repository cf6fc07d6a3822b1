// The Sync window: linking this computer (server, code, approval, library choice) while signed
// out; the Overview tab, linking another computer, sync now and sign out while signed in.
#pragma once

namespace brisolt::desktop {
class App;
namespace panels {

// Once a frame after the import dialog; nothing without an open window.
void sync_dialog(App& a);

}  // namespace panels
}  // namespace brisolt::desktop
