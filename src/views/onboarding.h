// The first-run sheet (where are the photos now: Lightroom, another machine, folders) and the
// keep sheet (how much of the backup this machine keeps).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisolt::desktop {

class App;

namespace onboarding {

// Whether a Lightroom library is in its default place; looked for once per run (cached in the App).
bool lightroom_found(App& a);

// What the user did on a sheet in a frame.
enum class Event : std::uint8_t {
  None,
  Lightroom,   // the "In Lightroom" card
  OtherMac,    // "On another computer with Brisolt": the link page
  Folders,     // "In folders, or on a card"
  LookAround,  // "Just look around"
  Dismiss,     // Escape or a click on the backdrop
  Back,        // the link page's "Back"
  Link,        // "Link this computer"
  Optimize,    // keep sheet cards
  KeepAll,
  Continue,  // keep sheet footer
};

// The first-run sheet shown at `page` (0 welcome, 1 link) took `e`: sets the next page (2 closes)
// and opens what was chosen.
void act(App& a, std::uint8_t page, Event e);
// The keep sheet took `e`; it only ends with Continue.
void keep_act(App& a, Event e);

// " (1.2 GB)" or " (350 MB)" for the backup's size; empty for 0.
std::string backup_size(std::uint64_t bytes);
// The product's web site host, for the sheet's texts.
std::string_view site_host();

// The header badge: a soft accent disc with the glyph.
void mark(std::string_view glyph);

// Draw while `onboarding_step` is 0 or 1, and while `keep_sheet_open`; run every frame.
void onboarding(App& a);
void keep_sheet(App& a);

}  // namespace onboarding
}  // namespace brisolt::desktop
